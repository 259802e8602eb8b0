#include "SimContent.h"
#include "SimHostile.h"
#include "SimForest.h"
#include "SimImagery.h"

#include "net/MapServerModes.h"

#include <QBuffer>
#include <QColor>
#include <QDataStream>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QRectF>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <thread>
#include <vector>

namespace sim
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int kSkyStars = 600;

void prepare(QDataStream& stream)
{
    stream.setVersion(QDataStream::Qt_5_12);
    stream.setByteOrder(QDataStream::BigEndian);
}

// Raw 4-byte little-endian values, as records copied from memory travel.
void writeRawFloat(QDataStream& stream, float value)
{
    char bytes[4];
    qToLittleEndian<float>(value, bytes);
    stream.writeRawData(bytes, 4);
}

// A colour as the data stream carries it: colour model byte (1 = RGB), then alpha, red, green, blue and padding
// as 16-bit values.
void writeColor(QDataStream& stream, QRgb argb)
{
    stream << qint8(1) << quint16(qAlpha(argb) * 0x101) << quint16(qRed(argb) * 0x101) << quint16(qGreen(argb) * 0x101)
           << quint16(qBlue(argb) * 0x101) << quint16(0);
}

// 3 x 5 dot glyphs for the raster tiles' captions.
const char* glyph(QChar c)
{
    switch (c.toLatin1()) {
    case '0':
        return "111101101101111";
    case '1':
        return "010110010010111";
    case '2':
        return "111001111100111";
    case '3':
        return "111001111001111";
    case '4':
        return "101101111001001";
    case '5':
        return "111100111001111";
    case '6':
        return "111100111101111";
    case '7':
        return "111001001010010";
    case '8':
        return "111101111101111";
    case '9':
        return "111101111001111";
    case 'L':
        return "100100100100111";
    case 'K':
        return "101110100110101";
    case 'Q':
        return "111101101111001";
    case 'X':
        return "101101010101101";
    case 'Y':
        return "101101010010010";
    default:
        return "000000000000000";
    }
}

void drawCaption(QImage& image, const QString& text, int left, int top, int dot, QRgb colour)
{
    for (int i = 0; i < text.size(); ++i) {
        const char* dots = glyph(text[i]);
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 3; ++column)
                if (dots[row * 3 + column] == '1')
                    for (int dy = 0; dy < dot; ++dy)
                        for (int dx = 0; dx < dot; ++dx) {
                            const int px = left + (i * 4 + column) * dot + dx, py = top + row * dot + dy;
                            if (image.valid(px, py))
                                image.setPixel(px, py, colour);
                        }
    }
}

// A 2D vector tile's vertices are two signed 16-bit values per vertex, -1..1 over the tile (west to east, south
// to north), little-endian as the GPU reads them.
void addVertex(QByteArray& vertices, double x, double y)
{
    char bytes[4];
    qToLittleEndian<qint16>(static_cast<qint16>(std::lround(x * 32767.0)), bytes);
    qToLittleEndian<qint16>(static_cast<qint16>(std::lround(y * 32767.0)), bytes + 2);
    vertices.append(bytes, 4);
}

using Polyline = QVector<QPair<double, double>>;

struct DrawGroup
{
    qint32 styleWord;
    QRgb colour;
    Polyline points; // one run
};

// Style word of the flat technique (3): kind bits 5-6, ten times the line width in pixels in bits 19-27, and in
// bits 28-29 the value v whose vertex stride 2 (v + 1) bytes matches the packed 4-byte vertices (v = 1).
constexpr qint32 kFlatTechnique = 3;
constexpr qint32 kAreaKind = 0x00;
constexpr qint32 kLineKind = 0x20;
constexpr qint32 kFourByteVertices = 1 << 28;
constexpr qint32 flatStyle(qint32 kind, int widthTenths = 0)
{
    return kFlatTechnique | kind | (widthTenths << 19) | kFourByteVertices;
}

// Label group options (subCode bits 27 and 28): the text goes on its anchor even when it does not fit.
constexpr qint32 kOnAnchor = (1 << 27) | (1 << 28);
constexpr qint32 subCode(int style, int size, int groupByte = 0, qint32 options = 0)
{
    return style | (size << 8) | (groupByte << 16) | options;
}

// Tile units (-1..1) to the tile-local 0..1 coordinates of label groups.
QPointF local(const QPair<double, double>& p)
{
    return QPointF((p.first + 1.0) / 2.0, (p.second + 1.0) / 2.0);
}

Polyline lakeShore()
{
    Polyline shore;
    for (int i = 0; i < 24; ++i) {
        const double a = i * kPi / 12;
        const double wobble = 1.0 + 0.08 * std::sin(3 * a) + 0.05 * std::cos(5 * a);
        shore.append({-0.5 + 0.33 * wobble * std::cos(a), 0.45 + 0.24 * wobble * std::sin(a)});
    }
    return shore;
}

const Polyline kWood = {{0.15, 0.17}, {0.45, 0.02}, {0.8, 0.1},   {0.92, 0.42},
                        {0.78, 0.8},  {0.48, 0.9},  {0.22, 0.76}, {0.1, 0.47}};
// A straight road across the tile from its west edge to its east edge: the roads of neighbouring tiles join.
const Polyline kRoad = {{-1.0, -0.55}, {-0.5, -0.55}, {0.0, -0.55}, {0.5, -0.55}, {1.0, -0.55}};

QRectF boundsOf(const Polyline& points)
{
    QPolygonF polygon;
    for (const auto& p : points)
        polygon << local(p);
    return polygon.boundingRect();
}

void writeAreaLabel(QDataStream& out, const QString& text, const Polyline& area)
{
    const QRectF r = boundsOf(area);
    out << quint8(0) << text << float(r.center().x()) << float(r.center().y()) << float(r.x()) << float(r.y())
        << float(r.width()) << float(r.height());
}

// One 2D vector tile as a map shows it: a wood and a lake with its shore (areas and a line), a straight road with
// its casing, and labels: the tile's name at its centre, the lake's and the wood's names on them and the road's
// number beside it.
void writeVectorTile(QDataStream& out, int level, quint64 key)
{
    const quint64 n = quint64(1) << level;
    const quint64 x = key % n, y = key / n;
    const Polyline shore = lakeShore();
    Polyline closedShore = shore;
    closedShore.append(shore.first());

    const QVector<DrawGroup> groups = {{flatStyle(kAreaKind), 0xffb8dca8, kWood},
                                       {flatStyle(kAreaKind), 0xffa8ccf0, shore},
                                       {flatStyle(kLineKind, 12), 0xff6e9fd0, closedShore},
                                       {flatStyle(kLineKind, 90), 0xff8a6e50, kRoad},
                                       {flatStyle(kLineKind, 60), 0xfff7d26a, kRoad}};

    QByteArray vertices;
    QByteArray description;
    {
        QDataStream style(&description, QIODevice::WriteOnly);
        prepare(style);
        style.setFloatingPointPrecision(QDataStream::SinglePrecision);
        for (const DrawGroup& group : groups) {
            style << group.styleWord << static_cast<qint32>(group.colour);
            style << static_cast<qint32>(vertices.size()) << quint16(1) << quint8(group.points.size());
            for (const auto& point : group.points)
                addVertex(vertices, point.first, point.second);
        }
    }

    QByteArray labels;
    {
        QDataStream label(&labels, QIODevice::WriteOnly);
        prepare(label);
        label.setFloatingPointPrecision(QDataStream::SinglePrecision);
        // The tile's name at its centre (just above the point a twentieth below it), placed first (lowest code).
        label << qint32(50) << qint32(subCode(8, 3));
        writeColor(label, 0xff303030);
        label << qint32(1) << quint8(2) << QStringLiteral("L%1 X%2 Y%3").arg(level).arg(x).arg(y) << 0.5f << 0.45f;
        // The lake's name on the lake (hydrography style).
        label << qint32(100) << qint32(subCode(10, 4, 0, kOnAnchor));
        writeColor(label, 0xff1f4e9c);
        label << qint32(1);
        writeAreaLabel(label, QStringLiteral("Озеро"), shore);
        // The road's number beside the road (9 pixels wide).
        label << qint32(150) << qint32(subCode(18, 3, 9));
        writeColor(label, 0xff603000);
        label << qint32(1) << quint8(1) << QStringLiteral("М-10") << 0.0f << qint32(1) << qint32(kRoad.size());
        for (const auto& point : kRoad)
            label << float(local(point).x()) << float(local(point).y());
        label << qint32(1) << 0.3f;
        // The wood's name on the wood.
        label << qint32(200) << qint32(subCode(20, 4, 0, kOnAnchor));
        writeColor(label, 0xff2e6b2e);
        label << qint32(1);
        writeAreaLabel(label, QStringLiteral("Лес"), kWood);
    }

    out << static_cast<qint64>(key);
    out << static_cast<qint32>(vertices.size());
    out.writeRawData(vertices.constData(), vertices.size());
    out << static_cast<qint32>(description.size());
    out.writeRawData(description.constData(), description.size());
    out << qint32(4);
    out.writeRawData(labels.constData(), labels.size());
    out << static_cast<qint32>(level | (groups.size() << 10));
}

void writeEmptyVectorTile(QDataStream& out, quint64 key, int level)
{
    out << static_cast<qint64>(key) << qint32(0) << qint32(0) << qint32(0) << static_cast<qint32>(level & 31);
}

// Little-endian bytes of the surface blocks (records copied from memory on the server side).
struct LeBytes
{
    QByteArray data;
    LeBytes& u8(quint8 v)
    {
        data.append(char(v));
        return *this;
    }
    LeBytes& u16(quint16 v)
    {
        char b[2];
        qToLittleEndian(v, b);
        data.append(b, 2);
        return *this;
    }
    LeBytes& u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        data.append(b, 4);
        return *this;
    }
    LeBytes& f32(float v)
    {
        char b[4];
        qToLittleEndian<float>(v, b);
        data.append(b, 4);
        return *this;
    }
    LeBytes& command(quint32 count, quint32 first, quint32 baseInstance)
    {
        return u32(count).u32(1).u32(first).u32(baseInstance);
    }
};

QByteArray colourMaterial(int red, int green, int blue);

