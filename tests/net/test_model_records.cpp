// Model, material, texture, mesh and light records read from fixtures written byte by byte from their layouts,
// and hostile variants of them.
#include "ModelRecordBytes.h"
#include "net/ObjectModelRecords.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>

namespace
{
// Two materials: the first with an albedo colour and a 2 x 2 RGBA texture, roughness from kind 31 (0.3) beside
// kind 23 (0.9), and a metre size of 2.5; the second without properties.
QByteArray twoMaterials()
{
    // The explicit length of 16 (2 x 2 texels of 4 bytes) is needed because the literal holds zero
    // bytes; without it the array would end after the first 0xFF.
    const QByteArray texels("\xFF\x00\x00\xFF\x00\xFF\x00\xFF\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 16);
    RecordBytes albedo;
    albedo.colour(255, 128, 0).raw(textureRecord({texels}, textureFlags(10, 8), 2, 2)).u8(0);
    RecordBytes rough23;
    rough23.f32(0.9f).raw(noTexture());
    RecordBytes rough31;
    rough31.f32(0.3f).raw(noTexture());
    RecordBytes model;
    model.u8(2);
    // A material starts with its flags and a property count. Each property is then a kind byte and
    // a length-prefixed blob, and the metre size comes after the last property, so a misread blob
    // length also spoils the metre size and the next material.
    model.u32((1u << 2) | (1u << 4)).u8(3);
    model.u8(20).blob(albedo.bytes).u8(23).blob(rough23.bytes).u8(31).blob(rough31.bytes);
    model.f32(2.5f);
    model.u32(0).u8(0).f32(1.0f);
    return model.bytes;
}
} // namespace

TEST(ModelRecords, ModelDataGivesItsMaterialsAndPropertyData)
{
    QVector<SMaterialRecord> materials;
    // Reading goes in two steps: readModelData splits the record and keeps each property's bytes,
    // and readMaterialProperty decodes them later for the kind it is given.
    ASSERT_TRUE(readModelData(twoMaterials(), materials));
    ASSERT_EQ(materials.size(), 2);
    EXPECT_EQ(materials[0].flags, (1u << 2) | (1u << 4));
    EXPECT_FLOAT_EQ(materials[0].textureMeterSize, 2.5f);
    ASSERT_EQ(materials[0].properties.size(), 3);
    EXPECT_EQ(materials[1].properties.size(), 0);

    SMaterialPropertyValue albedo;
    ASSERT_TRUE(readMaterialProperty(20, materials[0].properties[0].data, albedo));
    EXPECT_EQ(albedo.colour, QColor(255, 128, 0));
    ASSERT_EQ(albedo.texture.layers.size(), 1);
    EXPECT_EQ(albedo.texture.width, 2);
    EXPECT_EQ(albedo.texture.formatIndex(), 8);
    EXPECT_TRUE(albedo.texture.texelSource());

    SMaterialPropertyValue roughness;
    ASSERT_TRUE(readMaterialProperty(31, materials[0].properties[2].data, roughness));
    EXPECT_FLOAT_EQ(roughness.value, 0.3f);
    EXPECT_TRUE(roughness.texture.layers.isEmpty());

    // Empty data stands for the defaults: one material, flags 0, metre size 1; roughness and normal strength 1.
    ASSERT_TRUE(readModelData(QByteArray(), materials));
    ASSERT_EQ(materials.size(), 1);
    EXPECT_EQ(materials[0].flags, 0u);
    EXPECT_FLOAT_EQ(materials[0].textureMeterSize, 1.0f);
    for (quint8 kind : {quint8(23), quint8(24)}) {
        ASSERT_TRUE(readMaterialProperty(kind, QByteArray(), roughness));
        EXPECT_FLOAT_EQ(roughness.value, 1.0f) << int(kind);
    }
    EXPECT_FALSE(readMaterialProperty(21, QByteArray("x"), roughness)); // no layout: the caller ignores it
}

TEST(ModelRecords, TextureTransformFollowsUnlessFlagBit17AndEmissionCarriesPercentAndIntensity)
{
    // With a transform: 12 floats after the size; then the percent byte and the intensity.
    QByteArray withTransform = textureRecord({QByteArray(4, 'a')}, 7, 1, 1);
    RecordBytes emission;
    emission.colour(10, 20, 30).raw(withTransform).u8(50).f32(1234.5f);
    SMaterialPropertyValue value;
    ASSERT_TRUE(readMaterialProperty(30, emission.bytes, value));
    EXPECT_EQ(value.percent, 50);
    // The intensity is the last field, so it is right only if the reader stepped over exactly the
    // 48 transform bytes (12 floats of 4) and the percent byte.
    EXPECT_FLOAT_EQ(value.intensity, 1234.5f);
    EXPECT_EQ(value.texture.sourceKind(), 7);

    // Bit 17: the percent byte follows the size directly.
    RecordBytes bare;
    bare.colour(10, 20, 30).raw(textureRecord({QByteArray(4, 'a')}, 7 | (1u << 17), 1, 1)).u8(50).f32(99.0f);
    ASSERT_TRUE(readMaterialProperty(30, bare.bytes, value));
    EXPECT_EQ(value.percent, 50);
    EXPECT_FLOAT_EQ(value.intensity, 99.0f);
}

// Every prefix of a record is cut short: it is refused, and never read past its end.
TEST(ModelRecords, TruncatedAndHostileModelDataIsRefused)
{
    const QByteArray model = twoMaterials();
    QVector<SMaterialRecord> materials;
    // Starts at 1 because empty data is valid and gives the defaults, and stops before the full
    // length, which is valid too.
    for (int n = 1; n < model.size(); ++n)
        EXPECT_FALSE(readModelData(model.left(n), materials)) << n;

    struct Case
    {
        const char* name;
        QByteArray bytes;
    };
    // Apart from the zero count, each case asks for more than follows. 255 materials need at least
    // 255 x 9 = 2295 bytes and 9 are there; 200 properties need a kind and a length each and only
    // 4 bytes remain. 0x7FFFFFFF is the largest signed 32-bit value, so adding it to a position
    // held in an int would overflow.
    const Case cases[] = {
        {"no material", RecordBytes().u8(0).bytes},
        {"255 materials in 9 bytes", RecordBytes().u8(255).u32(0).u8(0).f32(1).bytes},
        {"property count past the data", RecordBytes().u8(1).u32(0).u8(200).f32(1).bytes},
        {"property blob of 2 GB", RecordBytes().u8(1).u32(0).u8(1).u8(20).u32(0x7FFFFFFF).f32(1).bytes},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(readModelData(c.bytes, materials, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        EXPECT_TRUE(materials.isEmpty()) << c.name;
    }

    RecordBytes hugeLayers;
    hugeLayers.f32(0.5f).u32(0xFFFFFFFFu).u32(0).u16(1).u16(1);
    SMaterialPropertyValue value;
    EXPECT_FALSE(readMaterialProperty(23, hugeLayers.bytes, value));
}

TEST(ModelRecords, TextureDataFromTexelsImagesAndCompressedLayers)
{
    STextureData data;
    QString error, warnings;

    // RGB8 texels (format 2) become RGBA bytes; two layers follow each other in the level.
    STextureRecord rgb;
    rgb.flags = textureFlags(10, 2);
    rgb.width = 2;
    rgb.height = 1;
    rgb.layers = {{QByteArray("\x01\x02\x03\x04\x05\x06", 6), {}}, {QByteArray("\x07\x08\x09\x0A\x0B\x0C", 6), {}}};
    ASSERT_TRUE(buildTextureData(rgb, data, &error, &warnings)) << error.toStdString();
    EXPECT_EQ(data.levelCount, 0); // the chain is generated from level 0
    ASSERT_EQ(data.levels.size(), 1);
    // Each 3-byte texel gains an alpha of 0xFF: 2 layers x 2 texels x 4 bytes = 16, with layer 1
    // starting at byte 8.
    EXPECT_EQ(data.levels[0], QByteArray("\x01\x02\x03\xFF\x04\x05\x06\xFF\x07\x08\x09\xFF\x0A\x0B\x0C\xFF", 16));
    EXPECT_FALSE(data.compressedTexels);

    // Two stored levels, ready-made, of a DXT1 texture (8 bytes a block): blocks are kept as they are.
    STextureRecord dxt;
    dxt.flags = textureFlags(10, 7, 2, texrecord::kReadyMipLevels);
    dxt.width = 8;
    dxt.height = 4;
    // Stored levels each have their byte size in front. 8 x 4 texels are 2 x 1 blocks of 4 x 4, so
    // 16 bytes; the 4 x 2 level still takes one whole block, so 8 bytes.
    dxt.layers = {{RecordBytes().u32(16).raw(QByteArray(16, 'A')).u32(8).raw(QByteArray(8, 'B')).bytes, {}}};
    ASSERT_TRUE(buildTextureData(dxt, data, &error, &warnings));
    EXPECT_TRUE(data.compressedTexels);
    EXPECT_EQ(data.levelCount, 2);
    ASSERT_EQ(data.levelSizes.size(), 2);
    EXPECT_EQ(data.levelSizes[1], QSize(4, 2));
    EXPECT_EQ(data.levels[1], QByteArray(8, 'B'));

    // An encoded image (source kind 1), compressed in Qt's form, sRGB to linear asked for.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(200, 100, 50));
    image.setPixel(0, 0, qRgb(1, 2, 3));
    STextureRecord png;
    png.flags = textureFlags(1, 8, 0, texrecord::kCompressedLayers | texrecord::kLinearize);
    png.width = 3;
    png.height = 2;
    // qCompress puts a 4-byte big-endian uncompressed length in front of the zlib stream; the
    // layer has to be unpacked first and then decoded as an image.
    png.layers = {{qCompress(pngBytes(image)), {}}};
    ASSERT_TRUE(buildTextureData(png, data, &error, &warnings)) << error.toStdString();
    // The conversion is only passed on as a flag: the bytes checked below are still the sRGB
    // values that went in, such as 200 = 0xC8.
    EXPECT_TRUE(data.linearize);
    ASSERT_EQ(data.levels[0].size(), 24);
    EXPECT_EQ(data.levels[0].left(4), QByteArray("\x01\x02\x03\xFF", 4)); // first row first, not flipped
    EXPECT_EQ(data.levels[0].mid(4, 4), QByteArray("\xC8\x64\x32\xFF", 4));
    EXPECT_TRUE(warnings.isEmpty());
}

// A level that cannot be used stays empty (the texture keeps the rest); what cannot be made at all is refused.
TEST(ModelRecords, BadLayersGiveEmptyLevelsAndImpossibleTexturesAreRefused)
{
    STextureData data;
    auto build = [&](const STextureRecord& t, QString* warnings) {
        return buildTextureData(t, data, nullptr, warnings);
    };
    auto texture = [](quint32 flags, int w, int h, const QByteArray& layer) {
        STextureRecord t;
        t.flags = flags;
        t.width = quint16(w);
        t.height = quint16(h);
        t.layers = {{layer, {}}};
        return t;
    };
    QByteArray hugeAnnounced = qCompress(QByteArray(16, 'x'));
    qToBigEndian<quint32>(0x7FFFFFFF, hugeAnnounced.data()); // announces 2 GB

    QImage bigger(8, 8, QImage::Format_RGB32);
    bigger.fill(Qt::red);
    struct Level
    {
        const char* name;
        STextureRecord texture;
    };
    // In these cases the layer can be followed but the content of its level cannot be used. The
    // bad zlib announces 4 bytes, right for one RGBA texel, and then has no valid stream. The
    // wrong-length case says 12 and holds 12, where 2 x 2 x 4 = 16 are needed.
    const Level emptyLevels[] = {
        {"bad zlib",
         texture(textureFlags(10, 8, 0, texrecord::kCompressedLayers), 1, 1, QByteArray("\0\0\0\4junk", 8))},
        {"announced 2 GB", texture(textureFlags(10, 8, 0, texrecord::kCompressedLayers), 2, 2, hugeAnnounced)},
        {"image of another size", texture(textureFlags(1, 8), 4, 4, pngBytes(bigger))},
        {"not an image", texture(textureFlags(1, 8), 4, 4, QByteArray(64, 'z'))},
        {"texels of the wrong length",
         texture(textureFlags(10, 8, 1), 2, 2, RecordBytes().u32(12).raw(QByteArray(12, 'q')).bytes)},
    };
    for (const Level& c : emptyLevels) {
        QString warnings;
        ASSERT_TRUE(build(c.texture, &warnings)) << c.name;
        // The unusable level keeps its place in the list, empty, so a level's index does not
        // shift; the warning is the sign that something was dropped.
        ASSERT_EQ(data.levels.size(), 1) << c.name;
        EXPECT_TRUE(data.levels[0].isEmpty()) << c.name;
        EXPECT_FALSE(warnings.isEmpty()) << c.name;
    }

    // Here sizes or structure rule the texture out as a whole. A 2 x 2 texture has only two levels
    // (2 x 2 and 1 x 1), so 3 cannot be stored; 4 x 4 x 4 = 64 bytes are wanted from 63; a level
    // size of 1000 runs past the 4 bytes behind it; 16384 x 16384 x 4 is 2^30 bytes against an
    // empty layer.
    const Level refused[] = {
        {"no layers", STextureRecord()},
        {"zero width", texture(textureFlags(10, 8), 0, 4, QByteArray(16, 'a'))},
        {"wider than 16384", texture(textureFlags(10, 8), 16385, 1, QByteArray(4, 'a'))},
        {"3 stored levels of a 2 x 2 texture", texture(textureFlags(10, 8, 3), 2, 2, QByteArray(40, 'a'))},
        {"texels past the layer", texture(textureFlags(10, 8), 4, 4, QByteArray(63, 'a'))},
        {"level size past the layer", texture(textureFlags(10, 8, 1), 1, 1, RecordBytes().u32(1000).raw("abcd").bytes)},
        {"16384 x 16384 x 4 bytes", texture(textureFlags(10, 8), 16384, 16384, QByteArray())},
    };
    for (const Level& c : refused)
        EXPECT_FALSE(build(c.texture, nullptr)) << c.name;
    STextureRecord manyLayers = texture(textureFlags(10, 3), 1, 1, QByteArray(1, 'a'));
    manyLayers.layers.resize(256);
    EXPECT_FALSE(build(manyLayers, nullptr));
}

TEST(ModelRecords, StochasticDataFollowsEachLayersTexels)
{
    STextureRecord t;
    t.flags = textureFlags(10, 3, 0, texrecord::kStochasticData);
    t.width = 2;
    t.height = 2;
    const QByteArray layer0 =
        RecordBytes().raw("abcd").u32(2).f32(0.25f).f32(-1.5f).u32(1).vec3(1, 2, 3).bytes; // 4 R8 texels
    const QByteArray layer1 = RecordBytes().raw("efgh").u32(1).f32(7.0f).u32(1).vec3(4, 5, 6).bytes;
    t.layers = {{layer0, {}}, {layer1, {}}};
    STextureData data;
    QString error;
    ASSERT_TRUE(buildTextureData(t, data, &error)) << error.toStdString();
    ASSERT_TRUE(data.hasStochasticData);
    // The floats of both layers are joined in layer order: (2 + 1) x 4 = 12 bytes, in host byte
    // order since they are read through a plain cast. Index 2 is therefore the first float of
    // layer 1.
    ASSERT_EQ(data.stochasticTable.size(), 12);
    const float* floats = reinterpret_cast<const float*>(data.stochasticTable.constData());
    EXPECT_FLOAT_EQ(floats[0], 0.25f);
    EXPECT_FLOAT_EQ(floats[1], -1.5f);
    EXPECT_FLOAT_EQ(floats[2], 7.0f);
    ASSERT_EQ(data.stochasticVectors.size(), 2);
    EXPECT_EQ(data.stochasticVectors[1], QVector3D(4, 5, 6));

    // Only layer 1 is changed. A million floats need 4000000 bytes and none follow, and the whole
    // texture is refused although layer 0 is good.
    t.layers[1].data = RecordBytes().raw("efgh").u32(1000000).bytes; // float count past the layer
    EXPECT_FALSE(buildTextureData(t, data, &error));
}

namespace
{
// A quad of 4 vertices, 2 triangles and 2 ranges.
RecordBytes quadMesh()
{
    RecordBytes m;
    m.vec3(-1, -2, 0).vec3(1, 2, 0.5f);
    // The count is in vertices, not floats: 4 stands for 12 floats. In the same way the triangle
    // count 2 below stands for 6 indices, and the range count 2 for two pairs of first triangle
    // and triangle count.
    m.u32(4).rawF32({-1, -2, 0, 1, -2, 0, 1, 2, 0, -1, 2, 0.5f});
    m.u32(4).rawF32({0, 0, 1, 0, 1, 1, 0, 1});
    m.u32(4).rawF32({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
    m.u32(2).rawU16({0, 1, 2, 0, 2, 3});
    m.u32(2).rawU32({0, 1, 1, 1});
    return m;
}
} // namespace

TEST(ModelRecords, MeshArraysAreLittleEndianBehindBigEndianCounts)
{
    SObjectMesh mesh;
    QString error;
    ASSERT_TRUE(readObjectMesh(quadMesh().bytes, mesh, &error)) << error.toStdString();
    EXPECT_EQ(mesh.bboxMin, QVector3D(-1, -2, 0));
    EXPECT_EQ(mesh.bboxMax, QVector3D(1, 2, 0.5f));
    ASSERT_EQ(mesh.positions.size(), 4);
    EXPECT_EQ(mesh.positions[3], QVector3D(-1, 2, 0.5f));
    EXPECT_EQ(mesh.texCoords[1], QVector2D(1, 0));
    EXPECT_EQ(mesh.normals[2], QVector3D(0, 0, 1));
    ASSERT_EQ(mesh.triangles.size(), 2);
    EXPECT_EQ(mesh.triangles[1].c, 3u);
    ASSERT_EQ(mesh.ranges.size(), 2);
    EXPECT_EQ(mesh.ranges[1].firstTriangle, 1u);

    ASSERT_TRUE(readObjectMesh(QByteArray(), mesh));
    EXPECT_TRUE(mesh.positions.isEmpty());
    EXPECT_EQ(mesh.bboxMax, QVector3D());
}

TEST(ModelRecords, MeshCountsIndicesAndRangesAreCheckedBeforeUse)
{
    const QByteArray good = quadMesh().bytes;
    SObjectMesh mesh;
    for (int n = 1; n < good.size(); ++n)
        EXPECT_FALSE(readObjectMesh(good.left(n), mesh)) << n;

    // The arrays keep their full length whatever the counts say, so one argument at a time can be
    // made wrong. The valid values are 4, 4, 3 and a range start of 0 or 1; the one range always
    // covers a single triangle.
    auto variant = [](int texCoords, int normals, quint16 index, quint32 rangeFirst, quint32 vertexCount = 4) {
        RecordBytes m;
        m.vec3(0, 0, 0).vec3(1, 1, 1);
        m.u32(vertexCount).rawF32({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
        m.u32(quint32(texCoords)).rawF32({0, 0, 1, 0, 1, 1, 0, 1});
        m.u32(quint32(normals)).rawF32({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
        m.u32(2).rawU16({0, 1, 2, 0, 2, index});
        m.u32(1).rawU32({rangeFirst, 1});
        return m.bytes;
    };
    struct Case
    {
        const char* name;
        QByteArray bytes;
    };
    // The range check must survive wrap-around: 2 + 1 = 3 is past the 2 triangles, but 0xFFFFFFFF
    // + 1 is 0 in 32 bits and would look fine. The size of a billion vertices of 12 bytes does not
    // fit in 32 bits either.
    const Case cases[] = {
        {"3 texture coordinates for 4 vertices", variant(3, 4, 3, 0)},
        {"5 normals for 4 vertices", variant(4, 5, 3, 0)},
        {"index 4 of 4 vertices", variant(4, 4, 4, 0)},
        {"range from triangle 2 of 2", variant(4, 4, 3, 2)},
        {"range from 0xFFFFFFFF", variant(4, 4, 3, 0xFFFFFFFFu)},
        {"a billion vertices", variant(4, 4, 3, 0, 1000000000u)},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(readObjectMesh(c.bytes, mesh, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
    // The range 1 + 1 = 2 ends exactly at the triangle count and is accepted, which also shows
    // that the builder's records are refused above for the value that was changed.
    EXPECT_TRUE(readObjectMesh(variant(4, 4, 3, 1), mesh));
}

// A mesh of more than 65536 vertices: its 16-bit indices can name only the first 65536, so a record whose
// triangles are 32-bit (the only layout that fills it exactly) is read as such.
TEST(ModelRecords, MeshesOfMoreThan65536VerticesMayCarry32BitIndices)
{
    const quint32 n = 70000;
    auto mesh = [&](bool wide) {
        RecordBytes m;
        m.vec3(0, 0, 0).vec3(1, 1, 1);
        for (int array : {3, 2, 3}) {
            m.u32(n);
            m.raw(QByteArray(int(n) * array * 4, '\0'));
        }
        m.u32(2);
        // No field names the index width; it follows from the length. Two triangles take 24 bytes
        // as 32-bit and 12 as 16-bit indices, and just one of them leaves exactly the range list
        // behind it. Cut to 16 bits, 65536 would turn into 0.
        if (wide)
            m.rawU32({n - 3, n - 2, n - 1, 0, 1, 65536});
        else
            m.rawU16({0, 1, 65535, 2, 3, 4});
        m.u32(1).rawU32({0, 2});
        return m.bytes;
    };
    SObjectMesh read;
    QString error;
    ASSERT_TRUE(readObjectMesh(mesh(true), read, &error)) << error.toStdString();
    ASSERT_EQ(read.triangles.size(), 2);
    EXPECT_EQ(read.triangles[0].c, n - 1);
    EXPECT_EQ(read.triangles[1].c, 65536u);
    ASSERT_TRUE(readObjectMesh(mesh(false), read, &error)) << error.toStdString();
    EXPECT_EQ(read.triangles[0].c, 65535u);
    EXPECT_EQ(read.triangles[1].c, 4u);
}

namespace
{
RecordBytes lightRecord(quint32 flags, const QByteArray& distributions)
{
    RecordBytes l;
    l.u32(flags).f32(30).f32(180).f32(0.5f).f32(-1).u32(0x80FF8000u).f32(250).u16(3200).blob(distributions);
    return l;
}

QByteArray distribution(float minAngle, float maxAngle, std::initializer_list<float> samples, const QString& name)
{
    RecordBytes d;
    d.f32(minAngle).f32(maxAngle).u32(quint32(samples.size())).rawF32(samples);
    // The name length is in bytes, two for each UTF-16 unit, so a one-letter name gives 2 and an
    // empty name 0.
    d.u32(quint32(name.size() * 2));
    for (QChar c : name)
        d.u16(c.unicode());
    return d.bytes;
}
} // namespace

TEST(ModelRecords, LightRecordAndItsDistributions)
{
    SLightRecord light;
    ASSERT_TRUE(readLightRecord(QByteArray(), light));
    EXPECT_FLOAT_EQ(light.angle1, 45.0f);
    EXPECT_FLOAT_EQ(light.minRange, 0.01f);
    EXPECT_FLOAT_EQ(light.maxRange, -1.0f);
    EXPECT_EQ(light.color, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(light.intensity, 100.0f);
    EXPECT_EQ(light.colorTemperature, 6500);

    // The two follow each other without a count in front; how many to read comes from the mode
    // taken from the light's flags.
    const QByteArray two = distribution(0, 90, {1, 0.5f, 0}, QStringLiteral("a")) + distribution(10, 20, {2}, {});
    QString error;
    // Shifts bind tighter than the or, so the flags are 16 | 1 = 17: the low bits give shape 1 and
    // the bits from 3 up give mode 2.
    ASSERT_TRUE(readLightRecord(lightRecord(2u << 3 | 1, two).bytes, light, &error)) << error.toStdString();
    EXPECT_EQ(light.shape(), 1);
    EXPECT_EQ(light.distributionMode(), 2);
    EXPECT_FLOAT_EQ(light.angle1, 30.0f);
    EXPECT_TRUE(isHalfSpaceAngle(light.angle2));
    EXPECT_EQ(light.color, 0x80FF8000u);
    EXPECT_EQ(light.colorTemperature, 3200);

    QVector<SLightDistribution> d;
    ASSERT_TRUE(readLightDistributions(light.distributionData, 2, d));
    ASSERT_EQ(d.size(), 2);
    EXPECT_EQ(d[0].samples, QVector<float>({1, 0.5f, 0}));
    EXPECT_EQ(d[0].name, QStringLiteral("a"));
    EXPECT_FLOAT_EQ(d[1].minAngle, 10.0f);
    EXPECT_EQ(d[1].samples, QVector<float>({2}));
    // Mode 1 reads the first one only; empty data gives the default (0 to 180 degrees, two zeros).
    ASSERT_TRUE(readLightDistributions(light.distributionData, 1, d));
    EXPECT_EQ(d.size(), 1);
    ASSERT_TRUE(readLightDistributions(QByteArray(), 1, d));
    EXPECT_FLOAT_EQ(d[0].maxAngle, 180.0f);
    EXPECT_EQ(d[0].samples, QVector<float>({0, 0}));
    // Two asked for, one there; a sample count past the data.
    EXPECT_FALSE(readLightDistributions(distribution(0, 90, {1}, {}), 2, d));
    // 0x40000000 samples of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic, so a length
    // check done that way would pass.
    EXPECT_FALSE(readLightDistributions(RecordBytes().f32(0).f32(1).u32(0x40000000).bytes, 1, d));

    // The test for 180 has a small tolerance: 180.0005 still counts and 179.99 does not.
    EXPECT_FALSE(isHalfSpaceAngle(179.99f));
    EXPECT_TRUE(isHalfSpaceAngle(180.0005f));
}

// Light records carry 4-byte floats: one written with 8-byte doubles (as the effect descriptions travel) does not
// fit the layout and is refused instead of being read as other values.
TEST(ModelRecords, LightRecordFloatsAreFourBytes)
{
    const QByteArray single = lightRecord(0, QByteArray()).bytes;
    SLightRecord light;
    for (int n = 1; n < single.size(); ++n)
        EXPECT_FALSE(readLightRecord(single.left(n), light)) << n;

    RecordBytes doubles;
    doubles.u32(0).f64(30).f64(180).f64(0.5).f64(-1).u32(0x80FF8000u).f64(250).u16(3200).blob(QByteArray());
    SLightRecord asDoubles;
    const bool read = readLightRecord(doubles.bytes, asDoubles);
    // Either outcome passes: a refusal, or a read whose first angle is not 30; only taking the
    // doubles for the right angle fails.
    EXPECT_TRUE(!read || asDoubles.angle1 != 30.0f);
}
