// The 2D scene on a real view with synthetic tiles: raster colours and opacity, relief colours and hill shading,
// vector tile selection and quarter masks, requests and the handling of bad answers.

#include "GLTestFixture.h"
#include "Scene2DTestViewer.h"

#include "net/ISceneClientManager.h"
#include "net/ReliefTileCodec.h"
#include "view2d/CGeoScene2D.h"
#include "view2d/CTileTextureCache.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>

#include <cmath>
#include <memory>

namespace
{
// Records what the scene asks for.
class RecordingManager : public ISceneClientManager
{
public:
    void requestVectorTiles(QList<QPair<uchar, QSet<quint64>>> tiles) override
    {
        vector.append(tiles);
        ++vectorCalls;
    }
    void requestReliefTiles(QList<QPair<uchar, QList<quint64>>> tiles) override
    {
        relief = tiles;
        ++reliefCalls;
    }
    void requestRasterTiles(QList<QPair<uchar, QList<quint64>>> tiles) override
    {
        raster = tiles;
        ++rasterCalls;
    }
    void reset() { *this = RecordingManager(); }

    QList<QList<QPair<uchar, QSet<quint64>>>> vector;
    QList<QPair<uchar, QList<quint64>>> relief;
    QList<QPair<uchar, QList<quint64>>> raster;
    int vectorCalls = 0;
    int reliefCalls = 0;
    int rasterCalls = 0;
};

struct Layers
{
    bool topographic = false;
    bool raster = false;
    bool relief = false;
    bool colored = false;
};

QByteArray encodedImage(const QColor& colour, int size = 256, const char* format = "PNG")
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A level-0 relief body: 85 x 85 little-endian int32 heights in 1/128 m.
QByteArray reliefBody(const std::function<qint32(int i, int j)>& height)
{
    QByteArray body(85 * 85 * 4, '\0');
    for (int j = 0; j < 85; ++j)
        for (int i = 0; i < 85; ++i)
            qToLittleEndian<qint32>(height(i, j), body.data() + 4 * (j * 85 + i));
    return body;
}

class SceneView : public ::testing::Test
{
protected:
    // A 64 x 64 view centred on (0, 0) at zoom 1: the level-0 tiles of quarters 1 (west) and 2 (east) are drawn
    // (their wanted level is the camera level minus one at the equator).
    void open(const Layers& layers, double zoom = 1.0)
    {
        viewer = std::make_unique<Scene2DTestViewer>();
        scene = std::make_unique<CGeoScene2D>(&manager, nullptr, layers.topographic, layers.raster, layers.relief,
                                              layers.colored);
        viewer->onInitialize = [this]() { scene->initializeResources(viewer.get()); };
        viewer->onDraw = [this]() { scene->draw(-1); };
        ASSERT_TRUE(viewer->open(64, 64));
        viewer->mapCamera.setUnitsPerPixel(std::exp2(-zoom - 8.0));
        viewer->mapCamera.setCenter(QPointF(0.5, 0.5));
    }
    void TearDown() override
    {
        scene.reset();
        viewer.reset();
    }
    QImage frame() { return viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32); }
    static QList<QPair<uchar, QList<SRasterAnswer>>> rasterAnswer(int level, QList<qint64> keys,
                                                                  const QByteArray& image)
    {
        QList<SRasterAnswer> tiles;
        for (qint64 k : keys) {
            SRasterAnswer a;
            a.key = k;
            a.image = image;
            tiles << a;
        }
        return {qMakePair(uchar(level), tiles)};
    }
    static QList<QPair<uchar, QList<SReliefAnswer>>> reliefAnswer(qint64 key, const QByteArray& body)
    {
        SReliefAnswer a;
        a.key = key;
        a.data = body;
        return {qMakePair(uchar(0), QList<SReliefAnswer>{a})};
    }

    RecordingManager manager;
    std::unique_ptr<Scene2DTestViewer> viewer;
    std::unique_ptr<CGeoScene2D> scene;
};

