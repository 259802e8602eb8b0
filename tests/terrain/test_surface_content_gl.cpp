// The surface content programs on llvmpipe: block compression into the compressed arrays, the normal resolve, the
// mask and material passes of a tile, the splatting, and the colour functions against their CPU twins.
#include "GLTestFixture.h"
#include "PreparedPrograms.h"
#include "WaitUntil.h"
#include "tests/terrain/SurfaceTestSupport.h"

#include "terrain/maps/BlockCompression.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceColour.h"
#include "terrain/maps/SurfaceContent.h"
#include "terrain/maps/SurfaceData.h"

#include "terrain/maps/uploadTileSurfaceData.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include "net/VisualTypes.h"

#include <QFile>
#include <QOpenGLContext>
#include <QImage>
#include <QtEndian>

#include <QOpenGLFunctions_4_5_Compatibility>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

using namespace surfacemap;
using P = CTerrainMapProcessor;
using namespace surfacetest;

namespace
{
QOpenGLFunctions_4_5_Compatibility* f()
{
    return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
}

P::SParameters parameters(bool highTier)
{
    P::SParameters p;
    p.layerCount = 4;
    p.gpuMemoryKiB = [highTier] { return highTier ? qint64(8) << 20 : qint64(0); };
    return p;
}

// A 256 x 256 texture of the format filled from a function of the texel.
GLTexture makeSource(GLenum format, GLenum pixelFormat, int channels,
                     const std::function<std::array<float, 4>(int, int)>& texel)
{
    std::vector<float> pixels(size_t(256 * 256 * channels));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const auto v = texel(x, y);
            for (int k = 0; k < channels; ++k)
                pixels[size_t((y * 256 + x) * channels + k)] = v[size_t(k)];
        }
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    f()->glTextureStorage2D(t, 1, format, 256, 256);
    f()->glTextureSubImage2D(t, 0, 0, 0, 256, 256, pixelFormat, GL_FLOAT, pixels.data());
    return t;
}

// An int uniform of a program (-1 when the program has none of that name).
int programInt(GLuint program, const char* name)
{
    const GLint location = f()->glGetUniformLocation(program, name);
    GLint value = -1;
    if (location >= 0)
        f()->glGetUniformiv(program, location, &value);
    return value;
}

std::vector<quint32> readBlocks(GLuint texture)
{
    std::vector<quint32> blocks(64 * 64 * 4);
    f()->glGetTextureImage(texture, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(blocks.size() * 4), blocks.data());
    return blocks;
}

Block blockAt(const std::vector<quint32>& blocks, int bx, int by)
{
    const size_t i = size_t((by * 64 + bx) * 4);
    return {blocks[i], blocks[i + 1], blocks[i + 2], blocks[i + 3]};
}

// What a shader reads from a layer of a compressed array at each texel (the driver's decoder).
std::vector<float> sampleLayer(GLuint array, int layer)
{
    std::vector<float> texels(256 * 256 * 4);
    f()->glGetTextureSubImage(array, 0, 0, 0, layer, 256, 256, 1, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4),
                              texels.data());
    return texels;
}

// The colour pattern of the compression tests: smooth ramps with a sharp square in the lower left corner.
std::array<float, 4> pattern(int x, int y)
{
    if (x < 64 && y < 64)
        return {0.9f, 0.1f, 0.05f, 1.0f};
    return {float(x) / 255.0f, float(y) / 255.0f, 0.5f + 0.4f * std::sin(float(x + y) * 0.05f), 1.0f};
}

// A stand-in for the areal road program: full road coverage into the mask's blue.
P::SProgramSources roadMaskProgram()
{
    P::SProgramSources s;
    s.vertex = {P::SShaderObject{writeFile(QStringLiteral("test_roadAreal.vsh"), R"(
layout(location = 0) in vec2 position;
vec4 applyViewport(vec2 p);
void main() { gl_Position = applyViewport(position); }
)"),
                                 {}},
                P::SShaderObject{QStringLiteral(":/surfaceCommon.glsl"), {}}};
    s.fragment = {P::SShaderObject{writeFile(QStringLiteral("test_roadAreal.fsh"),
                                             "out vec4 mask;\nvoid main() { mask = vec4(0.0, 0.0, 1.0, 1.0); }\n"),
                                   {}}};
    return s;
}
// The splatting program with a stand-in for the ground materials (the material sampling is not part of these
// tests): every ground reads as one fixed colour.
P::SProgramSources splattingWithFixedGround()
{
    P::SProgramSources s = P::defaultSources(P::SplattingProgram);
    const QString ground = writeFile(QStringLiteral("test_splattingGround.glsl"), R"(
struct GroundSample { vec3 colour; vec3 normal; float roughness; float height; float specular; float grass; };
void splatGround(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                 bool wantGround, bool wantSnow, out GroundSample g, out vec3 snowColour, out vec3 snowNormal,
                 out float snowHeight)
{
    g.colour = vec3(0.1, 0.3, 0.05);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 0.5;
    g.height = 0.25;
    g.specular = 0.04;
    g.grass = 1.0;
    snowColour = vec3(1.0);
    snowNormal = vec3(0.0, 0.0, 1.0);
    snowHeight = 1.0;
}
)");
    QList<P::SShaderObject> fragment;
    for (const P::SShaderObject& o : s.fragment)
        if (!o.file.contains(QLatin1String("getMaterials")) && !o.file.contains(QLatin1String("procedural"))
            && !o.file.endsWith(QLatin1String("/splatting.glsl")))
            fragment.append(o);
    fragment.append(P::SShaderObject{ground, {}});
    s.fragment = fragment;
    return s;
}
} // namespace

class SurfaceContentGL : public GLTest
{
protected:
    GlobalVisualSettings settings;
};

TEST_F(SurfaceContentGL, ColourBlocksCopiedIntoTheCompressedArrayDecodeAsOnTheCpu)
{
    P processor(&settings, parameters(true));
    processor.initialize(nullptr);
    CSurfaceContentPasses passes(&processor);
    // Linear colour in a float texture, so that the program reads exactly these values.
    GLTexture source = makeSource(GL_RGBA32F, GL_RGBA, 4, pattern);
    const GLuint blocksTexture = passes.compressColorBC3(source);
    ASSERT_NE(blocksTexture, 0u);
    const auto blocks = readBlocks(blocksTexture);

    // The GPU encoder against the CPU encoder: the same blocks but for rare rounding at index boundaries.
    int differing = 0;
    for (int by = 0; by < 64; ++by)
        for (int bx = 0; bx < 64; ++bx) {
            std::array<Texel3, 16> rgb{};
            for (int i = 0; i < 16; ++i) {
                const auto p = pattern(bx * 4 + i % 4, by * 4 + i / 4);
                rgb[size_t(i)] = {p[0], p[1], p[2]};
            }
            if (encodeYCoCgDxt5(rgb) != blockAt(blocks, bx, by))
                ++differing;
        }
    EXPECT_LE(differing, 64 * 64 / 50);

    // The blocks copied into a tile's BC3 layer read back unchanged and sample as the CPU decodes them.
    f()->glCopyImageSubData(blocksTexture, GL_TEXTURE_2D, 0, 0, 0, 0, processor.map(P::ColorMap), GL_TEXTURE_2D_ARRAY,
                            0, 0, 0, 2, 64, 64, 1);
    expectNoGLError("copy into the compressed layer");
    std::vector<quint32> stored(64 * 64 * 4);
    f()->glGetCompressedTextureSubImage(processor.map(P::ColorMap), 0, 0, 0, 2, 256, 256, 1, GLsizei(stored.size() * 4),
                                        stored.data());
    EXPECT_EQ(stored, blocks);
    const auto sampled = sampleLayer(processor.map(P::ColorMap), 2);
    float worst = 0.0f, worstColour = 0.0f;
    for (int by = 0; by < 64; ++by)
        for (int bx = 0; bx < 64; ++bx) {
            const auto decoded = decodeBc3(blockAt(blocks, bx, by));
            for (int i = 0; i < 16; ++i) {
                const int x = bx * 4 + i % 4, y = by * 4 + i / 4;
                const float* s = &sampled[size_t((y * 256 + x) * 4)];
                for (int k = 0; k < 4; ++k)
                    worst = std::max(worst, std::abs(s[k] - decoded[size_t(i)][size_t(k)]));
                const Texel3 rgb = yCoCgToRgb({s[0], s[1], s[2], s[3]});
                const auto p = pattern(x, y);
                for (int k = 0; k < 3; ++k)
                    worstColour = std::max(worstColour, std::abs(rgb[size_t(k)] - p[size_t(k)]));
            }
        }
    EXPECT_LE(worst, 1.01f / 255.0f);
    EXPECT_LT(worstColour, 0.06f);
    expectNoGLError("colour blocks");
}

TEST_F(SurfaceContentGL, NormalBlocksCopiedIntoTheBc5ArrayKeepTheFlatNormalAtHalf)
{
    P processor(&settings, parameters(true));
    processor.initialize(nullptr);
    ASSERT_NE(processor.map(P::NormalMap), 0u);
    CSurfaceContentPasses passes(&processor);
    // Flat normals in the left half, a slope in the right half.
    const auto normal = [](int x, int y) {
        return x < 128 ? std::array<float, 4>{0.5f, 0.5f, 0, 0}
                       : std::array<float, 4>{0.5f + 0.3f * float(y) / 255.0f, 0.4f, 0, 0};
    };
    GLTexture source = makeSource(GL_RG16F, GL_RG, 2, normal);
    const GLuint blocksTexture = passes.compressNormalBC5(source);
    ASSERT_NE(blocksTexture, 0u);
    const auto blocks = readBlocks(blocksTexture);
    f()->glCopyImageSubData(blocksTexture, GL_TEXTURE_2D, 0, 0, 0, 0, processor.map(P::NormalMap), GL_TEXTURE_2D_ARRAY,
                            0, 0, 0, 1, 64, 64, 1);
    expectNoGLError("copy into the BC5 layer");
    const auto sampled = sampleLayer(processor.map(P::NormalMap), 1);
    for (int y = 0; y < 256; y += 5)
        for (int x = 0; x < 256; x += 7) {
            const float* s = &sampled[size_t((y * 256 + x) * 4)];
            const auto decoded = decodeBc5(blockAt(blocks, x / 4, y / 4))[size_t((y % 4) * 4 + x % 4)];
            EXPECT_NEAR(s[0], decoded[0], 1.01f / 255.0f);
            EXPECT_NEAR(s[1], decoded[1], 1.01f / 255.0f);
            const auto n = normal(x, y);
            EXPECT_NEAR(s[0], n[0], x < 128 ? 1.0f / 255.0f : 0.01f) << x << " " << y;
            EXPECT_NEAR(s[1], n[1], 1.0f / 255.0f) << x << " " << y;
        }
    expectNoGLError("normal blocks");
}

