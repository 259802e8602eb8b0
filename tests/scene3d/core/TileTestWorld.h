// A synthetic tile world for the tile thread's tests and benchmark: cache slots, an exchange and a shared camera
// state, tiles marked processed the way the resource and GUI threads would leave them, and a server that answers
// every tile request of a tile manager at once.
#pragma once

#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "net/SSharedCameraState.h"
#include "scene3d/core/CTileCache.h"
#include "scene3d/core/CTileManager.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STileExchange.h"

#include <QObject>

#include <cmath>
#include <memory>
#include <vector>

// The face and the face-square point of a geodetic point (degrees).
inline int facePoint(double latDeg, double lonDeg, QPointF& xy)
{
    CGeoProjection p(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
    const int face = octantQuadrant(latDeg * geo::kDegToRad, lonDeg * geo::kDegToRad);
    p.setZone(face);
    xy = p.forward(QPointF(latDeg * geo::kDegToRad, lonDeg * geo::kDegToRad));
    return face;
}

// The tile of a level that holds a face-square point.
inline STile3D_2 tileOf(int face, const QPointF& xy, int level)
{
    STile3D_2 t;
    const double n = std::ldexp(1.0, level);
    t.face = quint8(face);
    t.level = quint8(level);
    t.x = quint32(xy.x() * n);
    t.y = quint32(xy.y() * n);
    return t;
}

struct STileTestWorld
{
    STileExchange exchange;
    SSharedCameraState state;
    std::vector<CachedTilePtr> tiles;

    explicit STileTestWorld(int slotCount)
    {
        tiles.resize(size_t(slotCount));
        for (int i = 0; i < slotCount; ++i) {
            tiles[size_t(i)] = std::make_shared<CachedTile_2>();
            tiles[size_t(i)]->slot = i;
        }
    }
    // Level-18 tiles keep their prepared data until their slot is reset.
    ~STileTestWorld()
    {
        for (const CachedTilePtr& tile : tiles)
            delete tile->preparedData;
    }
};

// What the resource and GUI threads do to a cached tile before it is drawn: its frame and box from a height range
// (Earth radii), then ready and drawable.
inline void finishTile(const STile3D_2& record, CachedTile_2& tile, float minHeight = 0.0f, float maxHeight = 0.0f)
{
    tile.minHeight = minHeight;
    tile.maxHeight = maxHeight;
    tile3d::buildTileFrame(record, minHeight, maxHeight, tile.box, tile.model, tile.inverseModel);
    tile.ready.store(1);
    tile.drawable.store(1);
}

// Caches a tile straight into a cache (no manager) and, when loaded, finishes it.
inline CachedTilePtr cacheTile(CTileCache& cache, int face, int level, quint32 x, quint32 y, bool loaded = true)
{
    STile3D_2 record;
    record.x = x;
    record.y = y;
    record.face = quint8(face);
    record.level = quint8(level);
    const int slot = cache.insert(record.packedKey());
    if (slot < 0)
        return {};
    CachedTilePtr tile = cache.tileOfSlot(slot);
    tile->flags = quint32(level) << CachedTile_2::LevelShift;
    if (loaded)
        finishTile(record, *tile);
    return tile;
}

// Answers every request of a tile manager at once with an empty prepared tile, finishes every tile the manager
// caches and releases prepared data as the resource thread would. Remembers the deepest level asked for.
class CInstantTileServer : public QObject
{
public:
    explicit CInstantTileServer(CTileManager& manager) : m_manager(manager)
    {
        QObject::connect(&manager, &CTileManager::tileDataRequested, this, [this](const TileRequestData& request) {
            for (const auto& layer : request) {
                deepestRequested = std::max(deepestRequested, int(layer.first));
                requestedTiles += layer.second.size();
                for (qint64 key : layer.second)
                    m_answers.append(qMakePair(int(layer.first), quint64(key)));
            }
        });
        QObject::connect(&manager, &CTileManager::processTile, this, [](const TProcessedTile& t) {
            if (t.tile.tile())
                finishTile(t.tile, *t.tile.tile());
            if (!t.tile.tile() || t.tile.level != tile3d::kVectorLevel)
                delete t.data;
        });
        QObject::connect(&manager, &CTileManager::releaseAnswer, this, [](PreparedTileData* d) { delete d; });
    }

    // Delivers the answers of the requests made so far.
    void answer()
    {
        const auto answers = m_answers;
        m_answers.clear();
        for (const auto& a : answers) {
            auto* d = new PreparedTileData;
            d->level = quint8(a.first);
            d->vectorTile.key = qint64(a.second);
            m_manager.onInsert(d);
        }
    }

    int deepestRequested = -1;
    int requestedTiles = 0;

private:
    CTileManager& m_manager;
    QList<QPair<int, quint64>> m_answers;
};