const QPoint kWest(16, 32); // inside the level-0 tile of quarter 1
const QPoint kEast(48, 32); // inside the level-0 tile of quarter 2

int srgbByte(double linear)
{
    const double c = linear < 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 0.41666) - 0.055;
    return int(std::lround(c * 255.0));
}

bool near(QRgb c, int r, int g, int b, int tolerance = 2)
{
    return std::abs(qRed(c) - r) <= tolerance && std::abs(qGreen(c) - g) <= tolerance
           && std::abs(qBlue(c) - b) <= tolerance;
}
} // namespace

TEST_F(SceneView, RasterArrayGrowsKeepingTheLayersItHolds)
{
    // The array starts small; tiles beyond its layers make it grow, and the tiles stored before keep their pixels.
    open({false, true, false, false});
    scene->update();
    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(QColor(255, 0, 0))));
    EXPECT_EQ(scene->textureLayers(CGeoScene2D::kRasterUnit), CGeoScene2D::kInitialLayers);

    // The children of quarters 1 and 2 down to level 3: 8 + 32 + 128 tiles.
    for (int level = 1; level <= 3; ++level) {
        const qint64 n = qint64(1) << (2 * level);
        QList<qint64> keys;
        for (qint64 k = n; k < 3 * n; ++k)
            keys << k;
        scene->updateRasterTiles(rasterAnswer(level, keys, encodedImage(QColor(0, 255, 0))));
    }
    EXPECT_GT(scene->textureLayers(CGeoScene2D::kRasterUnit), 2 * CGeoScene2D::kInitialLayers);
    EXPECT_LE(scene->textureLayers(CGeoScene2D::kRasterUnit), CTileTextureCache::kCapacity);

    viewer->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* gl = viewer->glFunctions();
    QVector<uchar> layer0(4 * CGeoScene2D::kRasterSize * CGeoScene2D::kRasterSize);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glGetTextureSubImage(scene->texture(CGeoScene2D::kRasterUnit), 0, 0, 0, 0, CGeoScene2D::kRasterSize,
                             CGeoScene2D::kRasterSize, 1, GL_RGBA, GL_UNSIGNED_BYTE, layer0.size(), layer0.data());
    // Red was stored with red and blue exchanged.
    EXPECT_EQ(layer0[0], 0);
    EXPECT_EQ(layer0[2], 255);
    EXPECT_EQ(layer0[size_t(layer0.size() - 2)], 255);
    EXPECT_TRUE(near(frame().pixel(kWest), 0, 0, 255) || near(frame().pixel(kWest), 0, 255, 0));
}

TEST_F(SceneView, SolidRasterTileShowsItsChannelsSwappedAtTheLayerOpacity)
{
    open({false, true, false, false});
    scene->update();
    ASSERT_EQ(manager.rasterCalls, 1);
    ASSERT_EQ(manager.raster.size(), 1);
    EXPECT_EQ(manager.raster[0].first, 0);
    EXPECT_EQ(manager.raster[0].second, (QList<quint64>{1, 2}));
    EXPECT_EQ(manager.reliefCalls, 0);
    EXPECT_EQ(manager.vectorCalls, 0);

    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(QColor(255, 0, 0))));
    EXPECT_NE(scene->texture(CGeoScene2D::kRasterUnit), 0u);
    EXPECT_EQ(scene->meshTextureCount(), 2);
    // Pure red is stored with red and blue exchanged: it shows pure blue.
    EXPECT_TRUE(near(frame().pixel(kWest), 0, 0, 255)) << std::hex << frame().pixel(kWest);
    EXPECT_TRUE(near(frame().pixel(kEast), 0, 0, 255));

    // Opacity 0.5: (0.5, 0.5, 1) before the colour encoding. The setter alone changes no tiles.
    scene->setRasterOpacity(0.5f);
    const int half = srgbByte(0.5);
    EXPECT_TRUE(near(frame().pixel(kEast), half, half, 255)) << std::hex << frame().pixel(kEast);

    // Clearing the cache drops built vector tiles only: the raster slots and their images stay.
    scene->clearCache();
    EXPECT_TRUE(near(frame().pixel(kWest), half, half, 255));
}

