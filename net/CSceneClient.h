// The tile clients of the 2D layers: vector tiles (mode 4, SVectorAnswer), relief tiles (mode 6, SReliefAnswer)
// and, with CRasterClient, raster tiles (mode 51, SRasterAnswer).
#pragma once

#include "net/ISceneClient.h"
#include "net/MapServerModes.h"
#include "net/TileCodec.h"

#include <QDataStream>

inline void deliverTiles(IUpdatableScene& scene, const TileLayerList<SVectorAnswer>& tiles)
{
    scene.updateVectorTiles(tiles);
}
inline void deliverTiles(IUpdatableScene& scene, const TileLayerList<SRasterAnswer>& tiles)
{
    scene.updateRasterTiles(tiles);
}
inline void deliverTiles(IUpdatableScene& scene, const TileLayerList<SReliefAnswer>& tiles)
{
    scene.updateReliefTiles(tiles);
}

template <uchar Mode, typename Answer>
class CSceneClient : public ISceneClient
{
public:
    CSceneClient(IUpdatableScene* scene, uchar levelCount) : ISceneClient(scene, levelCount) {}

    void requestTiles(QList<QPair<uchar, QList<quint64>>> tiles) override
    {
        if (!isEnabled())
            return;
        TileKeyLists fresh;
        addTileKeys(m_requested, tiles, fresh);
        if (!fresh.isEmpty())
            sendRequest(fresh);
    }

    void requestTiles(QList<QPair<uchar, QSet<quint64>>> tiles) override
    {
        if (!isEnabled())
            return;
        TileKeyLists fresh;
        addTileKeySets(m_requested, tiles, fresh);
        if (!fresh.isEmpty())
            sendRequest(fresh);
    }

    void requestTiles(uchar layer, QSet<quint64> keys) override
    {
        if (!isEnabled())
            return;
        TileKeyLists fresh;
        addLayerTileKeys(m_requested, layer, keys, fresh);
        if (!fresh.isEmpty())
            sendRequest(fresh);
    }

    // Writes the request body (layers, then the time stamp) and emits it with this client's mode.
    virtual void sendRequest(QList<QPair<uchar, QList<quint64>>> tiles)
    {
        const QByteArray body = makeTileRequestBody(tiles, tileRequestClockMs());
        noteSent(tiles, body);
        emit execRequest(Mode, body);
    }

    virtual bool isEnabled() const { return true; }

protected:
    // One layer list; the trailing time stamp is not read. Records of keys not asked for (or of layers the
    // client has no set for) are dropped; a kept record's key is forgotten. A malformed answer delivers the
    // records read completely before the fault and empties every key set.
    bool parseAnswer(const QByteArray& answer) override
    {
        QDataStream stream(answer);
        mapstream::prepare(stream);
        TileLayerList<Answer> layers;
        const bool wellFormed = readTileLayerList(stream, layers);
        TileLayerList<Answer> kept;
        for (const auto& layer : layers) {
            if (layer.first >= m_requested.size())
                continue;
            QSet<quint64>& asked = m_requested[layer.first];
            QList<Answer> records;
            for (const Answer& record : layer.second) {
                if (asked.remove(quint64(record.key)))
                    records.append(record);
            }
            if (!records.isEmpty())
                kept.append(qMakePair(layer.first, records));
        }
        if (!kept.isEmpty() && m_scene)
            deliverTiles(*m_scene, kept);
        // Which keys a malformed answer was meant to carry cannot be known: forget every outstanding key, so
        // that the scene's next request asks again for whatever it still misses.
        if (!wellFormed)
            clear();
        return wellFormed;
    }
};

template <uchar Mode>
class CRasterClient : public CSceneClient<Mode, SRasterAnswer>
{
public:
    CRasterClient(IUpdatableScene* scene, uchar levelCount) : CSceneClient<Mode, SRasterAnswer>(scene, levelCount) {}

    // The bookkeeping of requestTiles without the request: adds the keys and returns the new ones.
    virtual QList<QPair<uchar, QList<quint64>>> newTiles(QList<QPair<uchar, QList<quint64>>> tiles)
    {
        TileKeyLists fresh;
        addTileKeys(this->m_requested, tiles, fresh);
        return fresh;
    }
};

using CVectorClient = CSceneClient<mapserver::kVector2D, SVectorAnswer>;
using CReliefClient = CSceneClient<mapserver::kRelief, SReliefAnswer>;
