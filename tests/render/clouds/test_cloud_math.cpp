// Cloud and aerial scattering formulas on the CPU: the marched texel sequence, cloud height, shapes, density, the
// cloud zone, the cloud layer cap and its selection, the cloud noise file, and the compositing loop.
#include "net/VisualTypes.h"
#include "render/clouds/CloudMath.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

using namespace clouds;

namespace
{
using V3 = std::array<double, 3>;
using Rgb = std::array<double, 3>;

QByteArray noiseFile(qint32 count, int vectors)
{
    QByteArray data(4 + vectors * 32, '\0');
    qToBigEndian<qint32>(count, data.data());
    for (int i = 0; i < vectors * 4; ++i) {
        const double v = 0.25 * (i % 4) + i / 4;
        quint64 bits;
        std::memcpy(&bits, &v, 8);
        qToBigEndian<quint64>(bits, data.data() + 4 + 8 * i);
    }
    return data;
}

SDensitySamplers constantSamplers(double coverage, double type, double noise)
{
    SDensitySamplers s;
    s.weather = [=](double, double, double) { return std::array<double, 4>{{coverage, coverage, type, 1.0}}; };
    s.lowNoise = [=](double, double, double, double) { return std::array<double, 4>{{noise, 0.0, 0.0, 0.0}}; };
    s.curl = [](double, double, double) { return std::array<double, 4>{{0.5, 0.5, 0.5, 1.0}}; };
    s.highNoise = [](double, double, double, double) { return std::array<double, 4>{{0.0, 0.0, 0.0, 1.0}}; };
    return s;
}
} // namespace

TEST(CloudMath, MarchedTexelCoversItsBlockInFourFrames)
{
    for (const QPoint block : {QPoint(0, 0), QPoint(3, 5)}) {
        std::set<std::pair<int, int>> seen;
        for (int f = 0; f < 4; ++f) {
            const QPoint p = marchedTexel(block.x(), block.y(), f);
            EXPECT_EQ(p.x() / 2, block.x());
            EXPECT_EQ(p.y() / 2, block.y());
            seen.insert({p.x(), p.y()});
            EXPECT_EQ(marchedTexel(block.x(), block.y(), f + 4), p) << "the sequence repeats every four frames";
        }
        EXPECT_EQ(seen.size(), 4u);
    }
    EXPECT_EQ(marchedTexel(1, 1, 1), QPoint(3, 2));
    EXPECT_EQ(marchedTexel(1, 1, 2), QPoint(2, 3));
}

