// Object light maps (footprints of a type's lights in the slots of the array) and tile light maps (footprints
// stamped by slot into a tile's layer by the surface-map processor's pass), on llvmpipe at small sizes.
#include "GLTestFixture.h"
#include "app/CShaderProgramBuilder.h"
#include "render/effects/CLightMaps.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/uploadTileSurfaceData.h"
#include "tests/terrain/SurfaceTestSupport.h"
#include "net/VisualTypes.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <vector>

namespace
{
class LightMapGL : public GLTest
{
};

constexpr int kSize = 16;
constexpr int kLayers = 8;

SObjectPart lightPart(int lightIndex, float x, float y, float z)
{
    SObjectPart p;
    p.partKind = SObjectPart::LightPart;
    p.resourceId = quint16(lightIndex);
    p.localTransform.translate(x, y, z);
    return p;
}

// A light table with one white sphere light of intensity 100 at index 0, bound at uniform 8.
GLBuffer bindLightTable(QOpenGLFunctions_4_5_Compatibility* f)
{
    std::vector<Light> lights(CObjectLightMaps::kLightRecordCapacity);
    lights[0].type = 0;
    lights[0].intensity = 100.0f;
    lights[0].color = 0xFFFFFFFFu;
    lights[0].maxRange = 1000.0f;
    GLBuffer b = GLBuffer::create();
    f->glNamedBufferStorage(b, GLsizeiptr(lights.size() * sizeof(Light)), lights.data(), 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, b);
    return b;
}

// Level 0 of one layer (RGB floats).
std::vector<float> readLayer(QOpenGLFunctions_4_5_Compatibility* f, GLuint array, int layer, int size)
{
    std::vector<float> out(size_t(size * size * 3));
    f->glGetTextureSubImage(array, 0, 0, 0, layer, size, size, 1, GL_RGB, GL_FLOAT, GLsizei(out.size() * 4),
                            out.data());
    return out;
}

// The footprint of a 100-intensity white light 10 m above the origin at texel (i, j).
float expectedFootprint(int i, int j)
{
    const float x = ((i + 0.5f) / kSize * 2.0f - 1.0f) * 50.0f;
    const float y = ((j + 0.5f) / kSize * 2.0f - 1.0f) * 50.0f;
    const float d2 = x * x + y * y + 100.0f;
    return float(1.0 / M_PI) * 100.0f / d2 * (10.0f / std::sqrt(d2));
}
} // namespace

TEST_F(LightMapGL, FootprintsGoToTheirSlotsUntilTooManyLightmaps)
{
    CObjectLightMaps maps(CObjectLightMaps::SParameters{kLayers, kSize});
    ASSERT_TRUE(maps.initialize());
    EXPECT_EQ(maps.levels(), 5); // 16, 8, 4, 2, 1
    GLBuffer table = bindLightTable(gl());
    const QList<SObjectPart> single = {lightPart(0, 0, 0, 10)};
    const QList<SObjectPart> pair = {lightPart(0, 0, 0, 10), SObjectPart(), lightPart(0, 0, 0, 10)};
    auto partsOf = [&](quint16 type) {
        return type == 1 ? single : (type == 2 ? pair : QList<SObjectPart>{lightPart(900, 0, 0, 10)});
    };

    int currentCalls = 0;
    auto makeCurrent = [&] { ++currentCalls; };
    EXPECT_EQ(maps.updateLightMaps({}, partsOf, makeCurrent), 0);
    EXPECT_EQ(currentCalls, 0); // an empty list does not touch the context

    LogCapture log;
    EXPECT_EQ(maps.updateLightMaps({{3, 1}, {300, 1}, {4, 1}}, partsOf, makeCurrent), 1);
    EXPECT_EQ(currentCalls, 1);
    EXPECT_EQ(log.count(QStringLiteral("!TOO many lightmaps")), 1);
    const auto three = readLayer(gl(), maps.array(), 3, kSize);
    const auto four = readLayer(gl(), maps.array(), 4, kSize);
    for (int j : {0, 7, 8, 15})
        for (int i : {0, 5, 8, 15}) {
            const size_t t = size_t(3 * (j * kSize + i));
            EXPECT_NEAR(three[t], expectedFootprint(i, j), expectedFootprint(i, j) * 0.01f + 1e-4f) << i << "," << j;
            EXPECT_EQ(four[t], 0.0f); // after the message nothing more is rendered
        }

    // Two lights at the same place add up; a light beyond the records is refused and leaves its footprint black.
    EXPECT_EQ(maps.updateLightMaps({{5, 2}, {6, 7}}, partsOf), 2);
    const auto five = readLayer(gl(), maps.array(), 5, kSize);
    const auto six = readLayer(gl(), maps.array(), 6, kSize);
    const size_t centre = size_t(3 * (8 * kSize + 8));
    EXPECT_NEAR(five[centre], 2.0f * three[centre], three[centre] * 0.01f);
    EXPECT_EQ(six[centre], 0.0f);
    EXPECT_EQ(log.count(QStringLiteral("light 900 is beyond the 819 light records")), 1);

    // A slot keeps its footprint until it is rendered again: a type without lights makes it black.
    EXPECT_EQ(maps.updateLightMaps({{3, 9}}, [](quint16) { return QList<SObjectPart>(); }), 1);
    EXPECT_EQ(readLayer(gl(), maps.array(), 3, kSize)[centre], 0.0f);
}

