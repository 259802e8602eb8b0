/*
 * Turns the building and bridge data of vector tiles into type table rows, checked records and a
 * per-frame buffer layout. A tile's lists are copied out of its raw fields, checked in place, and
 * then planned together with those of the other visible tiles. The check has to come before the
 * planning, because the planners rebase or pass on offsets without testing them. Planning copies
 * no vertices: it hands out start positions and running totals, and for bridges also finished draw
 * records and commands.
 */
#include "terrain/buildings/BuildingRecords.h"

#include <QDataStream>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace buildings
{
SBuildingData unpackBuildingData(const SPackedContour& c)
{
    SBuildingData d;
    d.u = std::clamp(float(c.uv & 0xFFFFu) / 65535.0f, 0.0f, 1.0f);
    d.v = std::clamp(float(c.uv >> 16) / 65535.0f, 0.0f, 1.0f);
    d.contourOffset = c.contourOffset;
    d.contourSize = c.i3 & 0xFFu;
    // The word stores triangles, not indices: i3 = 0x050206 gives 6 points, 2 triangles (6 index
    // bytes) and random index 5.
    d.indexCount = ((c.i3 >> 8) & 0xFFu) * 3u;
    d.randomIndex = (c.i3 >> 16) & 0xFFu;
    d.territoryIndex = c.indexRotation & 0xFFFFu;
    // Spreads the 16 bits over one full turn: 0 gives about -pi, 65535 about +pi.
    d.rotation = 3.141592f * (2.0f * (float(c.indexRotation >> 16) / 65535.0f) - 1.0f);
    d.firstIndex = c.firstIndex;
    return d;
}

void unpackRoomWord(quint32 word, float roomSize[2], float* baseAboveGround)
{
    // Base 50, width 400 and height 300 give 0.5 m, 4 m and 3 m. The field widths cap these at
    // 2.55 m, 81.91 m and 20.47 m.
    roomSize[0] = float((word >> 11) & 0x1FFFu) / 100.0f;
    roomSize[1] = float(word & 0x7FFu) / 100.0f;
    *baseAboveGround = float(word >> 24) / 100.0f;
}

namespace
{
QDataStream& typeStream(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_5_12);
    s.setByteOrder(QDataStream::BigEndian);
    // Without this, a stream of this version reads each float as eight bytes, while the size
    // checks of both parsers count four.
    s.setFloatingPointPrecision(QDataStream::SinglePrecision);
    return s;
}

// Lets a parser report and fail in one return statement; callers that don't want the reason pass a
// null error.
bool refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}
} // namespace

bool parseBuildingType(const QByteArray& bytes, SBuildingSettings* row, QString* error)
{
    constexpr int kSize = 4 * 2 + 4 + 2 + 4 + 4;
    // Only shorter input is refused. Bytes beyond the 22 that are read get ignored.
    if (bytes.size() < kSize)
        return refuse(error, QStringLiteral("%1 bytes, %2 expected").arg(bytes.size()).arg(kSize));
    QDataStream s(bytes);
    typeStream(s);
    quint16 roof = 0, wall = 0, window = 0, basement = 0, roofType = 0;
    float height = 0.0f, roofHeight = 0.0f;
    qint32 room = 0;
    s >> roof >> wall >> window >> basement >> height >> roofType >> roofHeight >> room;
    // The "no window" value lies outside the material table, so it must be recognised before the
    // range check. The row then stores slot 0, and only hasWindows tells it from a real use of
    // that slot.
    const bool hasWindows = window != 0xFFFF;
    for (quint16 m : {roof, wall, basement})
        if (m >= kMaterialSlots)
            return refuse(error, QStringLiteral("material %1 outside the material table").arg(m));
    if (hasWindows && window >= kMaterialSlots)
        return refuse(error, QStringLiteral("window material %1 outside the material table").arg(window));
    if (roofType >= RoofTypeCount)
        return refuse(error, QStringLiteral("unknown roof type %1").arg(roofType));
    if (!std::isfinite(height) || !std::isfinite(roofHeight))
        return refuse(error, QStringLiteral("heights are not numbers"));
    // Filled apart and assigned at the end, so a refused description leaves the caller's row as it
    // was.
    SBuildingSettings r;
    r.roofMatIndex = roof;
    r.wallMatIndex = wall;
    r.windowMatIndex = hasWindows ? window : 0;
    r.bottomMatIndex = basement;
    r.defaultHeight = height;
    r.defaultRoofHeight = roofHeight;
    r.defaultRoofType = roofType;
    r.hasWindows = hasWindows ? 1 : 0;
    unpackRoomWord(quint32(room), r.roomSize, &r.baseAboveGround);
    *row = r;
    return true;
}

