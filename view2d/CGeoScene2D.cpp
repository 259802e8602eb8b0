/*
 * Draws the 2D map picture from three tile layers and keeps them supplied through a scene client
 * manager. update() selects tiles for the current camera and requests what is missing; the answer
 * handlers build or upload the tiles and have the view repaint; draw() then paints from bottom to
 * top. Initialization has to come first, because without a view there is no camera and answers are
 * dropped. The list of visible vector tiles holds raw pointers into the vector cache, so it is
 * emptied or rebuilt with every change to that cache. A generation counter tells frame copies when
 * the layers' content may have changed.
 */
#include "view2d/CGeoScene2D.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "geo/ICamera2D.h"
#include "net/ISceneClientManager.h"
#include "net/SRasterAnswer.h"
#include "view2d/CTileTextureCache.h"
#include "view2d/DeletableTexture.h"
#include "view2d/STileSlot.h"
#include "view2d/tileGrids.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace
{
// The values index both kUniformNames and m_uniforms, so a new entry has to go at the same
// position in the name table, and the array in the header has to grow with it.
enum Uniform
{
    UniformPos,
    UniformLayer,
    UniformLevel,
    UniformQuarter,
    UniformIj0,
    UniformColoredRelief,
    UniformFlags
};
const char* const kUniformNames[] = {"pos", "layer", "level", "quarter", "ij0", "coloredRelief", "flags"};

// The 2D map plane: Mercator on the sphere scaled to the unit square, north up.
CGeoProjection mercatorUnitPlane()
{
    CGeoProjection p;
    p.setProjection(CGeoProjection::WebMercatorUnit, QPointF(0.0, 0.0), QPointF(0.0, 0.0), 1.0);
    return p;
}

// The answers of a tile update that carry data under a valid key: their keys and, in the same order, their data
// (pointing into tiles).
template <typename Answer>
void collectTileAnswers(const QList<QPair<uchar, QList<Answer>>>& tiles, QByteArray Answer::*data,
                        QList<STileHashKey>& keys, QList<const QByteArray*>& bodies)
{
    // Coarsest level first (in answer order within a level): a tile is placed and decoded after its parent when
    // one answer brings both.
    QList<QPair<uchar, QList<Answer>>> levels = tiles;
    // Sorting the local copy leaves the caller's order alone. An answer listing levels 5, 3, 5 is
    // walked as 3, 5, 5, with the two lists of level 5 in their original order.
    std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& levelTiles : levels) {
        for (const Answer& answer : levelTiles.second) {
            const QByteArray& body = answer.*data;
            if (body.isEmpty() || !isValidTileKey2D(levelTiles.first, quint64(answer.key)))
                continue;
            keys.append(STileHashKey(levelTiles.first, quint64(answer.key)));
            // The pointer outlives the local list: copying and sorting the outer list still shares
            // the inner answer lists with tiles, and nothing here detaches them. It stays good as
            // long as the caller keeps tiles unchanged.
            bodies.append(&body);
        }
    }
}
} // namespace

// Opacity doubles as the on/off switch: a layer counts as visible while its opacity is not 0. No
// GL work happens here, as the view arrives with initializeResources().
CGeoScene2D::CGeoScene2D(ISceneClientManager* manager, IGLFontManager* fonts, bool topographic, bool raster,
                         bool relief, bool coloredRelief)
    : m_manager(manager), m_coloredRelief(coloredRelief), m_rasterOpacity(raster ? 1.0f : 0.0f),
      m_topographicOpacity(topographic ? 1.0f : 0.0f), m_reliefOpacity(relief ? 1.0f : 0.0f), m_drawer(fonts),
      m_vectorCache(kVectorTileCacheCost), m_projection(mercatorUnitPlane())
{
    if (raster)
        m_rasterTiles = new CTileTextureCache(kRasterDeepestLevel2D);
    if (relief)
        m_reliefTiles = new CTileTextureCache(kReliefDeepestLevel2D);
}