// The surface-map processor's light-map pass stamps each light record's footprint from the slot it names: the
// footprint (a constant HDR colour in slot 3) times the intensity factor under the record, nothing beside it; two
// records at the same place add, a record naming a slot beyond the footprint array draws nothing.
TEST_F(LightMapGL, TileLightMapStampsFootprintsBySlot)
{
    using P = CTerrainMapProcessor;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GlobalVisualSettings settings;
    P::SParameters parameters;
    parameters.layerCount = 4;
    parameters.gpuMemoryKiB = [] { return qint64(0); };
    P processor(&settings, parameters);
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::LightMapProgram), 0u);
    CSurfaceContentPasses content(&processor);
    processor.setContentPasses(&content);

    GLTexture footprints = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(footprints, 1, GL_RGB16F, kSize, kSize, kLayers);
    f->glClearTexImage(footprints, 0, GL_RGB, GL_FLOAT, nullptr);
    const float hdr[3] = {2.0f, 1.0f, 0.5f};
    f->glClearTexSubImage(footprints, 0, 0, 0, 3, kSize, kSize, 1, GL_RGB, GL_FLOAT, hdr);
    f->glTextureParameteri(footprints, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    content.setLightMapSource([&] {
        CSurfaceContentPasses::SLightMapInputs in;
        in.footprints = footprints;
        in.intensityFactor = 2.0f;
        return in;
    });

    // Light records in the middle of a level-16 tile whose footprint's 50 m half-size is 0.1 tile (12.8 texels),
    // each naming its slot.
    const auto run = [&](std::vector<quint32> slotList) {
        surfacetest::TestTile t(16, 3, 5, 1);
        SVector3DTile& v = t.data.vectorTile;
        surfacetest::VertexBlock vb;
        const float k = 0.1f / 50.0f;
        const quint32 first = vb.strip({{0.5f, 0.5f}, {0.5f + k, 0.5f}, {0.5f, 0.5f + k}});
        v.field21 = vb.bytes;
        surfacetest::Bytes commands;
        for (quint32 slot : slotList)
            commands.command(3, 1, first, slot);
        v.field22 = {{surfacemap::Lights, commands.data}};
        uploadTileSurfaceData(&t.data);
        f->glClearTexImage(processor.map(P::LightMap), 0, GL_RGB, GL_FLOAT, nullptr);
        processor.processTile(t.tile, &t.data);
        return surfacetest::readLayer<float>(processor.map(P::LightMap), 1, 128, 128, 3, GL_RGB, GL_FLOAT);
    };
    auto at = [](const std::vector<float>& v, int x, int y, int c) { return v[size_t(3 * (y * 128 + x) + c)]; };

    const auto one = run({3});
    EXPECT_NEAR(at(one, 64, 64, 0), 4.0f, 0.05f); // 2 x the footprint, above 1: kept
    EXPECT_NEAR(at(one, 64, 64, 1), 2.0f, 0.03f);
    EXPECT_NEAR(at(one, 64, 64, 2), 1.0f, 0.02f);
    EXPECT_NEAR(at(one, 60, 68, 0), 4.0f, 0.05f); // inside the footprint (texels 51.2 .. 76.8)
    EXPECT_EQ(at(one, 45, 64, 0), 0.0f);          // outside it
    EXPECT_EQ(at(one, 0, 0, 0), 0.0f);

    const auto two = run({3, 3}); // two lights at the same place add
    EXPECT_NEAR(at(two, 64, 64, 0), 8.0f, 0.1f);
    const auto foreign = run({9}); // a slot beyond the array draws nothing
    EXPECT_EQ(at(foreign, 64, 64, 0), 0.0f);
    processor.releaseGL();
}

