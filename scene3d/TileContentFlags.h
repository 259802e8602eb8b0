// What a terrain tile's vector content holds, as the content flags of its cached tile: the frame marks the tiles
// that carry water (the water surface is drawn over them, the surface maps fill their water layers), and the
// bridges and buildings above the terrain.
#pragma once

#include <QtGlobal>

#include <array>

struct SVector3DTile;

namespace tilecontent
{
// Bits of the low byte of the content flags.
constexpr quint32 kWater = 0x80;     // river areas and their borders, standing water and its borders, linear water
constexpr quint32 kBridges = 0x02;   // bridge records
constexpr quint32 kBuildings = 0x10; // four-point or polygon building footprints

// The flags from the command counts of the tile's surface data types as the upload of the surface data leaves them
// in PreparedTileData::surfaceCommandCounts (a block of an unknown type or without one whole command counts as
// absent) and from the tile's building and bridge lists.
quint32 contentFlags(const std::array<quint32, 18>& surfaceCommandCounts, const SVector3DTile& tile);
// The same, checking the tile's surface command lists here.
quint32 contentFlags(const SVector3DTile& tile);
} // namespace tilecontent
