/*
 * Turns the raw bytes of a tile into checked blocks for the surface passes and works out which
 * passes, data source and geometry a tile needs. The record parsers test length and material
 * identifiers before their first write, so a rejected record leaves the entry as it was.
 * layoutSurfaceData settles the settings first, because the draw commands are then checked against
 * the records that remain, and joins the commands of all types in ascending type order. The
 * remaining functions depend only on their arguments; heights pass between them in units of the
 * earth radius.
 */
#include "terrain/maps/SurfaceData.h"

#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <QMap>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace surfacemap
{
namespace
{
quint16 u16At(const QByteArray& b, int offset)
{
    // No bounds check here: callers test the block size first. The offset need not be aligned, as
    // qFromLittleEndian reads from any address.
    return qFromLittleEndian<quint16>(b.constData() + offset);
}
quint32 u32At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint32>(b.constData() + offset);
}
float f32At(const QByteArray& b, int offset)
{
    // The byte order is settled on the integer, and memcpy then reinterprets the bits without
    // breaking the aliasing rules.
    const quint32 bits = u32At(b, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool tooShort(const QByteArray& bytes, int size, const char* what, QString* error)
{
    // Longer records pass, and their extra bytes are ignored. The error pointer may be null.
    if (bytes.size() >= size)
        return false;
    if (error)
        *error =
            QStringLiteral("%1 record of %2 bytes, %3 needed").arg(QLatin1String(what)).arg(bytes.size()).arg(size);
    return true;
}

// A material identifier that must name a slot of the material table (or "none" when allowed).
bool badMaterial(quint16 id, bool noneAllowed, const char* what, QString* error)
{
    if (id < kMaterialSlotCount || (noneAllowed && id == kNoMaterial))
        return false;
    if (error)
        *error = QStringLiteral("%1 material %2 outside the %3 material slots")
                     .arg(QLatin1String(what))
                     .arg(id)
                     .arg(kMaterialSlotCount);
    return true;
}

qint32 materialOrNone(quint16 id)
{
    // -1 cannot collide with a slot number, which is never negative.
    return id == kNoMaterial ? -1 : qint32(id);
}
} // namespace

bool parseWaterRecord(const QByteArray& bytes, SWaterBlock* entry, QString* error)
{
    if (tooShort(bytes, kWaterWireSize, "water", error))
        return false;
    const quint16 bottom = u16At(bytes, 12);
    if (badMaterial(bottom, true, "water bottom", error))
        return false;
    entry->waterShade = u32At(bytes, 0);
    entry->meanDepth = f32At(bytes, 4);
    entry->coastHeight = f32At(bytes, 8);
    entry->bottomMaterialIndex = materialOrNone(bottom);
    return true;
}

bool parseRoadRecord(const QByteArray& bytes, SRoadBlock* entry, QString* error)
{
    if (tooShort(bytes, kRoadWireSize, "road", error))
        return false;
    const quint16 areal = u16At(bytes, 4);
    const quint16 linear = u16At(bytes, 6);
    // The areal material is required, while the linear one may be absent and is then stored as -1.
    if (badMaterial(areal, false, "road areal", error) || badMaterial(linear, true, "road linear", error))
        return false;
    entry->shade = u32At(bytes, 0);
    entry->materialIndexAreal = areal;
    entry->materialIndexLinear = materialOrNone(linear);
    return true;
}

bool parseMarkingRecord(const QByteArray& bytes, SRoadMarkingBlock* entry, QString* error)
{
    if (tooShort(bytes, kMarkingWireSize, "marking", error))
        return false;
    const quint16 material = u16At(bytes, 12);
    if (badMaterial(material, false, "marking", error))
        return false;
    entry->width = f32At(bytes, 0);
    entry->strokeLength = f32At(bytes, 4);
    entry->strokeInterval = f32At(bytes, 8);
    // Type in the low byte, material in the upper 16 bits: type 2 with material 5 gives
    // 0x00050002. The quint8 cast stops a byte of 0x80 or more from being sign-extended over the
    // material bits.
    entry->materialIndexType = quint32(quint8(bytes[14])) | (quint32(material) << 16);
    return true;
}

bool parseRegionRecord(const QByteArray& bytes, SResourceRegionBlock* entry, QString* error)
{
    if (tooShort(bytes, kRegionWireSize, "region", error))
        return false;
    quint16 values[12];
    for (int i = 0; i < 12; ++i)
        values[i] = u16At(bytes, 2 * i);
    // Only the first ten values are material identifiers; the field and forest indices after them
    // are not held against the material table.
    for (int i = 0; i < 10; ++i)
        if (badMaterial(values[i], false, i < 7 ? "region splatting" : "region marking", error))
            return false;
    for (int i = 0; i < 7; ++i)
        entry->splattingMaterials[i] = values[i];
    for (int i = 0; i < 3; ++i)
        entry->roadMarkingMaterials[i] = values[7 + i];
    entry->fieldIndex = values[10];
    entry->forestIndex = values[11];
    return true;
}

std::array<quint32, 2> surfaceValues(const SVector3DTile& t)
{
    std::array<quint32, 2> values{};
    // Copies the four bytes as they are, with no numeric conversion.
    std::memcpy(&values[0], &t.field34, 4);
    std::memcpy(&values[1], &t.field35, 4);
    return values;
}

SSurfaceLayout layoutSurfaceData(const SVector3DTile& tile)
{
    SSurfaceLayout out;
    out.values = surfaceValues(tile);
    const quint64 vertexBytes = quint64(vertexBlock(tile).size());

    // The lists as maps from type to block: keys in ascending order, a later entry of the same key wins.
    QMap<int, QByteArray> commandBlocks;
    for (const auto& entry : commandList(tile)) {
        if (entry.first >= SurfaceTypeCount) {
            out.log << QStringLiteral("surface data: command block of unknown type %1 dropped").arg(entry.first);
            continue;
        }
        commandBlocks.insert(entry.first, entry.second);
    }
    // Without commands there is nothing to draw, so the settings are not read and only the values
    // and the log are returned.
    if (commandBlocks.isEmpty())
        return out;
    QMap<int, QByteArray> settingsBlocks;
    for (const auto& entry : settingsList(tile)) {
        if (entry.first >= SurfaceTypeCount) {
            out.log << QStringLiteral("surface data: settings block of unknown type %1 dropped").arg(entry.first);
            continue;
        }
        settingsBlocks.insert(entry.first, entry.second);
    }

    // Settings: whole records only, where the record size is known.
    for (auto it = settingsBlocks.cbegin(); it != settingsBlocks.cend(); ++it) {
        QByteArray block = it.value();
        const int type = it.key();
        // A type can use the settings of another type, so the record size is taken only from a
        // type that names itself as owner. With size 0 the block is kept whole.
        const int recordSize =
            kSurfaceTypes[size_t(type)].settingsType == type ? kSurfaceTypes[size_t(type)].recordSize : 0;
        if (recordSize > 0 && block.size() % recordSize != 0) {
            out.log << QStringLiteral("surface data: settings of type %1 end in a partial record (%2 bytes), dropped")
                           .arg(type)
                           .arg(block.size() % recordSize);
            block.truncate(block.size() - block.size() % recordSize);
        }
        if (!block.isEmpty())
            out.settings[size_t(type)] = block;
    }

    quint32 total = 0;
    for (const QByteArray& block : qAsConst(commandBlocks))
        total += quint32(block.size() / kCommandSize) * kCommandSize;
    out.commands.reserve(int(total) + 1);
    for (auto it = commandBlocks.cbegin(); it != commandBlocks.cend(); ++it) {
        const int type = it.key();
        const SSurfaceTypeInfo& info = kSurfaceTypes[size_t(type)];
        const QByteArray& block = it.value();
        const int count = block.size() / kCommandSize;
        if (block.size() % kCommandSize != 0)
            out.log << QStringLiteral("surface data: commands of type %1 end in a partial command (%2 bytes), dropped")
                           .arg(type)
                           .arg(block.size() % kCommandSize);
        // The same vertex block is read with a different stride for each layout, so the number of
        // whole vertices in it depends on the type.
        const quint64 vertices = vertexBytes / quint64(kLayoutStride[info.layout]);
        const quint64 records = info.settingsType >= 0 && info.recordSize > 0
                                    ? quint64(out.settings[size_t(info.settingsType)].size()) / quint64(info.recordSize)
                                    : 0;
        // Counted per cause, so that a type logs at most one line for each instead of one per
        // command.
        int pastVertices = 0, pastRecords = 0, pastTable = 0;
        // The offset is in bytes into the joined commands. The count includes dropped commands,
        // because they keep their place as empty ones.
        out.offsets[size_t(type)] = quint32(out.commands.size());
        out.counts[size_t(type)] = quint32(count);
        for (int i = 0; i < count; ++i) {
            SDrawCommand c;
            c.count = u32At(block, i * kCommandSize);
            c.instanceCount = u32At(block, i * kCommandSize + 4);
            c.first = u32At(block, i * kCommandSize + 8);
            c.baseInstance = u32At(block, i * kCommandSize + 12);
            bool bad = false;
            // Summed in 64 bits: in 32 bits a first of 0xFFFFFFFF with a count of 2 would wrap to
            // 1 and pass.
            if (quint64(c.first) + quint64(c.count) > vertices) {
                ++pastVertices;
                bad = true;
            } else if (info.recordIndex != NoRecord && c.count > 0 && c.instanceCount > 0) {
                // The subtraction cannot underflow, since instanceCount is above 0 here. With 2
                // records, base 1 and 2 instances, the last instance is 2 and the command is
                // dropped.
                const quint64 lastInstance = quint64(c.baseInstance) + quint64(c.instanceCount) - 1;
                const bool byBase = info.recordIndex == ByBaseInstance || info.recordIndex == ByBoth;
                const bool byDraw = info.recordIndex == ByDrawId || info.recordIndex == ByBoth;
                // By draw, the record number is the command's position i within its type; by base
                // instance, it runs up to the last instance.
                if ((byBase && lastInstance >= records) || (byDraw && quint64(i) >= records)) {
                    ++pastRecords;
                    bad = true;
                }
            }
            // A limit of 0 means the type has no such table. Commands that draw nothing are not
            // tested, as they reach no entry.
            if (!bad && info.baseInstanceLimit > 0 && c.count > 0 && c.instanceCount > 0
                && quint64(c.baseInstance) + quint64(c.instanceCount) - 1 >= quint64(info.baseInstanceLimit)) {
                ++pastTable;
                bad = true;
            }
            // An empty command is written instead of removing it: a removal would shift the draw
            // number of every later command of the type and pair it with the wrong record.
            if (bad)
                c = SDrawCommand{0, 0, c.first, 0};
            QByteArray bytes(kCommandSize, '\0');
            qToLittleEndian<quint32>(c.count, bytes.data());
            qToLittleEndian<quint32>(c.instanceCount, bytes.data() + 4);
            qToLittleEndian<quint32>(c.first, bytes.data() + 8);
            qToLittleEndian<quint32>(c.baseInstance, bytes.data() + 12);
            out.commands += bytes;
        }
        if (pastVertices)
            out.log << QStringLiteral("surface data: %1 command(s) of type %2 read past the vertex block of %3 bytes, "
                                      "dropped")
                           .arg(pastVertices)
                           .arg(type)
                           .arg(vertexBytes);
        if (pastRecords)
            out.log << QStringLiteral("surface data: %1 command(s) of type %2 name a settings record past the %3 "
                                      "there are, dropped")
                           .arg(pastRecords)
                           .arg(type)
                           .arg(records);
        if (pastTable)
            out.log << QStringLiteral("surface data: %1 command(s) of type %2 name an entry past the table of %3, "
                                      "dropped")
                           .arg(pastTable)
                           .arg(type)
                           .arg(info.baseInstanceLimit);
    }
    return out;
}

SWorkFlags computeWorkFlags(const SWorkInputs& in)
{
    const auto has = [&in](int type) { return in.counts[size_t(type)] > 0; };
    SWorkFlags f;
    f.roads = has(ArealRoads) || has(LinearRoads);
    f.markings = has(LinearMarkings) || has(ArealMarkings) || has(ArealMarkingBorders);
    f.water = has(LinearWater) || has(StandingWaterAreas) || has(StandingWaterBorders) || has(RiverAreas)
              || has(RiverAreaBorders);
    f.fields = has(Fields) || has(FieldBorders);
    f.lights = in.ownData && has(Lights);
    f.buildingMap = in.ownData && in.buildingRecords && in.level <= 12;
    f.bump = in.forestBumpSwitch && has(ForestAreas) && in.level <= 14;
    f.buildingMask = has(Buildings) && in.forestSource;
    f.maskWork = f.roads || f.water || f.fields;
    // From level 20 on the material work runs whatever the tile holds; forest areas call for it
    // only up to kOwnDataLevel.
    f.materialWork =
        in.level >= 20 || f.fields || (has(ForestAreas) && in.level <= kOwnDataLevel) || f.roads || f.water;
    // Tests Fields rather than f.fields, so field borders alone bring mask and material work but
    // no colour work.
    f.colourWork =
        f.roads || f.markings || has(Fields) || f.buildingMap || (in.forestSource && in.ownData && in.level <= 14);
    return f;
}

int zeroBits(int level)
{
    if (level <= 11)
        return 7;
    // Continues from the 7 above without a jump: level 12 gives 6, level 17 gives 1, and 18 and
    // beyond give 0.
    return std::max(0, 18 - level);
}

SDataSource dataSource(int level, quint32 x, quint32 y)
{
    SDataSource s;
    if (level <= kOwnDataLevel)
        return s;
    const int shift = level - kOwnDataLevel;
    s.ancestor = true;
    // Each level below the ancestor doubles the scale. Two levels down, x = 7 gives scale 4 and
    // offset -3, the tile's place among the ancestor's four columns.
    s.scale = float(1u << shift);
    const quint32 mask = (1u << shift) - 1u;
    // -(x / 2^level - (x >> shift) / 2^18) * 2^level = -(x mod 2^shift)
    s.offsetX = -float(x & mask);
    s.offsetY = -float(y & mask);
    return s;
}

float rasterSize(int targetSize, int level)
{
    if (level <= kOwnDataLevel)
        return float(targetSize);
    const float s = float(1u << (level - kOwnDataLevel));
    // A 256 target loses 4 pixels on each side, leaving 248. One level past kOwnDataLevel this
    // gives 248 * 2 * 32 / 31 = 512.
    const float inner = targetSize == 256 ? float(256 - 2 * 4) : float(targetSize);
    return inner * s * 32.0f / 31.0f;
}

std::array<float, 2> applyViewport(std::array<float, 2> p, std::array<float, 2> borderFactor, std::array<float, 4> vsof)
{
    for (int k = 0; k < 2; ++k) {
        float v = 2.0f * p[k] - 1.0f;
        // The two border factors belong to steps, not axes: the first scales about the centre
        // before the viewport, the second after it. vsof works in 0..1, hence the conversions
        // around it. With factors of 1, scale 0.5 and offset 0.5, p = 0 ends at 0 and p = 1 at 1.
        v *= borderFactor[0];
        v = v / 2.0f + 0.5f;
        v = v * vsof[k] + vsof[2 + k];
        v = 2.0f * v - 1.0f;
        v *= borderFactor[1];
        p[k] = v;
    }
    return p;
}

int gpuMemoryGiB(qint64 totalKiB)
{
    if (totalKiB <= 0)
        return 0;
    // 1 << 20 KiB make one GiB, and adding 0.5 before the floor rounds to the nearest whole
    // number.
    return int(std::floor(double(totalKiB) / double(1 << 20) + 0.5));
}

bool isHighMemoryTier(qint64 totalKiB)
{
    // Because of the rounding, the tier starts at 3.5 GiB (3670016 KiB), not at 4.
    return gpuMemoryGiB(totalKiB) > 3;
}

std::array<std::array<float, 3>, 4> tileCornerMetres(int face, int level, quint32 x, quint32 y)
{
    const double n = std::ldexp(1.0, level);
    // A margin of 1/62 on both sides widens the tile to 64/62 = 32/31 of its size, the same factor
    // rasterSize applies.
    const double margin = 1.0 / 62.0;
    const double xs[2] = {(double(x) - margin) / n, (double(x) + 1.0 + margin) / n};
    const double ys[2] = {(double(y) - margin) / n, (double(y) + 1.0 + margin) / n};
    std::array<std::array<float, 3>, 4> corners{};
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the x side and bit 1 the y side, so corners 0 and 1 share a y. Tiles at
        // the edge of a face pass coordinates slightly outside 0..1.
        const QPointF latLon = octahedralInverse(QPointF(xs[k & 1], ys[k >> 1]), face);
        const double lat = latLon.x(), lon = latLon.y();
        // The y axis points to the north pole and z to longitude 0; the angles are in radians.
        corners[size_t(k)] = {float(std::cos(lat) * std::sin(lon) * geo::kEarthRadius),
                              float(std::sin(lat) * geo::kEarthRadius),
                              float(std::cos(lat) * std::cos(lon) * geo::kEarthRadius)};
    }
    return corners;
}

double reliefHeight(qint32 value)
{
    return (double(value) / kReliefDiscretizationFactor + kZeroHeightLevel) / geo::kEarthRadius;
}

quint32 wangHash(quint32 s)
{
    // Unsigned arithmetic wraps modulo 2^32, which the multiplications rely on.
    s = (s ^ 61u) ^ (s >> 16);
    s *= 9u;
    s ^= s >> 4;
    s *= 0x27d4eb2du;
    s ^= s >> 15;
    return s;
}

float cellRandom(quint32 cx, quint32 cy)
{
    // Hashing cx before adding cy keeps cells with the same sum apart. The low 23 bits become the
    // mantissa of a float with the exponent of 1.0, so the value lies in 1..2, and subtracting 1
    // gives 0 up to but not including 1.
    const quint32 bits = (wangHash(wangHash(cx) + cy) & 0x007FFFFFu) | 0x3F800000u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value - 1.0f;
}

double refineHeight(const std::function<double(int, int)>& parent, int i, int j, qint32 x0, qint32 y0, int level)
{
    const int u = i + 2, v = j + 2;
    // An odd child starts 40 samples into the parent. i and j must be at least -2, since the
    // division would round a negative u toward zero.
    const int bx = (x0 & 1) * 40 + u / 2;
    const int by = (y0 & 1) * 40 + v / 2;
    // Samples that coincide with a parent sample are copied unchanged, so refining does not move
    // known heights.
    if ((u & 1) == 0 && (v & 1) == 0)
        return parent(bx, by);
    const int dx = u & 1, dy = v & 1;
    // The four samples lie along x, along y, or on the diagonal when both are odd. They reach one
    // before the base and two past it, so parent must answer index -1, as for i = -1 in an even
    // tile.
    const double p0 = parent(bx - dx, by - dy);
    const double p1 = parent(bx, by);
    const double p2 = parent(bx + dx, by + dy);
    const double p3 = parent(bx + 2 * dx, by + 2 * dy);
    // Cubic midpoint with weights 9/16 and -1/16 that sum to 1, so flat ground stays flat; heights
    // 0, 8, 8, 0 give 9.
    double h = 0.5625 * (p1 + p2) - 0.0625 * (p0 + p3);
    const double R = geo::kEarthRadius;
    const double cell = 0.5 * M_PI * R / kCellSize;
    const double D = cell / std::ldexp(1.0, level + 1);
    const double rise = (p2 - p1) * R;
    // Cosine of the slope for a run of D. It falls below 0.8 once the rise exceeds 0.75 * D, so
    // gentler ground gets no noise.
    const double s = D / std::sqrt(D * D + rise * rise);
    if (s < 0.8) {
        // The cell is numbered across the whole face, so a sample shared by neighbouring tiles
        // draws the same random value in both.
        const float r = cellRandom(quint32(x0) * quint32(kCellSize) + quint32(i) - 2u,
                                   quint32(y0) * quint32(kCellSize) + quint32(j) - 2u);
        // The amplitude is (1 - s) * D, centred on zero: a rise equal to D gives at most about
        // 0.15 * D metres either way. Dividing by R returns to earth radii.
        h += (1.0 - s) * (cell / 2.0) / std::ldexp(1.0, level) * (double(r) - 0.5) / R;
    }
    return h;
}
} // namespace surfacemap