// Material slots of the ground (the regions' splatting materials by ground type: snow, soil, sand, stone scree,
// grass, cliff, sea bottom), of the road markings (solid, dashed, double), the road's cover, the rock and alpine
// meadow of the mountain region and the deep water of the sea bed. Colours are sRGB bytes, as the model data
// carries them (albedos of about 0.05 for asphalt, 0.1 for grass, 0.2 for rock and 0.8 for snow).
enum : quint16
{
    kSnowMaterial = 0,
    kSoilMaterial,
    kSandMaterial,
    kScreeMaterial,
    kGrassMaterial,
    kCliffMaterial,
    kSeaBottomMaterial,
    kSolidMarkingMaterial,
    kDashedMarkingMaterial,
    kDoubleMarkingMaterial,
    kAsphaltMaterial,
    kRockMaterial,
    kMeadowMaterial,
    kDeepWaterMaterial
};
QVector<QPair<quint16, QByteArray>> groundMaterials()
{
    return {{kSnowMaterial, colourMaterial(231, 234, 240)},   {kSoilMaterial, colourMaterial(89, 74, 59)},
            {kSandMaterial, colourMaterial(160, 149, 124)},   {kScreeMaterial, colourMaterial(124, 121, 115)},
            {kGrassMaterial, colourMaterial(69, 93, 48)},     {kCliffMaterial, colourMaterial(97, 93, 89)},
            {kSeaBottomMaterial, colourMaterial(118, 108, 89)}, {kSolidMarkingMaterial, colourMaterial(203, 203, 203)},
            {kDashedMarkingMaterial, colourMaterial(203, 203, 203)},
            {kDoubleMarkingMaterial, colourMaterial(203, 179, 63)},
            {kAsphaltMaterial, colourMaterial(63, 63, 66)},   {kRockMaterial, colourMaterial(124, 118, 111)},
            {kMeadowMaterial, colourMaterial(89, 97, 63)},    {kDeepWaterMaterial, colourMaterial(25, 44, 60)}};
}

// Regions: 1 the lowland (grass, soil, scree and the sea's deep water as the raster's colours say), 2 the
// mountain's rock with alpine meadow on its gentler ground, 3 its snow, 4 the sea bed, which shows as deep water
// where no water surface is drawn over it. Region 0 (texels no region covers, and the fields' default grass) is
// the lowland.
constexpr quint16 kLowland = 1, kMountain = 2, kSnowfield = 3, kSeabed = 4;
constexpr double kMountainFrom = 2200.0, kSnowFrom = 3400.0; // metres
QByteArray regionRecord(quint16 region)
{
    // Splatting materials by ground type (snow, soil, sand, scree, grass, cliff, sea bottom, unused), the marking
    // materials (solid, dashed, double, unused), the field index 2 and no wild forest (forest index 0), so that the
    // trees of --forest stand in the forest area only.
    QVector<quint16> ground;
    if (region == kMountain)
        ground = {kSnowMaterial, kRockMaterial, kScreeMaterial, kRockMaterial, kMeadowMaterial, kCliffMaterial,
                  kSeaBottomMaterial, kRockMaterial};
    else if (region == kSnowfield)
        ground = {kSnowMaterial, kSnowMaterial, kSnowMaterial, kSnowMaterial, kSnowMaterial, kCliffMaterial,
                  kSeaBottomMaterial, kSnowMaterial};
    else if (region == kSeabed)
        ground = {kDeepWaterMaterial, kDeepWaterMaterial, kDeepWaterMaterial, kDeepWaterMaterial, kDeepWaterMaterial,
                  kDeepWaterMaterial, kSeaBottomMaterial, kDeepWaterMaterial};
    else // the imagery's sea is blue, which the splatting takes for its "sand" type
        ground = {kSnowMaterial, kSoilMaterial, kDeepWaterMaterial, kScreeMaterial, kGrassMaterial, kCliffMaterial,
                  kSeaBottomMaterial, kSoilMaterial};
    QByteArray record;
    const auto u16 = [&record](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        record.append(b, 2);
    };
    for (int i = 0; i < 7; ++i)
        u16(ground[i]);
    for (quint16 x : {quint16(kSolidMarkingMaterial), quint16(kDashedMarkingMaterial),
                      quint16(kDoubleMarkingMaterial), quint16(2), quint16(0)})
        u16(x);
    return record;
}

QVector<QPair<quint16, QByteArray>> regionList()
{
    return {{0, regionRecord(kLowland)},
            {kLowland, regionRecord(kLowland)},
            {kMountain, regionRecord(kMountain)},
            {kSnowfield, regionRecord(kSnowfield)},
            {kSeabed, regionRecord(kSeabed)}};
}

// Street lamps and a power line stand in the tiles of level kStreetLevel (about 610 m across): lamps along the
// north side of the road (light records for the ground's light map, placements of the lamp type with its light)
// and pylons along y = 0.25 that carry two cables on to the next pylon, across tile borders. The finer tiles down
// to kStreetFinestLevel carry the same objects, each those that stand in it: a tile's objects in a quarter that
// its children draw are the children's to draw. Under each tile of kStreetLevel a wind turbine stands, delivered
// with a tile of level 17 (Turbine in SimContent.h).
constexpr int kStreetLevel = 14;
constexpr int kStreetFinestLevel = 18;
constexpr quint16 kLampType = 1, kPylonType = 2; // static object types
constexpr quint16 kLampLight = 700;              // the lamp's light (the light table holds 819)
constexpr quint16 kLampSlot = 0;                 // its footprint's slot in the light-map array
constexpr double kLampU[] = {0.06, 0.14, 0.36, 0.44, 0.52, 0.60, 0.68, 0.76, 0.84, 0.92};
constexpr double kPylonU[] = {0.10, 0.4333, 0.7667};
constexpr double kPylonV = 0.25;

double tileMetresAt(int level)
{
    return 10007543.398010286 / std::ldexp(1.0, level);
}

// The lamps' places in the tile (u, v from its low corner).
QVector<QPointF> streetLamps(int level)
{
    QVector<QPointF> lamps;
    if (level == kStreetLevel)
        for (double u : kLampU)
            lamps.append(QPointF(u, 0.5 + 9.0 / tileMetresAt(level)));
    return lamps;
}

// The surface content of a 3D vector tile of levels 12 to 18, the same in every tile so that it continues across
// tile borders: a river running north-south through x 0.2-0.3 with its banks and centre line, a two-lane road
// with a dashed centre marking along y = 0.5, a field and a forest east of the river, a building footprint north of
// the road, and the regions by height (lowland, the mountain's rock, its snow); besides, the sea (water body 2)
// where the terrain lies below sea level. Positions run 0..1 over the tile's extended square (the tile with a
// margin of 1/62 of its side).
struct SurfaceContent
{
    QByteArray vertices;
    QVector<QPair<quint8, QByteArray>> commands, settings;
    QVector<QPair<quint16, QByteArray>> regions, water, roads, markings;
};

// The sea: standing water at sea level over the parts of a tile where the terrain lies below it; south-west of the
// 3D demo's foothills the rolling hills dip under sea level (from about 43.5 N 43.8 E and 44.0 N 43.0 E towards the
// south-west). Rows of a kSeaGrid x kSeaGrid grid over the tile's extended square are cut into runs of cells whose
// centre or a corner lies below sea level; each run is one rectangle (x0, y0, x1, y1 in positions). The coast
// itself is where the terrain rises through the water's level.
constexpr int kSeaGrid = 16;
// The terrain height at a position (0..1 over the tile's extended square) of a tile.
double heightAt(quint64 key, int level, double px, double py)
{
    const quint64 n = quint64(1) << level;
    const quint64 cells = n * n;
    const int face = int(key / cells);
    const double x0 = double(key % n), y0 = double((key % cells) / n);
    // Positions span the tile and a margin of 1/62 of its side on each side.
    const double u = px * 32.0 / 31.0 - 1.0 / 62.0, v = py * 32.0 / 31.0 - 1.0 / 62.0;
    const QPair<double, double> g = quarterSquareToGeo(face, (x0 + u) / double(n), (y0 + v) / double(n));
    return terrainHeight(g.first, g.second);
}

// Which cells of a tile's kSeaGrid x kSeaGrid grid count as sea bed: those whose centre lies below sea level (the
// fine tiles, whose sea covers every cell with its centre or a corner below), those wholly below (the coarse tiles,
// whose sea covers only those), or none (a tile without sea).
enum class ESeabed
{
    CentreBelow,
    WholeCellBelow,
    None
};

// The regions of a tile by the height of the centre of each cell of a kSeaGrid x kSeaGrid grid: runs of cells of
// one region along the rows, as rectangles (x0, y0, x1, y1 in positions) with their region. The sea bed, which
// shows as deep water, lies only under the tile's own sea: a coarse cell whose centre is below sea level but whose
// corners are not carries no sea, and painted as sea bed it showed hundreds of kilometres of dry land as water.
QVector<QPair<quint16, std::array<float, 4>>> regionRuns(quint64 key, int level, ESeabed seabed)
{
    const auto below = [&](double px, double py) { return heightAt(key, level, px, py) < 0.0; };
    const auto wholeCellBelow = [&](int i, int j) {
        for (int dj = 0; dj <= 1; ++dj)
            for (int di = 0; di <= 1; ++di)
                if (!below(double(i + di) / kSeaGrid, double(j + dj) / kSeaGrid))
                    return false;
        return true;
    };
    QVector<QPair<quint16, std::array<float, 4>>> runs;
    for (int j = 0; j < kSeaGrid; ++j) {
        int start = 0;
        quint16 current = 0;
        for (int i = 0; i <= kSeaGrid; ++i) {
            quint16 region = 0;
            if (i < kSeaGrid) {
                const double h = heightAt(key, level, (i + 0.5) / kSeaGrid, (j + 0.5) / kSeaGrid);
                const bool bed = h < 0.0 && (seabed == ESeabed::CentreBelow
                                             || (seabed == ESeabed::WholeCellBelow && wholeCellBelow(i, j)));
                region = h >= kSnowFrom ? kSnowfield : h >= kMountainFrom ? kMountain : bed ? kSeabed : kLowland;
            }
            if (i > 0 && region != current) {
                runs.append({current, {float(start) / kSeaGrid, float(j) / kSeaGrid, float(i) / kSeaGrid,
                                       float(j + 1) / kSeaGrid}});
                start = i;
            }
            current = region;
        }
    }
    return runs;
}

// With `whole`, only cells that lie wholly under sea level (centre and corners) count: the cells of coarse tiles are
// kilometres across, and water over a cell that the coast crosses would carve the land under it down to the sea.
QVector<std::array<float, 4>> seaRuns(quint64 key, int level, bool whole = false)
{
    QVector<std::array<float, 4>> runs;
    const auto below = [&](double px, double py) { return heightAt(key, level, px, py) < 0.0; };
    std::array<std::array<bool, kSeaGrid + 1>, kSeaGrid + 1> corner{};
    for (int j = 0; j <= kSeaGrid; ++j)
        for (int i = 0; i <= kSeaGrid; ++i)
            corner[size_t(j)][size_t(i)] = below(double(i) / kSeaGrid, double(j) / kSeaGrid);
    for (int j = 0; j < kSeaGrid; ++j) {
        int start = -1;
        for (int i = 0; i <= kSeaGrid; ++i) {
            bool sea = false;
            if (i < kSeaGrid) {
                const bool corners[] = {corner[size_t(j)][size_t(i)], corner[size_t(j)][size_t(i + 1)],
                                        corner[size_t(j + 1)][size_t(i)], corner[size_t(j + 1)][size_t(i + 1)]};
                const bool centre = below((i + 0.5) / kSeaGrid, (j + 0.5) / kSeaGrid);
                sea = whole ? centre && std::all_of(std::begin(corners), std::end(corners), [](bool b) { return b; })
                            : centre || std::any_of(std::begin(corners), std::end(corners), [](bool b) { return b; });
            }
            if (sea && start < 0)
                start = i;
            if (!sea && start >= 0) {
                runs.append({float(start) / kSeaGrid, float(j) / kSeaGrid, float(i) / kSeaGrid,
                              float(j + 1) / kSeaGrid});
                start = -1;
            }
        }
    }
    return runs;
}