// The slot tables are deleted in the body, while m_meshTextures still exists: when a slot drops
// the last reference to a mesh texture, its deleter calls back into this scene and removes the
// entry from that hash. After releaseResources() the table pointers are already null and the
// deletes below do nothing.
CGeoScene2D::~CGeoScene2D()
{
    m_visibleVectorTiles.clear();
    if (m_view) {
        m_view->makeCurrent();
        releaseResources();
    }
    m_vectorCache.clear();
    clearWanted();
    // Without a view no GL object exists any more: what is left is host memory.
    delete m_rasterTiles;
    m_rasterTiles = nullptr;
    delete m_reliefTiles;
    m_reliefTiles = nullptr;
    m_meshTextures.clear();
}

// ---- resources ----

void CGeoScene2D::initializeResources(IContextProvider* provider)
{
    ++m_generation;
    IViewer* view = viewerOf(provider);
    if (!view)
        return;
    m_view = view;
    m_drawer.setView(view);
    CShaderProgramBuilder builder(QStringLiteral("tile2D"));
    builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/tile2D.vsh"))
        .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/tile2D.fsh"));
    m_program = builder.build();
    const bool ok = m_program.isValid();
    if (!ok)
        qWarning() << "tile program:" << builder.log();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // A location of -1 is ignored by the glUniform calls, so a uniform missing from the linked
    // program does no harm. If the program did not build at all, drawTilePass() returns before
    // using these.
    for (size_t i = 0; i < m_uniforms.size(); ++i)
        m_uniforms[i] = ok && gl ? gl->glGetUniformLocation(m_program, kUniformNames[i]) : -1;
    if (!m_gridMesh.isBuilt())
        m_gridMesh.build();
    // A layer that is on gets its slot table back after an earlier release.
    if (rasterVisible() && !m_rasterTiles)
        m_rasterTiles = new CTileTextureCache(kRasterDeepestLevel2D);
    if (reliefVisible() && !m_reliefTiles)
        m_reliefTiles = new CTileTextureCache(kReliefDeepestLevel2D);
}

// Expects the view's context to be current. The visible list is emptied before the cache it points
// into, and m_view is cleared last, after which isInitialized() is false until
// initializeResources() runs again.
void CGeoScene2D::releaseResources()
{
    ++m_generation;
    m_program.reset();
    clearWanted();
    m_visibleVectorTiles.clear();
    m_drawer.releaseResources();
    m_vectorCache.clear();
    // The slots let go of their mesh textures here; the textures are deleted while the view is still known.
    delete m_rasterTiles;
    m_rasterTiles = nullptr;
    delete m_reliefTiles;
    m_reliefTiles = nullptr;
    for (GLTexture& t : m_textures)
        t.reset();
    m_textureLayers.fill(0);
    m_gridMesh.release();
    m_view = nullptr;
}

// The wanted sets also filter the answers: after this, an answer still under way is ignored by
// updateVectorTiles() unless a new selection has asked for its key again.
void CGeoScene2D::clearWanted()
{
    for (QSet<quint64>& keys : m_wantedVectorKeys)
        keys.clear();
}

// Touches the vector layer alone; the raster and relief slot tables keep their tiles. Nothing is
// requested here, so the picture fills again through a later update().
void CGeoScene2D::clearCache()
{
    ++m_generation;
    m_visibleVectorTiles.clear();
    m_vectorCache.clear();
    clearWanted();
}

// Null without a view and also when the view's camera is not a 2D one, so each caller checks the
// result.
const ICamera2D* CGeoScene2D::camera() const
{
    return m_view ? dynamic_cast<const ICamera2D*>(m_view->camera()) : nullptr;
}

// ---- opacities ----

void CGeoScene2D::setTopographicOpacity(float opacity)
{
    ++m_generation;
    m_topographicOpacity = opacity;
}

// The slot table is made when the layer is first shown and stays when the opacity returns to 0, so
// switching the layer back on finds its tiles again. Tiles are not requested here; that is left to
// update().
void CGeoScene2D::setRasterOpacity(float opacity)
{
    ++m_generation;
    m_rasterOpacity = opacity;
    if (rasterVisible() && !m_rasterTiles)
        m_rasterTiles = new CTileTextureCache(kRasterDeepestLevel2D);
}