TEST(CloudMath, HeightShapeAndVolume)
{
    // h = z + (x^2 + y^2) / (2 (z + 6371)): close to the height above the sphere for offsets of a few tens of km.
    EXPECT_DOUBLE_EQ(cloudHeight(0, 0, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(cloudHeight(30, 40, 1.0), 1.0 + 2500.0 / (2.0 * 6372.0));
    const double exact = std::sqrt(30.0 * 30.0 + 6372.0 * 6372.0) - 6371.0;
    EXPECT_NEAR(cloudHeight(30, 0, 1.0), exact, 1e-4);

    struct Case
    {
        int type;
        double coverage, extinction, lowX, lowZ, high, weather;
    };
    for (const Case& c : {Case{11, -0.3, 150, 1 / 30.0, 1.5 / 30.0, 1.0, 1 / 50.0},
                          Case{8, 0.5, 100, 1 / 60.0, 1 / 60.0, 1 / 3.0, 1 / 100.0},
                          Case{0, 0.0, 100, 1 / 65.0, 1 / 65.0, 1 / 3.0, 1 / 100.0},
                          Case{14, 0.0, 100, 1 / 65.0, 1 / 65.0, 1 / 3.0, 1 / 100.0}}) {
        const SCloudShape s = cloudShape(c.type);
        EXPECT_DOUBLE_EQ(s.baseCoverage, c.coverage) << c.type;
        EXPECT_DOUBLE_EQ(s.extinction, c.extinction) << c.type;
        EXPECT_DOUBLE_EQ(s.lowScale[0], c.lowX) << c.type;
        EXPECT_DOUBLE_EQ(s.lowScale[2], c.lowZ) << c.type;
        EXPECT_DOUBLE_EQ(s.highScale, c.high) << c.type;
        EXPECT_DOUBLE_EQ(s.weatherScale, c.weather) << c.type;
    }
    const SCloudVolume v = cloudVolume(1500.0, 1000.0, 20.0);
    EXPECT_DOUBLE_EQ(v.bottom, 0.9);
    EXPECT_DOUBLE_EQ(v.top, 3.1);
    EXPECT_DOUBLE_EQ(v.halfThickness, 1.1);
    EXPECT_DOUBLE_EQ(v.radius, 20.0);
}

TEST(CloudMath, DensityReference)
{
    const SCloudShape shape = cloudShape(8);
    const SCloudVolume v = cloudVolume(600.0, 1000.0, 20.0); // 0 .. 2.2 km
    const SDensitySamplers full = constantSamplers(1.0, 0.0, 1.0);
    // Outside the layer's heights and beyond the radius nothing; inside a full cover gives a positive density.
    EXPECT_EQ(cloudDensity(shape, v, {0, 0, -0.1}, 0.0, true, full), 0.0);
    EXPECT_EQ(cloudDensity(shape, v, {0, 0, 2.3}, 0.0, true, full), 0.0);
    EXPECT_GT(cloudDensity(shape, v, {0, 0, 0.6}, 0.0, true, full), 0.9);
    // Type 0's base coverage is 0: no weather coverage, no cloud.
    EXPECT_EQ(cloudDensity(cloudShape(0), v, {0, 0, 0.6}, 0.0, false, constantSamplers(0.0, 0.0, 1.0)), 0.0);
    // Radial fade: coverage 0 at the radius for type 0 (the weather alone), full one transition range inside.
    EXPECT_EQ(cloudDensity(cloudShape(0), v, {20.0, 0, 0.6}, 0.0, true, full), 0.0);
    EXPECT_GT(cloudDensity(cloudShape(0), v, {20.0 - 1.2, 0, 0.6}, 0.0, true, full), 0.9);
    // Profile: rising from the bottom to g.x = 0.6 km (type 0), falling from g.y = 0.6 km to the top.
    const double half = cloudDensity(shape, v, {0, 0, 0.3}, 0.0, true, full);
    EXPECT_GT(half, 0.0);
    EXPECT_LT(half, cloudDensity(shape, v, {0, 0, 0.6}, 0.0, true, full));
    // A higher layer (bottom above 0.6 km) keeps a profile relative to its bottom instead of vanishing.
    const SCloudVolume high = cloudVolume(3000.0, 1000.0, 20.0);
    EXPECT_GT(cloudDensity(shape, high, {0, 0, 3.0}, 0.0, true, full), 0.0);
    // Fine detail (high noise) erodes but never raises the low-frequency density.
    const double low = cloudDensity(shape, v, {0, 0, 1.0}, -3.0, true, constantSamplers(0.6, 0.3, 0.8));
    const double fine = cloudDensity(shape, v, {0, 0, 1.0}, -3.0, false, constantSamplers(0.6, 0.3, 0.8));
    EXPECT_GT(low, 0.0);
    EXPECT_LE(fine, 1.0);
    // The wind offset takes the height's logarithm: a non-positive height must not give NaN.
    const SCloudVolume ground = cloudVolume(0.0, 1000.0, 20.0);
    EXPECT_FALSE(std::isnan(cloudDensity(shape, ground, {0, 0, -0.2}, 0.0, false, full, true, 1e6)));
}

TEST(CloudMath, CloudZone)
{
    // Camera 2 m above the ground, the zenith along +y; a cloud 0.9 .. 3.1 km high, 50 km radius, centred overhead.
    const V3 earth{0.0, -(6371.0 + 0.002), 0.0};
    const SCloudVolume v = cloudVolume(1500.0, 1000.0, 50.0);
    const V3 centre{0.0, 0.5 * (v.bottom + v.top) - 0.002, 0.0};
    double z0, z1;
    // Straight up: from the bottom to the top of the layer.
    ASSERT_TRUE(cloudZone({0, 0, 0}, {0, 1, 0}, centre, v.radius, earth, v.bottom, v.top, z0, z1));
    EXPECT_NEAR(z0, 0.898, 1e-6);
    EXPECT_NEAR(z1, 3.098, 1e-6);
    // Straight down: no cloud.
    EXPECT_FALSE(cloudZone({0, 0, 0}, {0, -1, 0}, centre, v.radius, earth, v.bottom, v.top, z0, z1));
    // Level: the ray stays under the bottom until it leaves the bounding sphere: no zone.
    EXPECT_FALSE(cloudZone({0, 0, 0}, {0, 0, -1}, centre, v.radius, earth, v.bottom, v.top, z0, z1));
    // A cloud far to the side is missed.
    const V3 aside{500.0, 2.0, 0.0};
    EXPECT_FALSE(cloudZone({0, 0, 0}, {0, 1, 0}, aside, v.radius, earth, v.bottom, v.top, z0, z1));
    // From above the layer looking down: from the top to the bottom sphere.
    const V3 high{0.0, 5.0, 0.0};
    ASSERT_TRUE(cloudZone(high, {0, -1, 0}, centre, v.radius, earth, v.bottom, v.top, z0, z1));
    EXPECT_NEAR(z0, 5.0 - 3.098, 1e-6);
    EXPECT_NEAR(z1, 5.0 - 0.898, 1e-6);
}

TEST(CloudMath, CapGeometry)
{
    // x = (r / radius)(2u - 1), y likewise, z = sqrt(1 - x^2 - y^2), all times radius.
    const double alt = 3000.0, range = 50000.0;
    const double radius = 1.0 + alt / 6371000.0, r = range / 6371000.0;
    struct Case
    {
        double u, v, x, y;
    };
    for (const Case& c : {Case{0.5, 0.5, 0.0, 0.0}, Case{0.0, 0.0, -r, -r}, Case{1.0, 0.25, r, -0.5 * r},
                          Case{0.75, 1.0, 0.5 * r, r}}) {
        const V3 p = capVertex(c.u, c.v, alt, range);
        EXPECT_NEAR(p[0], c.x, 1e-15) << c.u << " " << c.v;
        EXPECT_NEAR(p[1], c.y, 1e-15) << c.u << " " << c.v;
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), radius, 1e-12);
    }
    // A range wider than the sphere gives no NaN at the corners.
    const V3 wide = capVertex(0.0, 0.0, 0.0, 6371000.0);
    EXPECT_FALSE(std::isnan(wide[2]));
    // Coverage: faded to nothing at the edge, denser layers cover more.
    EXPECT_EQ(capCoverage(0.0, 0.5, 1000.0, 2000.0, 1.0), 0.0);
    double thin = 0.0, dense = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double x = 977.0 * i, y = 1531.0 * (i % 7);
        thin += capCoverage(0.5, 0.5, x, y, 0.2);
        dense += capCoverage(0.5, 0.5, x, y, 1.0);
    }
    EXPECT_GT(dense, thin);
    EXPECT_GT(dense, 0.0);
}

