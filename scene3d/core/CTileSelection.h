// The tile thread's selection state: which terrain tiles to draw for a camera, which are missing, which loaded tile
// holds a point and which loaded tiles a ray crosses. It walks the tile quadtree of the four root tiles against the
// tile cache. No GL.
#pragma once

#include "scene3d/core/STile3D_2.h"

#include <QList>
#include <QPointF>
#include <QSet>
#include <QVector>

#include <array>

class CGeoCamera3D;
class CTileCache;

class CTileSelection
{
public:
    // The draw list stops growing once it holds more than this many nodes (coarsest levels left out first).
    static constexpr int kDrawListLimit = 700;
    // At most this many further tiles are listed.
    static constexpr int kFurtherListLimit = 512;

    explicit CTileSelection(CTileCache* cache);
    ~CTileSelection();

    // The per-frame selection: rebuilds the draw list and, per level, the nodes selected and the keys missing.
    void select(const CGeoCamera3D& camera);

    // The deepest loaded tile that holds point (x, y) of a face square; each cached tile on the way is marked most
    // recently used. False when no level has a loaded tile there.
    bool findDeepestLoadedTile(int face, const QPointF& point, STile3D_2& out);

    // Appends to the ray list the loaded tiles below node whose boxes the ray (world coordinates, Earth radii)
    // meets within 500 km, each with the quadrants its loaded children do not cover in its mask. Returns whether
    // the node's tile is loaded.
    bool collectRayTiles(STile3D_2& node, const Vector3D& start, const Vector3D& direction);

    // Lets go of the cached tiles the lists of the last selection and ray hold (the cache was emptied); the missing
    // keys stay until the next selection.
    void dropTiles();

    const QVector<STile3D_2>& drawList() const { return m_drawList; }
    // The further tiles of the last selection: loaded tiles within the horizon that lie outside the view, whose
    // terrain can still cast a shadow into it (the sun's shadow pass draws them).
    const QList<STile3D_2>& furtherList() const { return m_furtherList; }
    QList<STile3D_2>& rayList() { return m_rayList; }
    // Keys of the tiles found missing at a level (those asked ahead among them), in the order found, and the same
    // as a set.
    const QVector<quint64>& missingKeys(int level) const { return m_missingKeys[size_t(level)]; }
    bool isMissing(int level, quint64 key) const { return m_missingSets[size_t(level)].contains(key); }
    // Missing keys of the levels 0 to highestLevel.
    int missingCount(int highestLevel) const;
    // In-view tiles that were cached but not loaded yet at the last selection (those asked ahead below them too).
    int loadingCount() const { return m_loadingCount; }
    // The level bias the last selection used.
    float levelBias() const { return m_bias; }

private:
    // The recursive step of select: true when the node's quadrant is taken care of, false when the parent must
    // draw it.
    bool visit(STile3D_2& node);
    // Asking ahead, for an in-view tile the resource thread has prepared (its box is known) but that cannot be drawn
    // yet (its surface maps are not made): the tiles its level of detail wants below it are recorded as missing,
    // and so on below the ones of them that are prepared too, so that the map server and the resource thread work
    // ahead of the GUI thread instead of waiting for each tile to be drawn before its children are asked for.
    // Nothing is drawn below such a tile (its parent draws the quadrant), and the requests keep their order, a
    // level before the next.
    void askAhead(const STile3D_2& node, double squaredDistance);
    void recordMissing(const STile3D_2& node);
    // beyondHorizon (may be null) tells a tile past the horizon from one outside the frustum.
    bool isHidden(const STile3D_2& node, double& squaredDistance, bool* beyondHorizon = nullptr) const;

    CTileCache* m_cache;
    STileCameraView m_camera; // of the selection in progress
    float m_bias = 2.0f;
    int m_loadingCount = 0;
    QVector<STile3D_2> m_drawList;
    QList<STile3D_2> m_furtherList;
    QList<STile3D_2> m_rayList;
    std::array<QVector<STile3D_2>, tile3d::kLevelCount> m_levelNodes;
    std::array<QVector<quint64>, tile3d::kLevelCount> m_missingKeys;
    std::array<QSet<quint64>, tile3d::kLevelCount> m_missingSets;
};