// The sea's standing-water settings: at sea level (harmonised relief 0 to 0), water body 2.
QByteArray seaLevelWater()
{
    return LeBytes().f32(0.0f).f32(0.0f).f32(0.0f).f32(1.0f).u32(0xFFFFFFFFu).u32(2).u32(0).u32(0).data;
}

// The sea's water body (2): no mean depth (the depth is the ground's below the level), the ground left as it is.
QVector<QPair<quint16, QByteArray>> seaWaterBodies()
{
    return {{2, LeBytes().u32(0xFF1F3F5Fu).f32(0.0f).f32(0.0f).u16(0xFFFF).data}};
}

SurfaceContent surfaceContent(int level, quint64 key)
{
    SurfaceContent c;
    LeBytes v;
    quint32 index = 0; // vertices of the current layout written so far, counted in that layout's stride
    const auto positions = [&](std::initializer_list<std::array<float, 2>> points) {
        const quint32 first = quint32(v.data.size() / 4);
        for (const auto& p : points)
            v.u16(quint16(std::lround(p[0] * 65535.0))).u16(quint16(std::lround(p[1] * 65535.0)));
        return first;
    };
    const auto rectangle = [&](float x0, float y0, float x1, float y1) {
        return positions({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}});
    };
    const auto align = [&](int stride) {
        while (v.data.size() % stride)
            v.u8(0);
        index = quint32(v.data.size() / stride);
    };
    const QVector<QPair<quint16, std::array<float, 4>>> regionParts = regionRuns(key, level, ESeabed::CentreBelow);
    const quint32 region = quint32(v.data.size() / 4);
    for (const auto& r : regionParts)
        rectangle(r.second[0], r.second[1], r.second[2], r.second[3]);
    const quint32 river = rectangle(0.2f, 0.0f, 0.3f, 1.0f);
    const quint32 field = rectangle(0.55f, 0.08f, 0.92f, 0.42f);
    const quint32 forest = rectangle(0.55f, 0.6f, 0.92f, 0.95f);
    const quint32 building = rectangle(0.38f, 0.58f, 0.46f, 0.68f);
    const QVector<std::array<float, 4>> sea = seaRuns(key, level);
    const quint32 seaFirst = sea.isEmpty() ? 0u : quint32(v.data.size() / 4);
    for (const std::array<float, 4>& r : sea)
        rectangle(r[0], r[1], r[2], r[3]);

    // Strips of 2-float positions: the river banks and the field's border.
    align(8);
    const quint32 banks = index;
    for (const auto& p : {std::array<float, 2>{0.2f, 0.0f}, {0.2f, 1.0f}, {0.3f, 1.0f}, {0.3f, 0.0f}})
        v.f32(p[0]).f32(p[1]);
    const quint32 fieldBorder = banks + 4;
    for (const auto& p : std::initializer_list<std::array<float, 2>>{
             {0.55f, 0.08f}, {0.92f, 0.08f}, {0.92f, 0.42f}, {0.55f, 0.42f}, {0.55f, 0.08f}})
        v.f32(p[0]).f32(p[1]);
    // Light records: per lamp its place and the points one metre east and one metre north of it (positions).
    const quint32 lampFirst = fieldBorder + 5;
    const QVector<QPointF> lamps = streetLamps(level);
    {
        const double positionMetre = 1.0 / (tileMetresAt(level) * 32.0 / 31.0);
        for (const QPointF& lamp : lamps) {
            const float x = float((lamp.x() + 1.0 / 62.0) * 31.0 / 32.0);
            const float y = float((lamp.y() + 1.0 / 62.0) * 31.0 / 32.0);
            v.f32(x).f32(y).f32(x + float(positionMetre)).f32(y).f32(x).f32(y + float(positionMetre));
        }
    }

    // Line vertices of 4 floats: the river's centre line with its stroke edges, the road's centre line with the
    // point one metre to its left, then the road's accumulated lengths in metres.
    align(16);
    const double side = 10007543.398010286 / std::ldexp(1.0, level) * 32.0 / 31.0; // metres across the square
    const float metre = float(1.0 / side);
    const quint32 centreLine = index;
    v.f32(0.2f).f32(0.0f).f32(0.3f).f32(0.0f);
    v.f32(0.2f).f32(1.0f).f32(0.3f).f32(1.0f);
    const quint32 road = centreLine + 2;
    const int roadPoints = 5;
    for (int i = 0; i < roadPoints; ++i) {
        const float x = float(i) / float(roadPoints - 1);
        v.f32(x).f32(0.5f + metre).f32(x).f32(0.5f);
    }
    const qint32 phaseFloat = qint32(v.data.size() / 4);
    for (int i = 0; i < roadPoints; ++i)
        v.f32(float(side * i / (roadPoints - 1)));
    c.vertices = v.data;

    // Type numbers of the surface blocks.
    enum : quint8
    {
        Forest = 0,
        LinearRoad = 2,
        LinearMarking = 4,
        RiverArea = 5,
        Field = 7,
        Building = 10,
        Region = 12,
        StandingWater = 11,
        RiverBorder = 14,
        RiverCentre = 16,
        FieldBorder = 17,
        LightRecords = 13
    };
    const float s = float(side);
    const auto corners = [s](LeBytes& b) { b.f32(0).f32(0).f32(s).f32(0).f32(0).f32(s).f32(s).f32(s); };
    LeBytes forestRecord;
    corners(forestRecord);
    LeBytes roadRecord;
    corners(roadRecord);
    // Road side and cover both road 1; two lanes of 3.5 m on a 7 m road, all of it covered.
    roadRecord.u32(1u | (1u << 16))
        .u32(quint32(qint32(road) - phaseFloat))
        .f32(7.0f)
        .u32((2u << 24) | (255u << 16) | 128u);
    LeBytes markingRecord;
    corners(markingRecord);
    markingRecord.u32(1).u32(quint32(qint32(road) - phaseFloat));
    LeBytes riverRecord; // no harmonised relief: minH above maxH, no profile
    riverRecord.f32(1.0f).f32(0.0f).f32(0.01f).f32(1.0f).u32(0xFFFFFFFFu).u32(1).u32(0).u32(0);
    const QByteArray seaRecord = seaLevelWater();
    LeBytes fieldRecord;
    fieldRecord.f32(0.01f).f32(float(0.37 * side)).u32(0).u32(2);
    corners(fieldRecord);

    c.commands = {{Forest, LeBytes().command(6, forest, 1).data},
                  {LinearRoad, LeBytes().command(roadPoints, road, 0).data},
                  {LinearMarking, LeBytes().command(roadPoints, road, 0).data},
                  {RiverArea, LeBytes().command(6, river, 0).data},
                  {Field, LeBytes().command(6, field, 0).data},
                  {Building, LeBytes().command(6, building, 0).data},
                  {Region, [&] {
                       LeBytes b;
                       for (int i = 0; i < regionParts.size(); ++i)
                           b.command(6, region + quint32(6 * i), regionParts[i].first);
                       return b.data;
                   }()},
                  {RiverBorder, LeBytes().command(2, banks, 0).command(2, banks + 2, 0).data},
                  {RiverCentre, LeBytes().command(2, centreLine, 0).data},
                  {FieldBorder, LeBytes().command(5, fieldBorder, 0).data}};
    c.settings = {{Forest, forestRecord.data},
                  {LinearRoad, roadRecord.data},
                  {LinearMarking, markingRecord.data},
                  {RiverArea, riverRecord.data},
                  {Field, fieldRecord.data}};
    if (!lamps.isEmpty())
        c.commands.append({LightRecords, LeBytes().command(quint32(3 * lamps.size()), lampFirst, kLampSlot).data});
    if (!sea.isEmpty()) {
        c.commands.append({StandingWater, LeBytes().command(quint32(6 * sea.size()), seaFirst, 0).data});
        c.settings.append({StandingWater, seaRecord});
    }

    // Type descriptions: the regions (regionRecord), water body 1, road 1 (areal material 10), marking 1 (dashed,
    // 0.15 m, 3 m strokes every 9 m, material 8).
    c.regions = regionList();
    c.water = {{1, LeBytes().u32(0xFF2F4F6Fu).f32(2.0f).f32(0.5f).u16(0xFFFF).data}};
    c.water += seaWaterBodies();
    c.roads = {{1, LeBytes().u32(0xFF404040u).u16(10).u16(0xFFFF).data}};
    c.markings = {{1, LeBytes().f32(0.15f).f32(3.0f).f32(6.0f).u16(8).u8(1).data}};
    return c;
}

// The finest level of the tiles that carry only their regions and the open sea: every coarser tile draws its own
// surface data, so each of them carries the sea (a level without it shows the dark sea bed as a band between the
// finer and the coarser tiles' water). Tiles above level 18 draw their level-18 ancestor's data.
constexpr int kFarSeaLevel = 11;

// The surface content of the other tiles: their regions and the open sea, so that the sea is water (and mirrors the
// sky) out to the horizon, not only in the fine tiles near the camera.
SurfaceContent regionContent(int level, quint64 key)
{
    SurfaceContent c;
    LeBytes v, regions, sea;
    quint32 first = 0;
    const auto rectangle = [&](const std::array<float, 4>& r) {
        for (const auto& p : std::initializer_list<std::array<float, 2>>{
                 {r[0], r[1]}, {r[2], r[1]}, {r[2], r[3]}, {r[0], r[1]}, {r[2], r[3]}, {r[0], r[3]}})
            v.u16(quint16(std::lround(p[0] * 65535.0))).u16(quint16(std::lround(p[1] * 65535.0)));
        first += 6;
        return first - 6;
    };
    // Only the tiles coarser than the fine tiles with their own sea (levels up to kFarSeaLevel).
    const bool withSea = level <= kFarSeaLevel;
    for (const auto& part : regionRuns(key, level, withSea ? ESeabed::WholeCellBelow : ESeabed::None))
        regions.command(6, rectangle(part.second), part.first);
    const QVector<std::array<float, 4>> seaParts =
        withSea ? seaRuns(key, level, true) : QVector<std::array<float, 4>>();
    const quint32 seaFirst = first;
    for (const std::array<float, 4>& r : seaParts)
        rectangle(r);
    c.vertices = v.data;
    c.commands = {{12, regions.data}}; // regions (type 12)
    c.regions = regionList();
    if (!seaParts.isEmpty()) {
        // Standing water (type 11) at sea level, water body 2, as in the fine tiles.
        c.commands.append({11, sea.command(quint32(6 * seaParts.size()), seaFirst, 0).data});
        c.settings = {{11, seaLevelWater()}};
        c.water = seaWaterBodies();
    }
    return c;
}