bool parseBridgeType(const QByteArray& bytes, SBridgeSettings* row, QString* error)
{
    constexpr int kSize = 3 * 2 + 4;
    if (bytes.size() < kSize)
        return refuse(error, QStringLiteral("%1 bytes, %2 expected").arg(bytes.size()).arg(kSize));
    QDataStream s(bytes);
    typeStream(s);
    quint16 road = 0, support = 0, kind = 0;
    float width = 0.0f;
    s >> road >> support >> kind >> width;
    if (road >= kMaterialSlots || support >= kMaterialSlots)
        return refuse(error, QStringLiteral("material %1 outside the material table").arg(std::max(road, support)));
    if (kind >= BridgeKindCount)
        return refuse(error, QStringLiteral("unknown bridge kind %1").arg(kind));
    if (!std::isfinite(width))
        return refuse(error, QStringLiteral("width is not a number"));
    SBridgeSettings r;
    r.roadMatIndex = road;
    r.supportMatIndex = support;
    r.defaultType = kind;
    r.defaultWidth = width;
    // Not part of the description: every parsed bridge type gets the same step.
    r.step = 20.0f;
    *row = r;
    return true;
}

float windowWidth(float wallLength, float cellWidth, float materialWidth)
{
    // The exact comparison selects materials made as wide as the cell. A 10 m wall with 3 m cells
    // holds round(3.33) = 3 windows of 10 / 3 - 1 / 256, about 3.33 m. As the wall is longer than
    // a cell, the rounded count is at least 1 and the division is defined.
    if (wallLength > cellWidth && materialWidth == cellWidth && cellWidth > 0.0f)
        return wallLength / std::round(wallLength / cellWidth) - 1.0f / 256.0f;
    return materialWidth;
}

int supportElements(int kind, float distanceMetres)
{
    int elements = 0;
    float within = 0.0f;
    switch (kind) {
    case CableBraced:
        elements = 16;
        within = 4000.0f;
        break;
    case AutoRoad:
        elements = 32;
        within = 2500.0f;
        break;
    case RailWayRoad:
        elements = 4;
        within = 4000.0f;
        break;
    default:
        return 0;
    }
    // A hard cut with no thinning out: the full number is kept up to about 4800 m for cable-braced
    // and railway bridges and 3000 m for road bridges.
    return distanceMetres > 1.2f * within ? 0 : elements;
}

quint32 packRoofWord(quint32 wallCommand, float snow)
{
    // Truncates rather than rounds: snow 0.5 becomes 127, so wall command 5 packs to 0x7F000005.
    // Command bits above the low 24 are cut.
    const quint32 k = quint32(std::clamp(snow, 0.0f, 1.0f) * 255.0f) & 0xFFu;
    return (wallCommand & 0xFFFFFFu) | (k << 24);
}

// --- a tile's lists --------------------------------------------------------------------------------------------

namespace
{
template <int N>
QVector<SPackedContour> contoursOf(const QVector<SRawRecord<N>>& raw)
{
    // The records are copied as raw bytes with no conversion of fields, so both types must have
    // the same size.
    static_assert(N == sizeof(SPackedContour), "records of 32 bytes");
    QVector<SPackedContour> out(raw.size());
    if (!raw.isEmpty())
        std::memcpy(static_cast<void*>(out.data()), raw.constData(), size_t(raw.size()) * sizeof(SPackedContour));
    return out;
}

QVector<SRawRecord<32>> rawOf(const QVector<SPackedContour>& records)
{
    QVector<SRawRecord<32>> out(records.size());
    if (!records.isEmpty())
        std::memcpy(static_cast<void*>(out.data()), records.constData(), size_t(records.size()) * sizeof(SPackedContour));
    return out;
}
} // namespace

STileBuildingLists tileBuildingLists(const SVector3DTile& t)
{
    STileBuildingLists l;
    l.bridgeVertices = t.field24;
    l.bridges = contoursOf(t.field25);
    l.buildingVertices = t.field26;
    l.footprintVertices = t.field27;
    l.roofIndices = t.field28;
    l.quads = contoursOf(t.field29);
    l.polygons = contoursOf(t.field30);
    // Zero, negative, NaN and infinite heights fail this test. The height and the rectangle then
    // both stay at zero, and setTileBuildingLists would write those zeros back.
    if (t.field36 > 0.0f && std::isfinite(t.field36)) {
        l.highestBuilding = t.field36;
        l.rect[0] = t.field37;
        l.rect[1] = t.field38;
        l.rect[2] = t.field39;
        l.rect[3] = t.field40;
    }
    return l;
}

void setTileBuildingLists(SVector3DTile& t, const STileBuildingLists& l)
{
    t.field24 = l.bridgeVertices;
    t.field25 = rawOf(l.bridges);
    t.field26 = l.buildingVertices;
    t.field27 = l.footprintVertices;
    t.field28 = l.roofIndices;
    t.field29 = rawOf(l.quads);
    t.field30 = rawOf(l.polygons);
    t.field36 = l.highestBuilding;
    t.field37 = l.rect[0];
    t.field38 = l.rect[1];
    t.field39 = l.rect[2];
    t.field40 = l.rect[3];
}