// Set up with a program preparation installed, the processor asks it for the compression and resolve programs too
// (every tile uses them). While the preparation holds them back none is linked here, not even by a pass that wants
// one, and every tile waits at the processor's gate; once they come (warmed up on the worker) the tile is processed
// and its colour and normal are compressed.
TEST_F(SurfaceContentGL, CompressionAndResolveProgramsComeFromThePreparationAndTilesWaitForThem)
{
    using S = CPreparedProgramSlots::EState;
    const QStringList contentPrograms = {QStringLiteral("compressColorToBC3YCoCg"), QStringLiteral("compressNormalToBC5"),
                                         QStringLiteral("blitNormalmap")};
    const int programs[] = {CSurfaceContentPasses::ColourProgram, CSurfaceContentPasses::NormalProgram,
                            CSurfaceContentPasses::ResolveProgram};
    P::SParameters p = parameters(true);
    p.programSources.insert(P::SplattingProgram, splattingWithFixedGround());
    p.warmUpPrograms = true;
    LogCapture log;
    P processor(&settings, p);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);
    TestTile tile(15, 0, 0, 1);
    std::atomic<bool> held{true};
    {
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
        preparation.setWarmUpSize(QSize(64, 64));
        // Only the content passes' programs are held: the processor's own come as they are built.
        preparation.setHoldBack(
            [&held, contentPrograms](const QString& name) { return held.load() && contentPrograms.contains(name); });
        {
            CProgramPreparation::Scope scope(&preparation);
            processor.initialize(nullptr);
        }
        ASSERT_TRUE(processor.normalMapSwitch());
        for (int program : programs)
            EXPECT_EQ(passes.programState(program), S::Coming) << program;
        ASSERT_TRUE(waitUntil(
            [&] {
                preparation.collect();
                return processor.programsReady();
            },
            600000));
        glContext()->makeCurrent();
        EXPECT_FALSE(processor.tileProgramsReady(tile.tile, &tile.data)) << "the compression programs are coming";
        GLTexture source = makeSource(GL_RGBA32F, GL_RGBA, 4, pattern);
        EXPECT_EQ(passes.compressColorBC3(source), 0u);
        EXPECT_FALSE(passes.blitNormalMap(SSurfacePassContext()));
        for (int program : programs) {
            EXPECT_EQ(passes.programState(program), S::Coming) << "not linked here: " << program;
            EXPECT_EQ(passes.program(program), 0u);
        }

        held = false;
        ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
        for (int program : programs)
            EXPECT_NE(passes.program(program), 0u) << program;
        EXPECT_TRUE(processor.tileProgramsReady(tile.tile, &tile.data));
        processor.processTile(tile.tile, &tile.data);
    }
    EXPECT_TRUE(tile.cached->flags & P::MapsRendered);
    EXPECT_NE(passes.colourBlocks(), 0u) << "the colour was compressed";
    EXPECT_NE(passes.normalBlocks(), 0u) << "the normal was compressed";
    EXPECT_FALSE(log.contains("warm-up of")) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(log.contains("is not built"));
    expectNoGLError("content programs from the preparation");
}

// Asked at the processor's set-up, the compression and resolve programs (every tile waits for them) go ahead of the
// processor's set-up programs, which keep their order (the splatting of constant grounds first; the splatting with
// the material library waits for a tile that needs it).
TEST_F(SurfaceContentGL, CompressionAndResolveProgramsGoAheadOfTheSetUpsQueue)
{
    P processor(&settings, parameters(true));
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);
    QStringList expected = {QStringLiteral("compressColorToBC3YCoCg"), QStringLiteral("compressNormalToBC5"),
                            QStringLiteral("blitNormalmap"),
                            QLatin1String(P::programName(P::SplattingConstantProgram))};
    for (int program = 0; program < P::ProgramCount; ++program)
        if (!P::isAskedOnFirstUse(program) && program != P::SplattingConstantProgram)
            expected.append(QLatin1String(P::programName(program)));
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    CPreparationOrder order(preparation);
    ASSERT_TRUE(order.busy());
    {
        CProgramPreparation::Scope scope(&preparation);
        processor.initialize(nullptr);
    }
    ASSERT_TRUE(processor.normalMapSwitch());
    EXPECT_EQ(order.go(expected.size(), glContext()), expected);
    EXPECT_TRUE(processor.programsReady());
    EXPECT_TRUE(passes.programsReady(true));
    expectNoGLError("content program order");
}

// One tile with a lake and its border, a field with its border, two forests (one over the lake), a region over
// all of it and a road across the field: the mask, material and water-height layers it leaves.
TEST_F(SurfaceContentGL, WaterFieldForestAndRoadFillTheMaskAndMaterialLayers)
{
    P::SParameters p = parameters(false);
    p.programSources.insert(P::RoadArealProgram, roadMaskProgram());
    P processor(&settings, p);
    processor.initialize(nullptr);
    for (int program :
         {P::WaterMaskIndirectProgram, P::WaterMaskBorderIndirectProgram, P::WaterDepthProgram, P::FieldMaskProgram,
          P::FieldMaskBorderProgram, P::RegionMapProgram, P::GrassFieldRegionMaterialMapProgram,
          P::GrassFieldMaterialMapProgram, P::ForestMaterialMapProgram, P::RoadMaterialMapProgram,
          P::BuildingMaterialMapProgram, P::LinearWaterMaskProgram, P::RiverCenterLineProgram})
        EXPECT_NE(processor.program(program), 0u) << P::programName(program);

    TestTile t(14, 3, 5, 1);
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    for (quint16 x : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 44, 33})
        region.u16(x);
    v.field2 = {{3, region.data}};
    processor.updateTileCache(&t.data);

    const float fieldX0 = 140.5f / 256.0f; // the field's west border runs through texel centres of column 140
    const float fieldR = 8.0f / 256.0f;
    VertexBlock vb;
    const quint32 lake = vb.rectangle(0.1f, 0.1f, 0.4f, 0.4f);
    const quint32 field = vb.rectangle(fieldX0, 0.1f, 0.9f, 0.9f);
    const quint32 forest = vb.rectangle(0.7f, 0.5f, 0.95f, 0.95f);
    const quint32 wetForest = vb.rectangle(0.2f, 0.2f, 0.3f, 0.3f);
    const quint32 all = vb.rectangle(0.0f, 0.0f, 1.0f, 1.0f);
    const quint32 road = vb.rectangle(0.6f, 0.0f, 0.65f, 1.0f);
    const quint32 lakeBorder = vb.outline(0.1f, 0.1f, 0.4f, 0.4f);
    const quint32 fieldBorder = vb.outline(fieldX0, 0.1f, 0.9f, 0.9f);
    v.field21 = vb.bytes;
    const float minH = float(12.0 / 6371000.0);
    const QByteArray water =
        Bytes().f32(minH).f32(minH * 2).f32(4.0f / 256.0f).f32(1.0f).i32(-1).i32(7).i32(0).i32(0).data;
    Bytes fieldRecord;
    fieldRecord.f32(fieldR).f32(100.0f).i32(0).i32(5);
    for (int k = 0; k < 8; ++k)
        fieldRecord.f32(float(k));
    v.field22 = {{StandingWaterAreas, Bytes().command(6, 1, lake, 0).data},
                 {StandingWaterBorders, Bytes().command(5, 1, lakeBorder, 0).data},
                 {Fields, Bytes().command(6, 1, field, 0).data},
                 {FieldBorders, Bytes().command(5, 1, fieldBorder, 0).data},
                 {ForestAreas, Bytes().command(6, 1, forest, 9).command(6, 1, wetForest, 9).data},
                 {Regions, Bytes().command(6, 1, all, 3).data},
                 {ArealRoads, Bytes().command(6, 1, road, 0).data}};
    v.field23 = {{StandingWaterAreas, water},
                 {Fields, fieldRecord.data},
                 {ForestAreas, QByteArray(2 * kForestRecordSize, '\0')},
                 {ArealRoads, QByteArray(kRoadRecordSize, '\0')}};
    LogCapture log;
    uploadTileSurfaceData(&t.data);
    // Nothing refused; the upload's timing line (written when it takes over 10 ms, as on a loaded machine) is no
    // complaint.
    EXPECT_EQ(log.count(QString()) - log.count(QStringLiteral("uploadTileSurfaceData:")), 0)
        << log.lines().join('\n').toStdString();
    // The tree generation runs once the maps are drawn and still finds the tile's material target (with its
    // 4-texel border) and region target.
    struct ForestProbe : ISurfaceContentPasses
    {
        int calls = 0;
        int level = -1;
        GLuint region = 0;
        std::array<quint8, 4> material{};
        void generateTileForest(const SSurfacePassContext& c, GLuint, GLuint, GLuint m, GLuint r) override
        {
            ++calls;
            level = c.tile ? c.tile->level : -1;
            region = r;
            if (m)
                gl()->glGetTextureSubImage(m, 0, 210, 180, 0, 1, 1, 1, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4,
                                           material.data());
        }
    } probe;
    processor.setContentPasses(&probe);
    // In plain-colour mode (visual-mode bit 28) the field's colour pass paints its material's plain albedo.
    processor.setPlainColour(true);
    processor.processTile(t.tile, &t.data);
    processor.setContentPasses(nullptr);
    EXPECT_EQ(programInt(processor.program(P::GrassFieldMapProgram), "usePlainColor"), 1);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.level, 14);
    EXPECT_NE(probe.region, 0u);
    EXPECT_EQ(probe.material, (std::array<quint8, 4>{18, 9, 5, 0})); // field and forest, as in the layer below

    const auto mask = readLayer<quint8>(processor.map(P::SurfaceMask), 1, 256, 256, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    const auto at = [&mask](int x, int y, int c) { return int(mask[size_t(4 * (y * 256 + x) + c)]); };
    // The lake: full water inside, a ramp across its border (0.5 on the line at 25.6 texels).
    EXPECT_EQ(at(64, 64, 0), 255);
    EXPECT_NEAR(at(25, 64, 0), 124, 3); // 0.1 texel outside
    EXPECT_EQ(at(18, 64, 0), 0);
    // The field's border ramps its green from 0 one half-width out to 1 one half-width in.
    const struct
    {
        int x;
        float green;
    } ramp[] = {{128, 0.0f}, {132, 0.0f}, {136, 0.25f}, {140, 0.5f}, {144, 0.75f}, {148, 1.0f}, {170, 1.0f}};
    for (const auto& c : ramp)
        EXPECT_NEAR(at(c.x, 128, 1) / 255.0, c.green, 0.035) << c.x;
    EXPECT_EQ(at(20, 200, 1), 0);
    // The road keeps its blue where fields lie.
    EXPECT_EQ(at(160, 128, 2), 255);

    const auto material =
        readLayer<quint8>(processor.map(P::MaterialMap), 1, 248, 248, 4, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE);
    const auto texel = [&material](int x, int y) { // in the 256 target
        const size_t i = size_t(4 * ((y - 4) * 248 + (x - 4)));
        return std::array<int, 4>{material[i], material[i + 1], material[i + 2], material[i + 3]};
    };
    EXPECT_EQ(texel(210, 180), (std::array<int, 4>{18, 9, 5, 0})); // field and forest
    EXPECT_EQ(texel(170, 60), (std::array<int, 4>{16, 0, 5, 0}));  // field
    EXPECT_EQ(texel(230, 20), (std::array<int, 4>{0, 0, 44, 0}));  // the region's field index
    EXPECT_EQ(texel(64, 64), (std::array<int, 4>{128, 0, 44, 7})); // lake, forest kept off
    EXPECT_EQ(texel(160, 180), (std::array<int, 4>{4, 0, 44, 0})); // the road across the field keeps it off
    EXPECT_EQ(texel(160, 250), (std::array<int, 4>{4, 0, 44, 0})); // the road beyond it

    // The water height of the lake: (minH, 1) inside, nothing far from it.
    const auto height = readLayer<float>(processor.map(P::WaterHeightMap), 1, 64, 64, 2, GL_RG, GL_FLOAT);
    EXPECT_NEAR(height[size_t(2 * (16 * 64 + 16))], minH, minH * 1e-4);
    EXPECT_NEAR(height[size_t(2 * (16 * 64 + 16) + 1)], 1.0f, 1e-4);
    EXPECT_EQ(height[size_t(2 * (50 * 64 + 50) + 1)], 0.0f);
    EXPECT_TRUE(t.cached->flags & P::HasWaterHeight);

    QImage shot(256, 256, QImage::Format_RGBX8888);
    std::memcpy(shot.bits(), mask.data(), mask.size());
    shot.mirrored().save(QStringLiteral(VIEWER_BIN_DIR "/../surface_content_masks.png"));
    expectNoGLError("masks");
}