// Buildings and bridges of a 3D vector tile of levels 12 to 18, the same in every tile: four buildings north of
// the road on both sides of the river (a flat roof with a parapet, a gable, a hip roof, and an L-shaped footprint of
// six points with a flat roof from its own triangles) and a road bridge carrying the road over the river 8 m above
// the ground. Footprints are counter-clockwise in metres around each building's origin.
struct BuildingContent
{
    QVector<QPair<quint16, QByteArray>> materials; // (material slot, model data of one colour material)
    QVector<QPair<quint16, QByteArray>> buildingTypes, bridgeTypes;
    QVector<float> bridgeVertices, buildingVertices, footprintVertices;
    QVector<quint8> roofIndices;
    QByteArray bridges, quads, polygons; // 32-byte records
    int bridgeCount = 0, quadCount = 0, polygonCount = 0;
    float highest = 0.0f;
    float rect[4] = {0, 0, 0, 0}; // u0, u1, v0, v1 relative to the tile's origin in face units
};

QByteArray beBuildingType(quint16 roof, quint16 wall, quint16 window, quint16 basement, float height, quint16 roofType,
                          float roofHeight, quint32 room)
{
    QByteArray b;
    QDataStream s(&b, QIODevice::WriteOnly);
    prepare(s);
    s.setFloatingPointPrecision(QDataStream::SinglePrecision);
    s << roof << wall << window << basement << height << roofType << roofHeight << room;
    return b;
}

// One material of an albedo colour (property 20 without texture) and 1 m texture size, as model data.
QByteArray colourMaterial(int red, int green, int blue)
{
    QByteArray colourProperty;
    {
        QDataStream p(&colourProperty, QIODevice::WriteOnly);
        prepare(p);
        p.setFloatingPointPrecision(QDataStream::SinglePrecision);
        p << quint8(1) << quint16(255 * 257) << quint16(red * 257) << quint16(green * 257) << quint16(blue * 257)
          << quint16(0);
        p << quint32(0) << quint32(1u << 17) << quint16(0) << quint16(0) << quint8(0);
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint8(1) << quint32(0) << quint8(1) << quint8(20) << colourProperty << 1.0f;
    return data;
}

// Material slots of the buildings and the bridge: roofs (tiles, slate), walls, basement, deck, supports; and the
// snow, region 1's first splatting material (the only terrain material the simulator describes: the winter block's
// snow shows white, the rest of the ground keeps the view's dark default).
constexpr quint16 kRedRoof = 420, kGreyRoof = 421, kWall = 422, kBasement = 423, kDeck = 424, kSupport = 425;
constexpr quint16 kSnow = 0;

BuildingContent buildingContent(quint64 key, int level)
{
    BuildingContent c;
    const double tileMetres = 10007543.398010286 / std::ldexp(1.0, level);
    c.materials = {{kRedRoof, colourMaterial(170, 60, 45)},  {kGreyRoof, colourMaterial(90, 95, 105)},
                   {kWall, colourMaterial(215, 200, 170)},   {kBasement, colourMaterial(120, 115, 110)},
                   {kDeck, colourMaterial(70, 70, 72)},      {kSupport, colourMaterial(160, 160, 155)},
                   {kSnow, colourMaterial(240, 242, 245)}};
    const quint32 room = (50u << 24) | (300u << 11) | 320u; // cells 3.0 x 3.2 m, 0.5 m basement
    c.buildingTypes = {{1, beBuildingType(kGreyRoof, kWall, 0xFFFF, kBasement, 9.0f, 1, 0.0f, room)},
                       {2, beBuildingType(kRedRoof, kWall, 0xFFFF, kBasement, 6.0f, 3, 3.5f, room)},
                       {3, beBuildingType(kRedRoof, kWall, 0xFFFF, kBasement, 12.0f, 4, 4.0f, room)},
                       {4, beBuildingType(kGreyRoof, kWall, 0xFFFF, kBasement, 15.0f, 0, 0.0f, room)}};
    {
        QByteArray b;
        QDataStream s(&b, QIODevice::WriteOnly);
        prepare(s);
        s.setFloatingPointPrecision(QDataStream::SinglePrecision);
        s << kDeck << kSupport << quint16(1) << 9.0f; // a road bridge 9 m wide
        c.bridgeTypes = {{1, b}};
    }
    const auto uv = [](double u, double v) {
        return quint32(std::lround(u * 65535.0)) | (quint32(std::lround(v * 65535.0)) << 16);
    };
    // Up to 12 m, and smaller in the finest tiles so that the four stand apart.
    const double side = std::min(12.0, 0.14 * tileMetres);
    const auto footprint = [&](QByteArray& list, double u, double v, std::initializer_list<std::array<double, 2>> points,
                               quint32 triangles, quint32 type, quint32 firstIndex) {
        const quint32 offset = quint32(c.buildingVertices.size() / 2);
        for (const auto& p : points) {
            c.buildingVertices << float(p[0] * side) << float(p[1] * side);
            c.footprintVertices << float(u + p[0] * side / tileMetres) << float(v + p[1] * side / tileMetres);
        }
        LeBytes r;
        r.u32(uv(u, v)).u32(offset).u32(firstIndex);
        r.u32(quint32(points.size()) | (triangles << 8) | (quint32(c.quadCount + c.polygonCount) << 16));
        r.u32(type | (32768u << 16)).u32(0).u32(0).u32(0);
        list.append(r.data);
    };
    const auto square = [&](double u, double v, double w, double h, quint32 type) {
        footprint(c.quads, u, v, {{-w, -h}, {w, -h}, {w, h}, {-w, h}}, 0, type, 0);
        ++c.quadCount;
    };
    square(0.40, 0.63, 0.5, 0.4, 1);
    square(0.40, 0.85, 0.6, 0.35, 2);
    square(0.12, 0.63, 0.5, 0.5, 3);
    // An L of six points: triangles (0 1 2) (0 2 3) (0 3 5) (3 4 5).
    footprint(c.polygons, 0.12, 0.85, {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.0}, {0.0, 0.0}, {0.0, 0.5}, {-0.5, 0.5}}, 4,
              4, 0);
    c.roofIndices = {0, 1, 2, 0, 2, 3, 0, 3, 5, 3, 4, 5};
    ++c.polygonCount;
    c.highest = 20.0f;
    const double n = std::ldexp(1.0, level);
    c.rect[0] = float(0.02 / n);
    c.rect[1] = float(0.50 / n);
    c.rect[2] = float(0.53 / n);
    c.rect[3] = float(0.95 / n);

    // The bridge over the river (x 0.2-0.3) along the road (y 0.5), from x 0.17 to 0.33: deck 8 m above the ground
    // at each end, spans of 20 m.
    const quint64 cells = quint64(n) * quint64(n);
    const int face = int(key / cells);
    const double x0 = double(key % quint64(n)), y0 = double((key % cells) / quint64(n));
    const auto ground = [&](double u, double v) {
        const QPair<double, double> g = quarterSquareToGeo(face, (x0 + u) / n, (y0 + v) / n);
        return terrainHeight(g.first, g.second);
    };
    const double length = 0.16 * tileMetres;
    {
        c.bridgeVertices << 0.0f << 0.0f << float(ground(0.17, 0.5) + 8.0) << 0.0f;
        c.bridgeVertices << float(length) << 0.0f << float(ground(0.33, 0.5) + 8.0) << 0.0f;
        const double ending = std::min(10.0, length / 2.0);
        const int spans = std::max(1, int(std::ceil((length - 2.0 * ending) / 20.0))) + 1;
        LeBytes r;
        r.u32(uv(0.17, 0.5)).u32(0).u32(0).u32(2).u32(1).u32(quint32(std::min(spans, 4096)))
            .u32(quint32(ending * 255.0)).u32(0);
        c.bridges = r.data;
        c.bridgeCount = 1;
    }
    return c;
}

// The static objects of a tile: of a tile of kStreetLevel the lamp and pylon types, the lamp's light, the
// placements and the light-map request; of the turbine's tile the turbine with its type and its rotor's animation.
struct StreetContent
{
    QByteArray placements; // 33-byte records
    int placementCount = 0;
    QVector<QPair<qint16, qint16>> lightMapRequests; // (slot, type)
    QVector<QPair<quint16, QByteArray>> lights, meshes, materials;
    // The object types as part instances: their count and the tile's instance lists on the wire after it.
    int typeCount = 0;
    QByteArray typeInstances;
    // The object-type list: no type as packed records, but the entry 0xFFFF with the tile's animation descriptions.
    QVector<QPair<quint16, QByteArray>> typeRecords;

    // Adds the objects of another content of the same tile (their types, meshes and lights have ids of their own).
    void add(const StreetContent& o)
    {
        placements += o.placements;
        placementCount += o.placementCount;
        lightMapRequests += o.lightMapRequests;
        lights += o.lights;
        meshes += o.meshes;
        materials += o.materials;
        typeCount += o.typeCount;
        typeInstances += o.typeInstances;
        typeRecords += o.typeRecords;
    }
};

// One part instance of an object type: kind, no variant, matrix A (four columns) when given, the parent part
// (-1: a root), not shadow-only, the resource id, the animation index (-1: none) and the material references (slot
// in the low 16 bits, linked light part in the high ones, 0xFFFF = not linked).
void writePartRecord(QDataStream& out, quint8 kind, quint16 resource, const float (*columns)[3],
                     const QVector<quint32>& refs, qint32 parent = -1, qint16 animation = -1)
{
    out << kind << quint8(0) << quint8(columns ? 1 : 0);
    if (columns) {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 3; ++r)
                writeRawFloat(out, columns[c][r]);
    }
    out << parent << quint8(0) << qint16(resource) << animation << quint8(refs.size());
    for (quint32 ref : refs) {
        char b[4];
        qToLittleEndian(ref, b);
        out.writeRawData(b, 4);
    }
}

void writeTypePart(QDataStream& out, quint8 kind, quint16 resource, float x, float y, float z,
                   const QVector<quint32>& refs = {})
{
    const bool moved = x != 0.0f || y != 0.0f || z != 0.0f;
    const float columns[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {x, y, z}};
    writePartRecord(out, kind, resource, moved ? columns : nullptr, refs);
}

