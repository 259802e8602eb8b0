// "Ask for each key once": per layer the set of keys asked for and not yet answered. Each function adds the
// wanted keys that are not in the layer's set and appends them, as (layer, new keys), to newTiles. Layer ids
// beyond the set vector are ignored.
#pragma once

#include <QList>
#include <QPair>
#include <QSet>
#include <QVector>

using TileKeySets = QVector<QSet<quint64>>;
using TileKeyLists = QList<QPair<uchar, QList<quint64>>>;

void addTileKeys(TileKeySets& requested, const TileKeyLists& wanted, TileKeyLists& newTiles);
void addTileKeySets(TileKeySets& requested, const QList<QPair<uchar, QSet<quint64>>>& wanted, TileKeyLists& newTiles);
void addLayerTileKeys(TileKeySets& requested, uchar layer, const QSet<quint64>& wanted, TileKeyLists& newTiles);