QString SListCheck::describe() const
{
    return QStringLiteral("%1 four-point footprints, %2 polygon footprints and %3 bridges dropped")
        .arg(droppedQuads)
        .arg(droppedPolygons)
        .arg(droppedBridges);
}

namespace
{
bool quadFits(const SPackedContour& c, quint64 vertices)
{
    const SBuildingData d = unpackBuildingData(c);
    // The sum is made in 64 bits: in 32 bits an offset of 0xFFFFFFFE plus 4 would wrap to 2 and
    // pass.
    return d.contourSize == 4 && quint64(d.contourOffset) + 4u <= vertices && d.territoryIndex < kMaxBuildingTypes;
}

bool polygonFits(const SPackedContour& c, quint64 vertices, const QVector<quint8>& indices)
{
    const SBuildingData d = unpackBuildingData(c);
    if (d.contourSize < 3 || d.contourSize == 4 || d.indexCount == 0 || d.territoryIndex >= kMaxBuildingTypes)
        return false;
    if (quint64(d.contourOffset) + d.contourSize > vertices)
        return false;
    // Must precede the loop below, which indexes the list without a test of its own.
    if (quint64(d.firstIndex) + d.indexCount > quint64(indices.size()))
        return false;
    // Roof indices count from the footprint's own first point, so a five-point footprint accepts
    // the values 0 to 4.
    for (quint32 i = 0; i < d.indexCount; ++i)
        if (indices[int(d.firstIndex + i)] >= d.contourSize)
            return false;
    return true;
}

bool bridgeFits(const SPackedContour& c, quint64 vertices)
{
    // A bridge reads whole words: the point count in word 3 and the type in word 4.
    return c.i3 >= 2 && quint64(c.contourOffset) + c.i3 <= vertices && c.indexRotation < quint32(kMaxBridgeTypes)
           && c.spanCount >= 1 && c.spanCount <= kMaxBridgeSpans;
}

// Keeps the order of the remaining records and returns how many went.
template <typename Keep>
int dropWhere(QVector<SPackedContour>& records, Keep keep)
{
    const int before = records.size();
    records.erase(std::remove_if(records.begin(), records.end(), [&](const SPackedContour& c) { return !keep(c); }),
                  records.end());
    return before - records.size();
}
} // namespace

SListCheck checkTileBuildingLists(STileBuildingLists& l)
{
    SListCheck check;
    // The vertex lists are trimmed first because the point counts used below come from their
    // sizes: 7 floats become 6, or 3 points. Points of dropped records stay in the lists, so the
    // offsets of the kept records remain valid.
    if (l.buildingVertices.size() % 2)
        l.buildingVertices.removeLast();
    if (l.footprintVertices.size() % 2)
        l.footprintVertices.removeLast();
    l.bridgeVertices.resize(l.bridgeVertices.size() - l.bridgeVertices.size() % 4);
    const quint64 vertices = quint64(l.vertexCount());
    check.droppedQuads = dropWhere(l.quads, [&](const SPackedContour& c) { return quadFits(c, vertices); });
    check.droppedPolygons =
        dropWhere(l.polygons, [&](const SPackedContour& c) { return polygonFits(c, vertices, l.roofIndices); });
    const quint64 bridgeVertices = quint64(l.bridgeVertexCount());
    check.droppedBridges = dropWhere(l.bridges, [&](const SPackedContour& c) { return bridgeFits(c, bridgeVertices); });
    return check;
}

// --- per-frame gathering ---------------------------------------------------------------------------------------

SGatherCapacities gatherCapacitiesForRecords(int records)
{
    // Held in 64 bits because kMaxVertices * n passes the int range at large record counts.
    const qint64 n = std::clamp(records, 1, kMaxRecords);
    SGatherCapacities caps;
    caps.records = int(n);
    caps.quads = int(n);
    // The full capacities work out at 9 points, 10 index bytes and half a polygon per record, so
    // 1000 records give 9000, 10000 and 500. The lower bounds keep very small requests usable.
    caps.vertices = int(std::max<qint64>(kMaxVertices * n / kMaxRecords, 4));
    // Rounded down to a multiple of four: a single record gets 8 bytes, not 10.
    caps.indexBytes = int(std::max<qint64>(kMaxIndexBytes * n / kMaxRecords / 4 * 4, 4));
    caps.polygons = int(std::max<qint64>(kMaxPolygons * n / kMaxRecords, 1));
    return caps;
}