// A part turned by angle degrees about the model's y axis (x towards z) and moved to (x, y, z).
void writeTurnedPart(QDataStream& out, quint8 kind, quint16 resource, float x, float y, float z, double angle,
                     const QVector<quint32>& refs, qint32 parent, qint16 animation)
{
    const float c = float(std::cos(angle * kPi / 180.0)), s = float(std::sin(angle * kPi / 180.0));
    const float columns[4][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}, {x, y, z}};
    writePartRecord(out, kind, resource, columns, refs, parent, animation);
}

quint32 materialRef(quint16 slot, qint16 linkedLightPart = -1)
{
    return quint32(slot) | (quint32(quint16(linkedLightPart)) << 16);
}

// Mesh data of blocks with flat faces: each block a frustum of a box (bottom half sizes at z0, top half sizes at
// z1, centred on (x, y)), its faces counter-clockwise from outside with their own normals; the blocks of one
// sub-mesh in a row, one range per sub-mesh.
struct MeshBlock
{
    float x, y, z0, z1, bottomX, bottomY, topX, topY;
};

QByteArray blockMeshData(const QVector<QVector<MeshBlock>>& subMeshes)
{
    LeBytes positions, uvs, normals, triangles, ranges;
    int vertices = 0, triangleCount = 0;
    float low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f};
    const auto face = [&](const std::array<std::array<float, 3>, 4>& c) {
        const float ax = c[1][0] - c[0][0], ay = c[1][1] - c[0][1], az = c[1][2] - c[0][2];
        const float bx = c[2][0] - c[0][0], by = c[2][1] - c[0][1], bz = c[2][2] - c[0][2];
        float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
        const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
        nx /= length, ny /= length, nz /= length;
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 3; ++k) {
                positions.f32(c[i][k]);
                low[k] = std::min(low[k], c[i][k]);
                high[k] = std::max(high[k], c[i][k]);
            }
            uvs.f32(i == 1 || i == 2 ? 1.0f : 0.0f).f32(i >= 2 ? 1.0f : 0.0f);
            normals.f32(nx).f32(ny).f32(nz);
        }
        for (int i : {0, 1, 2, 0, 2, 3})
            triangles.u16(quint16(vertices + i));
        vertices += 4;
        triangleCount += 2;
    };
    for (const QVector<MeshBlock>& blocks : subMeshes) {
        const int first = triangleCount;
        for (const MeshBlock& m : blocks) {
            const float x0 = m.x - m.bottomX, x1 = m.x + m.bottomX, y0 = m.y - m.bottomY, y1 = m.y + m.bottomY;
            const float u0 = m.x - m.topX, u1 = m.x + m.topX, v0 = m.y - m.topY, v1 = m.y + m.topY;
            const float b = m.z0, t = m.z1;
            face({{{u0, v0, t}, {u1, v0, t}, {u1, v1, t}, {u0, v1, t}}});   // top
            face({{{x0, y1, b}, {x1, y1, b}, {x1, y0, b}, {x0, y0, b}}});   // bottom
            face({{{x1, y0, b}, {x1, y1, b}, {u1, v1, t}, {u1, v0, t}}});   // +x
            face({{{x0, y1, b}, {x0, y0, b}, {u0, v0, t}, {u0, v1, t}}});   // -x
            face({{{x1, y1, b}, {x0, y1, b}, {u0, v1, t}, {u1, v1, t}}});   // +y
            face({{{x0, y0, b}, {x1, y0, b}, {u1, v0, t}, {u0, v0, t}}});   // -y
        }
        ranges.u32(quint32(first)).u32(quint32(triangleCount - first));
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << low[0] << low[1] << low[2] << high[0] << high[1] << high[2];
    out << quint32(vertices);
    out.writeRawData(positions.data.constData(), positions.data.size());
    out << quint32(vertices);
    out.writeRawData(uvs.data.constData(), uvs.data.size());
    out << quint32(vertices);
    out.writeRawData(normals.data.constData(), normals.data.size());
    out << quint32(triangleCount);
    out.writeRawData(triangles.data.constData(), triangles.data.size());
    out << quint32(subMeshes.size());
    out.writeRawData(ranges.data.constData(), ranges.data.size());
    return data;
}

// The street's meshes and their materials: the lamp (a post of 8 m with a head, dark grey metal and a warm white
// glass) and the pylon (a tower of 20 m tapering from 4 m to 1.2 m with a cross arm of 8 m, galvanised grey).
constexpr quint16 kLampMesh = 100, kPylonMesh = 101;
constexpr quint16 kLampMetal = 440, kLampGlass = 441, kPylonSteel = 442;
// The wind turbine's meshes and its white paint: the tower (30 m, tapering from 2.6 m to 1.4 m) with its nacelle,
// the hub, and one blade along the blade part's z axis (13 m, 1.8 m wide at the root).
constexpr quint16 kTurbineTowerMesh = 102, kTurbineHubMesh = 103, kTurbineBladeMesh = 104;
constexpr quint16 kTurbinePaint = 443;

// The turbine rotor's animation description: one command, a rotation about the model's y axis (kind 2, axis 1) by
// the script's angle, and the six parameters 0. Stream values, big-endian; the parameters as doubles.
QByteArray rotorAnimation()
{
    QByteArray d;
    QDataStream s(&d, QIODevice::WriteOnly);
    prepare(s);
    s << qint16(Turbine::kRotorAnimation) << qint32(0) << qint8(0) << quint16(1);
    s << qint8(2) << qint8(1) << qint8(0) << QString()
      << QStringLiteral("return (time * ") + QString::number(Turbine::kDegreesPerMs) + QStringLiteral(") % 360;");
    for (int i = 0; i < 6; ++i)
        s << 0.0;
    return d;
}

StreetContent streetContent(quint64 key, int level)
{
    StreetContent c;
    if (level < kStreetLevel || level > kStreetFinestLevel)
        return c;
    const quint64 n = quint64(1) << level;
    const quint64 cells = n * n;
    const int face = int(key / cells);
    const quint64 x = key % n, y = (key % cells) / n;
    // The street's tile of kStreetLevel that holds this one, and positions of its objects in face units.
    const int finer = level - kStreetLevel;
    const double street = double(quint64(1) << kStreetLevel);
    const double x0 = double(x >> finer), y0 = double(y >> finer);
    const auto groundAt = [&](double u, double v) {
        const QPair<double, double> g = quarterSquareToGeo(face, (x0 + u) / street, (y0 + v) / street);
        return terrainHeight(g.first, g.second);
    };
    bool lamps = false;
    // An object at (u, v) of the street's tile, placed when it stands in this tile; the next object's offset in
    // face units.
    const auto place = [&](double u, double v, float height, quint16 type, double nextU, float nextHeight,
                           bool absolute) {
        const double tu = (x0 + u) / street * double(n) - double(x), tv = (y0 + v) / street * double(n) - double(y);
        if (tu < 0.0 || tu >= 1.0 || tv < 0.0 || tv >= 1.0)
            return;
        LeBytes r;
        r.u16(quint16(std::lround(tu * 65535.0))).u16(quint16(std::lround(tv * 65535.0)));
        r.f32(0.0f).f32(height);
        r.f32(float((nextU - u) / street)).f32(0.0f).f32(nextHeight).f32(0.0f);
        r.u16(type).u8(0).u8(0).u8(absolute ? 1 : 0);
        c.placements.append(r.data);
        ++c.placementCount;
        lamps = lamps || type == kLampType;
    };
    for (const QPointF& lamp : streetLamps(kStreetLevel))
        place(lamp.x(), lamp.y(), 0.0f, kLampType, lamp.x(), 0.0f, false);
    // Each pylon carries the cables on to the next one, the last to the first pylon of the tile to the east.
    for (int i = 0; i < 3; ++i) {
        const double u = kPylonU[i], next = i < 2 ? kPylonU[i + 1] : 1.0 + kPylonU[0];
        place(u, kPylonV, float(groundAt(u, kPylonV)), kPylonType, next, float(groundAt(next, kPylonV)), true);
    }
    if (c.placementCount == 0)
        return c;
    if (lamps)
        c.lightMapRequests = {{qint16(kLampSlot), qint16(kLampType)}};
    // A warm sphere light of 3000 cd reaching 60 m, 8 m up on its post.
    QByteArray light;
    {
        QDataStream s(&light, QIODevice::WriteOnly);
        prepare(s);
        s.setFloatingPointPrecision(QDataStream::SinglePrecision);
        s << quint32(0) << 45.0f << 45.0f << 0.01f << 60.0f << quint32(0xFFFFC890u) << 3000.0f << quint16(3000)
          << QByteArray();
    }
    c.lights = {{kLampLight, light}};
    c.meshes = {{kLampMesh, blockMeshData({{{0, 0, 0, 7.8f, 0.09f, 0.09f, 0.07f, 0.07f}},
                                           {{0, 0, 7.8f, 8.2f, 0.25f, 0.25f, 0.3f, 0.3f}}})},
                {kPylonMesh, blockMeshData({{{0, 0, 0, 20.0f, 2.0f, 2.0f, 0.6f, 0.6f},
                                             {0, 0, 20.0f, 20.8f, 0.4f, 4.0f, 0.4f, 4.0f}}})}};
    c.materials = {{kLampMetal, colourMaterial(60, 62, 66)},
                   {kLampGlass, colourMaterial(245, 235, 200)},
                   {kPylonSteel, colourMaterial(150, 155, 160)}};
    // The lamp: its mesh (the glass linked to the light, part 1) and its light 8 m up; the pylon: its mesh and
    // the two cables' attachments under the ends of the cross arm.
    QDataStream out(&c.typeInstances, QIODevice::WriteOnly);
    prepare(out);
    c.typeCount = 2;
    out << kLampType << qint32(2);
    writeTypePart(out, 1, kLampMesh, 0.0f, 0.0f, 0.0f, {materialRef(kLampMetal), materialRef(kLampGlass, 1)});
    writeTypePart(out, 3, kLampLight, 0.0f, 0.0f, 8.0f);
    out << kPylonType << qint32(3);
    writeTypePart(out, 1, kPylonMesh, 0.0f, 0.0f, 0.0f, {materialRef(kPylonSteel)});
    writeTypePart(out, 4, 0, 0.0f, -3.0f, 20.0f);
    writeTypePart(out, 4, 0, 0.0f, 3.0f, 20.0f);
    return c;
}

