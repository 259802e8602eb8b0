/*
 * Decides which cached tiles to draw by walking each face's quadtree from its root, leaving out
 * hidden tiles and descending while the distance asks for more detail. A tile's mask marks the
 * quarters it draws itself because a child cannot; a child reports that through the result of its
 * visit. Keys without a cached tile are gathered per level for the tile manager to request, and
 * the nodes to draw are joined into one list, finest level first. The point and ray searches work
 * on the cache alone and need no selection before them.
 */
#include "scene3d/core/CTileSelection.h"

#include "geo/CGeoCamera3D.h"
#include "scene3d/core/CTileCache.h"
#include "scene3d/core/CachedTile_2.h"

#include <algorithm>
#include <cmath>

namespace
{
// Compared exactly, since the question is whether uniting two boxes changed the first at all.
bool sameBox(const SBoundingBox& a, const SBoundingBox& b)
{
    return a.minX == b.minX && a.minY == b.minY && a.minZ == b.minZ && a.maxX == b.maxX && a.maxY == b.maxY
           && a.maxZ == b.maxZ;
}

// Cell of a face coordinate from 0 to 1: 0.3 at level 3 is floor(2.4) = 2. A value of 1.0 would
// give 8 and is held at the last cell, 7; negative values go to cell 0.
quint32 cellOf(double v, int level)
{
    const double n = std::ldexp(1.0, level);
    const double c = std::floor(v * n);
    if (!(c > 0.0)) // also NaN
        return 0;
    return quint32(std::min(c, n - 1.0));
}
} // namespace

CTileSelection::CTileSelection(CTileCache* cache) : m_cache(cache)
{
    m_drawList.reserve(2000);
}

CTileSelection::~CTileSelection() = default;

// Lets go of the tile handles so that their slots can be reset. The missing keys stay until the
// next select().
void CTileSelection::dropTiles()
{
    m_drawList.clear();
    m_furtherList.clear();
    m_rayList.clear();
    for (QVector<STile3D_2>& nodes : m_levelNodes)
        nodes.clear();
}

void CTileSelection::select(const CGeoCamera3D& camera)
{
    m_drawList.clear();
    m_furtherList.clear();
    for (int level = 0; level < tile3d::kLevelCount; ++level) {
        m_levelNodes[size_t(level)].clear();
        m_missingKeys[size_t(level)].clear();
        m_missingSets[size_t(level)] = QSet<quint64>();
    }
    m_camera = STileCameraView(camera);
    m_bias = tile3d::lodBias();
    m_loadingCount = 0;

    for (int face = 0; face < tile3d::kFaceCount; ++face) {
        STile3D_2 root = STile3D_2::root(face);
        visit(root);
    }

    // Finest levels first; once the list holds more than the limit the coarser levels are left out.
    for (int level = tile3d::kMaxLevel; level >= 0; --level) {
        // Tested between levels, so a level goes in whole and the list may end up longer than the
        // limit.
        if (m_drawList.size() > kDrawListLimit)
            break;
        QVector<STile3D_2>& nodes = m_levelNodes[size_t(level)];
        for (STile3D_2& node : nodes)
            m_drawList.append(std::move(node));
        nodes.clear();
    }
}