// The colour functions of the splatting in GLSL against the CPU: CIEDE2000 on the published pairs, CIE94, Lab of
// linear colours and the palette weights.
TEST_F(SurfaceContentGL, ColourDifferencesInGlslMatchTheCpu)
{
    const QByteArray harness = R"(
layout(local_size_x = 16) in;
struct Case { vec4 a; vec4 b; };
layout(std430, binding = 0) readonly buffer Inputs { Case inputs[]; };
layout(std430, binding = 1) writeonly buffer Outputs { float outputs[]; };
layout(location = 0) uniform int count;
vec3 linearRGBToLab(vec3 c);
float deltaE94(vec3 reference, vec3 lab);
float deltaE2000(vec3 lab1, vec3 lab2);
void paletteWeights(vec3 linearColour, out float weights[5]);
void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= count)
        return;
    Case c = inputs[i];
    float w[5];
    paletteWeights(c.b.xyz, w);
    vec3 lab = linearRGBToLab(c.b.xyz);
    float o[12] = float[12](deltaE2000(c.a.xyz, c.b.xyz), deltaE2000(c.b.xyz, c.a.xyz), deltaE94(c.a.xyz, c.b.xyz),
                            lab.x, lab.y, lab.z, w[0], w[1], w[2], w[3], w[4], 0.0);
    for (int k = 0; k < 12; ++k)
        outputs[12 * i + k] = o[k];
}
)";
    CShaderProgramBuilder builder(QStringLiteral("colour function harness"));
    builder.setVersion(450, "core");
    builder.addStageSource(CShaderProgramBuilder::Compute, harness);
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/labColour.glsl"));
    GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

    // Lab pairs (the published CIEDE2000 pairs and more), the second also read as a linear colour where it lies
    // in 0..1.
    const std::vector<std::array<float, 8>> cases = {
        {50, 2.6772f, -79.7751f, 0, 50, 0, -82.7485f, 0},
        {50, 0, 0, 0, 50, -1, 2, 0},
        {50, 2.5f, 0, 0, 50, 0, -2.5f, 0},
        {50, 2.49f, -0.001f, 0, 50, -2.49f, 0.0009f, 0},
        {60.2574f, -34.0099f, 36.2677f, 0, 60.4626f, -34.1751f, 39.4387f, 0},
        {30, 10, 10, 0, 0.2f, 0.3f, 0.1f, 0},
        {70, -20, 5, 0, 0.8f, 0.1f, 0.05f, 0},
        {50, 0, 0, 0, 0.0f, 0.0f, 1.0f, 0},
    };
    const int count = int(cases.size());
    GLuint buffers[2];
    f()->glCreateBuffers(2, buffers);
    f()->glNamedBufferStorage(buffers[0], GLsizeiptr(cases.size() * 32), cases.data(), 0);
    f()->glNamedBufferStorage(buffers[1], count * 48, nullptr, GL_DYNAMIC_STORAGE_BIT);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    f()->glUseProgram(program);
    f()->glUniform1i(0, count);
    f()->glDispatchCompute(1, 1, 1);
    f()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<float> out(size_t(count * 12));
    f()->glGetNamedBufferSubData(buffers[1], 0, count * 48, out.data());
    const double published[] = {2.0425, 2.3669, 4.3065, 7.1792, 1.2644};
    for (int i = 0; i < count; ++i) {
        const auto& c = cases[size_t(i)];
        const Vec3 a = {c[0], c[1], c[2]}, b = {c[4], c[5], c[6]};
        const float* o = &out[size_t(12 * i)];
        EXPECT_NEAR(o[0], ciede2000(a, b), 2e-4) << i;
        EXPECT_NEAR(o[1], ciede2000(b, a), 2e-4) << i;
        if (i < 5) {
            EXPECT_NEAR(o[0], published[i], 2e-4) << i;
        }
        EXPECT_NEAR(o[2], cie94(a, b), 2e-4) << i;
        if (i >= 5) {
            const Vec3 lab = linearRgbToLab(b);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(o[3 + k], lab[size_t(k)], 2e-3) << i;
            const auto w = paletteWeights(b);
            for (int k = 0; k < 5; ++k)
                EXPECT_NEAR(o[6 + k], w[size_t(k)], 1e-4) << i << " type " << k;
        }
    }
    f()->glUseProgram(0);
    f()->glDeleteBuffers(2, buffers);
    expectNoGLError("colour harness");
}

namespace
{
const quint32 kSand = 0xFFB47A3Cu, kMark = 0xFF2040E0u; // sRGB (180, 122, 60) and a blue quarter

// Processes a tile whose raster is sand with the mark in its lower-left quarter and returns the splatting's colour
// output (256 x 256 sRGB bytes).
std::vector<quint8> splatRaster(P& processor, CSurfaceContentPasses& passes, bool hide)
{
    CSurfaceContentPasses::SModes modes;
    modes.hideSplatting = hide;
    passes.setModes(modes);
    TestTile t(14, 2, 3, 3);
    std::vector<quint32> pixels(256 * 256, kSand);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            pixels[size_t(y * 256 + x)] = kMark;
    GLuint buffer = 0;
    f()->glCreateBuffers(1, &buffer);
    f()->glNamedBufferStorage(buffer, GLsizeiptr(pixels.size() * 4), pixels.data(), 0);
    SGLBuffer& b = t.data.buffers[PreparedTileData::BlockABuffer];
    b.name = buffer;
    b.byteSize = b.count = quint32(pixels.size() * 4);
    processor.processTile(t.tile, &t.data);
    std::vector<quint8> colour(256 * 256 * 4);
    const SSplattingOutputs& out = passes.splattingOutputs();
    if (out.colour != 0)
        f()->glGetTextureImage(out.colour, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(colour.size()), colour.data());
    return colour;
}

// Channel c of a decoded raster pixel as the map shows it: the servers' byte order puts the decoder's blue byte in
// red and its red byte in blue.
float linearOf(quint32 argb, int channel)
{
    return float(srgbToLinear(double((argb >> (8 * channel)) & 0xFF) / 255.0));
}

float outputAt(const std::vector<quint8>& colour, int x, int y, int c)
{
    return float(srgbToLinear(colour[size_t(4 * (y * 256 + x) + c)] / 255.0));
}

const struct
{
    int x, y;
    quint32 argb;
} kPlaces[] = {{60, 60, kMark}, {200, 60, kSand}, {60, 200, kSand}, {200, 200, kSand}};
} // namespace

// Without splatting a tile shows its raster at 0.6 with a flat normal, through splatting, compression and the
// arrays; the raster's lower-left quarter stays in the lower left.
TEST_F(SurfaceContentGL, HiddenSplattingShowsTheDimmedRasterWithAFlatNormal)
{
    P::SParameters p = parameters(true);
    p.programSources.insert(P::SplattingProgram, splattingWithFixedGround());
    P processor(&settings, p);
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingProgram), 0u);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);

    std::vector<quint8> colour = splatRaster(processor, passes, true);
    ASSERT_NE(passes.splattingOutputs().colour, 0u);
    for (const auto& place : kPlaces)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(outputAt(colour, place.x, place.y, c), 0.6f * linearOf(place.argb, c), 0.01f)
                << place.x << " " << place.y << " channel " << c;
    EXPECT_EQ(colour[size_t(4 * (128 * 256 + 200) + 3)], 0); // no grass

    // The tile's colour and normal layers as the terrain reads them.
    const auto stored = sampleLayer(processor.map(P::ColorMap), 3);
    const auto normals = sampleLayer(processor.map(P::NormalMap), 3);
    QImage shot(256, 256, QImage::Format_RGB888);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const float* sp = &stored[size_t((y * 256 + x) * 4)];
            const Texel3 rgb = yCoCgToRgb({sp[0], sp[1], sp[2], sp[3]});
            shot.setPixel(x, 255 - y,
                          qRgb(int(std::lround(255 * std::sqrt(std::clamp(rgb[0], 0.0f, 1.0f)))),
                               int(std::lround(255 * std::sqrt(std::clamp(rgb[1], 0.0f, 1.0f)))),
                               int(std::lround(255 * std::sqrt(std::clamp(rgb[2], 0.0f, 1.0f))))));
        }
    shot.save(QStringLiteral(VIEWER_BIN_DIR "/../surface_content_hidden_splatting.png"));
    for (const auto& place : kPlaces) {
        const float* sp = &stored[size_t((place.y * 256 + place.x) * 4)];
        const Texel3 rgb = yCoCgToRgb({sp[0], sp[1], sp[2], sp[3]});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(rgb[size_t(c)], 0.6f * linearOf(place.argb, c), 0.03f) << place.x << " " << place.y;
        const float* np = &normals[size_t((place.y * 256 + place.x) * 4)];
        EXPECT_NEAR(np[0], 0.5f, 1.5f / 255.0f);
        EXPECT_NEAR(np[1], 0.5f, 1.5f / 255.0f);
    }

    // With splatting the ground material replaces the raster, with its grass mask.
    colour = splatRaster(processor, passes, false);
    EXPECT_NEAR(outputAt(colour, 60, 60, 1), 0.3f, 0.01f);
    EXPECT_EQ(colour[size_t(4 * (60 * 256 + 60) + 3)], 255);
    expectNoGLError("hidden splatting");
}