// End to end: a tile whose vector data asks for the footprint of one lit object type (slot 2) and places one light
// record of that slot gets a light map around the record and none far away, through the surface-map processor's
// own pass; before the footprint exists the tile shows no light map at all.
TEST_F(LightMapGL, TileWithALitObjectTypeGetsItsLightMap)
{
    using P = CTerrainMapProcessor;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GlobalVisualSettings settings;
    P::SParameters parameters;
    parameters.layerCount = 4;
    parameters.gpuMemoryKiB = [] { return qint64(0); };
    P processor(&settings, parameters);
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::LightMapProgram), 0u);
    CSurfaceContentPasses content(&processor);
    processor.setContentPasses(&content);

    CObjectLightMaps maps(CObjectLightMaps::SParameters{kLayers, 128});
    ASSERT_TRUE(maps.initialize());
    GLBuffer table = bindLightTable(f);
    bool footprintsReady = false;
    content.setLightMapSource([&] {
        CSurfaceContentPasses::SLightMapInputs in;
        in.footprints = footprintsReady ? maps.array() : 0;
        in.intensityFactor = settings.lightmapIntensityFactor;
        return in;
    });

    // A level-16 tile; one light record at (0.25, 0.75) whose footprint axes make its 50 m half-size 0.1 tile.
    surfacetest::TestTile t(16, 3, 5, 1);
    SVector3DTile& v = t.data.vectorTile;
    v.field8 = {{2, 7}};
    surfacetest::VertexBlock vb;
    const float k = 0.1f / 50.0f;
    const quint32 first = vb.strip({{0.25f, 0.75f}, {0.25f + k, 0.75f}, {0.25f, 0.75f + k}});
    v.field21 = vb.bytes;
    v.field22 = {{surfacemap::Lights, surfacetest::Bytes().command(3, 1, first, 2).data}};
    uploadTileSurfaceData(&t.data);

    // The light maps of the requests first (as the scene does for each finished tile), then the tile's maps.
    const QList<SObjectPart> lit = {lightPart(0, 0, 0, 10)};
    auto run = [&] {
        QVector<QPair<quint16, quint16>> requests;
        for (const auto& r : v.field8)
            requests.append({quint16(r.first), quint16(r.second)});
        if (footprintsReady) {
            EXPECT_EQ(maps.updateLightMaps(requests, [&](quint16 type) { return type == 7 ? lit : QList<SObjectPart>(); }),
                      1);
        }
        f->glClearTexImage(processor.map(P::LightMap), 0, GL_RGB, GL_FLOAT, nullptr);
        const float stale[3] = {5.0f, 5.0f, 5.0f};
        f->glClearTexSubImage(processor.map(P::LightMap), 0, 0, 0, 1, 128, 128, 1, GL_RGB, GL_FLOAT, stale);
        processor.processTile(t.tile, &t.data);
        return surfacetest::readLayer<float>(processor.map(P::LightMap), 1, 128, 128, 3, GL_RGB, GL_FLOAT);
    };
    auto at = [](const std::vector<float>& l, int x, int y) { return l[size_t(3 * (y * 128 + x))]; };

    // No footprints yet: no light map, and nothing of what the layer held before.
    std::vector<float> layer = run();
    EXPECT_EQ(t.cached->flags & P::HasLightMap, 0u);
    EXPECT_EQ(at(layer, 32, 96), 0.0f);

    footprintsReady = true;
    layer = run();
    EXPECT_NE(t.cached->flags & P::HasLightMap, 0u);
    // Under the light (texel 32, 96, whose centre lies 1.95 m off it in x and y; a texel is 3.9 m) the footprint
    // times the factor; less 20 m away; nothing beyond the footprint's 50 m (12.8 texels) and nothing far away.
    const float centre = at(layer, 32, 96);
    const float d2 = 100.0f + 2.0f * 1.953f * 1.953f;
    const float expected = settings.lightmapIntensityFactor * float(1.0 / M_PI) * 100.0f / d2 * 10.0f / std::sqrt(d2);
    EXPECT_NEAR(centre, expected, expected * 0.1f);
    EXPECT_GT(at(layer, 37, 96), 0.0f);
    EXPECT_LT(at(layer, 37, 96), centre);
    EXPECT_EQ(at(layer, 47, 96), 0.0f);
    EXPECT_EQ(at(layer, 32, 80), 0.0f);
    EXPECT_EQ(at(layer, 100, 20), 0.0f);
    EXPECT_EQ(at(layer, 96, 96), 0.0f);
    QImage picture(128, 128, QImage::Format_RGB32);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const int g = std::min(255, int(at(layer, x, y) / centre * 255.0f));
            picture.setPixel(x, 127 - y, qRgb(g, g, g));
        }
    picture.save(QStringLiteral(VIEWER_BIN_DIR "/tile_light_map.png"));
    processor.releaseGL();
}

TEST(LightMapWork, OnlyTilesWithTheirOwnDataGetLightMaps)
{
    const struct
    {
        int level;
        bool ownData;
        quint32 lights;
        bool expected;
    } cases[] = {{18, true, 3, true}, {12, true, 1, true}, {19, false, 3, false}, {18, true, 0, false}};
    for (const auto& c : cases) {
        surfacemap::SWorkInputs in;
        in.level = c.level;
        in.ownData = c.ownData;
        in.counts[surfacemap::Lights] = c.lights;
        EXPECT_EQ(surfacemap::computeWorkFlags(in).lights, c.expected) << c.level;
    }
}

VIEWER_GL_TEST_MAIN()