void CGeoScene2D::setReliefOpacity(float opacity)
{
    ++m_generation;
    m_reliefOpacity = opacity;
    if (reliefVisible() && !m_reliefTiles)
        m_reliefTiles = new CTileTextureCache(kReliefDeepestLevel2D);
}

// ---- tile selection and requests ----

void CGeoScene2D::update()
{
    // A selection follows from the camera and the cached tiles: it changes nothing the generation counts.
    const ICamera2D* cam = camera();
    if (!cam || !m_manager)
        return;
    if (topographicVisible()) {
        selectVectorTiles();
        // Keys stay in the wanted sets until they are answered or the sets are cleared, so a tile
        // still outstanding is named again in every request.
        m_manager->requestVectorTiles(wantedVectorLists());
    }
    if (rasterVisible())
        requestRasterTiles(*cam);
    if (reliefVisible())
        requestReliefTiles(*cam);
}

void CGeoScene2D::requestRasterTiles(const ICamera2D& cam)
{
    if (!m_rasterTiles)
        return;
    m_rasterTiles->selectTiles(cam);
    if (!m_rasterTiles->missingTiles().isEmpty())
        m_manager->requestRasterTiles(m_rasterTiles->missingTiles());
}

void CGeoScene2D::requestReliefTiles(const ICamera2D& cam)
{
    if (!m_reliefTiles)
        return;
    m_reliefTiles->selectTiles(cam);
    // Sent even when nothing is missing, so the manager can get an empty list from here; the
    // raster request skips that case.
    m_manager->requestReliefTiles(m_reliefTiles->missingTiles());
}

// Levels without wanted keys are left out, and the others come in ascending order, coarsest first.
QList<QPair<uchar, QSet<quint64>>> CGeoScene2D::wantedVectorLists() const
{
    QList<QPair<uchar, QSet<quint64>>> lists;
    for (int level = 0; level < kVectorLevels; ++level)
        if (!m_wantedVectorKeys[size_t(level)].isEmpty())
            lists.append(qMakePair(uchar(level), m_wantedVectorKeys[size_t(level)]));
    return lists;
}

// Rebuilds the visible list from scratch but only adds to the wanted sets. Tiles that have left
// the view therefore stay wanted until answered or cleared.
void CGeoScene2D::selectVectorTiles()
{
    m_visibleVectorTiles.clear();
    const ICamera2D* cam = camera();
    if (!cam)
        return;
    // The clamp to 0..25 keeps every level of the walk a valid index into m_wantedVectorKeys.
    const int wantedLevel = std::clamp(cam->roundedZoomLevel(), 0, kVectorLevels - 1);
    m_selectionVisits = 0;
    m_selectionWanted = 0;
    // The result for the root is dropped: it has no parent that could cover for it, so an area
    // without any cached tile stays empty.
    collectVectorTiles(0, 0, wantedLevel, cam->visiblePolygon());
    if (m_selectionVisits > kMaxVectorTileVisits || m_selectionWanted >= kMaxVectorTilesWanted)
        qDebug() << "2D scene: vector tile selection cut short after" << m_selectionVisits << "tiles and"
                 << m_selectionWanted << "new wanted tiles";
}