TEST_F(SceneView, RasterAnswersThatCannotBeShownAreHandledSafely)
{
    open({false, true, false, false});
    scene->update();
    scene->updateRasterTiles(rasterAnswer(0, {1}, encodedImage(QColor(255, 0, 0))));
    // An image the reader cannot decode: the slot keeps its old content and still counts as holding data.
    scene->updateRasterTiles(rasterAnswer(0, {1}, QByteArray("not an image")));
    EXPECT_TRUE(near(frame().pixel(kWest), 0, 0, 255));
    // An image whose header announces a side over 4096 pixels is not decoded at all (a server cannot make the
    // view allocate a huge image): the slot keeps its content.
    {
        QImage wide(4097, 1, QImage::Format_RGB32);
        wide.fill(Qt::green);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        wide.save(&buffer, "PNG");
        scene->updateRasterTiles(rasterAnswer(0, {1}, bytes));
        EXPECT_TRUE(near(frame().pixel(kWest), 0, 0, 255));
    }
    // An image of another size is fitted to the tile instead of being read past its end.
    scene->updateRasterTiles(rasterAnswer(0, {2}, encodedImage(QColor(0, 0, 255), 16, "JPG")));
    EXPECT_TRUE(near(frame().pixel(kEast), 255, 0, 0, 6)) << std::hex << frame().pixel(kEast);
    // Keys that name no tile, empty images and answers for a deeper tile without its parent take no slot.
    const int used = scene->rasterTiles()->usedSlots();
    scene->updateRasterTiles(rasterAnswer(0, {7, -1}, encodedImage(Qt::green)));
    scene->updateRasterTiles(rasterAnswer(3, {0}, encodedImage(Qt::green)));
    scene->updateRasterTiles(rasterAnswer(0, {0}, QByteArray()));
    EXPECT_EQ(scene->rasterTiles()->usedSlots(), used);
    EXPECT_TRUE(near(frame().pixel(kWest), 0, 0, 255));
}

TEST_F(SceneView, ReliefShadingDarkensSlopesAndColoursFollowHeights)
{
    open({false, false, true, true});
    scene->update();
    ASSERT_EQ(manager.reliefCalls, 1);
    EXPECT_EQ(manager.relief[0].second, (QList<quint64>{1, 2}));

    // West: flat land at 100 m (shows (0.5, 1, 0)); east: a ridge of 45-degree slopes (the samples of a level-0
    // tile lie about 125 km apart) at heights between 0 and 5000 m and above.
    scene->updateReliefTiles(reliefAnswer(1, reliefBody([](int, int) { return 100 * 128; })));
    scene->updateReliefTiles(reliefAnswer(2, reliefBody([](int i, int) { return (i % 2) * 125000 * 128; })));
    EXPECT_NE(scene->texture(CGeoScene2D::kHeightUnit), 0u);
    EXPECT_NE(scene->texture(CGeoScene2D::kSlopeUnit), 0u);
    const QImage image = frame();
    EXPECT_TRUE(near(image.pixel(kWest), 128, 255, 0, 3)) << std::hex << image.pixel(kWest);
    // The ridge: colours between (1, 1, 0) and (1, 0, 0), darkened by about half through the shading.
    const QRgb ridge = image.pixel(kEast);
    EXPECT_LT(qRed(ridge), 190) << std::hex << ridge;
    EXPECT_GT(qRed(ridge), 60) << std::hex << ridge;
    EXPECT_EQ(qBlue(ridge), 0);

    // The heights stay with the slot as the parent grid of deeper tiles.
    const STileSlot* slot = scene->reliefTiles()->lookup(STileHashKey(0, 1));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->heights.size(), 85 * 85);
    EXPECT_EQ(slot->heights[0], 100 * 128);
}

