// Material records assembled and turned into GPU material records, and lights into GPU light records, without GL.
#include "net/ModelRecordBytes.h"
#include "scene3d/core/ModelResourceRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
SMaterialRecord materialOf(quint32 flags, const QList<QPair<quint8, QByteArray>>& properties, float meters = 1.0f)
{
    SMaterialRecord m;
    m.flags = flags;
    m.textureMeterSize = meters;
    for (const auto& p : properties)
        m.properties.append(SMaterialProperty{p.first, p.second});
    return m;
}

// A solid texture record of w x h RGBA8 texels (format 8) and the given layers and extra flag bits.
QByteArray solidTexture(int w, int h, int layers = 1, quint32 extra = 0)
{
    QList<QByteArray> data;
    for (int l = 0; l < layers; ++l)
        data.append(QByteArray(w * h * 4, char(0x40 + l)));
    return textureRecord(data, textureFlags(10, 8, 0, extra), quint16(w), quint16(h));
}

quint8 byteOf(quint32 packed, int i)
{
    return quint8(packed >> (8 * i));
}

// A texture source that hands out handle 100 + n for the n-th texture it makes (three items with stochastic data)
// and records the kinds asked for; kinds in `failing` get handle 0.
struct FakeTextures
{
    QList<int> kinds;
    QList<int> failing;
    quint64 next = 100;
    MaterialTextureSource source()
    {
        return [this](quint8 kind, const SMaterialPropertyEntry&, bool stochastic) {
            kinds.append(kind);
            QList<STextureItem> items;
            for (int i = 0; i < (stochastic ? 3 : 1); ++i)
                items.append(STextureItem{failing.contains(kind) ? 0 : next++, quint32(kind)});
            return items;
        };
    }
};

SMaterialRecords build(const SMaterialRecord& record, FakeTextures& textures, int index = 0, int count = 1)
{
    SAssembledMaterial material;
    QString error;
    EXPECT_TRUE(assembleMaterial(record, material, &error)) << error.toStdString();
    return buildMaterialRecords(material, index, count, textures.source());
}
} // namespace

TEST(ModelResourceRecords, MaterialWithoutPropertiesGetsTheDefaults)
{
    FakeTextures textures;
    const SMaterialRecords r = build(SMaterialRecord(), textures);
    const Material& m = r.gpu;
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.albedoColor, 0u);
    EXPECT_EQ(m.specularColor, 10u | 10u << 8 | 10u << 16); // 0.04 grey, alpha 0
    EXPECT_FLOAT_EQ(m.roughness, 1.0f);
    EXPECT_FLOAT_EQ(m.opacity, 0.0f);
    EXPECT_FLOAT_EQ(m.scaleFactor[0], 1.0f);
    EXPECT_FLOAT_EQ(m.scaleFactor[1], 1.0f);
    EXPECT_EQ(m.maxArrayLayers, 1);
    EXPECT_EQ(m.stochasticIndex, -1);
    EXPECT_EQ(m.numExtraLayers, 0);
    EXPECT_EQ(m.albedoMap, 0u);
    EXPECT_TRUE(r.entry.textures.isEmpty());
    EXPECT_EQ(r.entry.firstAlbedoItem, 255);
    EXPECT_EQ(r.entry.firstNormalItem, 255);
    EXPECT_FALSE(r.stochastic);
    EXPECT_TRUE(textures.kinds.isEmpty());
}