// True when the tile's area is taken care of (drawn by the tile or its descendants, or not visible); false when
// the caller must draw that quarter itself.
bool CGeoScene2D::collectVectorTiles(int level, quint64 index, int wantedLevel, const QPolygonF& visible)
{
    // A level has n by n tiles numbered row by row. Level 2, index 6: n = 4, x = 2, y = 1 and size
    // = 0.25, which gives the rectangle from (0.5, 0.25) to (0.75, 0.5) of the unit square.
    const quint64 n = quint64(1) << level;
    const quint64 x = index % n;
    const quint64 y = index / n;
    const double size = 1.0 / double(n);
    const QRectF rect(double(x) * size, double(y) * size, size, size);
    // However large the view, one selection looks at a bounded number of tiles.
    if (++m_selectionVisits > kMaxVectorTileVisits || !visible.intersects(QPolygonF(rect)))
        return true;

    SCachedTexTile* tile = m_vectorCache.object(STileHashKey(quint8(level), index));
    if (!tile && m_selectionWanted < kMaxVectorTilesWanted) {
        QSet<quint64>& wanted = m_wantedVectorKeys[size_t(level)];
        const int before = wanted.size();
        wanted.insert(index);
        m_selectionWanted += wanted.size() - before;
    }

    // Bit i stands for quarter i, with bit 0 of i choosing the column and bit 1 the row. At the
    // wanted level the tile draws all four quarters; above it, it draws just those its children
    // report as uncovered, so a single uncovered child 2 gives mask 4.
    quint8 mask = 15;
    if (level < wantedLevel) {
        mask = 0;
        for (int i = 0; i < 4; ++i) {
            // The child's row is 2y + (i >> 1) and its column 2x + (i & 1), in rows of 2n tiles.
            // Level 1, index 2 has x = 0 and y = 1; its child i = 3 is 3 * 4 + 0 + 1 = 13, column
            // 1 of row 3 on level 2.
            const quint64 child = (2 * y + quint64(i >> 1)) * 2 * n + 2 * x + quint64(i & 1);
            if (!collectVectorTiles(level + 1, child, wantedLevel, visible))
                mask |= quint8(1 << i);
        }
        // The children cover everything that is visible, so this tile is not drawn even if it is
        // cached.
        if (mask == 0)
            return true;
    }
    // Passes the gap upwards: the caller sets this quarter's bit in its own mask, and the nearest
    // cached ancestor ends up drawing it.
    if (!tile)
        return false;
    // The mask lives in the cached tile and is overwritten by each selection. One mask is enough
    // because a selection reaches a tile at most once.
    tile->quarterMask = mask;
    m_visibleVectorTiles.append(tile);
    return true;
}

// With the cache emptied, the selection finds no tile and marks the whole visible pyramid as
// wanted. It also clears the visible list, whose pointers went stale with the cache, so nothing
// may read that list in between.
void CGeoScene2D::reloadVectorTiles()
{
    ++m_generation;
    if (!m_view)
        return;
    m_view->makeCurrent();
    m_vectorCache.clear();
    clearWanted();
    selectVectorTiles();
    if (m_manager)
        m_manager->requestVectorTiles(wantedVectorLists());
}

// ---- answers ----

void CGeoScene2D::updateVectorTiles(QList<QPair<uchar, QList<SVectorAnswer>>> tiles)
{
    ++m_generation;
    // Answers for a hidden layer are dropped without touching the wanted sets, so their keys are
    // requested again once the layer is shown.
    if (!m_view || !topographicVisible())
        return;
    m_view->makeCurrent();
    for (const auto& levelTiles : qAsConst(tiles)) {
        const int level = levelTiles.first;
        if (level >= kVectorLevels)
            continue; // no such level: nothing was asked for there
        QSet<quint64>& wanted = m_wantedVectorKeys[size_t(level)];
        for (const SVectorAnswer& answer : levelTiles.second) {
            const quint64 index = quint64(answer.key);
            // Skips duplicates and answers to requests that were cleared in the meantime, before
            // any work goes into building them.
            if (!wanted.contains(index))
                continue;
            SCachedTexTile* tile = m_drawer.buildTile(answer);
            if (tile)
                m_vectorCache.insert(STileHashKey(quint8(level), index), tile, 1);
            // The key is removed even if no tile could be built. If the tile is still in view, the
            // selection below wants it again, and the next update() requests it.
            wanted.remove(index);
        }
    }
    // Inserting may have pushed out tiles the visible list points to, so the list has to be
    // rebuilt before the next paint. No follow-up request is needed, unlike for raster and relief,
    // because the vector walk wants all levels at once.
    selectVectorTiles();
    m_view->update();
}