TEST_F(SceneView, ShadingWithoutHeightColoursGoesOverTheRaster)
{
    // Raster and relief both on: the raster shows and the shading darkens it; no height array is made.
    open({false, true, true, false});
    scene->update();
    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(QColor(255, 255, 255))));
    scene->updateReliefTiles(reliefAnswer(1, reliefBody([](int, int) { return 0; })));
    scene->updateReliefTiles(reliefAnswer(2, reliefBody([](int i, int) { return (i % 2) * 125000 * 128; })));
    EXPECT_EQ(scene->texture(CGeoScene2D::kHeightUnit), 0u);
    EXPECT_NE(scene->texture(CGeoScene2D::kSlopeUnit), 0u);
    // The raster and relief slots of one tile share its mesh texture.
    EXPECT_EQ(scene->meshTextureCount(), 2);
    const QImage image = frame();
    EXPECT_TRUE(near(image.pixel(kWest), 255, 255, 255, 3)) << std::hex << image.pixel(kWest);
    const QRgb shaded = image.pixel(kEast);
    EXPECT_LT(qRed(shaded), 200) << std::hex << shaded;
    EXPECT_GT(qRed(shaded), 60);
    EXPECT_EQ(qRed(shaded), qBlue(shaded)); // black over white: grey

    // Switching the shading layer off keeps its tiles; switching it on again shows them at once.
    scene->setReliefOpacity(0.0f);
    EXPECT_TRUE(near(frame().pixel(kEast), 255, 255, 255, 3));
    scene->setReliefOpacity(1.0f);
    EXPECT_EQ(frame().pixel(kEast), shaded);
}

TEST_F(SceneView, LayersSwitchedOffAskForNothingUntilTheirOpacityIsSet)
{
    open({false, false, false, false});
    scene->update();
    EXPECT_EQ(manager.vectorCalls + manager.rasterCalls + manager.reliefCalls, 0);
    EXPECT_EQ(scene->rasterTiles(), nullptr);
    // Answers for a layer that is off are dropped.
    scene->updateRasterTiles(rasterAnswer(0, {1}, encodedImage(Qt::red)));
    EXPECT_EQ(scene->texture(CGeoScene2D::kRasterUnit), 0u);

    scene->setRasterOpacity(0.3f);
    scene->setReliefOpacity(0.7f);
    scene->setTopographicOpacity(1.0f);
    EXPECT_NE(scene->rasterTiles(), nullptr);
    scene->update();
    EXPECT_EQ(manager.rasterCalls, 1);
    EXPECT_EQ(manager.reliefCalls, 1);
    EXPECT_EQ(manager.vectorCalls, 1);
    // Relief asks every time, raster only while keys are missing.
    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(Qt::red)));
    scene->update();
    EXPECT_EQ(manager.rasterCalls, 1);
    EXPECT_EQ(manager.reliefCalls, 2);
    EXPECT_TRUE(manager.relief[0].second.contains(1));
}

TEST_F(SceneView, VectorTilesAreWantedDownToTheRoundedCameraLevel)
{
    // Zoom 0.4 rounds to level 0, 0.5 to level 1 (half up), 25 to level 25.
    const struct
    {
        double zoom;
        int deepest;
    } cases[] = {{0.4, 0}, {0.5, 1}, {3.0, 3}, {25.0, 25}};
    for (const auto& c : cases) {
        open({true, false, false, false}, c.zoom);
        viewer->mapCamera.setUnitsPerPixel(std::exp2(-c.zoom - 8.0));
        // Off the centre so that at zoom 25 the view lies inside one tile per level.
        viewer->mapCamera.setCenter(QPointF(0.3, 0.6));
        scene->update();
        ASSERT_EQ(manager.vectorCalls, 1) << c.zoom;
        const auto& lists = manager.vector.last();
        ASSERT_EQ(lists.size(), c.deepest + 1) << c.zoom;
        for (int level = 0; level <= c.deepest; ++level) {
            EXPECT_EQ(lists[level].first, level);
            EXPECT_FALSE(lists[level].second.isEmpty());
        }
        EXPECT_TRUE(scene->visibleVectorTiles().isEmpty());
        manager.reset();
        TearDown();
    }
}