// Also yields the squared distance that the level of detail is worked out from. beyondHorizon may
// be null and stays false for a tile that is not ready.
bool CTileSelection::isHidden(const STile3D_2& node, double& squaredDistance, bool* beyondHorizon) const
{
    const CachedTile_2* c = node.tile().get();
    if (beyondHorizon)
        *beyondHorizon = false;
    if (c && c->isReady()) {
        // The terrain with what stands on it: the buildings' overhang and the trees' crowns beyond the sides, the
        // tallest content of the tile and of the tiles below it and the trees on top.
        const float trees = c->treeHeight.load(std::memory_order_relaxed);
        const float margin = c->horizontalMargin.load(std::memory_order_relaxed)
                             + c->treeRadius.load(std::memory_order_relaxed);
        const float extra = c->extraHeight.load(std::memory_order_relaxed);
        SBoundingBox box = c->box;
        box.minX -= margin;
        box.minY -= margin;
        box.maxX += margin;
        box.maxY += margin;
        box.maxZ += extra + trees;
        const double top = double(c->maxHeight) + extra + trees;
        const bool hidden = tile3d::isBoxHidden(m_camera, box, c->model, c->inverseModel, top, squaredDistance);
        if (hidden && beyondHorizon)
            *beyondHorizon = tile3d::isBoxBeyondHorizon(m_camera, box, c->inverseModel, top);
        return hidden;
    }
    // Not processed yet: a box over the nearest cached ancestor's height range.
    double minHeight = 0.0;
    double maxHeight = 0.0;
    double margin = 0.0;
    // Without a ready ancestor the height range stays at 0 and the box gets no margin.
    const CachedTile_2* ancestor = node.handles[1].get();
    if (ancestor && ancestor->isReady()) {
        minHeight = ancestor->minHeight;
        maxHeight = double(ancestor->extraHeight.load(std::memory_order_relaxed)) + ancestor->maxHeight
                    + ancestor->treeHeight.load(std::memory_order_relaxed);
        margin = ancestor->treeRadius.load(std::memory_order_relaxed);
    }
    SBoundingBox box;
    Matrix4x4D model;
    Matrix4x4D inverse;
    tile3d::buildTileFrame(node, minHeight, maxHeight, box, model, inverse);
    box.minX -= margin;
    box.minY -= margin;
    box.maxX += margin;
    box.maxY += margin;
    return tile3d::isBoxHidden(m_camera, box, model, inverse, maxHeight, squaredDistance);
}

// Returns true when the parent need not draw this quarter, because it is covered by this subtree
// or out of view, and false when the parent must draw it itself.
bool CTileSelection::visit(STile3D_2& node)
{
    node.handles[0] = m_cache->lookup(node.packedKey());
    const CachedTile_2* c = node.handles[0].get();
    const int level = node.level;

    double squaredDistance = 0.0;
    bool beyondHorizon = false;
    if (isHidden(node, squaredDistance, &beyondHorizon)) {
        // Out of view but within the horizon: its terrain may still shadow what is in view.
        if (c && c->isLoaded() && !beyondHorizon && m_furtherList.size() < kFurtherListLimit) {
            // A copy, so that the full mask for the shadow list does not reach the node used
            // below.
            STile3D_2 further = node;
            further.mask = 0x0F;
            further.setLod(squaredDistance, m_bias);
            m_furtherList.append(further);
        }
        if (!c || !c->isLoaded() || !c->hasContentBox())
            return true;
        SBoundingBox united = c->box;
        united.unite(c->contentBox);
        if (sameBox(united, c->box))
            return true;
        // The content sticks out of the culled terrain: draw the content alone when it is above the horizon.
        if (tile3d::isBoxBeyondHorizon(m_camera, c->contentBox, c->inverseModel, c->contentTop))
            return true;
        // An empty mask puts the node in the draw list with no terrain quarter of its own.
        node.mask = 0;
        node.setLod(squaredDistance, m_bias);
        m_levelNodes[size_t(level)].append(node);
        return true;
    }
    if (!c) {
        recordMissing(node);
        return false;
    }
    if (!c->isLoaded()) {
        ++m_loadingCount;
        // A ready tile has its real bounds, so its children can be judged and asked for before it
        // is loaded itself.
        if (c->isReady())
            askAhead(node, squaredDistance);
        return false;
    }
    node.setLod(squaredDistance, m_bias);
    // The tile is finer than its distance needs: at level 6 with a wanted level of 5 the parent
    // draws this quarter.
    if (node.lod < level)
        return false;

    // A block the tile carries itself takes precedence over the source the node came with.
    const quint32 flags = c->flags;
    if (flags & CachedTile_2::HasBlockA)
        node.sourceA = node.handles[0];
    if (flags & CachedTile_2::HasBlockB)
        node.sourceB = node.handles[0];
    if (flags & CachedTile_2::HasSeasonBlock)
        node.sourceS = node.handles[0];

    // A node already at its wanted level skips this and keeps the mask it came with. If children 1
    // and 3 return false, the mask becomes 2 + 8 = 10 and the node draws those two quarters.
    if (level < tile3d::kMaxLevel && level < node.lod) {
        quint8 mask = 0;
        for (int i = 0; i < 4; ++i) {
            STile3D_2 child = node.child(i);
            if (!visit(child))
                mask |= quint8(1 << i);
        }
        node.mask = mask;
    }
    // With mask 0 the children cover everything and the node is left out, except at the vector
    // level, whose tiles are listed even then.
    if (node.mask != 0 || level == tile3d::kVectorLevel)
        m_levelNodes[size_t(level)].append(node);
    return true;
}