void CGeoScene2D::reserveArrayTexture(int unit, int width, int height, GLenum internalFormat, int layers)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    GLTexture& owned = m_textures[size_t(unit)];
    int& allocated = m_textureLayers[size_t(unit)];
    if (!gl || (owned.isValid() && allocated >= layers))
        return;
    // With the capacity of 500 given in the class description, an array goes from 32 to 128 layers
    // and then to 500, since 4 * 128 = 512 is cut to the capacity.
    const int capacity = CTileTextureCache::kCapacity;
    // Growing costs a fresh (zeroed) array and a copy of the layers held, and a view asks for every level down to
    // the wanted one at once: grow by four, so that a session grows the array at most twice.
    const int grown = std::min(capacity, std::max({layers, kInitialLayers, 4 * allocated}));
    // Storage made with glTextureStorage3D is immutable, so growing means creating a second
    // texture and copying the old layers over.
    GLTexture texture = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    gl->glTextureStorage3D(texture, 1, internalFormat, width, height, grown);
    gl->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // No anisotropic filtering: the map is seen straight from above, where it adds nothing but cost (it doubled
    // the full-screen tile passes on llvmpipe).
    if (owned.isValid() && allocated > 0)
        gl->glCopyImageSubData(owned, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, texture, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, width,
                               height, allocated);
    // Replaced only after the copy, which still reads the old array. The texture name changes
    // here, so users must take it from m_textures each time, as drawTilePass() does.
    owned = std::move(texture);
    allocated = grown;
}

int CGeoScene2D::layersFor(const QList<STile2D>& tiles)
{
    int layers = 0;
    for (const STile2D& tile : tiles)
        if (tile.slot)
            layers = std::max(layers, tile.slot->layer + 1);
    return layers;
}

void CGeoScene2D::updateRasterTiles(QList<QPair<uchar, QList<SRasterAnswer>>> tiles)
{
    ++m_generation;
    if (!m_view || !rasterVisible() || !m_rasterTiles)
        return;
    m_view->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl)
        return;
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    QList<STileHashKey> keys;
    QList<const QByteArray*> images;
    collectTileAnswers(tiles, &SRasterAnswer::image, keys, images);
    // Slots are assigned first because the array's size depends on the highest layer handed out.
    // The records match images index by index, including those without a slot.
    const QList<STile2D> records = placeTiles(m_rasterTiles, keys);
    reserveArrayTexture(kRasterUnit, kRasterSize, kRasterSize, GL_RGB8, layersFor(records));
    bool stored = false;
    for (int i = 0; i < records.size(); ++i) {
        const STile2D& tile = records[i];
        if (!tile.slot)
            continue;
        // The header is checked before decoding, so a server cannot make the view allocate a huge image.
        QImage image = decodeRasterImage(*images[i]);
        if (!image.isNull()) {
            // Every layer of the array has the same size, so an image of another size is stretched
            // to fill it, ignoring its proportions.
            if (image.size() != QSize(kRasterSize, kRasterSize))
                image = image.scaled(kRasterSize, kRasterSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            image = image.convertToFormat(QImage::Format_RGBA8888);
            // Uploaded as BGRA: the image's red bytes land in the blue channel and its blue bytes in red.
            gl->glTextureSubImage3D(m_textures[kRasterUnit], 0, 0, 0, tile.slot->layer, kRasterSize, kRasterSize, 1,
                                    GL_BGRA, GL_UNSIGNED_BYTE, image.constBits());
        }
        tile.slot->setHasData(true);
        stored = true;
    }
    // The walk stops above a tile without data, so the next level down can be asked for only now.
    if (stored && m_manager)
        if (const ICamera2D* cam = camera())
            requestRasterTiles(*cam);
    m_view->update();
}