// Walks the tiles once, giving each the current totals as its start positions. Points and records
// are shared by both kinds, so running out of them ends the walk, while a shortage that hits one
// kind only leaves out that kind.
SBuildingGather planBuildingGather(const QVector<SGatherTile>& tiles, const SGatherCapacities& caps)
{
    SBuildingGather g;
    for (int i = 0; i < tiles.size(); ++i) {
        const SGatherTile& t = tiles[i];
        if (t.level < kMinBuildingLevel || t.level > kMaxVectorDataLevel || !t.lists || !t.lists->hasBuildings())
            continue;
        const STileBuildingLists& l = *t.lists;
        const qint64 a = l.vertexCount(), q = l.quads.size(), p = l.polygons.size(), b = l.roofIndices.size();
        // Counts both kinds even if one is left out further down. Stopping instead of skipping
        // means that no later, smaller tile is taken in place of this one.
        if (g.vertices + a > caps.vertices || g.records + q + p > caps.records) {
            g.stopped = true;
            g.stoppedAtTile = i;
            break;
        }
        const bool polygonsFit = g.polygons + p <= caps.polygons && g.indexBytes + b <= caps.indexBytes;
        const bool quadsFit = g.quads + q <= caps.quads;
        // A tile without quads counts as fitting for quads, so a polygon-only tile never ends the
        // walk here.
        if (!polygonsFit && !quadsFit) {
            g.stopped = true;
            g.stoppedAtTile = i;
            break;
        }
        SBuildingGatherStep s;
        s.tileIndex = i;
        s.vertexOffset = g.vertices;
        s.indexOffset = g.indexBytes;
        // Quads come first and polygons follow directly: with 10 records placed, 3 quads start at
        // 10, 2 polygons at 13, and the next tile at 15.
        if (q > 0 && quadsFit) {
            s.quadRecords = g.records;
            g.records += int(q);
            g.quads += int(q);
        }
        if (p > 0 && polygonsFit) {
            s.polygonRecords = g.records;
            g.records += int(p);
            g.polygons += int(p);
            g.indexBytes += int(b);
        }
        if ((q > 0 && !quadsFit) || (p > 0 && !polygonsFit))
            g.kindLeftOut = true;
        // The points are reserved once for both kinds, whichever of them was taken.
        g.vertices += int(a);
        g.steps.append(s);
    }
    return g;
}

SBridgeGather planBridgeGather(const QVector<SGatherTile>& tiles, const SGatherCapacities& caps)
{
    SBridgeGather g;
    for (int i = 0; i < tiles.size(); ++i) {
        const SGatherTile& t = tiles[i];
        if (t.level > kMaxVectorDataLevel || !t.lists || t.lists->bridges.isEmpty())
            continue;
        const STileBuildingLists& l = *t.lists;
        const int vertices = l.bridgeVertexCount();
        // Strict comparisons: the totals stay below the capacities and never reach them, unlike in
        // the building plan.
        if (!(g.vertices + vertices < caps.bridgeVertices && g.records.size() + l.bridges.size() < caps.bridges)) {
            ++g.skippedTiles;
            continue;
        }
        // Without a gap in the low four mask bits there is nothing to filter, and tiles of the
        // deepest level skip the test altogether.
        const bool testQuadrants = t.level < kMaxVectorDataLevel && (t.childMask & 0x0F) != 0x0F;
        for (const SPackedContour& c : l.bridges) {
            const float u = float(c.uv & 0xFFFFu) / 65535.0f, v = float(c.uv >> 16) / 65535.0f;
            if (testQuadrants) {
                // The clamp matters at the far edge, where u = 1 would give quadrant 2. A bridge
                // at u 0.7, v 0.2 falls in quadrant (1, 0) and tests bit 1.
                const int qi = std::clamp(int(std::floor(2.0f * u)), 0, 1);
                const int qj = std::clamp(int(std::floor(2.0f * v)), 0, 1);
                if ((t.childMask & (1u << (2 * qj + qi))) == 0)
                    continue;
            }
            SBridgeDrawRecord r;
            r.uv[0] = u;
            r.uv[1] = v;
            // Rebased from the tile's list to the frame's buffer: point 12 of a tile placed at 100
            // becomes 112.
            r.contourOffset = qint32(c.contourOffset) + g.vertices;
            r.contourSize = qint32(c.i3);
            r.territoryIndex = qint32(c.indexRotation);
            r.tileIndex = i;
            r.spanNum = c.spanCount;
            r.endSpanLength = float(c.spanEnding) / 255.0f;
            g.records.append(r);
            SDrawArraysCommand command;
            command.count = quint32(std::max(c.spanCount, 0));
            command.instanceCount = 1;
            g.commands.append(command);
        }
        // All points of the tile are reserved even when the quadrant test dropped some or all of
        // its bridges, as the rebased offsets assume the whole list is copied.
        g.vertexCopies.append({i, g.vertices});
        g.vertices += vertices;
    }
    return g;
}
} // namespace buildings
