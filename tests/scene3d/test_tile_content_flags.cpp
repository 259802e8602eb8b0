// The content flags of a terrain tile from its vector content: water (0x80) from the five water surface types,
// bridges (0x02) and building footprints (0x10) from the building lists; what carries none of them leaves 0.
#include "net/SVector3DTile.h"
#include "scene3d/TileContentFlags.h"
#include "terrain/buildings/BuildingRecords.h"
#include "terrain/maps/SurfaceData.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <functional>
#include <string>

namespace
{
using namespace surfacemap;
using namespace buildings;

// count whole commands of 16 bytes (three vertices from vertex 0, one instance), plus extra stray bytes.
QByteArray commands(int count, int extraBytes = 0)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        char c[16];
        qToLittleEndian<quint32>(3, c);
        qToLittleEndian<quint32>(1, c + 4);
        qToLittleEndian<quint32>(0, c + 8);
        qToLittleEndian<quint32>(0, c + 12);
        bytes.append(c, 16);
    }
    return bytes + QByteArray(extraBytes, '\0');
}

void addCommands(SVector3DTile& t, int type, int count, int extraBytes = 0)
{
    t.field22.append({quint8(type), commands(count, extraBytes)});
    if (t.field21.isEmpty())
        t.field21 = QByteArray(256, '\0'); // vertices for every layout
}

struct Case
{
    std::string name;
    std::function<void(SVector3DTile&)> fill;
    quint32 flags;
};

TEST(TileContentFlags, FromTheTilesWaterBridgesAndBuildings)
{
    const std::vector<Case> cases = {
        {"nothing", [](SVector3DTile&) {}, 0u},
        // Type descriptions alone (a water body, a road) and drawn roads, fields and forests carry no flag.
        {"type lists, roads, fields, forest",
         [](SVector3DTile& t) {
             t.field3 = {{1, QByteArray(14, '\0')}};
             t.field4 = {{1, QByteArray(8, '\0')}};
             addCommands(t, LinearRoads, 2);
             addCommands(t, Fields, 1);
             addCommands(t, ForestAreas, 1);
         },
         0u},
        {"river areas", [](SVector3DTile& t) { addCommands(t, RiverAreas, 1); }, tilecontent::kWater},
        {"river area borders", [](SVector3DTile& t) { addCommands(t, RiverAreaBorders, 2); }, tilecontent::kWater},
        {"standing water (the sea)", [](SVector3DTile& t) { addCommands(t, StandingWaterAreas, 1); },
         tilecontent::kWater},
        {"standing water borders", [](SVector3DTile& t) { addCommands(t, StandingWaterBorders, 1); },
         tilecontent::kWater},
        {"linear water", [](SVector3DTile& t) { addCommands(t, LinearWater, 1); }, tilecontent::kWater},
        // A centre line refines a river's level; alone it is no water.
        {"river centre line alone", [](SVector3DTile& t) { addCommands(t, RiverCenterLines, 1); }, 0u},
        // Blocks that hold no whole command, or of a type past the table, are no content.
        {"a partial water command", [](SVector3DTile& t) { addCommands(t, StandingWaterAreas, 0, 12); }, 0u},
        {"an unknown type", [](SVector3DTile& t) { addCommands(t, 200, 1); }, 0u},
        {"bridges",
         [](SVector3DTile& t) {
             STileBuildingLists l;
             l.bridges = {SPackedContour{}};
             setTileBuildingLists(t, l);
         },
         tilecontent::kBridges},
        {"four-point footprints",
         [](SVector3DTile& t) {
             STileBuildingLists l;
             l.quads = {SPackedContour{}};
             setTileBuildingLists(t, l);
         },
         tilecontent::kBuildings},
        {"polygon footprints",
         [](SVector3DTile& t) {
             STileBuildingLists l;
             l.polygons = {SPackedContour{}, SPackedContour{}};
             setTileBuildingLists(t, l);
         },
         tilecontent::kBuildings},
        {"a river with a bridge and buildings",
         [](SVector3DTile& t) {
             addCommands(t, RiverAreas, 1);
             addCommands(t, Buildings, 1);
             STileBuildingLists l;
             l.bridges = {SPackedContour{}};
             l.quads = {SPackedContour{}};
             setTileBuildingLists(t, l);
         },
         0x92u},
    };
    for (const Case& c : cases) {
        SVector3DTile tile;
        c.fill(tile);
        EXPECT_EQ(tilecontent::contentFlags(tile), c.flags) << c.name;
    }
}
} // namespace