namespace
{
// The splatting program with a stand-in ground whose red is the region index under the texel / 8.
P::SProgramSources splattingShowingRegions()
{
    P::SProgramSources s = splattingWithFixedGround();
    const QString ground = writeFile(QStringLiteral("test_splattingRegion.glsl"), R"(
struct GroundSample { vec3 colour; vec3 normal; float roughness; float height; float specular; float grass; };
void splatGround(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                 bool wantGround, bool wantSnow, out GroundSample g, out vec3 snowColour, out vec3 snowNormal,
                 out float snowHeight)
{
    g.colour = vec3(float(region) / 8.0, 0.0, 0.0);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 0.5;
    g.height = 0.0;
    g.specular = 0.04;
    g.grass = 0.0;
    snowColour = vec3(1.0);
    snowNormal = vec3(0.0, 0.0, 1.0);
    snowHeight = 1.0;
}
)");
    s.fragment.last() = P::SShaderObject{ground, {}};
    return s;
}
} // namespace

// Every tile splats over its own regions: one whose surface data hold nothing but regions (no mask, material or
// colour work), or nothing at all, does not take the regions the tile made before it left in the region target (a
// sea bed's there painted a tile of dry hills as deep water).
TEST_F(SurfaceContentGL, ATileWithOnlyRegionsOrNoneSplatsItsOwnRegions)
{
    P::SParameters p = parameters(false);
    p.programSources.insert(P::SplattingProgram, splattingShowingRegions());
    p.programSources.insert(P::RoadArealProgram, roadMaskProgram());
    P processor(&settings, p);
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingProgram), 0u);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);

    const struct
    {
        const char* what;
        int region;   // over the whole tile, 0: no regions
        bool road;    // a road along the west edge gives the tile mask and colour work
        float red;    // the splatted red, linear
    } tiles[] = {{"regions and a road", 4, true, 0.5f},
                 {"regions alone", 1, false, 0.125f},
                 {"again regions and a road", 4, true, 0.5f},
                 {"no surface data", 0, false, 0.0f}};
    int slot = 0;
    for (const auto& c : tiles) {
        TestTile t(11, quint32(slot), 2, slot % 4);
        ++slot;
        SVector3DTile& v = t.data.vectorTile;
        VertexBlock vb;
        const quint32 all = vb.rectangle(0.0f, 0.0f, 1.0f, 1.0f);
        const quint32 road = vb.rectangle(0.0f, 0.0f, 0.05f, 1.0f);
        v.field21 = vb.bytes;
        if (c.region > 0)
            v.field22.append({Regions, Bytes().command(6, 1, all, quint32(c.region)).data});
        if (c.road) {
            v.field22.append({ArealRoads, Bytes().command(6, 1, road, 0).data});
            v.field23.append({ArealRoads, QByteArray(kRoadRecordSize, '\0')});
        }
        if (!v.field22.isEmpty())
            uploadTileSurfaceData(&t.data);
        processor.processTile(t.tile, &t.data);
        std::vector<quint8> colour(256 * 256 * 4);
        const GLuint out = passes.splattingOutputs().colour;
        ASSERT_NE(out, 0u) << c.what;
        f()->glGetTextureImage(out, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(colour.size()), colour.data());
        for (const auto& [x, y] : {std::pair(60, 200), std::pair(128, 128), std::pair(240, 60)})
            EXPECT_NEAR(outputAt(colour, x, y, 0), c.red, 0.01f) << c.what << " at " << x << ", " << y;
    }
    expectNoGLError("regions of each tile");
}

// The splatting program as the processor builds it, with the material library and the bindless substitute in it,
// links within the stage's samplers and draws: the hidden ground shows the dimmed raster in place.
TEST_F(SurfaceContentGL, TheSplattingProgramWithItsMaterialLibraryLinksAndDraws)
{
    P processor(&settings, parameters(true));
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingProgram), 0u);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);

    const std::vector<quint8> colour = splatRaster(processor, passes, true);
    ASSERT_NE(passes.splattingOutputs().colour, 0u);
    for (const auto& place : kPlaces)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(outputAt(colour, place.x, place.y, c), 0.6f * linearOf(place.argb, c), 0.01f)
                << place.x << " " << place.y << " channel " << c;
    expectNoGLError("splatting program");
}


namespace
{
// The ground of the splatting written the plain way: each ground type's layers, the water bottom and the snow sampled
// at the places they are blended, the snow only when asked for. The splatting program's ground must read back as
// this one does.
const char* const kReferenceGround = R"(
struct GroundSample
{
    vec3 colour;
    vec3 normal;
    float roughness;
    float height;
    float specular;
    float grass;
};

uniform bool usePlainColor;

vec3 linearRGBToLab(vec3 c);
float deltaE2000(vec3 lab1, vec3 lab2);
void paletteWeights(vec3 linearColour, out float weights[5]);
float getLuminance(vec3 c);
int regionMaterial(uint region, int type);
float blendWithDepth(float h1, float a1, float h2, float a2, float depth);
float blendWithDepth(vec3 t1, float a1, vec3 t2, float a2, float depth);
vec3 blendNormals(vec3 n1, vec3 n2, float f);

const int SPLATTING_MAX_LAYERS = 16;

// One material resolved to one sample: its layers weighted by how close their mean albedo is to the base colour.
void closestColourSample(int m, vec3 base, vec2 meterUV, vec2 dx, vec2 dy, out GroundSample g)
{
    g.colour = vec3(0.5);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 1.0;
    g.height = 0.0;
    if (usePlainColor) {
        g.colour = getAlbedoMultiStochasticLastLod(m, 0);
        return;
    }
    int layers = clamp(getMaterialLayerCount(m), 1, SPLATTING_MAX_LAYERS);
    vec3 baseLab = linearRGBToLab(base);
    float weights[SPLATTING_MAX_LAYERS];
    float sum = 0.0;
    for (int j = 0; j < layers; ++j) {
        weights[j] = exp(-deltaE2000(linearRGBToLab(getAlbedoMultiStochasticLastLod(m, j)), baseLab) / 8.0);
        sum += weights[j];
    }
    float accumulated = 0.0;
    for (int j = 0; j < layers; ++j) {
        float w = sum > 0.0 ? weights[j] / sum : 0.0;
        if (w <= 0.0)
            continue;
        accumulated += w;
        float share = w / accumulated;
        MaterialSample s;
        getMultiLayerStochasticMaterialSample(meterUV, dx, dy, m, j, s, true);
        float f = blendWithDepth(g.height, 1.0 - share, s.height, share, 0.1);
        g.colour = mix(g.colour, s.albedo, f);
        g.normal = blendNormals(g.normal, s.normal, f);
        g.roughness = mix(g.roughness, s.roughness, f);
        g.height = mix(g.height, s.height, f);
    }
}

void groundMaterial(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                    out GroundSample g)
{
    float weights[5];
    paletteWeights(base, weights);
    g.colour = vec3(0.5);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 1.0;
    g.height = 0.0;
    float accumulated = 0.0;
    for (int type = 1; type < 5; ++type) {
        int m = regionMaterial(region, type);
        if (weights[type] <= 0.0 || m < 0 || m >= MAX_MATERIAL_COUNT)
            continue;
        accumulated += weights[type];
        float share = weights[type] / accumulated;
        GroundSample t;
        closestColourSample(m, base, meterUV, dx, dy, t);
        float f = usePlainColor ? share : blendWithDepth(g.colour, 1.0 - share, t.colour, share, 0.1);
        g.colour = mix(g.colour, t.colour, f);
        g.normal = blendNormals(g.normal, t.normal, f);
        g.roughness = mix(g.roughness, t.roughness, f);
        g.height = mix(g.height, t.height, f);
    }
    if (!usePlainColor)
        g.colour = clamp(g.colour * max(base, vec3(0.25)) * 3.5, 0.0, 1.0);

    float waterFactor = 0.0;
    if (groundIndex >= 0 && groundIndex < MAX_MATERIAL_COUNT && water > 0.0) {
        MaterialSample s;
        getMultiLayerStochasticMaterialSample(meterUV, dx, dy, groundIndex, 0, s, true);
        if (usePlainColor) {
            s.albedo = getAlbedoMultiStochasticLastLod(groundIndex, 0);
            s.normal = vec3(0.0, 0.0, 1.0);
            s.roughness = 1.0;
            s.height = 0.0;
        }
        waterFactor = usePlainColor ? water : blendWithDepth(g.colour, 1.0 - water, s.albedo, water, 0.1);
        g.colour = mix(g.colour, s.albedo, waterFactor);
        g.normal = blendNormals(g.normal, s.normal, waterFactor);
        g.roughness = mix(g.roughness, s.roughness, waterFactor);
        g.height = mix(g.height, s.height, waterFactor);
    }
    g.grass = weights[4] * (1.0 - waterFactor);
    g.roughness = mix(g.roughness, 1.0, g.grass);
    g.specular = mix(0.04, 0.0, g.grass);
}

void snowMaterial(uint region, vec2 meterUV, vec2 dx, vec2 dy, out vec3 colour, out vec3 normal, out float height)
{
    colour = vec3(0.9);
    normal = vec3(0.0, 0.0, 1.0);
    height = 0.0;
    int m = regionMaterial(region, 0);
    if (m < 0 || m >= MAX_MATERIAL_COUNT)
        return;
    MaterialSample s;
    getMultiLayerStochasticMaterialSample(meterUV, dx, dy, m, 0, s, true);
    colour = usePlainColor ? getAlbedoMultiStochasticLastLod(m, 0) : s.albedo;
    normal = usePlainColor ? vec3(0.0, 0.0, 1.0) : s.normal;
    height = usePlainColor ? 0.0 : s.height;
}

void splatGround(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                 bool wantGround, bool wantSnow, out GroundSample g, out vec3 snowColour, out vec3 snowNormal,
                 out float snowHeight)
{
    if (wantGround)
        groundMaterial(base, region, meterUV, dx, dy, groundIndex, water, g);
    snowColour = vec3(0.0);
    snowNormal = vec3(0.0, 0.0, 1.0);
    snowHeight = 0.0;
    if (wantSnow)
        snowMaterial(region, meterUV, dx, dy, snowColour, snowNormal, snowHeight);
}
)";

P::SProgramSources splattingWithReferenceGround()
{
    P::SProgramSources s = P::defaultSources(P::SplattingProgram);
    const QString ground = writeFile(QStringLiteral("test_splattingReferenceGround.glsl"), kReferenceGround);
    for (P::SShaderObject& o : s.fragment)
        if (o.file.endsWith(QLatin1String("/splatting.glsl")))
            o.file = ground;
    return s;
}

