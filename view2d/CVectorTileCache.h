#pragma once

#include "view2d/STileHashKey.h"

#include <QCache>

struct SCachedTexTile;

// Built vector tiles of the topographic layer by (level, index): each tile costs 1, at most
// kVectorTileCacheCost in all; inserting beyond that deletes the least recently used tiles first, a tile
// inserted under a key already present replaces it, and a look-up counts as a use.
using CVectorTileCache = QCache<STileHashKey, SCachedTexTile>;
constexpr int kVectorTileCacheCost = 500;
