#include "view2d/CTileQuadTree.h"

#include "geo/ICamera2D.h"
#include "view2d/CTileTextureCache.h"

#include <algorithm>
#include <cmath>

CTileQuadTree::CTileQuadTree(CTileTextureCache* cache, int deepestLevel)
    : m_cache(cache), m_deepestLevel(std::clamp(deepestLevel, 0, kDeepestTileLevel2D))
{}

int CTileQuadTree::wantedLevel(int cameraLevel, double centerLatitude)
{
    const double refine = std::floor(std::log2(1.0 / std::cos(centerLatitude)) + 0.5);
    return cameraLevel + int(refine) - 1;
}

void CTileQuadTree::select(const ICamera2D& camera)
{
    m_visible.clear();
    m_missing.clear();
    m_view = camera.visibleRect();
    m_cameraLevel = camera.roundedZoomLevel();
    m_complete = true;
    m_listedBelow = 0;

    for (int quarter = 0; quarter < 4; ++quarter) {
        STile2D root(quarter, 0, 0, 0);
        visit(root);
    }

    m_missingList.clear();
    for (auto it = m_missing.cbegin(); it != m_missing.cend(); ++it)
        m_missingList.append(qMakePair(uchar(it.key()), it.value()));
}

void CTileQuadTree::listWantedBelow(const STile2D& tile)
{
    // Every level between a missing tile and the wanted level is asked for at once, coarsest first: a tile's
    // descendants in view are listed as missing too (those the table holds already are left out), so that the
    // wanted level comes with one round trip to the server instead of one per level. The scene places an answer
    // level by level, so each tile finds its parent's slot.
    if (tile.level >= m_deepestLevel || tile.level >= wantedLevel(m_cameraLevel, tile.centerLatitude()))
        return;
    for (int i = 0; i < 4; ++i) {
        if (m_listedBelow >= kMaxListedBelow)
            return;
        STile2D child = tile.child(i);
        child.computeBounds();
        if (!child.mercatorRect.intersects(m_view))
            continue;
        if (!m_cache || !m_cache->contains(child.hashKey)) {
            m_missing[child.level].append(child.key);
            ++m_listedBelow;
        }
        listWantedBelow(child);
    }
}

bool CTileQuadTree::visit(STile2D& tile)
{
    tile.slot = m_cache ? m_cache->lookup(tile.hashKey) : nullptr;
    tile.computeBounds();
    if (!tile.mercatorRect.intersects(m_view))
        return true;

    if (!tile.slot) {
        m_missing[tile.level].append(tile.key);
        m_complete = false;
        listWantedBelow(tile);
        return false;
    }
    if (!tile.slot->hasData()) {
        m_complete = false;
        // An answer that could not be decoded: asked for again, a bounded number of times.
        if (tile.slot->wantsRetry())
            m_missing[tile.level].append(tile.key);
        return false;
    }

    // A root tile is always drawable: it has no parent that could draw it instead, and leaving it out
    // would leave the whole layer empty at the widest zooms.
    const int wanted = wantedLevel(m_cameraLevel, tile.centerLatitude());
    if (wanted < tile.level && tile.level > 0)
        return false;

    quint8 mask = 15;
    if (tile.level < m_deepestLevel && tile.level < wanted) {
        mask = 0;
        for (int i = 0; i < 4; ++i) {
            STile2D child = tile.child(i);
            if (!visit(child))
                mask |= quint8(1u << i);
        }
    }
    if (mask != 0) {
        tile.quarterMask = mask;
        m_visible.append(tile);
    }
    return true;
}
