// The vector surface data of a terrain tile and the rules the surface-map passes compute from it on the CPU.
//
// A tile's surface content travels inside its SVector3DTile as GPU-ready blocks:
//   field 21     the vertex block: every vertex of every surface data type, read through four attribute layouts
//                (normalised 16-bit positions, 4-, 3- and 2-float attributes at strides 4, 16, 12 and 8);
//   field 22     the command list: surface data type (byte) -> 16-byte indirect draw commands (count, instance
//                count, first vertex, base instance; 32-bit unsigned each, little-endian);
//   field 23     the settings list: surface data type (byte) -> per-draw settings records;
//   fields 2-5   the type descriptions that many tiles share: regions, water bodies, roads and markings, each a
//                list of (16-bit key, record bytes);
//   fields 34-35 two 32-bit values that travel with the tile's surface record.
// All of it comes from a peer: keys, commands and record indices are checked here before any of it reaches a
// table or a GPU buffer.
#pragma once

#include "net/SVector3DTile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <functional>

namespace surfacemap
{
// Surface data types; the number is the key of a block in the command and settings lists.
enum ESurfaceType : int
{
    ForestAreas = 0,
    ArealRoads = 1,
    LinearRoads = 2,
    ArealMarkings = 3,
    LinearMarkings = 4,
    RiverAreas = 5,
    LinearWater = 6,
    Fields = 7,
    ArealRoadBorders = 8,
    ArealMarkingBorders = 9,
    Buildings = 10,
    StandingWaterAreas = 11,
    Regions = 12,
    Lights = 13,
    RiverAreaBorders = 14,
    StandingWaterBorders = 15,
    RiverCenterLines = 16,
    FieldBorders = 17,
    SurfaceTypeCount = 18
};

// Capacities of the type tables.
constexpr int kWaterTableSize = 256;
constexpr int kRegionTableSize = 256;
constexpr int kRoadTableSize = 4096;
constexpr int kMarkingTableSize = 4096;
// Material identifiers index the shared material table of this many slots; 0xFFFF means "none" where a record
// allows it.
constexpr int kMaterialSlotCount = 512;
constexpr quint16 kNoMaterial = 0xFFFF;

// GPU layouts of the table entries (std140/std430 compatible).
struct SWaterBlock
{
    quint32 waterShade = 0;
    float meanDepth = 0.0f;
    float coastHeight = 0.0f;
    qint32 bottomMaterialIndex = -1;
};
struct SRoadBlock
{
    quint32 shade = 0;
    qint32 materialIndexAreal = -1;
    qint32 materialIndexLinear = -1;
    qint32 reserve = 0; // never written
};
struct SRoadMarkingBlock
{
    float width = 0.0f;
    float strokeLength = 0.0f;
    float strokeInterval = 0.0f;
    quint32 materialIndexType = 0; // bits 0-15 marking type, bits 16-31 material
};
struct SResourceRegionBlock
{
    qint32 splattingMaterials[8] = {};
    qint32 roadMarkingMaterials[4] = {};
    qint32 forestIndex = 0;
    qint32 fieldIndex = 0;
    qint32 padding[2] = {};
};
static_assert(sizeof(SWaterBlock) == 16, "water table entry");
static_assert(sizeof(SRoadBlock) == 16, "road table entry");
static_assert(sizeof(SRoadMarkingBlock) == 16, "marking table entry");
static_assert(sizeof(SResourceRegionBlock) == 64, "region table entry");

// Wire sizes of the type descriptions (little-endian):
//   water   u32 shade, f32 mean depth, f32 coast height, u16 bottom material (0xFFFF none)
//   road    u32 shade, u16 areal material, u16 linear material (0xFFFF none)
//   marking f32 width, f32 stroke length, f32 stroke interval, u16 material, u8 type
//   region  12 x u16: seven splatting materials, three marking materials, field index, forest index
constexpr int kWaterWireSize = 14;
constexpr int kRoadWireSize = 8;
constexpr int kMarkingWireSize = 15;
constexpr int kRegionWireSize = 24;

// One record of a type description list, read and checked. A record shorter than its layout, or naming a
// material outside the material table, is refused with the reason in error; bytes after the layout are ignored.
bool parseWaterRecord(const QByteArray& bytes, SWaterBlock* entry, QString* error);
bool parseRoadRecord(const QByteArray& bytes, SRoadBlock* entry, QString* error);
bool parseMarkingRecord(const QByteArray& bytes, SRoadMarkingBlock* entry, QString* error);
// The region's materials go to splatting slots 0-6 and marking slots 0-2 of entry (slots 7 and 3 untouched).
bool parseRegionRecord(const QByteArray& bytes, SResourceRegionBlock* entry, QString* error);

// The type description lists and the surface blocks of a vector tile.
inline const SIdBlobList16& regionList(const SVector3DTile& t)
{
    return t.field2;
}
inline const SIdBlobList16& waterList(const SVector3DTile& t)
{
    return t.field3;
}
inline const SIdBlobList16& roadList(const SVector3DTile& t)
{
    return t.field4;
}
inline const SIdBlobList16& markingList(const SVector3DTile& t)
{
    return t.field5;
}
inline const QByteArray& vertexBlock(const SVector3DTile& t)
{
    return t.field21;
}
inline const SIdBlobList8& commandList(const SVector3DTile& t)
{
    return t.field22;
}
inline const SIdBlobList8& settingsList(const SVector3DTile& t)
{
    return t.field23;
}
// The two 32-bit values, as their raw bits.
std::array<quint32, 2> surfaceValues(const SVector3DTile& t);

// The attribute layouts of the vertex block, with their binding strides.
enum EVertexLayout : int
{
    PositionLayout = 0, // attribute 0: 2 x unsigned 16-bit, normalised
    LineLayout = 1,     // attribute 1: 4 floats
    TriangleLayout = 2, // attribute 2: 3 floats
    StripLayout = 3,    // attribute 3: 2 floats
    VertexLayoutCount = 4
};
constexpr int kLayoutStride[VertexLayoutCount] = {4, 16, 12, 8};

// How the programs of a type find a draw's settings record.
enum ERecordIndex : int
{
    NoRecord = 0,   // the type has no settings record
    ByBaseInstance, // gl_BaseInstanceARB
    ByDrawId,       // gl_DrawIDARB
    ByBoth,         // one program of each kind draws it
};

// What the passes read of each type: its primitive (a GL mode), the layout its vertices are read through, whose
// settings it uses, the record size of those settings and how a draw finds its record; baseInstanceLimit > 0 bounds
// a base instance that indexes a table of that size instead of the settings. The upload's checks follow this
// table, so no draw reaches a vertex past the vertex block, a record past its settings or an entry past a table.
struct SSurfaceTypeInfo
{
    quint32 primitive;
    int layout;
    int settingsType; // -1: none
    int recordSize;
    ERecordIndex recordIndex;
    int baseInstanceLimit;
};
constexpr quint32 kTriangles = 0x0004; // GL_TRIANGLES
constexpr quint32 kLines = 0x0001;     // GL_LINES
constexpr quint32 kLineStrip = 0x0003; // GL_LINE_STRIP
constexpr int kForestRecordSize = 32;  // four corners in metres
constexpr int kRoadRecordSize = 48;
constexpr int kMarkingRecordSize = 40; // four corners, marking index, phase start
constexpr int kWaterRecordSize = 32;
constexpr int kFieldRecordSize = 48;
constexpr std::array<SSurfaceTypeInfo, SurfaceTypeCount> kSurfaceTypes = {{
    {kTriangles, PositionLayout, ForestAreas, kForestRecordSize, ByDrawId, 0},             // 0
    {kTriangles, PositionLayout, ArealRoads, kRoadRecordSize, ByBaseInstance, 0},          // 1
    {kLineStrip, LineLayout, LinearRoads, kRoadRecordSize, ByBaseInstance, 0},             // 2
    {kTriangles, PositionLayout, ArealMarkings, kMarkingRecordSize, ByBaseInstance, 0},    // 3
    {kLineStrip, LineLayout, LinearMarkings, kMarkingRecordSize, ByBaseInstance, 0},       // 4
    {kTriangles, PositionLayout, RiverAreas, kWaterRecordSize, ByBaseInstance, 0},         // 5
    {kLines, StripLayout, LinearWater, kWaterRecordSize, ByDrawId, 0},                     // 6
    {kTriangles, PositionLayout, Fields, kFieldRecordSize, ByBoth, 0},                     // 7
    {kLineStrip, LineLayout, ArealRoads, kRoadRecordSize, ByBaseInstance, 0},              // 8
    {kLineStrip, LineLayout, ArealMarkings, kMarkingRecordSize, ByBaseInstance, 0},        // 9
    {kTriangles, PositionLayout, -1, 0, NoRecord, 0},                                      // 10
    {kTriangles, PositionLayout, StandingWaterAreas, kWaterRecordSize, ByBaseInstance, 0}, // 11
    {kTriangles, PositionLayout, -1, 0, NoRecord, kRegionTableSize},                       // 12
    {kTriangles, StripLayout, -1, 0, NoRecord, 0},                                         // 13
    {kLineStrip, StripLayout, RiverAreas, kWaterRecordSize, ByBaseInstance, 0},            // 14
    {kLineStrip, StripLayout, StandingWaterAreas, kWaterRecordSize, ByBaseInstance, 0},    // 15
    {kLines, LineLayout, RiverAreas, kWaterRecordSize, ByDrawId, 0},                       // 16
    {kLineStrip, StripLayout, Fields, kFieldRecordSize, ByDrawId, 0},                      // 17
}};

// One indirect draw command (the GL layout of glMultiDrawArraysIndirect).
struct SDrawCommand
{
    quint32 count = 0;
    quint32 instanceCount = 0;
    quint32 first = 0;
    quint32 baseInstance = 0;
};
static_assert(sizeof(SDrawCommand) == 16, "indirect draw command");
constexpr int kCommandSize = 16;

// The checked surface blocks of one tile, ready for upload: the command blocks concatenated in ascending type order
// with each type's byte offset and command count, each type's settings block (empty: none) and the two values.
// A command that would read past the vertex block or past its settings (or a base instance past its table) is
// replaced by an empty command (count and instance count 0), so that the draw indices of the others stay; keys
// above 17, block bytes that make no whole command or record, and empty lists are left out. Each fault found adds
// one line to log.
struct SSurfaceLayout
{
    QByteArray commands;
    std::array<quint32, SurfaceTypeCount> offsets{};
    std::array<quint32, SurfaceTypeCount> counts{};
    std::array<QByteArray, SurfaceTypeCount> settings{};
    std::array<quint32, 2> values{};
    QStringList log;
};
SSurfaceLayout layoutSurfaceData(const SVector3DTile& tile);

// Work flags of one tile's passes, from the command counts of its data source.
struct SWorkFlags
{
    bool roads = false;
    bool markings = false;
    bool water = false;
    bool fields = false;
    bool lights = false;
    bool buildingMap = false;
    bool bump = false;
    bool buildingMask = false;
    bool maskWork = false;
    bool materialWork = false;
    bool colourWork = false;
};
struct SWorkInputs
{
    std::array<quint32, SurfaceTypeCount> counts{};
    int level = 0;
    bool ownData = true;          // level 18 or below
    bool buildingRecords = false; // the building renderer uploaded building records for the tile
    bool forestSource = false;    // a forest mask covers the tile
    bool forestBumpSwitch = false;
};
SWorkFlags computeWorkFlags(const SWorkInputs& in);

// The 32-byte tile block (uniform block ParentChildren of the map programs).
struct STileBlock
{
    qint32 childLayer = 0;
    qint32 parentLayer = 0;
    qint32 x0 = 0;
    qint32 y0 = 0;
    qint32 level = 0;
    qint32 zeroBits = 0;
    qint32 hasWater = 0;
    qint32 hasResidual = 0;
};
static_assert(sizeof(STileBlock) == 32, "tile block");
// 7 for levels 0-11, 18 - level above, never below 0.
int zeroBits(int level);

// The level whose surface data tiles of deeper levels render from.
constexpr int kOwnDataLevel = 18;
// Where a tile's data comes from: its own (scale 1, offsets 0) or its level-18 ancestor's, of which the tile
// renders the part it covers (viewportScaleOffsetFactor = (scale, scale, offsetX, offsetY)).
struct SDataSource
{
    bool ancestor = false;
    float scale = 1.0f;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
};
SDataSource dataSource(int level, quint32 x, quint32 y);

// RASTER_SIZE of a pass into a square target of targetSize texels (256: the mask passes, 384: the colour passes).
float rasterSize(int targetSize, int level);

// borderFactor of every vector pass: the margin of 1/62 of the side around a tile's extended square.
constexpr float kBorderFactorX = 32.0f / 31.0f;
constexpr float kBorderFactorY = 31.0f / 32.0f;

// The vertex stage's position mapping: a point p (0..1 over the data's extended square) to clip x, y.
std::array<float, 2> applyViewport(std::array<float, 2> p, std::array<float, 2> borderFactor,
                                   std::array<float, 4> viewportScaleOffsetFactor);

// GPU memory tier: the total memory in KiB, as GiB rounded to the nearest integer (halves up); at most 3 is the
// low tier.
int gpuMemoryGiB(qint64 totalKiB);
bool isHighMemoryTier(qint64 totalKiB);

// The four corners of a tile with its margin of 1/62 of the side, in the order (x0, y0), (x1, y0), (x0, y1),
// (x1, y1), as geocentric points in metres (the unit sphere times 6371000).
std::array<std::array<float, 3>, 4> tileCornerMetres(int face, int level, quint32 x, quint32 y);

// Height grid of a tile: 85 x 85 samples, 80 cells across the tile and a border of 2 samples.
constexpr int kGridSize = 85;
constexpr int kCellSize = 80;
constexpr float kZeroHeightLevel = 0.0f;
constexpr float kReliefDiscretizationFactor = 128.0f;
constexpr int kMaxReliefLevel = 17;
// Height in Earth radii of one relief value (1/128 m).
double reliefHeight(qint32 value);

// Thomas Wang's integer hash, as the height noise uses it.
quint32 wangHash(quint32 s);
// The noise value in [0, 1) of a global grid cell: the mantissa of hash(hash(cx) + cy) as a float in [1, 2), less 1.
float cellRandom(quint32 cx, quint32 cy);
// Sample (i, j) of a tile's grid refined from its parent's grid (parent(i, j) in Earth radii): the parent's value
// where both grid indices fall on parent samples, otherwise the 4-point cubic midpoint plus slope noise.
double refineHeight(const std::function<double(int, int)>& parent, int i, int j, qint32 x0, qint32 y0, int level);
} // namespace surfacemap