// A material table at the shared table's binding: plain colours (no maps) with heights from their luminance,
// materials 1-4 (the ground types) with layers - 1 extra layers each (the materials after them), 5 a water bottom.
struct LayeredMaterials
{
    GLuint buffer = 0;
    explicit LayeredMaterials(int layers) : LayeredMaterials(std::array<int, 4>{layers, layers, layers, layers}) {}
    // The layers of each ground type's material.
    explicit LayeredMaterials(const std::array<int, 4>& layersOfType)
    {
        const float colours[8][3] = {{0.9f, 0.9f, 0.95f}, {0.35f, 0.25f, 0.15f}, {0.2f, 0.3f, 0.5f},
                                     {0.5f, 0.5f, 0.45f}, {0.2f, 0.45f, 0.15f}, {0.1f, 0.2f, 0.3f},
                                     {0.7f, 0.6f, 0.2f},  {0.05f, 0.1f, 0.05f}};
        std::vector<Material> records(512);
        for (int i = 0; i < 8; ++i) {
            Material& m = records[size_t(i)];
            const float* c = colours[i];
            m.albedoColor = quint32(std::lround(c[0] * 255)) | quint32(std::lround(c[1] * 255)) << 8
                            | quint32(std::lround(c[2] * 255)) << 16 | 0xFF000000u;
            m.opacity = 1.0f;
            m.roughness = 0.2f + 0.1f * float(i);
            m.heightFactor = 0.4f + 0.2f * float(i % 3);
            m.scaleFactor[0] = m.scaleFactor[1] = 0.5f;
            m.maxArrayLayers = 1;
            m.numExtraLayers = i >= 1 && i <= 4 ? layersOfType[size_t(i - 1)] - 1 : 0;
        }
        f()->glCreateBuffers(1, &buffer);
        f()->glNamedBufferStorage(buffer, GLsizeiptr(records.size() * sizeof(Material)), records.data(), 0);
        f()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, buffer);
        kept = records;
    }
    ~LayeredMaterials() { f()->glDeleteBuffers(1, &buffer); }
    // The records, as a processor's material source reads them.
    std::function<P::SMaterialFlags(int)> flagsSource() const
    {
        return [records = kept](int slot) {
            const Material& m = records.at(size_t(slot));
            return P::SMaterialFlags{m.flags, m.numExtraLayers};
        };
    }
    std::vector<Material> kept;
    LayeredMaterials(const LayeredMaterials&) = delete;
    LayeredMaterials& operator=(const LayeredMaterials&) = delete;
};

// The four splatting outputs of a level-14 tile over region 0 (snow material 0, ground types 1-4) whose raster runs
// through reds, greens and blues, with a lake of water body 7 (bottom material 5) in its lower left when asked and
// a snow mask rising to the east.
struct SplatOutputs
{
    std::vector<quint8> colour, surfaceData, surfaceDataOut;
    std::vector<float> normal;
};
SplatOutputs splatGroundTile(P& processor, CSurfaceContentPasses& passes, bool lake)
{
    TestTile t(14, 2, 3, 3);
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    for (quint16 x : {0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0})
        region.u16(x);
    v.field2 = {{0, region.data}};
    v.field3 = {{7, Bytes().u32(0xFF204060u).f32(2.0f).f32(0.0f).u16(5).data}};
    if (lake) {
        VertexBlock vb;
        const quint32 area = vb.rectangle(0.1f, 0.1f, 0.45f, 0.45f);
        v.field21 = vb.bytes;
        const float minH = float(12.0 / 6371000.0);
        v.field22 = {{StandingWaterAreas, Bytes().command(6, 1, area, 0).data}};
        v.field23 = {{StandingWaterAreas,
                      Bytes().f32(minH).f32(minH * 2).f32(4.0f / 256.0f).f32(1.0f).i32(-1).i32(7).i32(0).i32(0).data}};
    }
    processor.updateTileCache(&t.data);
    uploadTileSurfaceData(&t.data);

    std::vector<quint32> pixels(256 * 256);
    std::vector<quint8> snow(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            pixels[size_t(y * 256 + x)] = 0xFF000000u | quint32(x) << 16 | quint32(y) << 8 | quint32((x + y) / 2);
            snow[size_t(y * 256 + x)] = quint8(x);
        }
    const auto upload = [](SGLBuffer& b, const void* bytes, int size) {
        f()->glCreateBuffers(1, &b.name);
        f()->glNamedBufferStorage(b.name, size, bytes, 0);
        b.byteSize = b.count = quint32(size);
    };
    upload(t.data.buffers[PreparedTileData::BlockABuffer], pixels.data(), int(pixels.size() * 4));
    upload(t.data.buffers[PreparedTileData::SeasonBlockBuffer], snow.data(), int(snow.size()));
    processor.processTile(t.tile, &t.data);

    SplatOutputs out;
    const SSplattingOutputs& o = passes.splattingOutputs();
    const auto read = [](GLuint texture, GLenum format, GLenum type, auto& values, int channels) {
        values.assign(size_t(256 * 256 * channels), 0);
        if (texture != 0)
            f()->glGetTextureImage(texture, 0, format, type, GLsizei(values.size() * sizeof(values[0])),
                                   values.data());
    };
    read(o.colour, GL_RGBA, GL_UNSIGNED_BYTE, out.colour, 4);
    read(o.normal, GL_RG, GL_FLOAT, out.normal, 2);
    read(o.surfaceData, GL_RGBA, GL_UNSIGNED_BYTE, out.surfaceData, 4);
    read(o.surfaceDataOut, GL_RGBA, GL_UNSIGNED_BYTE, out.surfaceDataOut, 4);
    for (SGLBuffer& b : t.data.buffers)
        if (b.name)
            f()->glDeleteBuffers(1, &b.name);
    return out;
}

// Texels of two byte images that differ by more than one step, and of two float images by more than 1e-3.
int differingBytes(const std::vector<quint8>& a, const std::vector<quint8>& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(int(a[i]) - int(b[i])) > 1 ? 1 : 0;
    return n;
}
int differingFloats(const std::vector<float>& a, const std::vector<float>& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(a[i] - b[i]) > 1e-3f ? 1 : 0;
    return n;
}
} // namespace

// The splatting takes the samples of a pixel's ground layers, water bottom and snow in one loop: its four outputs
// read back as those of the ground written the plain way, for one and for three layers per ground type, with a
// lake, in winter with a snow mask, and in plain-colour mode.
TEST_F(SurfaceContentGL, TheSplattingGroundReadsBackAsTheGroundSampledInPlace)
{
    P::SParameters p = parameters(false);
    P processor(&settings, p);
    p.programSources.insert(P::SplattingProgram, splattingWithReferenceGround());
    P reference(&settings, p);
    processor.initialize(nullptr);
    reference.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingProgram), 0u);
    ASSERT_NE(reference.program(P::SplattingProgram), 0u);
    CSurfaceContentPasses passes(&processor), referencePasses(&reference);
    processor.setContentPasses(&passes);
    reference.setContentPasses(&referencePasses);

    // Plain materials read the same at every layer, so more layers add samples and blends but not colours.
    const struct
    {
        int layers;
        bool lake, winter, plain;
    } cases[] = {{1, true, false, false}, {2, false, true, false}, {2, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "layers " << c.layers << " lake " << c.lake << " winter " << c.winter
                                        << " plain " << c.plain);
        LayeredMaterials materials(c.layers);
        CSurfaceContentPasses::SModes modes;
        modes.winter = c.winter;
        modes.plainColour = c.plain;
        passes.setModes(modes);
        referencePasses.setModes(modes);
        processor.setPlainColour(c.plain);
        reference.setPlainColour(c.plain);
        const SplatOutputs got = splatGroundTile(processor, passes, c.lake);
        const SplatOutputs want = splatGroundTile(reference, referencePasses, c.lake);
        EXPECT_EQ(differingBytes(got.colour, want.colour), 0);
        EXPECT_EQ(differingFloats(got.normal, want.normal), 0);
        EXPECT_EQ(differingBytes(got.surfaceData, want.surfaceData), 0);
        EXPECT_EQ(differingBytes(got.surfaceDataOut, want.surfaceDataOut), 0);
        expectNoGLError("splatting ground");

        // The comparison has something to compare: the ground follows the raster, the lake shows water and winter
        // its snow where the mask is high.
        std::set<quint32> colours;
        for (size_t i = 0; i < got.colour.size(); i += 4)
            colours.insert(quint32(got.colour[i]) | quint32(got.colour[i + 1]) << 8 | quint32(got.colour[i + 2]) << 16);
        EXPECT_GT(colours.size(), 100u);
        if (c.lake) {
            EXPECT_GT(got.surfaceData[size_t(4 * (70 * 256 + 70))], 250); // water coverage
        }
        if (c.winter) {
            EXPECT_GT(got.surfaceData[size_t(4 * (128 * 256 + 250) + 3)], 0); // snow where the mask is high
        }
    }
}

// A ground whose materials are all constant is splatted by the program without the material library, which the
// processor chooses from the material records: its four outputs equal to the bit those of the program with the
// library (with a lake, in winter, in plain-colour mode); a ground with a material of several layers keeps the
// program with the library.
TEST_F(SurfaceContentGL, TheConstantGroundProgramSplatsToTheBitAsTheProgramWithTheLibrary)
{
    P::SParameters p = parameters(false);
    P processor(&settings, p);
    P reference(&settings, p);
    processor.initialize(nullptr);
    reference.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingConstantProgram), 0u);
    CSurfaceContentPasses passes(&processor), referencePasses(&reference);
    processor.setContentPasses(&passes);
    reference.setContentPasses(&referencePasses);

    const struct
    {
        std::array<int, 4> layers;
        bool lake, winter, plain;
        bool constant;
    } cases[] = {{{1, 1, 1, 1}, false, false, false, true},
                 {{1, 1, 1, 1}, true, true, false, true},
                 {{1, 1, 1, 1}, true, false, true, true},
                 {{1, 2, 1, 1}, true, false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "layers " << c.layers[0] << c.layers[1] << c.layers[2] << c.layers[3]
                                        << " lake " << c.lake << " winter " << c.winter << " plain " << c.plain);
        LayeredMaterials materials(c.layers);
        processor.setMaterialFlagsSource(materials.flagsSource());
        CSurfaceContentPasses::SModes modes;
        modes.winter = c.winter;
        modes.plainColour = c.plain;
        passes.setModes(modes);
        referencePasses.setModes(modes);
        processor.setPlainColour(c.plain);
        reference.setPlainColour(c.plain);
        const SplatOutputs got = splatGroundTile(processor, passes, c.lake);
        EXPECT_EQ(processor.groundMaterialsConstant(), c.constant);
        EXPECT_FALSE(reference.groundMaterialsConstant()) << "without material records";
        const SplatOutputs want = splatGroundTile(reference, referencePasses, c.lake);
        EXPECT_TRUE(got.colour == want.colour);
        EXPECT_TRUE(got.surfaceData == want.surfaceData);
        EXPECT_TRUE(got.surfaceDataOut == want.surfaceDataOut);
        ASSERT_EQ(got.normal.size(), want.normal.size());
        EXPECT_EQ(std::memcmp(got.normal.data(), want.normal.data(), got.normal.size() * sizeof(float)), 0);
        expectNoGLError("splatting with the constant ground's program");

        std::set<quint32> colours;
        for (size_t i = 0; i < got.colour.size(); i += 4)
            colours.insert(quint32(got.colour[i]) | quint32(got.colour[i + 1]) << 8 | quint32(got.colour[i + 2]) << 16);
        EXPECT_GT(colours.size(), 100u);
        if (c.lake) {
            EXPECT_GT(got.surfaceData[size_t(4 * (70 * 256 + 70))], 250);
        }
        if (c.winter) {
            EXPECT_GT(got.surfaceData[size_t(4 * (128 * 256 + 250) + 3)], 0);
        }
    }
    // The program with the library was never needed for the constant grounds: only the last case built it.
    EXPECT_NE(processor.program(P::SplattingProgram), 0u);
}