TEST(CloudMath, CloudLayerSelectionAndParameters)
{
    QList<SVisualCloud> list;
    EXPECT_EQ(selectedCloudLayer(list), -1);
    SVisualCloud plain;
    plain.typeWord = 8;
    list << plain;
    EXPECT_EQ(selectedCloudLayer(list), -1) << "only type 14 is the cloud layer";
    SVisualCloud layer;
    layer.latitude = 55.5;
    layer.longitude = 37.25;
    layer.height = 2500.0f;
    layer.value24 = 40.0f;
    layer.typeWord = 14u | (75u << 10) | (3u << 17);
    list << layer << layer;
    EXPECT_EQ(selectedCloudLayer(list), 1);
    const SCloudLayerParameters p = cloudLayerParameters(layer, 120.0);
    EXPECT_DOUBLE_EQ(p.latitude, 55.5);
    EXPECT_DOUBLE_EQ(p.longitude, 37.25);
    EXPECT_DOUBLE_EQ(p.altitudeMeters, 2620.0);
    EXPECT_DOUBLE_EQ(p.rangeMeters, 40000.0);
    EXPECT_EQ(p.type, 14);
    EXPECT_DOUBLE_EQ(p.density, 0.75);
    // The layer matrix of an identity view turns local +z (up) to the geocentric zenith of the layer's centre.
    const Matrix4x4D m = cloudLayerMatrix(Matrix4x4D(), 0.0, 90.0);
    EXPECT_NEAR(m.data()[8], 1.0, 1e-12); // local z -> +x at longitude 90 on the equator
    EXPECT_NEAR(m.data()[9], 0.0, 1e-12);
    EXPECT_NEAR(m.data()[10], 0.0, 1e-12);
}

