/*
 * Both entry functions pass their layers one by one to addLayerTileKeys, which updates the request
 * sets and the output list together. Existing newTiles entries stay, so results accumulate.
 */
#include "net/TileKeyBookkeeping.h"

void addLayerTileKeys(TileKeySets& requested, uchar layer, const QSet<quint64>& wanted, TileKeyLists& newTiles)
{
    if (layer >= requested.size())
        return;
    QSet<quint64>& asked = requested[layer];
    QSet<quint64> fresh = wanted;
    fresh.subtract(asked);
    // With 1 and 2 asked and 2 and 3 wanted, only 3 remains.
    if (fresh.isEmpty())
        return;
    asked.unite(fresh);
    newTiles.append(qMakePair(layer, fresh.values()));
}

void addTileKeys(TileKeySets& requested, const TileKeyLists& wanted, TileKeyLists& newTiles)
{
    for (const auto& layer : wanted) {
        // The set drops duplicate keys.
        const QSet<quint64> keys(layer.second.cbegin(), layer.second.cend());
        addLayerTileKeys(requested, layer.first, keys, newTiles);
    }
}

void addTileKeySets(TileKeySets& requested, const QList<QPair<uchar, QSet<quint64>>>& wanted, TileKeyLists& newTiles)
{
    for (const auto& layer : wanted)
        addLayerTileKeys(requested, layer.first, layer.second, newTiles);
}