// Constant ground materials are sampled slot by slot with the weight 1 for a material of one layer: the four outputs
// equal to the bit those of the ground sampled in place, for constant materials (with a lake, in winter, in
// plain-colour mode), and for materials of several layers beside materials of one (which take the library's loop).
TEST_F(SurfaceContentGL, TheConstantGroundSlotsSplatToTheBitAsTheGroundSampledInPlace)
{
    P::SParameters p = parameters(false);
    P processor(&settings, p);
    p.programSources.insert(P::SplattingProgram, splattingWithReferenceGround());
    P reference(&settings, p);
    processor.initialize(nullptr);
    reference.initialize(nullptr);
    ASSERT_NE(processor.program(P::SplattingProgram), 0u);
    ASSERT_NE(reference.program(P::SplattingProgram), 0u);
    CSurfaceContentPasses passes(&processor), referencePasses(&reference);
    processor.setContentPasses(&passes);
    reference.setContentPasses(&referencePasses);

    const struct
    {
        std::array<int, 4> layers;
        bool lake, winter, plain;
    } cases[] = {{{1, 1, 1, 1}, false, false, false}, {{1, 1, 1, 1}, true, true, false},
                 {{1, 1, 1, 1}, true, true, true},    {{3, 1, 2, 1}, true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "layers " << c.layers[0] << c.layers[1] << c.layers[2] << c.layers[3]
                                        << " lake " << c.lake << " winter " << c.winter << " plain " << c.plain);
        LayeredMaterials materials(c.layers);
        CSurfaceContentPasses::SModes modes;
        modes.winter = c.winter;
        modes.plainColour = c.plain;
        passes.setModes(modes);
        referencePasses.setModes(modes);
        processor.setPlainColour(c.plain);
        reference.setPlainColour(c.plain);
        const SplatOutputs got = splatGroundTile(processor, passes, c.lake);
        const SplatOutputs want = splatGroundTile(reference, referencePasses, c.lake);
        EXPECT_TRUE(got.colour == want.colour);
        EXPECT_TRUE(got.surfaceData == want.surfaceData);
        EXPECT_TRUE(got.surfaceDataOut == want.surfaceDataOut);
        ASSERT_EQ(got.normal.size(), want.normal.size());
        EXPECT_EQ(std::memcmp(got.normal.data(), want.normal.data(), got.normal.size() * sizeof(float)), 0);
        expectNoGLError("splatting constant ground");

        // Something to compare: the ground follows the raster, and a lake its water, winter its snow.
        std::set<quint32> colours;
        for (size_t i = 0; i < got.colour.size(); i += 4)
            colours.insert(quint32(got.colour[i]) | quint32(got.colour[i + 1]) << 8 | quint32(got.colour[i + 2]) << 16);
        EXPECT_GT(colours.size(), 100u);
        if (c.lake) {
            EXPECT_GT(got.surfaceData[size_t(4 * (70 * 256 + 70))], 250);
        }
        if (c.winter) {
            EXPECT_GT(got.surfaceData[size_t(4 * (128 * 256 + 250) + 3)], 0);
        }
    }
}

// A straight two-lane road running north through the middle of a tile 96 m across, and a dashed marking to its
// west, drawn by the road and marking programs and read back through the splatting (without ground): the cover
// between +-4 m, the road side out to +-6 m, the dashed centre line and the solid edge lines of the lane layout at
// +-3 m, and the marking's strokes of 3 m every 9 m.
TEST_F(SurfaceContentGL, AStraightRoadShowsItsCoverSideAndLaneLinesAndADashedMarkingItsStrokes)
{
    const float asphalt[3] = {0.2f, 0.2f, 0.2f}, gravel[3] = {0.5f, 0.3f, 0.1f}, white[3] = {1.0f, 1.0f, 1.0f},
                yellow[3] = {1.0f, 0.8f, 0.0f}, red[3] = {0.9f, 0.0f, 0.0f};
    // Materials: 0 asphalt, 1 gravel, 2 solid line, 3 dashed line, 4 double line, 5 the marking; lines 1.5 m wide.
    PlainMaterials materials({{asphalt[0], asphalt[1], asphalt[2], 0.5f, 0.5f},
                              {gravel[0], gravel[1], gravel[2], 0.5f, 0.5f},
                              {white[0], white[1], white[2], 0.2f, 1.0f / 1.5f},
                              {yellow[0], yellow[1], yellow[2], 0.2f, 1.0f / 1.5f},
                              {white[0], white[1], white[2], 0.2f, 1.0f / 1.5f},
                              {red[0], red[1], red[2], 0.2f, 1.0f}});
    P processor(&settings, parameters(true));
    processor.initialize(nullptr);
    for (int program : {P::RoadLinearProgram, P::MarkingLinearProgram})
        ASSERT_NE(processor.program(program), 0u) << P::programName(program);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);
    CSurfaceContentPasses::SModes modes;
    modes.hideSplatting = true;
    passes.setModes(modes);

    const float metres = 96.0f, unit = 1.0f / metres;
    TestTile t(14, 6, 9, 2);
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    for (quint16 x : {0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 0, 0})
        region.u16(x);
    v.field2 = {{1, region.data}};
    v.field4 = {{1, Bytes().u32(0xFF333333u).u16(0).u16(0xFFFF).data},
                {2, Bytes().u32(0xFF224466u).u16(1).u16(0xFFFF).data}};
    v.field5 = {{7, Bytes().f32(1.0f).f32(3.0f).f32(6.0f).u16(5).u8(1).data},
                {8, Bytes().f32(0.0f).f32(0.0f).f32(0.0f).u16(5).u8(3).data}};
    processor.updateTileCache(&t.data);

    VertexBlock vb;
    const quint32 all = vb.rectangle(0.0f, 0.0f, 1.0f, 1.0f);
    const quint32 arealRoad = vb.rectangle(0.75f, 0.2f, 0.9f, 0.8f);
    const quint32 arealMarking = vb.rectangle(0.6f, 0.3f, 0.65f, 0.7f);
    Bytes lines;
    const auto north = [&](float x, float y0, float y1) {
        lines.f32(x - unit).f32(y0).f32(x).f32(y0).f32(x - unit).f32(y1).f32(x).f32(y1);
    };
    while (vb.bytes.size() % 16)
        vb.bytes.append('\0');
    const quint32 firstLine = quint32(vb.bytes.size() / 16);
    north(0.5f, 0.05f, 0.95f);
    north(0.25f, 0.1f, 0.9f);
    north(0.75f, 0.2f, 0.8f); // the areal road's west border, its road side to the west
    north(0.15f, 0.2f, 0.8f); // a road side without cover
    north(0.05f, 0.2f, 0.8f); // roads of keys never described
    vb.bytes += lines.data;
    const qint32 phases = qint32(vb.bytes.size() / 4);
    vb.bytes += Bytes().f32(0.0f).f32(0.9f * metres).f32(0.0f).f32(0.8f * metres).data;
    v.field21 = vb.bytes;
    const auto corners = [&](Bytes& b) {
        b.f32(0).f32(0).f32(metres).f32(0).f32(0).f32(metres).f32(metres).f32(metres);
    };
    Bytes road;
    corners(road);
    road.u32(1u << 16 | 2u).i32(phases).f32(12.0f).u32(2u << 24 | 170u << 16 | 0u << 8 | 64u);
    corners(road);
    road.u32(0xFFFFu << 16 | 2u).i32(phases).f32(6.0f).u32(1u << 24 | 255u << 16 | 255u);
    corners(road);
    road.u32(77u << 16 | 78u).i32(phases).f32(6.0f).u32(1u << 24 | 255u << 16 | 255u);
    Bytes marking;
    corners(marking);
    marking.u32(7).i32(phases + 2);
    Bytes areal;
    corners(areal);
    areal.u32(1u << 16 | 2u).i32(0).f32(4.0f).u32(0);
    Bytes arealMarkingRecord;
    corners(arealMarkingRecord);
    arealMarkingRecord.u32(8).i32(0);
    v.field22 = {
        {Regions, Bytes().command(6, 1, all, 1).data},
        {LinearRoads,
         Bytes().command(2, 1, firstLine, 0).command(2, 1, firstLine + 6, 1).command(2, 1, firstLine + 8, 2).data},
        {LinearMarkings, Bytes().command(2, 1, firstLine + 2, 0).data},
        {ArealRoads, Bytes().command(6, 1, arealRoad, 0).data},
        {ArealRoadBorders, Bytes().command(2, 1, firstLine + 4, 0).data},
        {ArealMarkings, Bytes().command(6, 1, arealMarking, 0).data}};
    v.field23 = {{LinearRoads, road.data},
                 {LinearMarkings, marking.data},
                 {ArealRoads, areal.data},
                 {ArealMarkings, arealMarkingRecord.data}};
    uploadTileSurfaceData(&t.data);
    processor.processTile(t.tile, &t.data);

    const SSplattingOutputs& out = passes.splattingOutputs();
    ASSERT_NE(out.colour, 0u);
    std::vector<quint8> colour(256 * 256 * 4);
    f()->glGetTextureImage(out.colour, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(colour.size()), colour.data());
    QImage shot(256, 256, QImage::Format_RGBX8888);
    std::memcpy(shot.bits(), colour.data(), colour.size());
    shot.mirrored().scaled(512, 512).save(QStringLiteral(VIEWER_BIN_DIR "/../surface_content_road.png"));

    // Output texels span the tile's 96 m: x = 128 + metres east of the centre line x 256 / 96.
    const float perMetre = 256.0f / metres;
    const auto rgbAt = [&](float east, float north) {
        const int x = int(std::lround(128.0f + east * perMetre - 0.5f));
        const int y = int(std::lround(north * perMetre - 0.5f));
        std::array<float, 3> c;
        for (int k = 0; k < 3; ++k)
            c[size_t(k)] = float(srgbToLinear(colour[size_t(4 * (y * 256 + x) + k)] / 255.0));
        return c;
    };
    const auto expectColour = [&](float east, float north, const float* expected, const char* what) {
        const auto c = rgbAt(east, north);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(c[size_t(k)], expected[k], 0.03f)
                << what << " at " << east << " m east, " << north << " m north, channel " << k;
    };
    const float none[3] = {0.0f, 0.0f, 0.0f};
    for (float north : {30.0f, 50.0f}) {
        expectColour(0.0f, north, yellow, "dashed centre line");
        for (float side : {-1.0f, 1.0f}) {
            expectColour(side * 1.6f, north, asphalt, "cover");
            expectColour(side * 3.0f, north, white, "edge line");
            expectColour(side * 5.0f, north, gravel, "road side");
            expectColour(side * 7.5f, north, none, "beside the road");
        }
    }
    // The marking 24 m west, starting 9.6 m north: strokes on [0, 3] of every 9 m.
    for (float along : {1.5f, 10.5f, 46.5f})
        expectColour(-24.0f, 9.6f + along, red, "stroke");
    for (float along : {6.0f, 15.0f, 51.0f})
        expectColour(-24.0f, 9.6f + along, none, "gap");
    expectColour(-24.0f + 1.5f, 9.6f + 1.5f, none, "beside the marking");
    // The road ends at its last vertex, 4.8 m short of the tile's edges.
    expectColour(0.0f, 3.0f, none, "before the road");
    expectColour(-1.5f, 6.0f, asphalt, "the road's first metres");
    // A road side without cover: gravel from its centre line; roads of undescribed keys: nothing.
    expectColour(-33.6f, 40.0f, gravel, "uncovered road side");
    expectColour(-43.2f, 40.0f, none, "undescribed roads");
    // The areal road east of 24 m with its road side 2 m wide west of its border; the areal marking between 9.6 m
    // and 14.4 m east.
    for (float north : {30.0f, 60.0f}) {
        expectColour(30.0f, north, asphalt, "areal road");
        expectColour(-1.0f + 24.0f, north, gravel, "areal road side");
        expectColour(-3.0f + 24.0f, north, none, "beyond the areal road side");
        expectColour(12.0f, north, red, "areal marking");
    }
    expectNoGLError("roads");

    // Plain-colour mode reaches the road, road-border and areal-road programs; the roads keep their plain colours.
    for (int program : {P::RoadLinearProgram, P::RoadBorderProgram, P::RoadArealProgram})
        EXPECT_EQ(programInt(processor.program(program), "usePlainColor"), 0) << P::programName(program);
    processor.setPlainColour(true);
    processor.processTile(t.tile, &t.data);
    for (int program : {P::RoadLinearProgram, P::RoadBorderProgram, P::RoadArealProgram})
        EXPECT_EQ(programInt(processor.program(program), "usePlainColor"), 1) << P::programName(program);
    f()->glGetTextureImage(passes.splattingOutputs().colour, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(colour.size()),
                           colour.data());
    expectColour(1.6f, 30.0f, asphalt, "cover in plain colour");
    expectColour(30.0f, 30.0f, asphalt, "areal road in plain colour");
    expectNoGLError("roads in plain colour");
}