void CGeoScene2D::updateReliefTiles(QList<QPair<uchar, QList<SReliefAnswer>>> tiles)
{
    ++m_generation;
    if (!m_view || !reliefVisible() || !m_reliefTiles)
        return;
    m_view->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl)
        return;
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    QList<STileHashKey> keys;
    QList<const QByteArray*> bodies;
    collectTileAnswers(tiles, &SReliefAnswer::data, keys, bodies);
    const QList<STile2D> records = placeTiles(m_reliefTiles, keys);
    // Both relief arrays are indexed by the same slot layer, so one count serves both.
    const int layers = layersFor(records);
    if (m_coloredRelief)
        reserveArrayTexture(kHeightUnit, kReliefGridSide, kReliefGridSide, GL_R32F, layers);
    if (m_reliefShading)
        reserveArrayTexture(kSlopeUnit, kReliefSlopeSide, kReliefSlopeSide, GL_R8, layers);
    bool stored = false;
    bool retry = false;
    for (int i = 0; i < records.size(); ++i) {
        const STile2D& tile = records[i];
        if (!tile.slot)
            continue;
        QVector<qint32> grid = reliefHeightGrid(tile, *bodies[i]);
        // A grid of any other size counts as a failed decode; the uploads below read exactly this
        // many values.
        if (grid.size() != kReliefGridSide * kReliefGridSide) {
            // The slot stays without data (its parent keeps drawing the area) and the tile is asked for again,
            // a few times.
            ++tile.slot->decodeFailures;
            const bool again = tile.slot->wantsRetry();
            retry = retry || again;
            qDebug() << "relief tile" << tile.level << tile.key << "cannot be decoded"
                     << (again ? "; asked for again" : "; given up");
            continue;
        }
        tile.slot->decodeFailures = 0;
        // Kept as raw integers. As answers are handled coarsest first, a parent's grid is already
        // in its slot when a child from the same answer is decoded.
        tile.slot->heights = grid;
        // The factor is 1/128, a power of two, so the scaling adds no rounding of its own: 12800
        // becomes 100.0.
        QVector<float> metres(grid.size());
        std::transform(grid.cbegin(), grid.cend(), metres.begin(), [](qint32 h) { return float(h) * 0.0078125f; });
        if (m_coloredRelief)
            gl->glTextureSubImage3D(m_textures[kHeightUnit], 0, 0, 0, tile.slot->layer, kReliefGridSide,
                                    kReliefGridSide, 1, GL_RED, GL_FLOAT, metres.constData());
        if (m_reliefShading) {
            // The slopes are uploaded as floats into an 8-bit normalized texture, so GL clamps
            // them to 0..1 and keeps 256 steps.
            const QVector<float> slopes = reliefSlopeGrid(tile, metres);
            if (slopes.size() == kReliefSlopeSide * kReliefSlopeSide)
                gl->glTextureSubImage3D(m_textures[kSlopeUnit], 0, 0, 0, tile.slot->layer, kReliefSlopeSide,
                                        kReliefSlopeSide, 1, GL_RED, GL_FLOAT, slopes.constData());
        }
        tile.slot->setHasData(true);
        stored = true;
    }
    // New data lets the walk go one level deeper, and a retry asks for the failed tile again. When
    // neither applies there is no request, so a tile that was given up does not keep a cycle of
    // requests and answers going.
    if ((stored || retry) && m_manager)
        if (const ICamera2D* cam = camera())
            requestReliefTiles(*cam);
    m_view->update();
}

// ---- mesh textures ----

QList<STile2D> CGeoScene2D::placeTiles(CTileTextureCache* cache, const QList<STileHashKey>& keys)
{
    // One insertion per level, in the order given (coarsest first): a tile finds its parent's slot when the
    // parent came in the same answer.
    QList<STile2D> records;
    records.reserve(keys.size());
    // Cuts the keys into runs of equal level: levels 3, 3, 4 become one insertion of two keys and
    // one of a single key. Keys of one level must be adjacent, which collectTileAnswers() ensures
    // by sorting.
    for (int first = 0; first < keys.size();) {
        int end = first + 1;
        while (end < keys.size() && keys[end].level == keys[first].level)
            ++end;
        records += cache->insertTiles(keys.mid(first, end - first));
        first = end;
    }
    for (STile2D& tile : records) {
        if (!tile.slot)
            continue;
        tile.computeBounds();
        attachMeshTexture(tile);
    }
    return records;
}