// However large the view, one camera update asks for a bounded number of vector tiles, quickly.
TEST_F(SceneView, OneUpdateAsksForABoundedNumberOfTiles)
{
    open({true, true, true, false}, 12.0);
    viewer->mapCamera.resize(60000, 60000); // 235 tiles a side at level 12
    viewer->mapCamera.setUnitsPerPixel(std::exp2(-12.0 - 8.0));
    viewer->mapCamera.setCenter(QPointF(0.3, 0.6));
    scene->update();
    ASSERT_EQ(manager.vectorCalls, 1);
    int keys = 0;
    for (const auto& level : manager.vector.last())
        keys += level.second.size();
    EXPECT_GT(keys, 0);
    EXPECT_LE(keys, CGeoScene2D::kMaxVectorTilesWanted);
}

TEST_F(SceneView, PresentChildrenCoverTheirParentAndMissingOnesLeaveItsQuarter)
{
    open({true, false, false, false});
    scene->update(); // level 0 and the four tiles of level 1 around the centre are wanted
    ASSERT_EQ(scene->wantedVectorKeys(1).size(), 4);
    auto answer = [](int level, QList<qint64> keys) {
        QList<SVectorAnswer> tiles;
        for (qint64 k : keys) {
            SVectorAnswer a;
            a.key = k;
            a.level = level;
            tiles << a;
        }
        return QList<QPair<uchar, QList<SVectorAnswer>>>{qMakePair(uchar(level), tiles)};
    };
    scene->updateVectorTiles(answer(0, {0}));
    scene->updateVectorTiles(answer(1, {0, 1, 2}));
    EXPECT_EQ(scene->vectorCache().size(), 4);
    EXPECT_TRUE(scene->wantedVectorKeys(0).isEmpty());
    EXPECT_EQ(scene->wantedVectorKeys(1), (QSet<quint64>{3}));
    // The three children draw whole; the root draws only quarter 3, after its descendants.
    const QList<SCachedTexTile*> visible = scene->visibleVectorTiles();
    ASSERT_EQ(visible.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(visible[i]->quarterMask, 15);
    EXPECT_EQ(visible[3]->level, 0);
    EXPECT_EQ(visible[3]->quarterMask, 8);

    // All four children: the root is not drawn. An answer repeated or never asked for changes nothing.
    scene->updateVectorTiles(answer(1, {3}));
    EXPECT_EQ(scene->visibleVectorTiles().size(), 4);
    for (SCachedTexTile* tile : scene->visibleVectorTiles())
        EXPECT_EQ(tile->level, 1);
    scene->updateVectorTiles(answer(1, {3}));
    scene->updateVectorTiles(answer(2, {5}));
    scene->updateVectorTiles(answer(40, {0})); // no such level
    EXPECT_EQ(scene->vectorCache().size(), 5);
    frame(); // draws the empty tiles without harm

    // Reloading forgets the built tiles and asks for the visible ones again.
    manager.reset();
    scene->reloadVectorTiles();
    EXPECT_EQ(scene->vectorCache().size(), 0);
    ASSERT_EQ(manager.vectorCalls, 1);
    EXPECT_EQ(manager.vector[0].size(), 2);
}

TEST_F(SceneView, ReleaseAndInitialiseAgainRebuildsEverything)
{
    open({false, true, false, false});
    scene->update();
    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(QColor(255, 0, 0))));
    viewer->makeCurrent();
    scene->releaseResources();
    EXPECT_FALSE(scene->isInitialized());
    EXPECT_EQ(scene->texture(CGeoScene2D::kRasterUnit), 0u);
    EXPECT_EQ(scene->meshTextureCount(), 0);
    EXPECT_TRUE(near(frame().pixel(kWest), 255, 255, 255)); // nothing left to draw

    scene->initializeResources(viewer.get());
    manager.reset();
    scene->update();
    EXPECT_EQ(manager.rasterCalls, 1); // the tiles are asked for again
    scene->updateRasterTiles(rasterAnswer(0, {1, 2}, encodedImage(QColor(0, 255, 0))));
    EXPECT_TRUE(near(frame().pixel(kWest), 0, 255, 0));
}