// The lane layout and the dash pattern in GLSL against the CPU.
TEST_F(SurfaceContentGL, LaneLayoutsAndDashesInGlslMatchTheCpu)
{
    const QByteArray harness = R"(
layout(local_size_x = 16) in;
layout(std430, binding = 0) readonly buffer Inputs { uvec4 inputs[]; };
layout(std430, binding = 1) writeonly buffer Outputs { float outputs[]; };
layout(location = 0) uniform int count;
void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= count)
        return;
    uvec4 c = inputs[i];
    float offsets[MAX_LANE_STRIPES];
    int kinds[MAX_LANE_STRIPES];
    int n = laneStripes(unpackLaneData(c.x, uintBitsToFloat(c.y)), offsets, kinds);
    outputs[34 * i] = float(n);
    for (int k = 0; k < MAX_LANE_STRIPES; ++k) {
        outputs[34 * i + 1 + 2 * k] = offsets[k];
        outputs[34 * i + 2 + 2 * k] = float(kinds[k]);
    }
    outputs[34 * i + 33] = dashVisible(uintBitsToFloat(c.z), 3.0, 6.0) ? 1.0 : 0.0;
}
)";
    CShaderProgramBuilder builder(QStringLiteral("lane harness"));
    builder.setVersion(450, "core");
    builder.addStageSource(CShaderProgramBuilder::Compute, harness, {QStringLiteral(":/roadHeader.glsl")});
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/roadLinearProceduralMarking.glsl"),
                     {QStringLiteral(":/roadHeader.glsl")});
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/surfaceCommon.glsl"));
    GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

    const auto bits = [](float v) {
        quint32 b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    const struct
    {
        int lanes;
        quint8 lane, strip;
        float width, along;
    } cases[] = {{1, 255, 0, 4, 0.5f},   {2, 128, 0, 7, 2.9f},    {3, 85, 0, 10.5f, 3.1f}, {4, 64, 0, 14, 9.2f},
                 {4, 51, 51, 20, 12.5f}, {6, 40, 30, 25, 899.9f}, {20, 12, 0, 60, 17.0f}};
    std::vector<quint32> inputs;
    for (const auto& c : cases)
        inputs.insert(inputs.end(), {packLaneData(c.lanes, c.lane, c.strip, 255), bits(c.width), bits(c.along), 0u});
    const int count = int(std::size(cases));
    GLuint buffers[2];
    f()->glCreateBuffers(2, buffers);
    f()->glNamedBufferStorage(buffers[0], GLsizeiptr(inputs.size() * 4), inputs.data(), 0);
    f()->glNamedBufferStorage(buffers[1], count * 34 * 4, nullptr, GL_DYNAMIC_STORAGE_BIT);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    f()->glUseProgram(program);
    f()->glUniform1i(0, count);
    f()->glDispatchCompute(1, 1, 1);
    f()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<float> out(size_t(count * 34));
    f()->glGetNamedBufferSubData(buffers[1], 0, count * 34 * 4, out.data());
    for (int i = 0; i < count; ++i) {
        const auto& c = cases[size_t(i)];
        const auto stripes = laneStripes(unpackLaneData(packLaneData(c.lanes, c.lane, c.strip, 255), c.width));
        const float* o = &out[size_t(34 * i)];
        ASSERT_EQ(int(o[0]), int(stripes.size())) << c.lanes;
        for (size_t k = 0; k < stripes.size(); ++k) {
            EXPECT_NEAR(o[1 + 2 * k], stripes[k].offset, 1e-5f) << c.lanes << " stripe " << k;
            EXPECT_EQ(int(o[2 + 2 * k]), int(stripes[k].kind)) << c.lanes << " stripe " << k;
        }
        EXPECT_EQ(o[33] != 0.0f, dashVisible(c.along, 3.0f, 6.0f)) << c.along;
    }
    f()->glUseProgram(0);
    f()->glDeleteBuffers(2, buffers);
    expectNoGLError("lane harness");
}