// The turbine's tile: the turbine on the ground, its meshes and paint, its type (its tower, the hub, which turns with
// the rotor's animation, and three blades, children of the hub, 120 degrees apart) and the tile's animation
// descriptions, the rotor's, as the object-type list's entry 0xFFFF: a list of (animation index, description) pairs.
StreetContent turbineContent(quint64 key, int level)
{
    StreetContent c;
    const quint64 n = quint64(1) << level;
    const quint64 cells = n * n;
    const int column = int(key % n % 8), row = int((key % cells) / n % 8);
    if (level != Turbine::kLevel || column != Turbine::kCellX || row != Turbine::kCellY)
        return c;
    LeBytes r;
    r.u16(quint16(std::lround(Turbine::kU * 65535.0))).u16(quint16(std::lround(Turbine::kV * 65535.0)));
    r.f32(0.0f).f32(0.0f).f32(0.0f).f32(0.0f).f32(0.0f).f32(0.0f).u16(Turbine::kType).u8(0).u8(0).u8(0);
    c.placements = r.data;
    c.placementCount = 1;
    const float hub = Turbine::kHubHeight;
    c.meshes = {{kTurbineTowerMesh, blockMeshData({{{0, 0, 0, hub - 0.8f, 1.3f, 1.3f, 0.7f, 0.7f},
                                                    {0, 0.4f, hub - 0.8f, hub + 1.4f, 1.0f, 2.4f, 1.0f, 2.4f}}})},
                {kTurbineHubMesh, blockMeshData({{{0, 0, -0.9f, 0.9f, 0.9f, 0.7f, 0.9f, 0.7f}}})},
                {kTurbineBladeMesh, blockMeshData({{{0, 0, 0.6f, Turbine::kBladeLength, 0.9f, 0.15f, 0.35f, 0.1f}}})}};
    c.materials = {{kTurbinePaint, colourMaterial(228, 230, 232)}};
    QDataStream out(&c.typeInstances, QIODevice::WriteOnly);
    prepare(out);
    c.typeCount = 1;
    out << Turbine::kType << qint32(5);
    writeTypePart(out, 1, kTurbineTowerMesh, 0.0f, 0.0f, 0.0f, {materialRef(kTurbinePaint)});
    writeTurnedPart(out, 1, kTurbineHubMesh, 0.0f, Turbine::kHubY, hub, 0.0, {materialRef(kTurbinePaint)}, -1,
                    qint16(Turbine::kRotorAnimation));
    for (int blade = 0; blade < 3; ++blade)
        writeTurnedPart(out, 1, kTurbineBladeMesh, 0.0f, Turbine::kHubY, hub, 120.0 * blade,
                        {materialRef(kTurbinePaint)}, 1, -1);
    QByteArray animations;
    {
        QDataStream a(&animations, QIODevice::WriteOnly);
        prepare(a);
        a << qint32(1) << Turbine::kRotorAnimation << rotorAnimation();
    }
    c.typeRecords = {{quint16(0xFFFF), animations}};
    return c;
}

template <typename Id>
void writeIdBlobList(QDataStream& out, const QVector<QPair<Id, QByteArray>>& list)
{
    out << static_cast<qint32>(list.size());
    for (const auto& item : list)
        out << item.first << item.second;
}

// A 3D vector tile: the key, the region, water, road and marking lists (positions 2-5), empty lists (6-18) but the
// static objects' types as part instances (6), placements (7), light-map requests (9), meshes (11), lights (13) and
// the animation descriptions of their types (14),
// the vegetation lists (8, 12, 15-18) and the models (10) that carry the ground's, the buildings', the trees' and
// the street objects' materials, the building and
// bridge type lists (19-20), the surface vertex block, the settings and command lists
// (22-23), the building and bridge lists (24-30), the highest building F (raw) with the building rectangle when F
// is above 0, two raw 4-byte values and three empty lists (38-40). Tiles of levels 12 to 18 carry the surface,
// building and bridge content above, the others their regions and the sea; all carry the ground's materials.
void writeVector3DTile(QDataStream& out, quint64 key, int level)
{
    const bool content = level >= 12 && level <= 18;
    const SurfaceContent c = content ? surfaceContent(level, key) : regionContent(level, key);
    const BuildingContent b = content ? buildingContent(key, level) : BuildingContent();
    const ForestContent f = content ? forestContentOf(level) : ForestContent(); // empty without --forest
    // The street's objects on every level that carries them, the turbine besides on its level.
    StreetContent street = streetContent(key, level);
    street.add(turbineContent(key, level));
    out << static_cast<qint64>(key);
    writeIdBlobList(out, c.regions);
    writeIdBlobList(out, c.water);
    writeIdBlobList(out, c.roads);
    writeIdBlobList(out, c.markings);
    out << qint32(street.typeCount); // the static object types as part instances (6)
    out.writeRawData(street.typeInstances.constData(), street.typeInstances.size());
    out << qint32(street.placementCount); // the static objects' placements (7)
    out.writeRawData(street.placements.constData(), street.placements.size());
    writeIdBlobList(out, f.tileData); // the tile's vegetation lists (20)
    out << qint32(street.lightMapRequests.size()); // light-map requests (8)
    for (const auto& r : street.lightMapRequests)
        out << r.first << r.second;
    // The tile's models: one colour material each (the ground's, the buildings', the forest's).
    writeIdBlobList(out, groundMaterials() + b.materials + f.materials + street.materials);
    writeIdBlobList(out, street.meshes); // the static objects' meshes (10)
    writeIdBlobList(out, f.secondTypes); // vegetation types, second list (13)
    writeIdBlobList(out, street.lights); // lights (11)
    // No static object types as packed records, but the turbine rotor's animation description (12).
    writeIdBlobList(out, street.typeRecords);
    writeIdBlobList(out, f.species);    // 14
    writeIdBlobList(out, f.resources);  // 15
    writeIdBlobList(out, f.firstTypes); // 17
    writeIdBlobList(out, f.grassKinds); // 16
    writeIdBlobList(out, b.buildingTypes);
    writeIdBlobList(out, b.bridgeTypes);
    out << (c.vertices.isEmpty() ? QByteArray("") : c.vertices);
    writeIdBlobList(out, c.settings);
    writeIdBlobList(out, c.commands);
    // Bridge vertices, building vertices (metres), footprint vertices (tile units), roof index bytes, then the
    // bridge, four-point and polygon records raw.
    for (const QVector<float>* list : {&b.bridgeVertices, &b.buildingVertices, &b.footprintVertices}) {
        out << qint32(list->size());
        for (float f : *list)
            out << f;
    }
    out << qint32(b.roofIndices.size());
    for (quint8 i : b.roofIndices)
        out << i;
    out << qint32(b.bridgeCount);
    out.writeRawData(b.bridges.constData(), b.bridges.size());
    out << qint32(b.quadCount);
    out.writeRawData(b.quads.constData(), b.quads.size());
    out << qint32(b.polygonCount);
    out.writeRawData(b.polygons.constData(), b.polygons.size());
    writeRawFloat(out, b.highest);
    if (b.highest > 0.0f) {
        writeRawFloat(out, b.rect[0]);
        writeRawFloat(out, b.rect[2]);
        writeRawFloat(out, b.rect[1]);
        writeRawFloat(out, b.rect[3]);
    }
    writeRawFloat(out, 0.0f);
    writeRawFloat(out, 0.0f);
    for (int i = 0; i < 3; ++i)
        out << qint32(0);
}

QString objectDescription(int type)
{
    return QStringLiteral(
               "<object%1>\n"
               "  <speed type=\"float\" name=\"speed\" comment=\"m/s\" address=\"0\"/>\n"
               "  <lights type=\"uint\" name=\"lights\" comment=\"light bits\" address=\"4\" bits=\"0,4\"/>\n"
               "  <engine address=\"8\"/>\n"
               "  <rpm type=\"short\" name=\"rpm\" comment=\"engine\" address=\"0\"/>\n"
               "  <reserve1 type=\"int\" name=\"reserve\" address=\"2\"/>\n"
               "</object%1>\n")
        .arg(type);
}

// ---------------------------------------------------------------- models of the model mode
// Three simple models, chosen by the model type modulo 3 (the emitter posts aside): a box building (0), a vehicle
// (1) and a mast with a lamp on its top shining down (2). Each is one level of one mesh part with one material; the
// mast adds a light part.
struct SimModel
{
    float size[3];        // metres: x, y, height (the box stands on z = 0)
    int red, green, blue; // albedo
    bool light;
};
constexpr SimModel kSimModels[3] = {{{10.0f, 10.0f, 8.0f}, 150, 95, 70, false},
                                    {{4.5f, 2.0f, 1.6f}, 40, 90, 40, false},
                                    {{0.6f, 0.6f, 20.0f}, 220, 40, 40, true}};
constexpr quint16 kSimMaterialSlot = 400; // + the model's index; one slot each
constexpr quint16 kSimMesh = 16000;       // + the model's index
constexpr quint16 kSimLight = 800;
constexpr float kSimLampArm = 1.5f; // the lamp hangs this far off the mast's axis (metres along the model's x)

void writeRawU32(QByteArray& bytes, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    bytes.append(b, 4);
}

void writeRawF32(QByteArray& bytes, float v)
{
    char b[4];
    qToLittleEndian(v, b);
    bytes.append(b, 4);
}

// Model data: one material record of an albedo colour (property 20 with no texture) and 1 m texture size.
QByteArray simModelData(const SimModel& m)
{
    QByteArray colourProperty;
    {
        QDataStream p(&colourProperty, QIODevice::WriteOnly);
        prepare(p);
        p.setFloatingPointPrecision(QDataStream::SinglePrecision);
        p << quint8(1) << quint16(255 * 257) << quint16(m.red * 257) << quint16(m.green * 257)
          << quint16(m.blue * 257) << quint16(0);
        // No texture: no layers, flag bit 17 (no transform), size 0 x 0; then the property's byte.
        p << quint32(0) << quint32(1u << 17) << quint16(0) << quint16(0) << quint8(0);
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint8(1) << quint32(0) << quint8(1) << quint8(20) << colourProperty << 1.0f;
    return data;
}

// Mesh data of a box standing on z = 0: 6 faces of 4 vertices with outward normals, 12 counter-clockwise
// triangles, one range.
QByteArray simMeshData(const SimModel& m)
{
    const float hx = m.size[0] / 2, hy = m.size[1] / 2, h = m.size[2];
    QByteArray positions, uvs, normals, triangles;
    int vertices = 0;
    auto face = [&](const float (&corner)[4][3], float nx, float ny, float nz) {
        for (int i = 0; i < 4; ++i) {
            for (float v : corner[i])
                writeRawF32(positions, v);
            writeRawF32(uvs, i == 1 || i == 2 ? 1.0f : 0.0f);
            writeRawF32(uvs, i >= 2 ? 1.0f : 0.0f);
            writeRawF32(normals, nx);
            writeRawF32(normals, ny);
            writeRawF32(normals, nz);
        }
        for (int i : {0, 1, 2, 0, 2, 3}) {
            char b[2];
            qToLittleEndian(quint16(vertices + i), b);
            triangles.append(b, 2);
        }
        vertices += 4;
    };
    face({{-hx, -hy, h}, {hx, -hy, h}, {hx, hy, h}, {-hx, hy, h}}, 0, 0, 1);
    face({{-hx, hy, 0}, {hx, hy, 0}, {hx, -hy, 0}, {-hx, -hy, 0}}, 0, 0, -1);
    face({{hx, -hy, 0}, {hx, hy, 0}, {hx, hy, h}, {hx, -hy, h}}, 1, 0, 0);
    face({{-hx, hy, 0}, {-hx, -hy, 0}, {-hx, -hy, h}, {-hx, hy, h}}, -1, 0, 0);
    face({{hx, hy, 0}, {-hx, hy, 0}, {-hx, hy, h}, {hx, hy, h}}, 0, 1, 0);
    face({{-hx, -hy, 0}, {hx, -hy, 0}, {hx, -hy, h}, {-hx, -hy, h}}, 0, -1, 0);
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << -hx << -hy << 0.0f << hx << hy << h;
    out << quint32(vertices);
    out.writeRawData(positions.constData(), positions.size());
    out << quint32(vertices);
    out.writeRawData(uvs.constData(), uvs.size());
    out << quint32(vertices);
    out.writeRawData(normals.constData(), normals.size());
    out << quint32(vertices / 2);
    out.writeRawData(triangles.constData(), triangles.size());
    QByteArray range;
    writeRawU32(range, 0);
    writeRawU32(range, quint32(vertices / 2));
    out << quint32(1);
    out.writeRawData(range.constData(), range.size());
    return data;
}

// The mast's lamp: a cone of 120 degrees along the light's x axis (the part turns it to point down, 1.5 m beside
// the mast's top), 80 m range, 200000 cd of white light, no distribution.
QByteArray simLightData()
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint32(1) << 120.0f << 120.0f << 0.1f << 80.0f << quint32(0xFFFFFFFFu) << 200000.0f << quint16(6500)
        << QByteArray();
    return data;
}