// A deeper relief tile whose residual stream ends early is not drawn from noise: its slot stays without data and
// the tile is asked for again, three times, and then left to its parent.
TEST_F(SceneView, ReliefTileThatCannotBeDecodedIsAskedForAgainBounded)
{
    open({false, false, true, false}, 2.0); // level-1 tiles are wanted
    scene->update();
    scene->updateReliefTiles(reliefAnswer(2, reliefBody([](int, int) { return 100 * 128; })));
    SReliefAnswer child;
    child.key = (2 * 2 + 0) * 2 + 1;         // level 1, quarter 2, x 1, y 0
    child.data = QByteArray(10, char(0xFF)); // blocks of width 31 that the stream cannot hold
    const auto asked = [this, &child] {
        for (const auto& level : manager.relief)
            if (level.first == 1 && level.second.contains(quint64(child.key)))
                return true;
        return false;
    };
    for (int attempt = 1; attempt <= 4; ++attempt) {
        manager.relief.clear();
        scene->updateReliefTiles({qMakePair(uchar(1), QList<SReliefAnswer>{child})});
        const STileSlot* slot = scene->reliefTiles()->lookup(STileHashKey(1, quint64(child.key)));
        ASSERT_NE(slot, nullptr);
        EXPECT_FALSE(slot->hasData());
        EXPECT_EQ(asked(), attempt <= STileSlot::kDecodeRetries) << attempt;
    }
    // A good answer later still takes.
    QVector<qint32> zero(85 * 85, 0);
    bool ok = false;
    child.data = encodeReliefResiduals(zero.constData(), &ok);
    ASSERT_TRUE(ok);
    scene->updateReliefTiles({qMakePair(uchar(1), QList<SReliefAnswer>{child})});
    EXPECT_TRUE(scene->reliefTiles()->lookup(STileHashKey(1, quint64(child.key)))->hasData());
}

TEST_F(SceneView, DeeperReliefTilesDecodeAgainstTheirParent)
{
    open({false, false, true, false});
    scene->update();
    scene->updateReliefTiles(reliefAnswer(2, reliefBody([](int, int) { return 100 * 128; })));
    // A level-1 tile of quarter 2 (x 1, y 0) with zero corrections repeats its flat parent.
    QVector<qint32> zero(85 * 85, 0);
    bool ok = false;
    const QByteArray residuals = encodeReliefResiduals(zero.constData(), &ok);
    ASSERT_TRUE(ok);
    SReliefAnswer child;
    child.key = (2 * 2 + 0) * 2 + 1;
    child.data = residuals;
    scene->updateReliefTiles({qMakePair(uchar(1), QList<SReliefAnswer>{child})});
    const STileSlot* slot = scene->reliefTiles()->lookup(STileHashKey(1, quint64(child.key)));
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->hasData());
    ASSERT_EQ(slot->heights.size(), 85 * 85);
    EXPECT_EQ(slot->heights[42 * 85 + 42], 100 * 128);
    // The same tile of quarter 1, whose parent never came, gets no slot.
    child.key = (1 * 2 + 0) * 2 + 1;
    scene->updateReliefTiles({qMakePair(uchar(1), QList<SReliefAnswer>{child})});
    EXPECT_EQ(scene->reliefTiles()->lookup(STileHashKey(1, quint64(child.key))), nullptr);
}

