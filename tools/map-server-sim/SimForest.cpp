#include "SimForest.h"

#include <QBuffer>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QUuid>

#include <cmath>
#include <cstring>

namespace sim
{
namespace
{
bool gForest = false;

QDataStream& bigEndian(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_5_12);
    s.setByteOrder(QDataStream::BigEndian);
    return s;
}

// One node of a species stream (after its key): the node record with doubles, bools as bytes.
struct Node
{
    qint32 key, parent;
    QVector<qint32> children;
    qint32 kind, count;
    double coordMin, coordMax, length, radiusStart, radiusEnd;
    double angleMin[3], angleMax[3];
    qint32 segments, radialSegments;
    qint32 law;
};

void writeNode(QDataStream& s, const Node& n)
{
    s << n.key << n.key << n.parent << qint32(n.children.size());
    for (qint32 c : n.children)
        s << c;
    s << n.kind << n.count << n.coordMin << n.coordMax << quint8(0) << n.length << quint8(0) << n.radiusStart
      << n.radiusEnd;
    for (double a : n.angleMin)
        s << a;
    for (double a : n.angleMax)
        s << a;
    s << n.segments << n.radialSegments << 0.0 << 0.0; // jitter, bend
    s << qint32(1) << 0.5 << qint32(0);                // no splits
    for (int i = 0; i < 6; ++i)
        s << 0.0;
    s << n.law;
}

// A species: one straight trunk carrying a few leaf cards on its upper part.
QByteArray species(qint32 seed, double height, double radius, qint32 leaves, double leafLength, qint32 law)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    bigEndian(s).setFloatingPointPrecision(QDataStream::DoublePrecision);
    s << seed << qint32(3);
    writeNode(s, Node{0, -1, {1}, 0, 1, 0.0, 1.0, 0.0, 0.0, 0.0, {0, 0, 0}, {0, 0, 0}, 1, 3, 0});
    writeNode(s, Node{1, 0, {2}, 0, 1, 0.0, 1.0, height, radius, radius * 0.4, {0, 0, 0}, {0, 0, 0}, 4, 6, 0});
    writeNode(s,
              Node{2, 1, {}, 1, leaves, 0.35, 1.0, leafLength, 0.1, 0.05, {35, -180, 0}, {80, 180, 0}, 2, 3, law});
    return out;
}

// One material of an albedo colour (property 20 without texture) and a texture size in metres, as model data (the
// layout of the building materials in SimContent.cpp).
QByteArray colourMaterial(int red, int green, int blue, float metres)
{
    QByteArray colourProperty;
    {
        QDataStream p(&colourProperty, QIODevice::WriteOnly);
        bigEndian(p).setFloatingPointPrecision(QDataStream::SinglePrecision);
        p << quint8(1) << quint16(255 * 257) << quint16(red * 257) << quint16(green * 257) << quint16(blue * 257)
          << quint16(0);
        p << quint32(0) << quint32(1u << 17) << quint16(0) << quint16(0) << quint8(0);
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    bigEndian(out).setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint8(1) << quint32(0) << quint8(1) << quint8(20) << colourProperty << metres;
    return data;
}

// The grass blades' material: a grey texture of one blade (opaque where the blade stands, transparent around it)
// flagged as greyscale albedo, so that the view tints it with the ground's colour; white albedo colour, a texture
// size in metres.
QByteArray greyBladeMaterial(float metres)
{
    QImage blade(32, 32, QImage::Format_ARGB32);
    blade.fill(Qt::transparent);
    for (int y = 0; y < 32; ++y) {
        // Rows run from the blade's foot (image bottom) to its tip: a blade narrowing to a point.
        const double half = 7.0 * (y + 0.5) / 32.0 + 0.5;
        for (int x = 0; x < 32; ++x)
            if (std::abs(x + 0.5 - 16.0) < half)
                blade.setPixel(x, y, qRgba(188, 188, 188, 255));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    blade.save(&buffer, "PNG");
    constexpr quint32 kNoTransform = 1u << 17, kGreyscale = 1u << 18; // texture record flags; image source, RGBA8
    QByteArray albedoProperty;
    {
        QDataStream p(&albedoProperty, QIODevice::WriteOnly);
        bigEndian(p).setFloatingPointPrecision(QDataStream::SinglePrecision);
        p << quint8(1) << quint16(255 * 257) << quint16(255 * 257) << quint16(255 * 257) << quint16(255 * 257)
          << quint16(0);
        p << quint32(1) << png << QUuid();
        p << quint32(kGreyscale | kNoTransform) << quint16(32) << quint16(32) << quint8(0);
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    bigEndian(out).setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint8(1) << quint32(0) << quint8(1) << quint8(20) << albedoProperty << metres;
    return data;
}

QByteArray resource(quint16 species, quint16 trunk, quint16 branch)
{
    QByteArray out;
    for (quint16 v : {species, trunk, branch, quint16(0xFFFF), quint16(0xFFFF)}) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    }
    return out;
}

QByteArray vegetationType(quint16 a, quint16 b, float parameter, quint8 order, QVector<QPair<quint16, quint8>> entries)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    bigEndian(s).setFloatingPointPrecision(QDataStream::SinglePrecision);
    s << a << b << parameter << order << quint8(entries.size());
    for (const auto& e : entries)
        s << e.first << e.second;
    return out;
}

QByteArray ids(std::initializer_list<quint16> values)
{
    QByteArray out;
    for (quint16 v : values) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    }
    return out;
}
} // namespace

void setForestContent(bool on)
{
    gForest = on;
}

bool forestContent()
{
    return gForest;
}

ForestContent forestContentOf(int level)
{
    ForestContent c;
    if (!gForest || level < 13 || level > 18)
        return c;
    c.materials = {{kTrunkMaterial, colourMaterial(95, 70, 50, 1.0f)},
                   {kLeafMaterial, colourMaterial(40, 110, 45, 1.0f)},
                   {kGrassMaterial, greyBladeMaterial(0.6f)}}; // 0.6 m blades, the ground's colour
    // Species 0: an 18 m conifer of ten fir cards; species 1: a 14 m broadleaf of twelve birch cards (full-grown
    // trees, whose crowns a view from a few hundred metres up still shows).
    c.species = {{0, species(17, 18.0, 0.45, 10, 4.5, 1)}, {1, species(29, 14.0, 0.4, 12, 4.0, 0)}};
    c.resources = {{0, resource(0, kTrunkMaterial, kLeafMaterial)}, {1, resource(1, kTrunkMaterial, kLeafMaterial)}};
    c.grassKinds = {{0, ids({0, kGrassMaterial})}};
    // Type 1: a natural forest of 60 % species 0 and 40 % species 1. Type 2: a field of grass kind 0 at 80 %.
    c.firstTypes = {{1, vegetationType(0xFFFF, 0xFFFF, 1.0f, 1, {{0, 60}, {1, 40}})}};
    c.secondTypes = {{2, vegetationType(kGrassMaterial, 0xFFFF, 0.0f, 1, {{0, 80}})}};
    // The tile's own lists: forest type 1 mapped, field type 2, region 1.
    c.tileData = {{0, ids({1})}, {1, ids({2})}, {2, ids({1})}};
    return c;
}

QByteArray forestDensityImage(int level)
{
    if (!gForest || level < 13 || level > 18)
        return {};
    QImage image(256, 256, QImage::Format_Grayscale8);
    image.fill(100);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}
} // namespace sim