// The hash holds weak references, so it finds a mesh texture that another slot already uses
// without keeping it alive. The raster and relief slots of one tile share a texture this way, and
// it goes when the last slot lets go.
void CGeoScene2D::attachMeshTexture(STile2D& tile)
{
    const auto it = m_meshTextures.constFind(tile.hashKey);
    if (it != m_meshTextures.constEnd()) {
        QSharedPointer<DeletableTexture> shared = it.value().toStrongRef();
        if (shared) {
            // Assigning may release the slot's previous texture, whose deleter changes
            // m_meshTextures and can invalidate the iterator. The strong reference was taken
            // beforehand and the iterator is not used afterwards.
            tile.slot->meshTexture = shared;
            return;
        }
    }
    auto* record = new DeletableTexture;
    record->key = tile.hashKey;
    record->texture = GLTexture::adopt(createTileMeshTexture(tileMeshPositions(tile, m_projection)));
    // The deleter captures this scene, so no slot may keep the pointer beyond the scene's
    // lifetime.
    QSharedPointer<DeletableTexture> shared(record, [this](DeletableTexture* t) { releaseMeshTexture(t); });
    tile.slot->meshTexture = shared;
    m_meshTextures.insert(tile.hashKey, shared.toWeakRef());
}

void CGeoScene2D::releaseMeshTexture(DeletableTexture* texture)
{
    // The key is read from the record, so the entry has to be removed before the record is
    // deleted.
    m_meshTextures.remove(texture->key);
    delete texture; // its texture is dropped with it
}

// ---- drawing ----

void CGeoScene2D::draw(int)
{
    const ICamera2D* cam = camera();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!cam || !gl)
        return;
    const QRect vp = cam->viewport();
    // QRect::right() is left + width - 1, hence the + 1: a viewport 800 pixels wide starting at 0
    // has right() = 799.
    gl->glViewport(vp.left(), vp.top(), vp.right() - vp.left() + 1, vp.bottom() - vp.top() + 1);
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDisable(GL_STENCIL_TEST);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    // The raster and the coloured relief both serve as the base picture, so a visible raster layer
    // replaces the height colours. Hill shading is separate and still drawn over either at the
    // end.
    if (rasterVisible())
        drawTilePass(m_rasterTiles, false, false);
    else if (reliefVisible() && m_coloredRelief)
        drawTilePass(m_reliefTiles, true, true);

    if (topographicVisible()) {
        m_drawer.setOpacity(m_topographicOpacity);
        gl->glEnable(GL_BLEND);
        gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        gl->glViewport(vp.left(), vp.top(), vp.right() - vp.left() + 1, vp.bottom() - vp.top() + 1);
        gl->glActiveTexture(GL_TEXTURE0);
        for (int i = 0; i < 4; ++i)
            gl->glEnable(GL_CLIP_DISTANCE0 + GLenum(i));
        for (SCachedTexTile* tile : qAsConst(m_visibleVectorTiles))
            m_drawer.drawTile(*tile, *cam);
        // Clip distances have to be off for programs that do not write gl_ClipDistance, as GL
        // leaves the result undefined otherwise.
        for (int i = 0; i < 4; ++i)
            gl->glDisable(GL_CLIP_DISTANCE0 + GLenum(i));
        m_drawer.drawLabels(m_visibleVectorTiles, *cam);
    }

    if (reliefVisible() && m_reliefShading) {
        // The vector drawer has run since the state was set at the top, so the state this pass
        // relies on is set again.
        gl->glDisable(GL_CULL_FACE);
        gl->glDisable(GL_DEPTH_TEST);
        gl->glDisable(GL_STENCIL_TEST);
        gl->glDisable(GL_MULTISAMPLE);
        drawTilePass(m_reliefTiles, true, false);
        gl->glDisable(GL_BLEND);
    }
}