TEST(CloudMath, CloudNoiseFile)
{
    QString note;
    std::vector<float> v = parseCloudNoise(noiseFile(3, 3), 16384, &note);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[5], 1.25f);
    EXPECT_FLOAT_EQ(v[11], 2.75f);
    EXPECT_TRUE(note.isEmpty());
    // More vectors than the buffer holds: the first ones are kept and the rest noted.
    v = parseCloudNoise(noiseFile(5, 5), 2, &note);
    EXPECT_EQ(v.size(), 8u);
    EXPECT_FALSE(note.isEmpty());
    // A count the data does not hold, a negative count, no data: nothing.
    EXPECT_TRUE(parseCloudNoise(noiseFile(4, 3), 16384, &note).empty());
    EXPECT_FALSE(note.isEmpty());
    EXPECT_TRUE(parseCloudNoise(noiseFile(-1, 0), 16384).empty());
    EXPECT_TRUE(parseCloudNoise(QByteArray("\x00\x01", 2), 16384).empty());
}

TEST(CloudMath, CompositingLoop)
{
    // Air of a gap: transmittance exp(-0.1 per km) in every channel, scattering (1 - T) x 0.5.
    const AirFunction air = [](double a, double b, Rgb& T, Rgb& S) {
        const double t = std::exp(-0.1 * (std::min(b, 100.0) - a));
        T = {t, t, t};
        S = {0.5 * (1 - t), 0.5 * (1 - t), 0.5 * (1 - t)};
    };
    auto layer = [](double s, double e, double t, double sc) {
        SScatteringLayer l;
        l.start = s;
        l.end = e;
        l.transmittance = {t, t, t};
        l.scattering = {sc, sc, sc};
        return l;
    };
    // No layer: only the air up to the end.
    SComposite none = compositeLayers({}, 10.0, air);
    const double t10 = std::exp(-1.0);
    EXPECT_NEAR(none.scattering[0], 0.5 * (1 - t10), 1e-12);
    // Two layers given out of order are composited front to back: the near one in front.
    SComposite two = compositeLayers({layer(5, 5, 0.5, 1.0), layer(2, 2, 0.25, 2.0)}, 10.0, air);
    const double t2 = std::exp(-0.2), t3 = std::exp(-0.3), t5 = std::exp(-0.5);
    double T = 1, S = 0;
    S += T * 0.5 * (1 - t2);
    T *= t2;
    S += T * 2.0;
    T *= 0.25;
    S += T * 0.5 * (1 - t3);
    T *= t3;
    S += T * 1.0;
    T *= 0.5;
    S += T * 0.5 * (1 - t5);
    T *= t5;
    EXPECT_NEAR(two.scattering[1], S, 1e-12);
    const double smooth = std::clamp((T - 0.001) / 0.999, 0.0, 1.0);
    EXPECT_NEAR(two.transmittance[1], smooth * smooth * (3 - 2 * smooth), 1e-12);
    // Equal starts keep their gathering order (stable): swapping them changes the result.
    SComposite ab = compositeLayers({layer(3, 3, 0.5, 1.0), layer(3, 3, 0.1, 5.0)}, 3.0, air);
    SComposite ba = compositeLayers({layer(3, 3, 0.1, 5.0), layer(3, 3, 0.5, 1.0)}, 3.0, air);
    EXPECT_NEAR(ab.scattering[0] - ba.scattering[0], t3 * ((1.0 + 0.5 * 5.0) - (5.0 + 0.1 * 1.0)), 1e-9);
    // An opaque layer stops the loop: later layers and the air behind it add nothing, the transmittance is 0.
    SComposite opaque = compositeLayers({layer(1, 1, 0.0005, 1.0), layer(2, 2, 1.0, 100.0)}, 50.0, air);
    SComposite alone = compositeLayers({layer(1, 1, 0.0005, 1.0)}, 1.0, air);
    EXPECT_NEAR(opaque.scattering[0], alone.scattering[0], 1e-12);
    EXPECT_EQ(opaque.transmittance[0], 0.0);
    // A layer with a length takes the air inside its range first.
    SComposite thick = compositeLayers({layer(0, 4, 0.5, 1.0)}, 4.0, air);
    const double t4 = std::exp(-0.4);
    EXPECT_NEAR(thick.scattering[2], 1.0 + 0.5 * 0.5 * (1 - t4), 1e-12);
    // Only the first 16 layers gathered are kept.
    std::vector<SScatteringLayer> many;
    for (int i = 0; i < 17; ++i)
        many.push_back(layer(20 - i, 20 - i, 1.0, i == 16 ? 1000.0 : 0.0));
    EXPECT_LT(compositeLayers(many, 20.0, air).scattering[0], 1.0);
    EXPECT_TRUE(layerInFront(4.9, 5.0));
    EXPECT_FALSE(layerInFront(5.0, 5.0));
}
