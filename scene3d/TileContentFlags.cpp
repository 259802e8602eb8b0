#include "scene3d/TileContentFlags.h"

#include "net/SVector3DTile.h"
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/maps/SurfaceData.h"

namespace tilecontent
{
static_assert(surfacemap::SurfaceTypeCount == 18, "one count per surface data type");

quint32 contentFlags(const std::array<quint32, 18>& counts, const SVector3DTile& tile)
{
    using namespace surfacemap;
    const auto has = [&counts](ESurfaceType type) { return counts[size_t(type)] > 0; };
    quint32 flags = 0;
    // The water types whose surface-map passes fill the water layers (river centre lines only refine a river's
    // level and carry no water of their own).
    if (has(RiverAreas) || has(RiverAreaBorders) || has(StandingWaterAreas) || has(StandingWaterBorders)
        || has(LinearWater))
        flags |= kWater;
    const buildings::STileBuildingLists lists = buildings::tileBuildingLists(tile);
    if (!lists.bridges.isEmpty())
        flags |= kBridges;
    if (!lists.quads.isEmpty() || !lists.polygons.isEmpty())
        flags |= kBuildings;
    return flags;
}

quint32 contentFlags(const SVector3DTile& tile)
{
    return contentFlags(surfacemap::layoutSurfaceData(tile).counts, tile);
}
} // namespace tilecontent