void CGeoScene2D::drawTilePass(CTileTextureCache* tiles, bool relief, bool colored)
{
    const ICamera2D* cam = camera();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!tiles || !cam || !m_program.isValid() || !m_gridMesh.isBuilt())
        return;
    // Selects again at paint time because the camera may have moved or tiles may have arrived
    // since update(). Missing tiles are not requested from here.
    tiles->selectTiles(*cam);
    if (tiles->visibleTiles().isEmpty())
        return;
    if (relief) {
        gl->glDisable(GL_MULTISAMPLE);
        if (colored) {
            gl->glDisable(GL_BLEND);
        } else {
            // Blends as for premultiplied colour: the source is added as it is and the map below
            // is scaled by 1 - alpha. A black source with alpha 0.25 leaves the map at 75 percent
            // of its brightness.
            gl->glBlendEquation(GL_FUNC_ADD);
            gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            gl->glEnable(GL_BLEND);
        }
    }
    gl->glUseProgram(m_program);
    gl->glUniform1i(gl->glGetUniformLocation(m_program, "drawRelief"), relief ? 1 : 0);
    gl->glUniform1f(gl->glGetUniformLocation(m_program, "layerOpacity"), relief ? m_reliefOpacity : m_rasterOpacity);
    if (relief) {
        gl->glUniform1i(m_uniforms[UniformColoredRelief], colored ? 1 : 0);
        gl->glBindTextureUnit(kHeightUnit, m_textures[kHeightUnit]);
        gl->glBindTextureUnit(kSlopeUnit, m_textures[kSlopeUnit]);
    } else {
        gl->glBindTextureUnit(kRasterUnit, m_textures[kRasterUnit]);
    }
    gl->glBindVertexArray(m_gridMesh.vertexArray);
    const QRectF visible = cam->visibleRect();
    for (const STile2D& tile : tiles->visibleTiles())
        drawTile(gl, visible, tile);
    gl->glBindVertexArray(0);
}

void CGeoScene2D::drawTile(QOpenGLFunctions_4_5_Compatibility* gl, const QRectF& visible, const STile2D& tile)
{
    // Without a position texture the shared grid mesh cannot be placed on the map, so such a tile
    // is skipped.
    if (!tile.slot || !tile.slot->meshTexture)
        return;
    gl->glUniform1i(m_uniforms[UniformLayer], tile.slot->layer);
    gl->glUniform1i(m_uniforms[UniformQuarter], tile.quarter);
    gl->glUniform1i(m_uniforms[UniformLevel], tile.level);
    gl->glUniform2i(m_uniforms[UniformIj0], tile.x, tile.y);
    gl->glUniform1ui(m_uniforms[UniformFlags], tile.quarterMask);
    // Translation in double precision: tile centre minus view centre, then to float.
    const QPointF translation = tile.mercatorRect.center() - visible.center();
    // Locations 0 and 1 are written as literals, so the vertex shader has to keep them fixed. The
    // subtraction is done in double because float steps between 0.5 and 1 are about 6e-8, which
    // leaves a level 20 tile, about 9.5e-7 wide, just 16 positions.
    gl->glUniform2f(0, float(translation.x()), float(translation.y()));
    // Scales the visible rectangle to the clip range -1..1: with a visible width of 0.25 the
    // factor is 8, and a point 0.125 right of the centre lands at 1.
    gl->glUniform2f(1, float(2.0 / visible.width()), float(2.0 / visible.height()));
    gl->glBindTextureUnit(0, tile.slot->meshTexture->texture);
    gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    if (tile.quarterMask == 15) {
        gl->glDrawElements(GL_TRIANGLES, m_gridMesh.indexCount, GL_UNSIGNED_SHORT, nullptr);
        return;
    }
    // The index buffer holds one block of equal length per quarter, in the order of the mask bits.
    // Mask 5 draws blocks 0 and 2 and leaves the other two to finer tiles.
    const int count = m_gridMesh.blockIndexCount();
    for (int i = 0; i < 4; ++i) {
        // The last argument of glDrawElements is a byte offset into the bound index buffer, so the
        // block's start index is multiplied by the two bytes of a quint16.
        if (tile.quarterMask & (1 << i))
            gl->glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_SHORT,
                               reinterpret_cast<const void*>(quintptr(m_gridMesh.blockStart[i]) * sizeof(quint16)));
    }
}
