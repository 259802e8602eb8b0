// The resource thread's part of a tile's buildings and bridges: the checked lists into the tile's cache slot and the
// footprints of the building map into buffers of the prepared tile (CBuildingRenderer's static functions of the same
// names call these).
#pragma once

#include <array>

struct PreparedTileData;
struct STile3D_2;

namespace buildings
{
// The tile's square in unit coordinates of its face: x / 2^l, y / 2^l, 1 / 2^l, 1 / 2^l.
std::array<double, 4> tileUnitRect(const STile3D_2& tile);
// The tile's checked lists into its cache slot (levels 18 and below) and its box raised to the top of its highest
// building.
void buildTileGeometry(STile3D_2& tile, const PreparedTileData* data);
// The footprints of the building map into buffers of the prepared tile.
void uploadTile(PreparedTileData* data);
} // namespace buildings