TEST(ModelResourceRecords, PropertiesBecomeTheRecordsValues)
{
    FakeTextures textures;
    const SMaterialRecord record = materialOf((1u << 2) | (1u << 4) | (1u << 6) | (1u << 7) | (1u << 8),
                                              {{20, colourProperty(128, 255, 0, 51)},
                                               {22, colourProperty(255, 255, 255, 255)},
                                               {23, valueProperty(0.9f)},
                                               {31, valueProperty(0.3f)},
                                               {28, valueProperty(0.25f)},
                                               {25, valueProperty(2.0f)},
                                               {30, emissionProperty(255, 255, 255, 50, 1000.0f)},
                                               {99, QByteArray("whatever")}},
                                              4.0f);
    const Material m = build(record, textures).gpu;
    EXPECT_EQ(m.flags,
              FACE_NORMAL_FLAG | TWO_SIDED_FLAG | STOCHASTIC_BY_HEIHGT_FLAG | ORIENTED_MATERIAL_FLAG | METER_UV_FLAG);
    // sRGB 128 is linear 0.2158: byte 55; the albedo keeps its own alpha (51 of 255).
    EXPECT_EQ(byteOf(m.albedoColor, 0), 55);
    EXPECT_EQ(byteOf(m.albedoColor, 1), 255);
    EXPECT_EQ(byteOf(m.albedoColor, 2), 0);
    EXPECT_EQ(byteOf(m.albedoColor, 3), 51);
    EXPECT_EQ(m.specularColor, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(m.roughness, 0.3f); // kind 31 wins over 23
    EXPECT_FLOAT_EQ(m.opacity, 0.75f);
    EXPECT_FLOAT_EQ(m.heightFactor, 2.0f);
    EXPECT_FLOAT_EQ(m.emissionIntensity, 1000.0f * 3.141592e-5f);
    EXPECT_EQ(byteOf(m.emissionColor, 0), 255);
    EXPECT_EQ(byteOf(m.emissionColor, 3), 128); // 50 percent
    EXPECT_FLOAT_EQ(m.scaleFactor[0], 0.25f);
    EXPECT_FLOAT_EQ(m.scaleFactor[1], 0.25f);

    // A stochastic material (record bit 5) asks for its record.
    EXPECT_TRUE(build(materialOf(1u << 5, {}), textures).stochastic);
}

TEST(ModelResourceRecords, TexturesGiveMapsInTheirOrderAndTheFirstAlphaUseWins)
{
    FakeTextures textures;
    const quint32 bothAlphaUses = texrecord::kAlphaAsOpacity | texrecord::kAlphaAsRoughness | texrecord::kGreyscale;
    const SMaterialRecord record = materialOf(0,
                                              {{25, valueProperty(1.0f, solidTexture(2, 8))},
                                               {24, valueProperty(1.0f, solidTexture(4, 4))},
                                               {20, colourProperty(0, 0, 0, 255, solidTexture(4, 2, 3, bothAlphaUses))},
                                               {23, valueProperty(0.5f, solidTexture(4, 4))}},
                                              2.0f);
    textures.failing = {RoughnessProperty}; // a texture that could not be made
    const SMaterialRecords r = build(record, textures);
    const Material& m = r.gpu;
    EXPECT_EQ(textures.kinds, QList<int>({20, 24, 23, 25}));
    EXPECT_EQ(m.flags,
              ALBEDO_MAP_FLAG | GRAYSCALE_ALBEDO_FLAG | ALPHA_AS_OPACITY_FLAG | NORMAL_MAP_FLAG | HEIGHT_MAP_FLAG);
    EXPECT_EQ(m.albedoMap, 100u);
    EXPECT_EQ(m.normalMap, 101u);
    EXPECT_EQ(m.roughnessMap, 0u); // no flag, no handle
    EXPECT_EQ(m.heightMap, 102u);
    EXPECT_EQ(m.maxArrayLayers, 3);
    EXPECT_FLOAT_EQ(m.scaleFactor[0], 0.5f);
    EXPECT_FLOAT_EQ(m.scaleFactor[1], (2.0f / 8.0f) / 2.0f); // the height map, the last texture, wins
    ASSERT_EQ(r.entry.textures.size(), 3);
    EXPECT_EQ(r.entry.firstAlbedoItem, 0);
    EXPECT_EQ(r.entry.firstNormalItem, 1);
    EXPECT_EQ(r.entry.alphaAsOpacity, 1);

    // Roughness from the alpha when opacity is not asked for; the first material of three carries the two others.
    FakeTextures more;
    const Material rough =
        build(materialOf(0, {{20, colourProperty(0, 0, 0, 255, solidTexture(2, 2, 1, texrecord::kAlphaAsRoughness))}}),
              more, 0, 3)
            .gpu;
    EXPECT_EQ(rough.flags, ALBEDO_MAP_FLAG | ALPHA_AS_ROUGHNESS_FLAG);
    EXPECT_EQ(rough.numExtraLayers, 2);
    EXPECT_EQ(build(SMaterialRecord(), more, 1, 3).gpu.numExtraLayers, 0);
}

TEST(ModelResourceRecords, StochasticMaterialsTakeTheSecondAndThirdItemsOfTheirMaps)
{
    FakeTextures textures;
    // Texels, then 4 floats and 6 vectors a layer.
    RecordBytes layer;
    layer.raw(QByteArray(16, '\x20')).u32(4).f32(0).f32(0).f32(0).f32(0).u32(6);
    for (int i = 0; i < 6; ++i)
        layer.vec3(float(i), 0, 0);
    const QByteArray stochasticTexture =
        textureRecord({layer.bytes}, textureFlags(10, 8, 0, texrecord::kStochasticData), 2, 2);
    const SMaterialRecords r = build(materialOf(1u << 5, {{20, colourProperty(1, 1, 1, 1, stochasticTexture)},
                                                          {28, valueProperty(0.0f, stochasticTexture)}}),
                                     textures);
    ASSERT_TRUE(r.stochastic);
    EXPECT_EQ(r.gpu.albedoMap, 100u);
    EXPECT_EQ(r.stochasticRecord.albedoMapTinv, 101u);
    EXPECT_EQ(r.stochasticRecord.albedoColorSpaceVectors, 102u);
    EXPECT_EQ(r.gpu.opacityMap, 103u); // transparency is never sampled stochastically: one item
    EXPECT_EQ(r.stochasticRecord.normalMapTinv, 0u);
    EXPECT_EQ(r.entry.textures.size(), 4);
}

// The textures of one answer share a budget: each texture shrinks it by what it decodes to, and a texture that would
// pass what is left is refused before it is decoded (its material with it).
TEST(ModelResourceRecords, TexturesOfOneAnswerShareABudget)
{
    // 64 x 64 RGBA8 with its generated levels: 16384 bytes stored, counted a third more before decoding.
    const SMaterialRecord twoMaps = materialOf(0, {{20, colourProperty(255, 255, 255, 255, solidTexture(64, 64))},
                                                   {24, valueProperty(1.0f, solidTexture(64, 64))}});
    SAssembledMaterial material;
    QString error;
    qint64 budget = 64 * 1024;
    ASSERT_TRUE(assembleMaterial(twoMaps, material, &error, nullptr, modelrecords::kMaxTextureBytes, &budget))
        << error.toStdString();
    EXPECT_EQ(budget, 64 * 1024 - 2 * 64 * 64 * 4);
    const qint64 left = budget;
    budget = 30000; // room for one texture, not for the second
    EXPECT_FALSE(assembleMaterial(twoMaps, material, &error, nullptr, modelrecords::kMaxTextureBytes, &budget));
    EXPECT_TRUE(error.contains("budget")) << error.toStdString();
    EXPECT_EQ(budget, 30000 - 64 * 64 * 4);
    EXPECT_GT(left, 0);
    // Without a budget only the per-texture bound applies.
    EXPECT_TRUE(assembleMaterial(twoMaps, material, &error));
}

TEST(ModelResourceRecords, LightRecordsBecomeGpuLights)
{
    constexpr double kPi = 3.14159265358979323846;
    SLightRecord sphere; // the defaults: range -1, intensity 100 cd
    SLightConversion l = convertLight(sphere, {});
    EXPECT_NEAR(l.gpu.maxRange, 15.9577, 1e-4); // sqrt(100 x 0.8 / pi / 0.1)
    EXPECT_EQ(l.gpu.type, SPHERE_LIGHT);
    EXPECT_FLOAT_EQ(l.gpu.bboxMin[0], -1.0f);
    EXPECT_FLOAT_EQ(l.gpu.bboxMin[1], -1.0f);
    EXPECT_FLOAT_EQ(l.gpu.bboxMax[3], l.gpu.maxRange);
    EXPECT_FLOAT_EQ(l.boxMin[0], -l.gpu.maxRange);
    EXPECT_FLOAT_EQ(l.gpu.intensity, 100.0f * 3.141592e-5f);
    EXPECT_EQ(l.gpu.color, 0xFFFFFFFFu); // white: alpha = its luminance, 1
    EXPECT_EQ(l.distributionLayers, 0);

    SLightRecord cone;
    cone.flags = 1 | (1u << 5) | (1u << 6) | (1u << 7);
    cone.angle1 = 60.0f;
    cone.angle2 = 90.0f;
    cone.maxRange = 10.0f;
    cone.color = 0xFF00FF00u; // green
    l = convertLight(cone, {});
    EXPECT_EQ(l.gpu.type, CONE_LIGHT);
    EXPECT_EQ(l.gpu.flags, AUTO_SWITCH_OFF_FLAG | HIDE_LIGHT_IMPOSTER | CULL_Y_FLAG);
    EXPECT_FLOAT_EQ(l.gpu.maxRange, 10.0f);
    EXPECT_NEAR(l.gpu.cosAngles[0], std::cos(30 * kPi / 180), 1e-6);
    EXPECT_FLOAT_EQ(l.gpu.bboxMin[0], 0.0f);
    EXPECT_FLOAT_EQ(l.gpu.bboxMin[1], 0.0f); // no light towards negative y
    EXPECT_NEAR(l.gpu.bboxMin[2], -std::sin(45 * kPi / 180), 1e-6);
    EXPECT_NEAR(l.gpu.bboxMax[1], 0.5, 1e-6);
    EXPECT_NEAR(l.boxMax[1], 5.0, 1e-5);
    EXPECT_EQ(byteOf(l.gpu.color, 1), 255);
    EXPECT_EQ(byteOf(l.gpu.color, 3), quint8(std::lround(0.7152 * 255)));

    cone.angle1 = cone.angle2 = 180.0f;
    l = convertLight(cone, {});
    EXPECT_EQ(l.gpu.type, HALF_SPHERE_LIGHT);
    EXPECT_FLOAT_EQ(l.gpu.cosAngles[0], 0.0f);
    EXPECT_FLOAT_EQ(l.gpu.cosAngles[1], 0.0f);
    EXPECT_FLOAT_EQ(l.gpu.bboxMax[1], 1.0f);
}

// The 32 texels run from the axis out to the opening angle evenly in the cosine: texel i is the distribution at
// a = acos(1 - (1 - cos(angle / 2)) i / 31).
TEST(ModelResourceRecords, DistributionTexelsFollowTheCosineTable)
{
    constexpr double kPi = 3.14159265358979323846;
    SLightDistribution rising; // 0 at 0 degrees up to 1 at 90 (D(a) = a / 90), 0 beyond
    rising.minAngle = 0;
    rising.maxAngle = 90;
    rising.samples = {0.0f, 0.5f, 1.0f};
    SLightDistribution flat;
    flat.minAngle = 10;
    flat.maxAngle = 40;
    flat.samples = {0.25f};
    SLightRecord light;
    light.flags = 2 | (2u << 3); // frustum, a distribution for each plane
    light.angle1 = 120.0f;
    light.angle2 = 80.0f;
    const SLightConversion l = convertLight(light, {rising, flat});
    EXPECT_EQ(l.gpu.flags, USE_DISTRIBUTION_FLAG | USE_DISTRIBUTION_2D);
    ASSERT_EQ(l.distributionLayers, 2);
    ASSERT_EQ(l.distributionTexels.size(), 64);
    for (int i = 0; i < 32; ++i) {
        const double a1 = std::acos(1.0 - (1.0 - std::cos(60 * kPi / 180)) * i / 31.0) * 180 / kPi;
        const double a2 = std::acos(1.0 - (1.0 - std::cos(40 * kPi / 180)) * i / 31.0) * 180 / kPi;
        EXPECT_NEAR(l.distributionTexels[i], a1 <= 90 ? a1 / 90 : 0.0, 1e-5) << i;
        EXPECT_NEAR(l.distributionTexels[32 + i], (a2 >= 10 && a2 <= 40) ? 0.25 : 0.0, 1e-6) << i;
    }
    // One distribution for the whole light: one layer. A distribution without samples or with an empty span.
    light.flags = 1 | (1u << 3);
    EXPECT_EQ(convertLight(light, {rising}).distributionLayers, 1);
    SLightDistribution none;
    none.samples.clear();
    EXPECT_EQ(lightDistributionAt(none, 10), 0.0f);
    SLightDistribution point;
    point.minAngle = point.maxAngle = 20;
    point.samples = {0.75f, 0.1f};
    EXPECT_EQ(lightDistributionAt(point, 20), 0.75f);
    EXPECT_EQ(lightDistributionAt(point, 21), 0.0f);
}