namespace
{
// A level-14 tile with work for every step: a raster image, a lake with its border, a field with its border, a
// forest, a region, roads (linear, areal with its border) and markings (linear, areal), a relief and a position grid.
void fillTileWithEveryPass(P& processor, TestTile& t)
{
    const float metres = 96.0f, unit = 1.0f / metres;
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    for (quint16 x : {0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 0, 0})
        region.u16(x);
    v.field2 = {{1, region.data}};
    v.field4 = {{1, Bytes().u32(0xFF333333u).u16(0).u16(0xFFFF).data},
                {2, Bytes().u32(0xFF224466u).u16(1).u16(0xFFFF).data}};
    v.field5 = {{7, Bytes().f32(1.0f).f32(3.0f).f32(6.0f).u16(5).u8(1).data},
                {8, Bytes().f32(0.0f).f32(0.0f).f32(0.0f).u16(5).u8(3).data}};
    processor.updateTileCache(&t.data);

    VertexBlock vb;
    const quint32 all = vb.rectangle(0.0f, 0.0f, 1.0f, 1.0f);
    const quint32 lake = vb.rectangle(0.1f, 0.1f, 0.4f, 0.4f);
    const quint32 field = vb.rectangle(0.55f, 0.1f, 0.9f, 0.5f);
    const quint32 forest = vb.rectangle(0.3f, 0.6f, 0.5f, 0.95f);
    const quint32 arealRoad = vb.rectangle(0.75f, 0.2f, 0.9f, 0.8f);
    const quint32 arealMarking = vb.rectangle(0.6f, 0.3f, 0.65f, 0.7f);
    const quint32 lakeBorder = vb.outline(0.1f, 0.1f, 0.4f, 0.4f);
    const quint32 fieldBorder = vb.outline(0.55f, 0.1f, 0.9f, 0.5f);
    while (vb.bytes.size() % 16)
        vb.bytes.append('\0');
    const quint32 firstLine = quint32(vb.bytes.size() / 16);
    Bytes lines;
    const auto north = [&](float x, float y0, float y1) {
        lines.f32(x - unit).f32(y0).f32(x).f32(y0).f32(x - unit).f32(y1).f32(x).f32(y1);
    };
    north(0.5f, 0.05f, 0.95f);
    north(0.25f, 0.1f, 0.9f);
    north(0.75f, 0.2f, 0.8f);
    vb.bytes += lines.data;
    const qint32 phases = qint32(vb.bytes.size() / 4);
    vb.bytes += Bytes().f32(0.0f).f32(0.9f * metres).f32(0.0f).f32(0.8f * metres).data;
    v.field21 = vb.bytes;
    const auto corners = [&](Bytes& b) {
        b.f32(0).f32(0).f32(metres).f32(0).f32(0).f32(metres).f32(metres).f32(metres);
    };
    Bytes road, marking, areal, arealMarkingRecord;
    corners(road);
    road.u32(1u << 16 | 2u).i32(phases).f32(12.0f).u32(2u << 24 | 170u << 16 | 0u << 8 | 64u);
    corners(marking);
    marking.u32(7).i32(phases + 2);
    corners(areal);
    areal.u32(1u << 16 | 2u).i32(0).f32(4.0f).u32(0);
    corners(arealMarkingRecord);
    arealMarkingRecord.u32(8).i32(0);
    const float minH = float(12.0 / 6371000.0);
    Bytes fieldRecord;
    fieldRecord.f32(8.0f / 256.0f).f32(100.0f).i32(0).i32(5);
    for (int k = 0; k < 8; ++k)
        fieldRecord.f32(float(k));
    v.field22 = {{Regions, Bytes().command(6, 1, all, 1).data},
                 {StandingWaterAreas, Bytes().command(6, 1, lake, 0).data},
                 {StandingWaterBorders, Bytes().command(5, 1, lakeBorder, 0).data},
                 {Fields, Bytes().command(6, 1, field, 0).data},
                 {FieldBorders, Bytes().command(5, 1, fieldBorder, 0).data},
                 {ForestAreas, Bytes().command(6, 1, forest, 9).data},
                 {LinearRoads, Bytes().command(2, 1, firstLine, 0).data},
                 {LinearMarkings, Bytes().command(2, 1, firstLine + 2, 0).data},
                 {ArealRoads, Bytes().command(6, 1, arealRoad, 0).data},
                 {ArealRoadBorders, Bytes().command(2, 1, firstLine + 4, 0).data},
                 {ArealMarkings, Bytes().command(6, 1, arealMarking, 0).data}};
    v.field23 = {{StandingWaterAreas,
                  Bytes().f32(minH).f32(minH * 2).f32(4.0f / 256.0f).f32(1.0f).i32(-1).i32(7).i32(0).i32(0).data},
                 {Fields, fieldRecord.data},
                 {ForestAreas, QByteArray(kForestRecordSize, '\0')},
                 {LinearRoads, road.data},
                 {LinearMarkings, marking.data},
                 {ArealRoads, areal.data},
                 {ArealMarkings, arealMarkingRecord.data}};
    uploadTileSurfaceData(&t.data);

    const auto upload = [](SGLBuffer& b, const void* bytes, int size) {
        f()->glCreateBuffers(1, &b.name);
        f()->glNamedBufferStorage(b.name, size, bytes, 0);
        b.byteSize = b.count = quint32(size);
    };
    std::vector<quint32> pixels(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            pixels[size_t(y * 256 + x)] = 0xFF000000u | quint32(x) << 16 | quint32(y) << 8 | quint32((x + y) / 2);
    upload(t.data.buffers[PreparedTileData::BlockABuffer], pixels.data(), int(pixels.size() * 4));
    std::vector<qint32> relief(size_t(kGridSize * kGridSize));
    for (size_t i = 0; i < relief.size(); ++i)
        relief[i] = qint32(i % 97) * 40;
    upload(t.data.buffers[PreparedTileData::HeightGridBuffer], relief.data(), int(relief.size() * 4));
    std::vector<float> grid(13 * 13 * 3);
    for (size_t i = 0; i < grid.size(); ++i)
        grid[i] = float(i) * 0.001f;
    upload(t.data.buffers[PreparedTileData::VertexGridBuffer], grid.data(), int(grid.size() * 4));
}

// Every map's layer as the bytes it holds (compressed maps as their blocks); an empty entry for a map not made.
std::vector<std::vector<quint8>> layerBytes(P& processor, int layer)
{
    std::vector<std::vector<quint8>> maps;
    for (int m = 0; m < P::MapCount; ++m) {
        std::vector<quint8> bytes;
        const GLuint t = processor.map(m);
        if (t) {
            GLint w = 0, h = 0, format = 0, compressed = 0;
            f()->glGetTextureLevelParameteriv(t, 0, GL_TEXTURE_WIDTH, &w);
            f()->glGetTextureLevelParameteriv(t, 0, GL_TEXTURE_HEIGHT, &h);
            f()->glGetTextureLevelParameteriv(t, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
            f()->glGetTextureLevelParameteriv(t, 0, GL_TEXTURE_COMPRESSED, &compressed);
            if (compressed) {
                bytes.resize(size_t(w / 4 * h / 4 * 16));
                f()->glGetCompressedTextureSubImage(t, 0, 0, 0, layer, w, h, 1, GLsizei(bytes.size()), bytes.data());
            } else {
                struct
                {
                    GLenum internal, format, type;
                    int size;
                } const formats[] = {{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
                                     {GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, 3},
                                     {GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4},
                                     {GL_RGB32F, GL_RGB, GL_FLOAT, 12},
                                     {GL_R32F, GL_RED, GL_FLOAT, 4},
                                     {GL_RG32F, GL_RG, GL_FLOAT, 8},
                                     {GL_RG16F, GL_RG, GL_HALF_FLOAT, 4},
                                     {GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 4}};
                for (const auto& k : formats)
                    if (GLenum(format) == k.internal) {
                        bytes.resize(size_t(w * h * k.size));
                        f()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
                        f()->glGetTextureSubImage(t, 0, 0, 0, layer, w, h, 1, k.format, k.type, GLsizei(bytes.size()),
                                                  bytes.data());
                    }
                EXPECT_FALSE(bytes.empty()) << P::mapName(m) << " of format " << std::hex << format;
            }
        }
        maps.push_back(std::move(bytes));
    }
    return maps;
}

// What a frame drawn between two steps of a tile may leave behind: another framebuffer and viewport, no program,
// every texture, image and buffer binding emptied, and other blending, masks, depth, stencil, culling, logic and
// clear values. The shared material table (the scene's, bound where passes find it) is bound again.
void drawAFrameBetween(GLuint materials)
{
    QOpenGLFunctions_4_5_Compatibility* g = f();
    // The overlay's painter sets up its attributes on whatever vertex array is bound: a step that left one of the
    // passes' vertex layouts bound would lose its attributes here.
    for (GLuint a = 0; a < 4; ++a)
        g->glDisableVertexAttribArray(a);
    g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    g->glViewport(3, 5, 17, 11);
    g->glUseProgram(0);
    g->glBindVertexArray(0);
    g->glBindTextures(0, 32, nullptr);
    g->glBindImageTextures(0, 8, nullptr);
    g->glBindBuffersBase(GL_SHADER_STORAGE_BUFFER, 0, 32, nullptr);
    g->glBindBuffersBase(GL_UNIFORM_BUFFER, 0, 32, nullptr);
    g->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
    g->glEnable(GL_BLEND);
    g->glBlendEquation(GL_FUNC_REVERSE_SUBTRACT);
    g->glBlendFunc(GL_DST_COLOR, GL_SRC_ALPHA);
    g->glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    g->glEnable(GL_DEPTH_TEST);
    g->glDepthFunc(GL_LESS);
    g->glDepthMask(GL_FALSE);
    g->glEnable(GL_STENCIL_TEST);
    g->glEnable(GL_CULL_FACE);
    g->glEnable(GL_COLOR_LOGIC_OP);
    g->glLogicOp(GL_XOR);
    g->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    g->glDisable(GL_MULTISAMPLE);
    g->glDisable(GL_FRAMEBUFFER_SRGB);
    g->glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    g->glClearDepth(0.5);
}
} // namespace

// A tile's maps made in steps, one a call, with a frame drawn between every two, are those made in one go with the
// splatting in one draw, bit for bit in every layer; the tile is not finished before its last step. A tile started while another is in progress
// leaves that one, which starts again on its next call and still ends as in one go; released GL leaves none.
TEST_F(SurfaceContentGL, ATileMadeInStepsBetweenFramesGetsTheLayersOfOneGo)
{
    PlainMaterials materials({{0.2f, 0.2f, 0.2f, 0.5f, 0.5f},
                              {0.5f, 0.3f, 0.1f, 0.5f, 0.5f},
                              {1.0f, 1.0f, 1.0f, 0.2f, 1.0f / 1.5f},
                              {1.0f, 0.8f, 0.0f, 0.2f, 1.0f / 1.5f},
                              {0.3f, 0.6f, 0.2f, 0.5f, 0.5f},
                              {0.9f, 0.0f, 0.0f, 0.2f, 1.0f}});
    // The reference splats each tile in one draw; the processor in steps splats a band of rows a step.
    P::SParameters p = parameters(true);
    ASSERT_EQ(p.splattingRowsPerStep, 32);
    P processor(&settings, p);
    p.splattingRowsPerStep = 256;
    P reference(&settings, p);
    CSurfaceContentPasses passes(&processor), referencePasses(&reference);
    for (auto [maps, content] : {std::pair(&processor, &passes), std::pair(&reference, &referencePasses)}) {
        maps->initialize(nullptr);
        maps->setContentPasses(content);
        ASSERT_NE(maps->splattingProgram(), 0u);
    }

    TestTile once(14, 6, 9, 0);
    fillTileWithEveryPass(reference, once);
    drawAFrameBetween(materials.buffer);
    reference.processTile(once.tile, &once.data);
    EXPECT_EQ(reference.tileInProgress(), nullptr);
    const auto want = layerBytes(reference, 0);
    ASSERT_EQ(want.size(), size_t(P::MapCount));
    // The comparison has content to compare: water, field and road in the mask, a colour that is not one flat
    // block, heights from the relief.
    const std::vector<quint8>& mask = want[P::SurfaceMask];
    for (int channel : {0, 1, 2})
        EXPECT_TRUE(std::any_of(mask.begin(), mask.end(), [&, i = 0](quint8 v) mutable {
            return (i++ % 4 == channel) && v == 255;
        })) << "mask channel " << channel;
    const std::vector<quint8>& colour = want[P::ColorMap];
    EXPECT_NE(std::vector<quint8>(colour.begin(), colour.begin() + 16),
              std::vector<quint8>(colour.end() - 16, colour.end()));
    EXPECT_NE(want[P::HeightMap], std::vector<quint8>(want[P::HeightMap].size(), 0));

    const auto stepped = [&](TestTile& t, int layer, int stepsBefore) {
        int calls = 0;
        bool done = false;
        while (!done && calls < 4 * P::StepCount) {
            drawAFrameBetween(materials.buffer);
            done = processor.continueTile(t.tile, &t.data, [] { return false; });
            ++calls;
            if (!done) {
                EXPECT_TRUE(processor.isTileInProgress(t.tile, &t.data));
                EXPECT_NE(t.data.buffers[PreparedTileData::HeightGridBuffer].name, 0u)
                    << "the relief is kept until the heights step";
            }
            if (calls == stepsBefore)
                return calls;
        }
        EXPECT_TRUE(done);
        EXPECT_FALSE(processor.isTileInProgress(t.tile, &t.data));
        const auto got = layerBytes(processor, layer);
        for (int m = 0; m < P::MapCount; ++m)
            EXPECT_TRUE(got[size_t(m)] == want[size_t(m)]) << P::mapName(m) << " differs";
        EXPECT_EQ(t.cached->flags, once.cached->flags);
        return calls;
    };
    TestTile inSteps(14, 6, 9, 1);
    fillTileWithEveryPass(processor, inSteps);
    // Every step but the arrays' (they have its layer) has work in this tile (the splatting eight bands), and a call
    // that may not go on runs one.
    const int steps = P::StepCount - 2 + 256 / 32;
    EXPECT_EQ(stepped(inSteps, 1, 0), steps);

    TestTile left(14, 6, 9, 2), other(14, 6, 9, 3);
    fillTileWithEveryPass(processor, left);
    fillTileWithEveryPass(processor, other);
    stepped(left, 2, 3);
    ASSERT_TRUE(processor.isTileInProgress(left.tile, &left.data));
    stepped(other, 3, 0);
    EXPECT_EQ(stepped(left, 2, 0), steps) << "started again from its first step";

    TestTile released(14, 6, 9, 1);
    fillTileWithEveryPass(processor, released);
    stepped(released, 1, 2);
    ASSERT_NE(processor.tileInProgress(), nullptr);
    processor.releaseGL();
    EXPECT_EQ(processor.tileInProgress(), nullptr);
    expectNoGLError("tiles in steps");
}

VIEWER_GL_TEST_MAIN()