// The set and the list hold the same keys: the set answers membership tests, the list keeps the
// order of the walk. A walk reaches a node through visit() or askAhead(), not both, so no key is
// listed twice.
void CTileSelection::recordMissing(const STile3D_2& node)
{
    const quint64 key = node.key();
    m_missingSets[size_t(node.level)].insert(key);
    m_missingKeys[size_t(node.level)].append(key);
}

// Goes on below a tile that visit() stopped at, recording missing children and counting loading
// ones, but adds nothing to the draw list.
void CTileSelection::askAhead(const STile3D_2& node, double squaredDistance)
{
    const int level = node.level;
    // The same condition under which visit() would descend, so nothing is asked for that the walk
    // would not want.
    if (level >= tile3d::kMaxLevel || tile3d::lodOfDistance(squaredDistance, m_bias) <= level)
        return;
    for (int i = 0; i < 4; ++i) {
        STile3D_2 child = node.child(i);
        child.handles[0] = m_cache->lookup(child.packedKey());
        double childDistance = 0.0;
        if (isHidden(child, childDistance))
            continue;
        const CachedTile_2* c = child.tile().get();
        if (!c) {
            recordMissing(child);
            continue;
        }
        if (!c->isLoaded())
            ++m_loadingCount;
        if (c->isReady())
            askAhead(child, childDistance);
    }
}

// The upper bound keeps the index inside the per-level arrays; a negative level counts nothing.
int CTileSelection::missingCount(int highestLevel) const
{
    int count = 0;
    for (int level = 0; level <= std::min(highestLevel, tile3d::kMaxLevel); ++level)
        count += m_missingKeys[size_t(level)].size();
    return count;
}

// Tries the cell under the point from the finest level up, so the first loaded tile is the
// deepest. Each hit also becomes recently used, which helps tiles under objects stay cached. When
// it returns false, out is unchanged.
bool CTileSelection::findDeepestLoadedTile(int face, const QPointF& point, STile3D_2& out)
{
    if (face < 0 || face >= tile3d::kFaceCount)
        return false;
    for (int level = tile3d::kMaxLevel; level >= 0; --level) {
        const quint32 x = cellOf(point.x(), level);
        const quint32 y = cellOf(point.y(), level);
        CachedTilePtr tile = m_cache->lookup(SPackedTileKey::of(x, y, face, level));
        if (tile && tile->isLoaded()) {
            out = STile3D_2();
            out.x = x;
            out.y = y;
            out.face = quint8(face);
            out.level = quint8(level);
            out.handles[0] = std::move(tile);
            return true;
        }
    }
    return false;
}

// False means the tile is not loaded and the parent must stand in for that quarter. A loaded tile
// the ray misses returns true, so the parent does not take the quarter on. Children are appended
// before their parent.
bool CTileSelection::collectRayTiles(STile3D_2& node, const Vector3D& start, const Vector3D& direction)
{
    CachedTilePtr tile = m_cache->lookup(node.packedKey());
    if (!tile || !tile->isLoaded())
        return false;
    node.handles[0] = std::move(tile);
    if (node.intersectsRay(start, direction)) {
        if (node.level < tile3d::kMaxLevel) {
            quint8 mask = 0;
            for (int i = 0; i < 4; ++i) {
                STile3D_2 child = node.child(i);
                if (!collectRayTiles(child, start, direction))
                    mask |= quint8(1 << i);
            }
            node.mask = mask;
        }
        // At the deepest level the mask is the one the node came with, as there are no children to
        // ask.
        if (node.mask != 0)
            m_rayList.append(node);
    }
    return true;
}
