// What the content passes of the surface maps compute, on the CPU: the building map's size, the wide-line
// coverage ramps of water and field borders, the procedural lane layout and dash pattern of roads and markings, the
// material flag rules, the forest density and the mosaic orders. The GLSL programs under
// resources/shaders/3d/maps compute the same; the tests hold both against these.
#pragma once

#include <QtGlobal>

#include <array>
#include <vector>

namespace surfacemap
{
// --- building map ---------------------------------------------------------------------------------------------

// Side of the square building map of a tile of the level (levels 12 and below draw one): 576 at level 12, 768 at
// 11, 960 at 10, 1024 at 9 and below.
int buildingMapSize(int level);
// Metres across a tile of the level.
double tileMetres(int level);
constexpr int kBuildingMapMaxLevel = 12;

// --- wide lines -----------------------------------------------------------------------------------------------

// Half-width of a wide line: the record's radius, at least half a pixel of the target.
float wideLineRadius(float radius, float rasterSize);
// Distance falloff of a wide-line fragment: 1 on the segment, 0 one half-width away (discarded there).
float wideLineFalloff(float distance, float radius);
// Coverage of a field or water-body border at a distance from the border line: 0.5 on the line, ramping to 0 one
// half-width outside and to 1 one half-width inside.
float borderCoverage(float distance, float radius, bool inside);

// --- roads and markings ---------------------------------------------------------------------------------------

// Lane data of a linear road, unpacked from its packed word with the road width.
struct SLaneData
{
    int numLanes = 0;
    float laneWidth = 0.0f;
    float interLaneWidth = 0.0f;
    float coveredWidth = 0.0f;
};
SLaneData unpackLaneData(quint32 packed, float width);
quint32 packLaneData(int numLanes, quint8 lane, quint8 interLane, quint8 covered);

// The procedural line markings of a road with more than one lane: each stripe lies at an offset across the road
// (metres from the centre line, mirrored stripes listed once per side) and draws the region's marking material of
// its kind.
enum EStripeKind : int
{
    SolidStripe = 0,
    DashedStripe = 1,
    DoubleStripe = 2,
};
struct SLaneStripe
{
    float offset;
    EStripeKind kind;
    bool operator==(const SLaneStripe& o) const { return offset == o.offset && kind == o.kind; }
};
// At most kMaxLaneStripes stripes: separators beyond them are left out.
constexpr int kMaxLaneStripes = 16;
std::vector<SLaneStripe> laneStripes(const SLaneData& lanes);

// Whether a dashed marking shows at a length along its line: the stroke, then the gap, repeated.
bool dashVisible(float along, float stroke, float interval);

// Depth of a linear road's fragment: wider roads lie above narrower ones where they overlap.
float roadDepth(float sideMask, float cover, float width);

// --- material work target -------------------------------------------------------------------------------------

// Flag bits in the red channel of the material map.
enum EMaterialFlag : quint8
{
    ForestFlag = 2,
    RoadFlag = 4,
    FieldFlag = 16,
    WaterFlag = 128,
};
// One texel of the material work target and what the passes write into it, in their order.
struct SMaterialTexel
{
    quint8 flags = 0;
    quint8 forestIndex = 0;
    quint8 fieldIndex = 0;
    quint8 waterIndex = 0;
};
struct SMaskTexel
{
    float water = 0.0f;
    float field = 0.0f;
    float road = 0.0f;
};
void applyWater(SMaterialTexel& t, quint8 waterIndex);
void applyRegionField(SMaterialTexel& t, quint8 regionFieldIndex);
// Fields and forests OR their flag in unless the mask keeps them off (water, roads, a building footprint).
void applyField(SMaterialTexel& t, quint8 fieldIndex, const SMaskTexel* mask);
void applyForest(SMaterialTexel& t, quint8 forestIndex, const SMaskTexel* mask, bool onBuilding);
// Roads replace the flags where the road covers at least half the texel and water no more than half.
void applyRoad(SMaterialTexel& t, const SMaskTexel& mask);

// --- splatting ------------------------------------------------------------------------------------------------

// Material slots of the shared table (the splatting reads materials 0 to kSplatMaterialSlots - 1).
constexpr int kSplatMaterialSlots = 512;
// The maps whose flags make a ground material one the splatting samples through the material library: albedo,
// roughness, normal, height and opacity (splatting.glsl's SPLAT_MAP_FLAGS).
constexpr quint32 kSplatMapFlags = 512u | 4u | 8u | 64u | 16u;
// A constant ground material for the splatting: none of those maps and no extra layers over it (counted as the
// shader counts them: none fit after the table's last slot).
bool constantGroundMaterial(quint32 flags, qint32 extraLayers, int slot);
// The materials a tile's splatting may sample, from the tables that every tile's splatting reads: the five ground
// materials (snow and the four ground types) of each region, the bottom of each water body, and material 0 (a
// water index past the water table reads its bottom as 0). Slots outside the table are left out; sorted, unique.
std::vector<int> splattingMaterialSlots(const std::vector<std::array<qint32, 5>>& regionGrounds,
                                        const std::vector<qint32>& waterBottoms);

// --- forest canopy --------------------------------------------------------------------------------------------

// Density of a forest mask byte: 100 and above is full density.
float forestDensity(quint8 mask);
// The forest atlas holds Wang tile kForestAtlasOrder[k] in cell k; the canopy pass goes from a tile to its cell
// with the inverse, kForestMapOrder.
constexpr std::array<int, 16> kForestAtlasOrder = {0, 2, 4, 1, 5, 11, 6, 7, 3, 10, 14, 15, 9, 8, 12, 13};
constexpr std::array<int, 16> kForestMapOrder = {0, 3, 1, 8, 2, 4, 6, 7, 13, 12, 9, 5, 14, 15, 10, 11};
} // namespace surfacemap