// One part instance: kind, no variant, matrix A when a translation is given, root (parent -1), resource id, no
// animation, the references (material slot in the low 16 bits, linked light part -1 in the high ones). A part
// turned down has its x axis along the model's -z (its z along the model's x).
void writeSimPart(QDataStream& out, quint8 kind, quint16 resource, float liftZ, const QVector<quint32>& refs,
                  bool turnedDown = false, float shiftX = 0.0f)
{
    const bool moved = liftZ != 0.0f || turnedDown || shiftX != 0.0f;
    const float x = turnedDown ? 0.0f : 1.0f, z = turnedDown ? -1.0f : 0.0f;
    const float columns[4][3] = {{x, 0, z}, {0, 1, 0}, {-z, 0, x}, {shiftX, 0, liftZ}};
    writePartRecord(out, kind, resource, moved ? columns : nullptr, refs);
}

// The emitter posts' grey post (model index 3 of the material slots and meshes).
constexpr SimModel kSimPost = {{0.4f, 0.4f, EmitterPost::kPostHeight}, 120, 120, 120, false};
constexpr int kSimPostIndex = 3;

// An effect description as the model mode sends it: the fields in order, big-endian, floats as doubles, colours
// as the stream writes them. The smoke post's: a burst of 40 puffs every 8 s and one more per frame (30 a second
// at most), 4 to 6 m wide, growing to twice that, fading in and out over 8 to 12 s while they rise at 1 to 2 m/s
// from a sphere of 1 m. The wind post's: particles 2 m from the emitter in its horizontal plane, thrown outward at
// kWindSpeed for 1.5 to 2 s, fully transparent.
QByteArray emitterPostEffect(quint16 type)
{
    const bool smoke = type == EmitterPost::kSmokeType;
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepare(out);
    const auto vector = [&out](float x, float y, float z) { out << x << y << z; };
    const qint8 burst = smoke ? 40 : 0;
    // start time, spawn rate, duration (s), loops, flag, burst count and its low end, burst time, burst scale: the
    // smoke's burst again every 8 s for 127 times, the wind for good
    out << 0.0f << 30.0f << (smoke ? 8.0f : 1.0e5f) << qint8(smoke ? 127 : 1) << false << burst << burst << 0.0f
        << 1.0f;
    // lifetimes, rotations, rotation rates, flip mode
    out << (smoke ? 12.0f : 2.0f) << (smoke ? 8.0f : 1.5f) << 1.0f << -1.0f << 0.05f << -0.05f << qint8(0);
    if (smoke) {
        vector(6.0f, 6.0f, 6.0f);
        vector(4.0f, 4.0f, 4.0f);
        out << QColor::fromRgbF(0.6, 0.6, 0.6, 0.9) << QColor::fromRgbF(0.45, 0.45, 0.45, 0.7);
        // drag, spawner sphere in its volume, no velocity from the spawner, radius 0.5..1 m
        out << 0.05f << 0.0f << qint8(1) << false << false << 1.0f << 0.5f << 0.0f << 0.0f;
        out << quint32(2) << 0.0f;
        vector(1.0f, 1.0f, 1.0f);
        out << 1.0f;
        vector(2.0f, 2.0f, 2.0f);
        out << quint32(0);                                          // colour curve
        out << quint32(3) << 0.0f << 0.0f << 0.15f << 1.0f << 1.0f << 0.0f; // alpha curve
        out << quint32(0);                                          // rotation rate curve
        vector(0.5f, 0.5f, 2.0f);
        vector(-0.5f, -0.5f, 1.0f);
    } else {
        vector(1.0f, 1.0f, 1.0f);
        vector(1.0f, 1.0f, 1.0f);
        out << QColor(255, 255, 255, 0) << QColor(255, 255, 255, 0);
        // no drag, a disk around the emitter's z axis, on its rim, velocity from the spawner: 2 m x 8 per second
        out << 0.0f << 0.0f << qint8(3) << true << true << 2.0f << 2.0f << EmitterPost::kWindSpeed / 2.0f
            << EmitterPost::kWindSpeed / 2.0f;
        out << quint32(0) << quint32(0) << quint32(0) << quint32(0);
        vector(0.0f, 0.0f, 0.0f);
        vector(0.0f, 0.0f, 0.0f);
    }
    vector(0.0f, 0.0f, 0.0f); // acceleration
    vector(0.0f, 0.0f, 0.0f);
    out << 1.0f << 1.0f << 1.0f << 1.0f; // no stretching by speed
    return data;
}

// The model answer of an emitter post: its material, its mesh, no light, its effect description and no animation;
// one level of the post and the emitter part on its top (resource = the type, no material: the round sprite).
void writeEmitterPostModel(QDataStream& out, quint16 type, qint32 subtype)
{
    out << type << subtype << quint8(1);
    out << qint32(1) << quint16(kSimMaterialSlot + kSimPostIndex) << simModelData(kSimPost);
    out << qint32(1) << quint16(kSimMesh + kSimPostIndex) << simMeshData(kSimPost);
    out << qint32(0);
    out << qint32(1) << type << emitterPostEffect(type);
    out << qint32(0);
    out << qint32(1);
    writeRawFloat(out, 0.0f);
    writeRawFloat(out, EmitterPost::kPostHeight);
    out << qint32(2);
    writeSimPart(out, 1, quint16(kSimMesh + kSimPostIndex),
                 0.0f, {quint32(kSimMaterialSlot + kSimPostIndex) | 0xFFFF0000u});
    writeSimPart(out, 6, type, EmitterPost::kPostHeight, {});
}
} // namespace

QString roleName(Role role)
{
    switch (role) {
    case Role::Topographic:
        return QStringLiteral("topographic");
    case Role::Relief:
        return QStringLiteral("relief");
    case Role::Raster:
        return QStringLiteral("raster");
    case Role::Visual:
        return QStringLiteral("visual");
    }
    return {};
}

int TileRequest::keyCount() const
{
    int count = 0;
    for (const auto& layer : layers)
        count += layer.second.size();
    return count;
}

bool parseTileRequest(const QByteArray& body, TileRequest* request)
{
    QDataStream in(body);
    prepare(in);
    quint8 layerCount = 0;
    in >> layerCount;
    for (int i = 0; i < layerCount; ++i) {
        quint8 id = 0;
        qint32 count = 0;
        in >> id >> count;
        const qint64 left = body.size() - in.device()->pos();
        if (in.status() != QDataStream::Ok || count < 0 || count > left / 8)
            return false;
        QList<quint64> keys;
        keys.reserve(count);
        for (qint32 k = 0; k < count; ++k) {
            qint64 key = 0;
            in >> key;
            keys.append(static_cast<quint64>(key));
        }
        request->layers.append({id, keys});
    }
    in >> request->stamp;
    return in.status() == QDataStream::Ok;
}

namespace
{
bool gImagery = false;
}

void Content::setImagery(bool on)
{
    gImagery = on;
}

