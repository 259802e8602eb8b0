// Buildings and bridges on the CPU: the records the building programs read, the type descriptions of the tiles, the
// checks a tile's lists pass before any of them reaches a GPU buffer, and the per-frame gathering of the visible
// tiles' lists into the frame's buffers (planned here, copied by CBuildingRenderer).
#pragma once

#include "net/SVector3DTile.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace buildings
{
// Capacities of the renderer's tables and per-frame buffers.
constexpr int kMaxBuildingTypes = 65536 / 48; // 1365 rows of 48 bytes
constexpr int kMaxBridgeTypes = 2048;         // rows of 32 bytes
constexpr int kMaterialSlots = 512;           // rows of the shared material table
constexpr int kMaxRecords = 0x20000;          // footprint records a frame
constexpr int kMaxVertices = 0x120000;        // footprint points a frame
constexpr int kMaxIndexBytes = 0x140000;      // polygon-roof index bytes a frame
constexpr int kMaxPolygons = 0x10000;         // polygon-roof commands a frame
constexpr int kMaxBridgeVertices = 4096;
constexpr int kMaxBridges = 2048;
// Spans of one bridge: one point per span is drawn, so a count from the wire bounds a draw.
constexpr int kMaxBridgeSpans = 4096;
constexpr int kMinBuildingLevel = 12;
constexpr int kMaxVectorDataLevel = 18;

enum ERoofType : int
{
    SimpleFlatRoof = 0,
    BorderFlatRoof = 1,
    OnePlaneRoof = 2,
    TwoPlaneRoof = 3,
    FourPlaneRoof = 4,
    PyramidRoof = 5,
    ConeRoof = 6,
    HalfCylinderRoof = 7,
    HalfSphereRoof = 8,
    RoofTypeCount = 9
};

enum EBridgeKind : int
{
    CableBraced = 0,
    AutoRoad = 1,
    RailWayRoad = 2,
    Arch = 3,
    Flying = 4,
    BridgeKindCount = 5
};

// A footprint or bridge record as it travels and as the shaders read it (32 bytes).
struct SPackedContour
{
    quint32 uv = 0;            // bits 0-15 u, 16-31 v, fractions of 65535 of the tile
    quint32 contourOffset = 0; // first point in the tile's vertex list
    quint32 firstIndex = 0;    // first roof index byte
    quint32 i3 = 0;            // bits 0-7 points, 8-15 roof triangles, 16-23 random index; bridges: point count
    quint32 indexRotation = 0; // bits 0-15 type, 16-31 rotation; bridges: the bridge type
    qint32 spanCount = 0;      // bridges: spans
    qint32 spanEnding = 0;     // bridges: end-span length in 1/255 m
    qint32 reserve2 = 0;
};
static_assert(sizeof(SPackedContour) == 32, "a packed contour is 32 bytes");

// The unpacked footprint, as unpackBuildingData gives it to the shaders.
struct SBuildingData
{
    float u = 0.0f, v = 0.0f;
    quint32 contourOffset = 0;
    quint32 contourSize = 0;
    quint32 indexCount = 0;
    quint32 randomIndex = 0;
    quint32 territoryIndex = 0; // the building type
    float rotation = 0.0f;      // radians
    quint32 firstIndex = 0;
};
SBuildingData unpackBuildingData(const SPackedContour& c);

// Building type row (uniform block 19, std140, 48 bytes).
struct SBuildingSettings
{
    qint32 roofMatIndex = 0;
    qint32 wallMatIndex = 0;
    qint32 windowMatIndex = 0;
    qint32 bottomMatIndex = 0;
    float defaultHeight = 0.0f;
    float defaultRoofHeight = 0.0f;
    qint32 defaultRoofType = 0;
    qint32 hasWindows = 0;
    float roomSize[2] = {0.0f, 0.0f};
    float baseAboveGround = 0.0f;
    float padding = 0.0f;
};
static_assert(sizeof(SBuildingSettings) == 48, "a building type row is 48 bytes");

// Bridge type row (storage block 19 of the bridge programs, 32 bytes).
struct SBridgeSettings
{
    qint32 roadMatIndex = 0;
    qint32 supportMatIndex = 0;
    qint32 defaultType = 0;
    float defaultWidth = 0.0f;
    float step = 20.0f;
    float padding[3] = {0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(SBridgeSettings) == 32, "a bridge type row is 32 bytes");

// Bridge draw record (storage 18 of the bridge programs, 32 bytes).
struct SBridgeDrawRecord
{
    float uv[2] = {0.0f, 0.0f};
    qint32 contourOffset = 0;
    qint32 contourSize = 0;
    qint32 territoryIndex = 0;
    qint32 tileIndex = 0;
    qint32 spanNum = 0;
    float endSpanLength = 0.0f;
};
static_assert(sizeof(SBridgeDrawRecord) == 32, "a bridge draw record is 32 bytes");

struct SDrawArraysCommand
{
    quint32 count = 0, instanceCount = 0, first = 0, baseInstance = 0;
};
struct SDrawElementsCommand
{
    quint32 count = 0, instanceCount = 0, firstIndex = 0, baseVertex = 0, baseInstance = 0;
};

// Room word of a building type: bits 24-31 base above ground, 11-23 cell width, 0-10 cell height (1/100 m each).
void unpackRoomWord(quint32 word, float roomSize[2], float* baseAboveGround);

// A building type description (big-endian: roof, wall, window, basement material as unsigned 16-bit, 0xFFFF window
// for none; wall height float; roof type unsigned 16-bit; roof height float; room word 32-bit). Refused with the
// reason in error when short, when a material lies outside the material table or the roof type is unknown.
bool parseBuildingType(const QByteArray& bytes, SBuildingSettings* row, QString* error);
// A bridge type description (road, support material and kind unsigned 16-bit, width float), refused likewise.
bool parseBridgeType(const QByteArray& bytes, SBridgeSettings* row, QString* error);

// Window width on a wall of length l with cells of width cell when the window material is window metres wide: a
// window as wide as its cell on a wall longer than one cell shares the wall among round(l / cell) windows.
float windowWidth(float wallLength, float cellWidth, float materialWidth);

// Support elements a span of a bridge kind gets at a distance (metres) from the camera: 16 cable-braced within
// 4000 m, 32 road within 2500 m, 4 railway within 4000 m, none for arch and flying bridges; beyond 1.2 times the
// distance none.
int supportElements(int kind, float distanceMetres);

// The packed roof word: the wall command index and the snow factor (0-1) in the high byte.
quint32 packRoofWord(quint32 wallCommand, float snow);

// --- a tile's lists --------------------------------------------------------------------------------------------

// The building and bridge lists of a tile, as the tile's vector data carries them.
struct STileBuildingLists
{
    QVector<float> bridgeVertices;         // four floats a point
    QVector<SPackedContour> bridges;
    QVector<float> buildingVertices;       // metres, two floats a point
    QVector<float> footprintVertices;      // tile units, two floats a point (the building map)
    QVector<quint8> roofIndices;
    QVector<SPackedContour> quads;         // four-point footprints
    QVector<SPackedContour> polygons;      // footprints with a triangulated roof
    float highestBuilding = 0.0f;          // metres
    float rect[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // u0, u1, v0, v1

    bool hasBuildings() const { return !buildingVertices.isEmpty() && (!quads.isEmpty() || !polygons.isEmpty()); }
    int vertexCount() const { return buildingVertices.size() / 2; }
    int bridgeVertexCount() const { return bridgeVertices.size() / 4; }
};

// Where the vector tile carries them.
inline const SIdBlobList16& buildingTypeList(const SVector3DTile& t)
{
    return t.field18;
}
inline const SIdBlobList16& bridgeTypeList(const SVector3DTile& t)
{
    return t.field19;
}
// The lists of a vector tile, unchecked.
STileBuildingLists tileBuildingLists(const SVector3DTile& t);
// Writes the lists into a vector tile in the same places (the map-server simulator and tests use it).
void setTileBuildingLists(SVector3DTile& t, const STileBuildingLists& lists);

// What the checks dropped.
struct SListCheck
{
    int droppedQuads = 0;
    int droppedPolygons = 0;
    int droppedBridges = 0;
    bool any() const { return droppedQuads + droppedPolygons + droppedBridges > 0; }
    QString describe() const;
};
// Checks every record of the lists against the lists it indexes and drops the records that would read or make the
// GPU read outside them: quads of other than four points or whose points lie beyond the vertex list; polygons of
// fewer than three points, of exactly four, without triangles, whose points or index bytes lie beyond their lists or
// whose index bytes name a point outside the footprint; footprints naming a type beyond the type table; bridges of
// fewer than two points, points beyond the bridge vertex list, a type beyond the table, or a span count outside
// 1 to kMaxBridgeSpans. Odd trailing floats of the vertex lists are cut.
SListCheck checkTileBuildingLists(STileBuildingLists& lists);

// --- per-frame gathering ---------------------------------------------------------------------------------------

struct SGatherCapacities
{
    int vertices = kMaxVertices;
    int records = kMaxRecords;
    int indexBytes = kMaxIndexBytes;
    int polygons = kMaxPolygons;
    int quads = kMaxRecords;
    int bridgeVertices = kMaxBridgeVertices;
    int bridges = kMaxBridges;
};

// The footprint buffers for the given records a frame (1 to kMaxRecords; others are clamped), the points, index
// bytes, polygon and quad commands in the proportions of the full capacities; bridges keep theirs.
SGatherCapacities gatherCapacitiesForRecords(int records);

// One visible tile as the gather sees it.
struct SGatherTile
{
    int level = 0;
    quint8 childMask = 0x0F; // bit (2 j + i) set: quadrant (i, j) not covered by a loaded child
    std::shared_ptr<const STileBuildingLists> lists;
};

// One tile's share of the frame's footprint buffers.
struct SBuildingGatherStep
{
    int tileIndex = 0;    // index in the visible list
    int vertexOffset = 0; // of the tile's points in the frame's vertex buffer
    int indexOffset = 0;  // of its index bytes
    int quadRecords = -1; // first record of its quads, -1 when they are left out
    int polygonRecords = -1;
};

struct SBuildingGather
{
    QVector<SBuildingGatherStep> steps;
    int vertices = 0, records = 0, quads = 0, polygons = 0, indexBytes = 0;
    bool stopped = false;     // a tile's vertices or records did not fit: it and every later tile got nothing
    int stoppedAtTile = -1;
    bool kindLeftOut = false; // a tile's quads or polygons did not fit and were left out
};
// Tiles of levels 12 to 18 with buildings, in list order, while they fit.
SBuildingGather planBuildingGather(const QVector<SGatherTile>& tiles, const SGatherCapacities& caps = {});

struct SBridgeGather
{
    QVector<SBridgeDrawRecord> records;
    QVector<SDrawArraysCommand> commands;
    QVector<QPair<int, int>> vertexCopies; // (tile index, first bridge vertex in the frame)
    int vertices = 0;
    int skippedTiles = 0;
};
// Tiles of level 18 and below with bridges; a tile that does not fit is skipped and the walk goes on. Tiles below
// level 18 whose children cover some quadrants keep only the bridges of the uncovered quadrants.
SBridgeGather planBridgeGather(const QVector<SGatherTile>& tiles, const SGatherCapacities& caps = {});
} // namespace buildings
