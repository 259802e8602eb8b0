#pragma once

#include "view2d/STile2D.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QRectF>

class CTileTextureCache;
class ICamera2D;

// Missing tile keys per level, ascending by level: the form in which tiles are asked for.
using TTileKeyLists = QList<QPair<uchar, QList<quint64>>>;

// The walk over the raster or relief quadtree that picks the tiles to draw for a camera.
//
// Each quarter's root tile is visited; a visible tile with data is refined while its level is below the
// wanted level of its latitude (the camera level, one more each time 1 / cos(latitude) doubles, minus one)
// and below the deepest level. A tile is drawn with the quarters its children do not cover, and appears in
// the visible list after its descendants. Tiles without a slot are listed as missing, with their descendants in
// view down to the wanted level; the walk never goes below a tile that has no data.
class CTileQuadTree
{
public:
    // cache: the slot table whose look-up the walk uses (a hit counts as a use).
    // deepestLevel: the walk stops there (at most kDeepestTileLevel2D); a layer whose server serves fewer
    // levels passes its own deepest level so that no deeper key is ever asked for.
    explicit CTileQuadTree(CTileTextureCache* cache, int deepestLevel = kDeepestTileLevel2D);

    // Runs the selection for the camera: fills the visible list and the missing keys.
    void select(const ICamera2D& camera);

    const QList<STile2D>& visibleTiles() const { return m_visible; }
    const TTileKeyLists& missingTiles() const { return m_missingList; }
    // Whether the last selection drew every visible part of the layer at its wanted level (nothing missing,
    // nothing covered by a coarser ancestor).
    bool complete() const { return m_complete; }
    int deepestLevel() const { return m_deepestLevel; }

    // Wanted level of a tile at the given centre latitude (radians) for a camera level.
    static int wantedLevel(int cameraLevel, double centerLatitude);
    // Most tiles below missing ones listed by one selection (a view wants a few hundred at most).
    static constexpr int kMaxListedBelow = 2048;

private:
    bool visit(STile2D& tile);
    // Lists the tiles in view below a missing tile down to their wanted level.
    void listWantedBelow(const STile2D& tile);

    CTileTextureCache* m_cache = nullptr;
    int m_deepestLevel = kDeepestTileLevel2D;
    QList<STile2D> m_visible;
    TTileKeyLists m_missingList;

    // Per selection: the missing keys gathered by level, the view and the camera level.
    QMap<int, QList<quint64>> m_missing;
    QRectF m_view;
    int m_cameraLevel = 0;
    bool m_complete = false;
    int m_listedBelow = 0;
};