// The view asks for every level down to the wanted one at once, so one answer brings tiles with their parents
// (here listed child first): the scene places them coarsest first, and each finds its parent's slot. A relief
// child decodes against the parent that came with it.
TEST_F(SceneView, TilesAnsweredWithTheirParentsArePlacedAndDecoded)
{
    open({false, true, true, false});
    scene->update();
    const qint64 child = (2 * 2 + 0) * 2 + 1; // level 1, quarter 2, x 1, y 0
    auto raster = rasterAnswer(1, {child}, encodedImage(Qt::green));
    raster += rasterAnswer(0, {2}, encodedImage(Qt::red));
    scene->updateRasterTiles(raster);
    for (const STileHashKey& key : {STileHashKey(0, 2), STileHashKey(1, quint64(child))}) {
        const STileSlot* slot = scene->rasterTiles()->lookup(key);
        ASSERT_NE(slot, nullptr) << int(key.level);
        EXPECT_TRUE(slot->hasData()) << int(key.level);
    }

    QVector<qint32> zero(85 * 85, 0);
    bool ok = false;
    SReliefAnswer residual;
    residual.key = child;
    residual.data = encodeReliefResiduals(zero.constData(), &ok);
    ASSERT_TRUE(ok);
    auto relief = QList<QPair<uchar, QList<SReliefAnswer>>>{qMakePair(uchar(1), QList<SReliefAnswer>{residual})};
    relief += reliefAnswer(2, reliefBody([](int, int) { return 250 * 128; }));
    scene->updateReliefTiles(relief);
    const STileSlot* slot = scene->reliefTiles()->lookup(STileHashKey(1, quint64(child)));
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->hasData());
    ASSERT_EQ(slot->heights.size(), 85 * 85);
    EXPECT_EQ(slot->heights[42 * 85 + 42], 250 * 128);
}

TEST_F(SceneView, VectorTilesDrawAtTheirOpacityUnderTheShading)
{
    open({true, false, true, false});
    scene->update();
    // One root tile filled red by a flat area group: four vertices of (-1, -1)..(1, 1) in a triangle fan.
    SVectorAnswer tile;
    tile.key = 0;
    tile.level = 0 | (1 << 10); // level 0, one draw group
    for (qint16 v : {qint16(-32767), qint16(-32767), qint16(32767), qint16(-32767), qint16(32767), qint16(32767),
                     qint16(-32767), qint16(32767)}) {
        tile.vertices.append(char(quint16(v) & 0xFF));
        tile.vertices.append(char(quint16(v) >> 8));
    }
    QDataStream d(&tile.description, QIODevice::WriteOnly);
    d << quint32(3 | (1u << 28)) << quint32(0xFFFF0000u) // technique 3, area, 4-byte vertices; opaque red
      << quint32(0) << quint16(1) << quint8(4);          // byte offset 0, one run of four vertices
    scene->updateVectorTiles({qMakePair(uchar(0), QList<SVectorAnswer>{tile})});
    ASSERT_EQ(scene->visibleVectorTiles().size(), 1);
    EXPECT_EQ(scene->visibleVectorTiles()[0]->quarterMask, 15); // its children never came
    EXPECT_TRUE(near(frame().pixel(kWest), 255, 0, 0)) << std::hex << frame().pixel(kWest);

    scene->setTopographicOpacity(0.5f);
    EXPECT_TRUE(near(frame().pixel(kWest), 255, 128, 128, 3)) << std::hex << frame().pixel(kWest);

    // Hill shading goes over the vector map.
    scene->updateReliefTiles(reliefAnswer(1, reliefBody([](int, int) { return 0; })));
    scene->updateReliefTiles(reliefAnswer(2, reliefBody([](int i, int) { return (i % 2) * 125000 * 128; })));
    const QImage image = frame();
    EXPECT_TRUE(near(image.pixel(kWest), 255, 128, 128, 3)) << std::hex << image.pixel(kWest);
    EXPECT_LT(qRed(image.pixel(kEast)), 200) << std::hex << image.pixel(kEast);
}

VIEWER_GL_TEST_MAIN()