QByteArray Content::rasterImage(int level, quint64 key)
{
    QImage image(256, 256, QImage::Format_RGB32);
    if (gImagery && validQuarterKey(level, key)) {
        // The imagery alone: no grid, border, mark or captions on the ground of the 3D view.
        image = imageryTile(level, key).mirrored(false, true).rgbSwapped();
    } else if (!validQuarterKey(level, key)) {
        image.fill(0xff000000);
    } else {
        const quint64 n = quint64(1) << level;
        const int quarter = static_cast<int>(key / (n * n));
        const quint64 x = key % (n * n) % n, y = key % (n * n) / n;
        image.fill(rasterBackground(quarter, level));
        // Painted with the tile's northern corner (low X, high Y of its quarter square) at the top left.
        for (int i = 0; i < 256; i += 32)
            for (int j = 0; j < 256; ++j) {
                image.setPixel(i, j, 0xffc8c8c8);
                image.setPixel(j, i, 0xffc8c8c8);
            }
        for (int i = 0; i < 256; ++i)
            for (int w = 0; w < 3; ++w) {
                image.setPixel(i, w, 0xff303030);
                image.setPixel(i, 255 - w, 0xff303030);
                image.setPixel(w, i, 0xff303030);
                image.setPixel(255 - w, i, 0xff303030);
            }
        for (int row = 0; row < kRasterMarkSize; ++row)
            for (int column = 0; column + row < kRasterMarkSize; ++column)
                image.setPixel(column, row, kRasterMarkColour);
        const auto caption = [&image](const QString& text, int left, int top, int largestDot) {
            const int dot = qBound(1, (248 - left) / (4 * qMax(1, int(text.size()))), largestDot);
            drawCaption(image, text, left, top, dot, 0xff000000);
        };
        caption(QStringLiteral("L%1").arg(level), 80, 24, 8);
        caption(QStringLiteral("K%1").arg(key), 12, 96, 4);
        caption(QStringLiteral("Q%1 X%2 Y%3").arg(quarter).arg(x).arg(y), 12, 128, 4);
        // Image rows follow the square's Y and columns its X from the tile's low corner, so the painting is
        // flipped to put its top at high Y; and the view shows an image's red bytes as blue and its blue bytes
        // as red, so red and blue are exchanged for the colours to show as painted.
        image = image.mirrored(false, true).rgbSwapped();
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray Content::winterSnowImage(int level, quint64 key)
{
    if (!validQuarterKey(level, key))
        return {};
    const quint64 n = quint64(1) << level;
    const int quarter = static_cast<int>(key / (n * n));
    const double x = double(key % (n * n) % n), y = double(key % (n * n) / n);
    QImage image(256, 256, QImage::Format_Grayscale8);
    for (int row = 0; row < 256; ++row) {
        uchar* line = image.scanLine(row);
        for (int column = 0; column < 256; ++column) {
            // The texel's place in the tile, inside the image's one-texel border as the view reads it.
            const double u = std::clamp((column - 0.5) / 254.0, 0.0, 1.0);
            const double v = std::clamp((row - 0.5) / 254.0, 0.0, 1.0);
            const QPair<double, double> g = quarterSquareToGeo(quarter, (x + u) / double(n), (y + v) / double(n));
            const double h = terrainHeight(g.first, g.second);
            const double snow = std::clamp((h - kSnowLineLow) / (kSnowLineHigh - kSnowLineLow), 0.0, 1.0);
            line[column] = uchar(std::lround(153.0 * snow));
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QRgb Content::rasterBackground(int quarter, int level)
{
    return QColor::fromHsv((quarter * 90 + level * 23) % 360, 70, 235).rgb();
}

QByteArray Content::tileBuffer(quint16 mode, const QList<QPair<quint8, QList<quint64>>>& layers, double stamp)
{
    QByteArray buffer;
    QDataStream out(&buffer, QIODevice::WriteOnly);
    prepare(out);
    // Record counts travel as 16 bits: a layer answers at most its first 65535 keys.
    auto recordCount = [](const QList<quint64>& keys) { return static_cast<int>(qMin(keys.size(), 65535)); };
    const int groups = mode == mapserver::kRaster ? 6 : 1;
    // Raster images (PNG encoding) are the slow part of an answer: they are made beforehand on several threads.
    QHash<QPair<int, quint64>, QByteArray> images;
    if (mode == mapserver::kRaster) {
        QVector<QPair<int, quint64>> tiles;
        for (const auto& layer : layers)
            for (int i = 0; i < recordCount(layer.second); ++i)
                tiles.append({layer.first, layer.second[i]});
        QVector<QByteArray> made(tiles.size());
        const int threads = qBound(1, QThread::idealThreadCount(), 8);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = t; i < tiles.size(); i += threads)
                    made[i] = rasterImage(tiles[i].first, tiles[i].second);
            });
        for (std::thread& worker : workers)
            worker.join();
        for (int i = 0; i < tiles.size(); ++i)
            images.insert(tiles[i], made[i]);
    }
    for (int group = 0; group < groups; ++group) {
        out << static_cast<quint8>(layers.size());
        for (const auto& layer : layers) {
            const int level = layer.first;
            const int count = recordCount(layer.second);
            out << layer.first << static_cast<quint16>(count);
            for (int i = 0; i < count; ++i) {
                const quint64 key = layer.second[i];
                switch (mode) {
                case mapserver::kVector2D:
                    if (level <= 25 && key < (quint64(1) << (2 * level)))
                        writeVectorTile(out, level, key);
                    else
                        writeEmptyVectorTile(out, key, level);
                    break;
                case mapserver::kVector3D:
                    writeVector3DTile(out, key, level);
                    break;
                case mapserver::kRelief: {
                    const QByteArray data = m_relief.tileData(level, key);
                    out << static_cast<qint64>(key) << static_cast<qint32>(data.size());
                    out.writeRawData(data.constData(), data.size());
                    break;
                }
                case mapserver::kRaster:
                    out << static_cast<qint64>(key);
                    if (group == 0)
                        out << (hostileContent().imageBomb ? imageBomb() : images.value({level, key}))
                            << static_cast<qint32>(level);
                    else if (group == 1 && validQuarterKey(level, key))
                        out << forestDensityImage(level) << static_cast<qint32>(group); // empty without --forest
                    else if (group == 2 && validQuarterKey(level, key))
                        out << winterSnowImage(level, key) << static_cast<qint32>(group);
                    else
                        out << QByteArray("") << static_cast<qint32>(group);
                    break;
                }
            }
        }
    }
    if (mode != mapserver::kVector2D)
        out << stamp;
    return buffer;
}

Answer Content::tileAnswer(quint16 mode, const QByteArray& body)
{
    Answer answer;
    answer.type = mode == mapserver::kVector2D   ? "vector2d"
                  : mode == mapserver::kVector3D ? "vector3d"
                  : mode == mapserver::kRelief   ? "relief"
                                                 : "raster";
    TileRequest request;
    if (!parseTileRequest(body, &request)) {
        answer.status = 1;
        answer.hasBody = false;
        answer.type += "-bad-request";
        return answer;
    }
    answer.layers = request.layers.size();
    answer.keys = request.keyCount();
    if (m_listAnswers && !request.layers.isEmpty()) {
        answer.list = true;
        for (const auto& layer : request.layers)
            answer.buffers.append(tileBuffer(mode, {layer}, request.stamp));
    } else {
        answer.buffers.append(tileBuffer(mode, request.layers, request.stamp));
    }
    return answer;
}

Answer Content::answer(quint16 mode, const QByteArray& body)
{
    Answer answer;
    QByteArray buffer;
    QDataStream out(&buffer, QIODevice::WriteOnly);
    prepare(out);
    QDataStream in(body);
    prepare(in);
    switch (mode) {
    case mapserver::kStart:
        answer.type = "start";
        if (m_role != Role::Visual) {
            answer.hasBody = false;
            return answer;
        }
        if (hostileContent().deepXml) {
            out << qint32(4);
            out << quint16(3) << nestedDescription(100000) << quint16(4) << nestedDescription(20000);
        } else {
            out << qint32(2);
        }
        for (int type : {1, 2})
            out << quint16(type) << objectDescription(type);
        // A ring of 24 stars at declination 60 degrees, brightest at right ascension 0, then a sky of
        // kSkyStars stars spread evenly over the sphere, more of them faint than bright (magnitudes 0 to 5.5).
        out << qint32(24 + kSkyStars);
        for (int i = 0; i < 24; ++i) {
            writeRawFloat(out, 15.0f * i);
            writeRawFloat(out, 60.0f);
            writeRawFloat(out, 0.2f * i);
        }
        {
            quint32 state = 12345u;
            const auto next = [&state] {
                state = state * 1664525u + 1013904223u;
                return double(state >> 8) / double(1u << 24);
            };
            for (int i = 0; i < kSkyStars; ++i) {
                const double rightAscension = 360.0 * next();
                const double declination = std::asin(2.0 * next() - 1.0) * 180.0 / kPi;
                const double magnitude = 5.5 * std::sqrt(next());
                writeRawFloat(out, float(rightAscension));
                writeRawFloat(out, float(declination));
                writeRawFloat(out, float(magnitude));
            }
        }
        break;
    case mapserver::kStop:
    case mapserver::kKeepAlive:
        answer.type = mode == mapserver::kStop ? "stop" : "keep-alive";
        answer.hasBody = false;
        return answer;
    case mapserver::kVector2D:
    case mapserver::kVector3D:
    case mapserver::kRelief:
    case mapserver::kRaster:
        return tileAnswer(mode, body);
    case mapserver::kPointHeight: {
        answer.type = "height";
        qint32 count = 0;
        in >> count;
        if (in.status() != QDataStream::Ok || count < 0 || count > (body.size() - 4) / 16) {
            answer.status = 1;
            answer.hasBody = false;
            return answer;
        }
        answer.keys = count;
        out.setFloatingPointPrecision(QDataStream::SinglePrecision);
        out << count;
        for (qint32 i = 0; i < count; ++i) {
            double latitude = 0, longitude = 0;
            in >> latitude >> longitude;
            out << static_cast<float>(terrainHeight(latitude, longitude));
        }
        break;
    }
    case mapserver::kObjectInformation: {
        answer.type = "information";
        double latitude = 0, longitude = 0;
        qint32 kind = 0;
        in >> latitude >> longitude >> kind;
        if (in.status() != QDataStream::Ok) {
            answer.status = 1;
            answer.hasBody = false;
            return answer;
        }
        answer.keys = 1;
        out << QStringLiteral("<b>Синтетическая местность</b><br>Широта: %1°<br>Долгота: %2°<br>Высота: %3 м")
                   .arg(latitude * 180 / kPi, 0, 'f', 5)
                   .arg(longitude * 180 / kPi, 0, 'f', 5)
                   .arg(terrainHeight(latitude, longitude), 0, 'f', 1);
        break;
    }
    case mapserver::kModel: {
        answer.type = "model";
        quint16 type = 0;
        qint32 subtype = 0;
        in >> type >> subtype;
        if (in.status() != QDataStream::Ok) {
            answer.status = 1;
            answer.hasBody = false;
            return answer;
        }
        answer.keys = 1;
        if (EmitterPost::isPost(type)) {
            writeEmitterPostModel(out, type, subtype);
            break;
        }
        const int index = type % 3;
        const SimModel& model = kSimModels[index];
        out << type << subtype << quint8(1);
        // Lists 1 to 3: the model's material slot, its mesh and, for the mast, its lamp; then the effect list, empty,
        // and the animation list (empty unless the hostile scripts are sent).
        out << qint32(1) << quint16(kSimMaterialSlot + index)
            << (hostileContent().modelBomb ? bombModelData() : simModelData(model));
        out << qint32(1) << quint16(kSimMesh + index) << simMeshData(model);
        if (model.light)
            out << qint32(1) << quint16(kSimLight) << simLightData();
        else
            out << qint32(0);
        out << qint32(0); // effects
        if (hostileContent().scripts)
            out << qint32(1) << type << hostileAnimationDescription(type, subtype);
        else
            out << qint32(0);
        // One level: threshold 0 (drawn at any size), size the model's largest extent; the mesh part and the
        // mast's lamp just above its top, on an arm beside it.
        out << qint32(1);
        writeRawFloat(out, 0.0f);
        writeRawFloat(out, std::max({model.size[0], model.size[1], model.size[2]}));
        out << qint32(model.light ? 2 : 1);
        writeSimPart(out, 1, quint16(kSimMesh + index), 0.0f, {quint32(kSimMaterialSlot + index) | 0xFFFF0000u});
        if (model.light)
            writeSimPart(out, 3, kSimLight, model.size[2] + 0.3f, {}, true, kSimLampArm);
        break;
    }
    default:
        answer.type = "unknown";
        answer.hasBody = false;
        return answer;
    }
    answer.buffers.append(buffer);
    return answer;
}
} // namespace sim
