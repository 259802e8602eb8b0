// The surface-map processor on llvmpipe: arrays and tiers, the type tables, the surface data upload, the pass
// machinery with a small test program, the tile heights and the GPU height queries, and the height functions in GLSL
// against their CPU twins.
#include "GLTestFixture.h"
#include "PreparedPrograms.h"
#include "WaitUntil.h"
#include "tests/terrain/SurfaceTestSupport.h"

#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/uploadTileSurfaceData.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"

#include "net/VisualTypes.h"

#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

using namespace surfacemap;
using P = CTerrainMapProcessor;
using namespace surfacetest;

namespace
{
// The layer count that parameters() hands out; slots of the tiles in those tests stay below 8. The
// growth test replaces it with 40 to have room for higher slots.
constexpr int kLayers = 8;
// In KiB, 3.6 GiB. The tier test also tries 3.4 GiB and gets the low tier, so the limit lies
// between the two values. Keep this one above the limit: tests that read the surface data map need
// its array to exist.
constexpr qint64 kHighTier = qint64(3.6 * 1024 * 1024);

// Looks the functions up through the current context on each call, so a context must be current on
// the calling thread; currentContext() is null otherwise.
QOpenGLFunctions_4_5_Compatibility* f()
{
    return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
}

// The storage is immutable and made with no flags: the GPU and glGetNamedBufferSubData can read
// it, but it can't be mapped or rewritten from the CPU. Both byteSize and count are set to the
// size in bytes, not to a number of elements. The caller gets the buffer name and with it the duty
// to see it deleted; the tests put it into a tile's data, where processTile deletes it after use.
SGLBuffer makeBuffer(const void* bytes, int size)
{
    SGLBuffer b;
    f()->glCreateBuffers(1, &b.name);
    f()->glNamedBufferStorage(b.name, size, bytes, 0);
    b.byteSize = b.count = quint32(size);
    return b;
}

// A field mask program for the tests: the field triangles write green into the mask and (1, 0) into the water
// class, placed by the shared applyViewport.
P::SProgramSources testFieldMask()
{
    P::SProgramSources s;
    const QString vsh = writeFile(QStringLiteral("test_fieldMask.vsh"), R"(
layout(location = 0) in vec2 position;
vec4 applyViewport(vec2 p);
void main() { gl_Position = applyViewport(position); }
)");
    const QString fsh = writeFile(QStringLiteral("test_fieldMask.fsh"), R"(
layout(location = 0) out vec4 mask;
layout(location = 2) out uvec2 waterClass;
void main() { mask = vec4(0.0, 1.0, 0.0, 0.0); waterClass = uvec2(1u, 0u); }
)");
    // Two shader objects make up the vertex stage: the test source only declares applyViewport,
    // and its body comes from surfaceCommon.glsl at link time. Without the second object the
    // program does not link.
    s.vertex = {P::SShaderObject{vsh, {}}, P::SShaderObject{QStringLiteral(":/surfaceCommon.glsl"), {}}};
    s.fragment = {P::SShaderObject{fsh, {}}};
    return s;
}

// A stand-alone program whose purpose is to carry one uniform. The vertices all fall on one point,
// so it covers no area. The fragment shader writes textureMeterSize to its output, because a
// linker may drop a uniform that nothing uses, and the fixed location 4 lets a test read it back
// without a lookup. The name goes into the file names so that several such programs don't
// overwrite one another's sources.
P::SProgramSources constantProgram(const char* name)
{
    P::SProgramSources s;
    const QString vsh = writeFile(QStringLiteral("test_%1.vsh").arg(QLatin1String(name)),
                                  "void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n");
    const QString fsh = writeFile(QStringLiteral("test_%1.fsh").arg(QLatin1String(name)), R"(
layout(location = 4) uniform vec3 textureMeterSize;
out vec4 colour;
void main() { colour = vec4(textureMeterSize, 1.0); }
)");
    s.vertex = {P::SShaderObject{vsh, {}}};
    s.fragment = {P::SShaderObject{fsh, {}}};
    return s;
}

// The memory size is passed as a callback, so a test chooses the tier without regard to the real
// GPU. The lambda holds its own copy of the number and stays valid after this function returns.
P::SParameters parameters(qint64 memoryKiB)
{
    P::SParameters p;
    p.layerCount = kLayers;
    p.gpuMemoryKiB = [memoryKiB] { return memoryKiB; };
    return p;
}

// A flat relief of the value everywhere, as the resource thread leaves it.
void setFlatRelief(PreparedTileData& data, qint32 value)
{
    // Values are in steps of 1/128 m, the RELIEF_DISCRETIZATION_FACTOR of the height program: 1280
    // gives 10 m and 640 gives 5 m. Each takes 4 bytes, hence the factor in the buffer size.
    const std::vector<qint32> relief(size_t(kGridSize * kGridSize), value);
    data.buffers[PreparedTileData::HeightGridBuffer] = makeBuffer(relief.data(), int(relief.size() * 4));
}

// The maps that start cleared read 0 in the layer (the high tier has all four).
void expectClearedLayer(P& processor, int layer)
{
    // Reads the maps at their full sizes of 13, 85, 248 and 256 texels a side. The material map
    // holds integers and must be read with GL_RGBA_INTEGER; GL rejects a plain GL_RGBA read of an
    // integer texture. Call this for a high-tier processor, since the low tier has no surface data
    // array.
    const auto coord = readLayer<float>(processor.map(P::CoordMap), layer, 13, 13, 3, GL_RGB, GL_FLOAT);
    const auto height = readLayer<float>(processor.map(P::HeightMap), layer, 85, 85, 1, GL_RED, GL_FLOAT);
    const auto material =
        readLayer<quint8>(processor.map(P::MaterialMap), layer, 248, 248, 4, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE);
    const auto data =
        readLayer<quint8>(processor.map(P::SurfaceDataMap), layer, 256, 256, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    for (const auto* values : {&coord, &height})
        EXPECT_TRUE(std::all_of(values->begin(), values->end(), [](float v) { return v == 0.0f; })) << layer;
    for (const auto* values : {&material, &data})
        EXPECT_TRUE(std::all_of(values->begin(), values->end(), [](quint8 v) { return v == 0; })) << layer;
}

// Polls a query until it is answered (llvmpipe has finished once glFinish returns).
bool answer(P& processor, SHeightQuery& query)
{
    // glFinish flushes and waits for the commands issued so far, the query's fence among them, so
    // a single read is enough and a false result is a real failure, not a matter of timing.
    f()->glFinish();
    return processor.readHeightQuery(query);
}
} // namespace

class TerrainMapsGL : public GLTest
{
protected:
    // A member of the fixture, so that it outlives the processors the tests make as locals and the
    // pointer they receive stays valid.
    GlobalVisualSettings settings;
};

// Builds one processor for each memory size and checks that the switches and the arrays agree: a
// switch that is on without its array, or an array without its switch, fails. The forest bump map
// stays off in both tiers.
TEST_F(TerrainMapsGL, MemoryTierDecidesTheNormalAndSurfaceDataArrays)
{
    const struct
    {
        qint64 kib;
        bool high;
    } cases[] = {{0, false}, {qint64(3.4 * 1024 * 1024), false}, {kHighTier, true}};
    for (const auto& c : cases) {
        P processor(&settings, parameters(c.kib));
        processor.initialize(nullptr);
        ASSERT_TRUE(processor.isInitialized());
        EXPECT_EQ(processor.normalMapSwitch(), c.high) << c.kib;
        EXPECT_EQ(processor.surfaceDataSwitch(), c.high) << c.kib;
        EXPECT_FALSE(processor.forestBumpSwitch());
        EXPECT_EQ(processor.map(P::NormalMap) != 0, c.high);
        EXPECT_EQ(processor.map(P::SurfaceDataMap) != 0, c.high);
        EXPECT_EQ(processor.map(P::BumpMap), 0u);
        GLint width = 0, depth = 0;
        f()->glGetTextureLevelParameteriv(processor.map(P::ColorMap), 0, GL_TEXTURE_WIDTH, &width);
        f()->glGetTextureLevelParameteriv(processor.map(P::ColorMap), 0, GL_TEXTURE_DEPTH, &depth);
        // With initialLayers left at its default, the array has the full eight layers right after
        // initialize. The growth test sets initialLayers to 4 to start smaller.
        EXPECT_EQ(width, 256);
        EXPECT_EQ(depth, kLayers);
        // Frees this case's arrays before the next processor makes its own, so that the cases
        // don't hold their memory at the same time.
        processor.releaseGL();
    }
    expectNoGLError("tiers");
}

// Reads back all eight layers rather than the first, because a clear that reached only layer 0
// would otherwise go unnoticed.
TEST_F(TerrainMapsGL, ClearedArraysReadZeroInEveryLayerAfterInitialize)
{
    P processor(&settings, parameters(kHighTier));
    processor.initialize(nullptr);
    for (int layer = 0; layer < kLayers; ++layer) {
        expectClearedLayer(processor, layer);
    }
    expectNoGLError("read back");
}

// Puts a foreign buffer on uniform binding 12 first, as a marker: if bindMaps leaves the binding
// alone, the marker is still there. Once the water table has a record, the same call must replace
// it.
TEST_F(TerrainMapsGL, BindMapsBindsTheArraysAndTheWaterTableOnlyWithRecords)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    GLuint other = 0;
    f()->glCreateBuffers(1, &other);
    f()->glNamedBufferStorage(other, 64, nullptr, 0);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 12, other);

    processor.bindMaps();
    // A map's index is also its texture unit. In the low tier some maps have no array, so map()
    // gives 0 and the unit is expected to have 0 bound.
    for (int unit = 0; unit < P::MapCount; ++unit) {
        GLint bound = -1;
        f()->glGetIntegeri_v(GL_TEXTURE_BINDING_2D_ARRAY, GLuint(unit), &bound);
        EXPECT_EQ(GLuint(bound), processor.map(unit)) << P::mapName(unit);
    }
    GLint ubo = 0;
    f()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 12, &ubo);
    EXPECT_EQ(GLuint(ubo), other); // an empty water table binds nothing

    TestTile t(10, 1, 1, 0);
    // One water record with id 3. The table is indexed by id and reaches up to the highest one, so
    // this single record makes it four entries long; at 16 bytes each that is the 64 bytes
    // expected of the bound range below.
    t.data.vectorTile.field3 = {{3, Bytes().u32(0xFF0000FFu).f32(4).f32(1).u16(0xFFFF).data}};
    processor.updateTileCache(&t.data);
    processor.bindMaps();
    f()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 12, &ubo);
    EXPECT_EQ(GLuint(ubo), processor.tables().waterBuffer());
    GLint64 size = 0;
    f()->glGetInteger64i_v(GL_UNIFORM_BUFFER_SIZE, 12, &size);
    EXPECT_EQ(size, 4 * 16);
    f()->glDeleteBuffers(1, &other);
    expectNoGLError("bindMaps");
}

// Three programs are replaced by constantProgram, which exposes the constant at location 4; the
// height program is the built-in one and is asked by uniform name. The constants are read from the
// linked programs without drawing a tile.
TEST_F(TerrainMapsGL, ConstantsAreSetAfterLinking)
{
    P::SParameters p = parameters(0);
    p.programSources.insert(P::ForestMapProgram, constantProgram("forestMap"));
    p.programSources.insert(P::ForestRegionMapProgram, constantProgram("forestRegionMap"));
    p.programSources.insert(P::GrassFieldMapProgram, constantProgram("grassFieldMap"));
    P processor(&settings, p);
    processor.initialize(nullptr);
    const struct
    {
        int program;
        float y;
    } cases[] = {
        {P::ForestMapProgram, 76.35149f}, {P::ForestRegionMapProgram, 76.35149f}, {P::GrassFieldMapProgram, 0.596496f}};
    for (const auto& c : cases) {
        ASSERT_NE(processor.program(c.program), 0u) << P::programName(c.program);
        // Starts at -1, which is none of the expected values, so a read that fails and leaves the
        // array untouched can't pass.
        float v[3] = {-1, -1, -1};
        f()->glGetUniformfv(processor.program(c.program), 4, v);
        EXPECT_EQ(v[0], 0.0f);
        // An exact comparison is right here: a float uniform is stored and returned unchanged,
        // with no arithmetic on the way.
        EXPECT_EQ(v[1], c.y) << P::programName(c.program);
        EXPECT_EQ(v[2], 0.0f);
    }
    const GLuint height = processor.program(P::HeightProgram);
    ASSERT_NE(height, 0u);
    float zero = -1, factor = 0;
    GLint maxLevel = 0;
    f()->glGetUniformfv(height, f()->glGetUniformLocation(height, "ZERO_HEIGHT_LEVEL"), &zero);
    f()->glGetUniformfv(height, f()->glGetUniformLocation(height, "RELIEF_DISCRETIZATION_FACTOR"), &factor);
    f()->glGetUniformiv(height, f()->glGetUniformLocation(height, "MAX_RELIEF_LEVEL"), &maxLevel);
    EXPECT_EQ(zero, 0.0f);
    EXPECT_EQ(factor, 128.0f);
    EXPECT_EQ(maxLevel, 17);
    // The grid and cell sizes are preprocessor defines, not uniforms, so they are checked in the
    // source description. The GLSL harness at the end of the tests uses the same CELL_SIZE of 80.
    const auto defines = P::defaultSources(P::HeightProgram).defines;
    EXPECT_TRUE(defines.contains(qMakePair(QByteArray("GRID_SIZE"), QByteArray("85"))));
    EXPECT_TRUE(defines.contains(qMakePair(QByteArray("CELL_SIZE"), QByteArray("80"))));
}

// Feeds the tables valid, out-of-range and truncated records in one update, then checks the counts
// on the CPU side and the bytes the GPU would read. A bad record must not keep the good ones of
// the same tile out.
TEST_F(TerrainMapsGL, TypeTablesTakeValidEntriesAndDropTheRest)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    TestTile t(12, 0, 0, 0);
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    // Twelve 16-bit values make a region record: 1 to 7 are the splatting materials, 8 to 10 the
    // road marking materials, then 44 the field index and 33 the forest index. Since the values
    // differ, a shifted or swapped read shows in the checks below.
    for (quint16 x : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 44, 33})
        region.u16(x);
    // Ids 300 here, 256 for water and 4096 for roads are past the ends of their tables, which
    // makes the three messages counted below. Road 4095 is the last valid one. Road 9 is in range
    // but has 6 bytes instead of the 8 of a full record, so it is dropped with a message of its
    // own.
    v.field2 = {{5, region.data}, {300, region.data}};
    v.field3 = {{0, Bytes().u32(1).f32(2).f32(3).u16(4).data}, {256, Bytes().u32(1).f32(2).f32(3).u16(4).data}};
    v.field4 = {{4095, Bytes().u32(7).u16(1).u16(0xFFFF).data},
                {4096, Bytes().u32(7).u16(1).u16(2).data},
                {9, Bytes().u32(7).u16(1).data}};
    v.field5 = {{17, Bytes().f32(0.2f).f32(3).f32(6).u16(2).u8(6).data}};
    LogCapture log;
    processor.updateTileCache(&t.data);
    EXPECT_EQ(log.count("outside the table"), 3);
    EXPECT_EQ(log.count("road 9 dropped"), 1);

    CSurfaceTypeTables& tables = processor.tables();
    EXPECT_EQ(tables.regionCount(), 6);
    EXPECT_EQ(tables.waterCount(), 1);
    // The count is the highest valid id plus one, not the number of records: the one valid road,
    // 4095, gives 4096, region 5 gives 6 and marking 17 gives 18.
    EXPECT_EQ(tables.roadCount(), 4096);
    EXPECT_EQ(tables.markingCount(), 18);
    // The pair holds the forest index first and the field index second, the reverse of their order
    // in the record.
    EXPECT_EQ(tables.regionHash().value(5), qMakePair(quint16(33), quint16(44)));
    // What the GPU reads: the buffers' bytes.
    SResourceRegionBlock r;
    f()->glGetNamedBufferSubData(tables.regionBuffer(), 5 * 64, 64, &r);
    EXPECT_EQ(r.splattingMaterials[6], 7);
    EXPECT_EQ(r.roadMarkingMaterials[2], 10);
    EXPECT_EQ(r.fieldIndex, 44);
    EXPECT_EQ(r.forestIndex, 33);
    SRoadBlock road;
    // An entry sits at its id times 16 bytes: 4095 * 16 = 65520, the last 16 bytes of a 64 KiB
    // table.
    f()->glGetNamedBufferSubData(tables.roadBuffer(), 4095 * 16, 16, &road);
    EXPECT_EQ(road.shade, 7u);
    EXPECT_EQ(road.materialIndexAreal, 1);
    // The record's 0xFFFF comes back as -1, so this field has to stay signed.
    EXPECT_EQ(road.materialIndexLinear, -1);
    SRoadMarkingBlock marking;
    f()->glGetNamedBufferSubData(tables.markingBuffer(), 17 * 16, 16, &marking);
    // Two values share one 32-bit word: the record's last byte, 6, in the low half and the 16-bit
    // 2 in the high half, 0x00020006 together.
    EXPECT_EQ(marking.materialIndexType, 6u | (2u << 16));
    EXPECT_FLOAT_EQ(marking.width, 0.2f);
    expectNoGLError("tables");
}

// Checks that the commands of several surface types go into one shared buffer, that a bad command
// is made harmless in place, and that each type's settings get a buffer of their own.
TEST_F(TerrainMapsGL, UploadKeepsTheCheckedBlocksInBuffers)
{
    TestTile t(14, 0, 0, 0);
    SVector3DTile& v = t.data.vectorTile;
    v.field21 = QByteArray(32 * 16, '\3');
    // A command is four 32-bit words: vertex count, instance count, first vertex and base
    // instance, the layout of an indirect array draw. These three roads each draw two vertices,
    // starting at 0, 2 and 4, with base instances 0, 1 and 2.
    const QByteArray roads = Bytes().command(2, 1, 0, 0).command(2, 1, 2, 1).command(2, 1, 4, 2).data;
    // The second river command starts at vertex 500. Even at 4 bytes a vertex the 512-byte block
    // ends with vertex 127, so it can't be drawn.
    const QByteArray rivers = Bytes().command(3, 1, 0, 0).command(3, 1, 500, 1).data; // the second reads too far
    v.field22 = {{LinearRoads, roads}, {RiverAreas, rivers}};
    v.field23 = {{LinearRoads, QByteArray(3 * kRoadRecordSize, '\1')}, {RiverAreas, QByteArray(2 * 32, '\2')}};
    LogCapture log;
    uploadTileSurfaceData(&t.data);
    EXPECT_EQ(log.count("read past the vertex block"), 1);

    EXPECT_EQ(t.data.surfaceCommandOffsets[LinearRoads], 0u);
    // Offsets are in bytes from the start of the shared buffer: the three road commands before the
    // rivers take 3 * 16 = 48.
    EXPECT_EQ(t.data.surfaceCommandOffsets[RiverAreas], 48u);
    EXPECT_EQ(t.data.surfaceCommandCounts[LinearRoads], 3u);
    // The refused command still counts. It keeps its place, so the commands behind it and the
    // offsets of later types don't move.
    EXPECT_EQ(t.data.surfaceCommandCounts[RiverAreas], 2u);
    const SGLBuffer& commands = t.data.buffers[PreparedTileData::SurfaceCommandBuffer];
    ASSERT_NE(commands.name, 0u);
    QByteArray bytes(int(commands.byteSize), '\0');
    f()->glGetNamedBufferSubData(commands.name, 0, bytes.size(), bytes.data());
    // The refused command has its vertex count, instance count and base instance set to 0 and
    // keeps only its first vertex, 500. With no vertices and no instances it draws nothing, even
    // when the whole range is issued in one indirect call.
    EXPECT_EQ(bytes, roads + Bytes().command(3, 1, 0, 0).command(0, 0, 500, 0).data);
    EXPECT_NE(t.data.buffers[PreparedTileData::SurfaceVertexBuffer].name, 0u);
    EXPECT_EQ(t.data.buffers[PreparedTileData::SurfaceVertexBuffer].byteSize, 512u);
    for (int type = 0; type < SurfaceTypeCount; ++type) {
        // Hides the fixture's member of the same name inside the loop; here it is the GL name of
        // the buffer with this type's records, 0 when the type has none.
        const GLuint settings = t.data.furtherBuffers[size_t(type)];
        EXPECT_EQ(settings != 0, type == LinearRoads || type == RiverAreas) << type;
        if (settings) {
            GLint64 size = 0;
            f()->glGetNamedBufferParameteri64v(settings, GL_BUFFER_SIZE, &size);
            EXPECT_EQ(size, type == LinearRoads ? 3 * kRoadRecordSize : 64);
        }
    }
    // A second upload of other data replaces the first.
    v.field22 = {};
    // The vertex and settings blocks are still in the tile, and only the commands are gone. The
    // settings buffers must go as well: a type without commands has nothing that could use them.
    uploadTileSurfaceData(&t.data);
    for (quint32 count : t.data.surfaceCommandCounts)
        EXPECT_EQ(count, 0u);
    for (quint32 settings : t.data.furtherBuffers)
        EXPECT_EQ(settings, 0u);
    expectNoGLError("upload");
}

// Follows the two ways a tile gets its heights. The parent brings its own relief, which is
// decoded; the child brings none and is refined from its parent's layer in the height map.
TEST_F(TerrainMapsGL, OwnReliefAndRefinedChildGiveTheirHeights)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    TestTile parent(17, 6, 4, 2);
    setFlatRelief(parent.data, 1280);
    std::vector<float> grid(13 * 13 * 3);
    // Values from 0 to 0.506, different in each component, so that a wrong row order or swapped
    // axes in the coordinate map would show.
    for (size_t i = 0; i < grid.size(); ++i)
        grid[i] = float(i) * 0.001f;
    parent.data.buffers[PreparedTileData::VertexGridBuffer] = makeBuffer(grid.data(), int(grid.size() * 4));
    processor.processTile(parent.tile, &parent.data);
    EXPECT_EQ(processor.lastTileBlock().hasResidual, 1);
    EXPECT_EQ(parent.data.buffers[PreparedTileData::HeightGridBuffer].name, 0u); // used and deleted

    // The height map stores heights as fractions of the earth's radius of 6371000 m. The relief of
    // 1280 is 1280 / 128 = 10 m, so each texel should hold about 1.57e-6.
    const float tenMetres = float(10.0 / 6371000.0);
    auto heights = readLayer<float>(processor.map(P::HeightMap), 2, 85, 85, 1, GL_RED, GL_FLOAT);
    for (float h : heights)
        ASSERT_FLOAT_EQ(h, tenMetres);
    EXPECT_EQ(readLayer<float>(processor.map(P::CoordMap), 2, 13, 13, 3, GL_RGB, GL_FLOAT), grid);

    // Tile (13, 9) on level 18 lies under (6, 4) on level 17: 2 * 6 + 1 and 2 * 4 + 1. The parent
    // goes into handles[1], the index being the number of levels up, and ancestorCount says how
    // many ancestors are given. The parent must have been processed first, because the child reads
    // its layer, 2.
    TestTile child(18, 13, 9, 3);
    child.tile.handles[1] = parent.cached;
    child.tile.ancestorCount = 1;
    processor.processTile(child.tile, &child.data);
    EXPECT_EQ(processor.lastTileBlock().hasResidual, 0);
    EXPECT_EQ(processor.lastTileBlock().parentLayer, 2);
    heights = readLayer<float>(processor.map(P::HeightMap), 3, 85, 85, 1, GL_RED, GL_FLOAT);
    // In units of the earth's radius the tolerance is about 6 micrometres, room for float rounding
    // during the refinement but not for noise.
    for (float h : heights)
        ASSERT_NEAR(h, tenMetres, 1e-12f); // a flat parent adds no noise
    EXPECT_TRUE(child.cached->flags & P::MapsRendered);
    expectNoGLError("heights");
}

// The arrays start with storage for the first layers only and grow when a tile takes a higher slot: the layers
// written before are kept (the child's heights come from its parent's copied layer), layers never written read 0,
// and the depth stops at the layer count.
TEST_F(TerrainMapsGL, ArraysGrowWithTheSlotsTilesTakeAndKeepTheirLayers)
{
    P::SParameters p = parameters(kHighTier);
    p.layerCount = 40;
    p.initialLayers = 4;
    P processor(&settings, p);
    processor.initialize(nullptr);
    const auto depthOf = [&](int map) {
        GLint depth = 0;
        f()->glGetTextureLevelParameteriv(processor.map(map), 0, GL_TEXTURE_DEPTH, &depth);
        return depth;
    };
    // Maps without an array in this configuration are passed over. allocatedLayers() is checked
    // along with the depths, because it should report what the arrays really have.
    const auto expectDepth = [&](int layers) {
        EXPECT_EQ(processor.allocatedLayers(), layers);
        for (int map = 0; map < P::MapCount; ++map) {
            if (processor.map(map)) {
                EXPECT_EQ(depthOf(map), layers) << P::mapName(map);
            }
        }
    };
    expectDepth(4);

    TestTile parent(17, 6, 4, 2);
    setFlatRelief(parent.data, 1280);
    processor.processTile(parent.tile, &parent.data);
    expectDepth(4);
    // Kept to show that growing makes a new texture. A map's name is good only until the next
    // growth, so users have to ask map() again instead of storing it.
    const GLuint before = processor.map(P::HeightMap);

    // Slot 9 needs ten layers while the arrays have four; they grow to 16 before the tile is
    // drawn. The parent's layer 2 has to be copied by then, since the child's heights are refined
    // from it.
    TestTile child(18, 13, 9, 9);
    child.tile.handles[1] = parent.cached;
    child.tile.ancestorCount = 1;
    processor.processTile(child.tile, &child.data);
    expectDepth(16);
    EXPECT_NE(processor.map(P::HeightMap), before);
    const float tenMetres = float(10.0 / 6371000.0);
    for (int layer : {2, 9}) {
        const auto heights = readLayer<float>(processor.map(P::HeightMap), layer, 85, 85, 1, GL_RED, GL_FLOAT);
        EXPECT_TRUE(std::all_of(heights.begin(), heights.end(), [&](float h) {
            return std::abs(h - tenMetres) < 1e-12f;
        })) << layer;
    }
    // These layers came with the growth and no tile has written them. They must be cleared like
    // the first ones, as new texture storage has undefined contents.
    for (int layer : {4, 8, 15}) {
        expectClearedLayer(processor, layer);
    }

    // Made in steps, a tile grows the arrays one a step (a paint holds the GUI thread for one array's storage at
    // most): the others keep their depth meanwhile, and the tile ends with every array grown and its layers kept.
    TestTile grandchild(19, 26, 18, 20);
    grandchild.tile.handles[1] = child.cached;
    grandchild.tile.handles[2] = parent.cached;
    grandchild.tile.ancestorCount = 2;
    int arrays = 0;
    for (int map = 0; map < P::MapCount; ++map)
        arrays += processor.map(map) ? 1 : 0;
    // With one or two arrays, growing one a step would hardly differ from growing them all at
    // once.
    ASSERT_GT(arrays, 2);
    // The callback tells whether there is time to go on; returning false ends the call after one
    // step. That step grows a single array to 32 layers, and allocatedLayers() stays at 16 because
    // the other arrays are still that deep.
    EXPECT_FALSE(processor.continueTile(grandchild.tile, &grandchild.data, [] { return false; }));
    EXPECT_EQ(processor.allocatedLayers(), 16);
    int grown = 0;
    for (int map = 0; map < P::MapCount; ++map)
        grown += processor.map(map) && depthOf(map) == 32 ? 1 : 0;
    EXPECT_EQ(grown, 1);
    int calls = 1;
    // The limit of 100 turns a tile that never ends into a failed check instead of an endless
    // loop.
    while (!processor.continueTile(grandchild.tile, &grandchild.data, [] { return false; }) && calls < 100)
        ++calls;
    // One call for each array, and at least one more for the tile's own passes.
    EXPECT_GE(calls, arrays + 1);
    expectDepth(32);
    for (int layer : {2, 9, 20}) {
        const auto heights = readLayer<float>(processor.map(P::HeightMap), layer, 85, 85, 1, GL_RED, GL_FLOAT);
        EXPECT_TRUE(std::all_of(heights.begin(), heights.end(), [&](float h) {
            return std::abs(h - tenMetres) < 1e-12f;
        })) << layer;
    }

    // The request is cut to the layer count of 40. Slot 40 below is therefore one past the last
    // layer, 39; processing such a tile must neither grow the arrays nor raise a GL error.
    processor.reserveLayers(1000);
    expectDepth(40);
    TestTile outside(17, 6, 5, 40);
    processor.processTile(outside.tile, &outside.data);
    expectDepth(40);
    expectNoGLError("growth");
}

// Writes a road and a lake straight into the maps of a flat tile instead of drawing them, so the
// queries are tested apart from the vector passes.
TEST_F(TerrainMapsGL, HeightQueriesReadTerrainRoadsAndWater)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    TestTile t(17, 6, 4, 1);
    setFlatRelief(t.data, 1280);
    processor.processTile(t.tile, &t.data);
    // A road texel near the tile's middle and a lake with its water level at 25 m in the lower left quarter.
    const quint8 road[4] = {4, 0, 0, 0};
    // Texel 124 of 248 covers u from 0.5 to 0.504. The first query, at 0.502, lands inside it:
    // 0.502 * 248 = 124.5.
    f()->glClearTexSubImage(processor.map(P::MaterialMap), 0, 124, 124, 1, 1, 1, 1, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE,
                            road);
    const quint8 water[4] = {255, 0, 0, 0};
    // The lake covers 128 of the mask's 256 texels a side and 32 of the water height map's 64, the
    // same quarter in both. The query at (0.2, 0.25) falls in it and gets the 25 m level instead
    // of the 10 m ground, while (0.8, 0.7) lies outside and gets the ground.
    f()->glClearTexSubImage(processor.map(P::SurfaceMask), 0, 0, 0, 1, 128, 128, 1, GL_RGBA, GL_UNSIGNED_BYTE, water);
    const float level[2] = {float(25.0 / 6371000.0), 1.0f};
    f()->glClearTexSubImage(processor.map(P::WaterHeightMap), 0, 0, 0, 1, 32, 32, 1, GL_RG, GL_FLOAT, level);

    const double n = 1 << 17;
    const struct
    {
        double u, v; // in the tile
        float height;
        int flag;
    } cases[] = {{0.502, 0.502, 10.0f, 1}, {0.8, 0.7, 10.0f, 0}, {0.2, 0.25, 25.0f, 0}};
    for (const auto& c : cases) {
        SHeightQuery q;
        // Positions run from 0 to 1 over the whole map, which is 2^17 tiles wide on level 17. Tile
        // column 6 plus the share u within the tile, divided by n, gives x; y goes the same way
        // with row 4.
        q.x = (6 + c.u) / n;
        q.y = (4 + c.v) / n;
        processor.dispatchHeightQuery(q, t.tile);
        ASSERT_NE(q.fence, nullptr);
        ASSERT_TRUE(answer(processor, q));
        EXPECT_NEAR(q.height, c.height, 1e-3f) << c.u << " " << c.v;
        EXPECT_EQ(q.surfaceFlag, c.flag) << c.u << " " << c.v;
        // A query that has been read no longer owns a result slot; -1 marks that.
        EXPECT_EQ(q.slot, -1);
    }
    expectNoGLError("queries");
}

// Sends 1100 queries in groups of 100 and reads each group before the next begins. This works only
// if reading gives the slot back; otherwise the free slots would run out on the way.
TEST_F(TerrainMapsGL, QuerySlotsComeBackSoQueriesGoOnPast1024Objects)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    TestTile t(17, 6, 4, 0);
    setFlatRelief(t.data, 640);
    processor.processTile(t.tile, &t.data);
    std::vector<SHeightQuery> queries(1100);
    int answered = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        SHeightQuery& q = queries[i];
        q.x = (6.5) / (1 << 17);
        q.y = (4.5) / (1 << 17);
        processor.dispatchHeightQuery(q, t.tile);
        if (i % 100 == 99) {
            f()->glFinish();
            // Runs at i = 99, 199 and so on to 1099, so the eleven groups cover all 1100 queries
            // and none is left open for the slot count below.
            for (size_t k = i - 99; k <= i; ++k)
                if (processor.readHeightQuery(queries[k]) && std::abs(queries[k].height - 5.0f) < 1e-3f)
                    ++answered;
        }
    }
    EXPECT_EQ(answered, 1100);
    EXPECT_EQ(processor.freeResultSlots().size(), size_t(P::kQuerySlots));

    // A held fence is not read; a dropped query gives its slot back.
    processor.setFencePoll([](void*) { return false; });
    SHeightQuery q;
    q.x = 6.5 / (1 << 17);
    q.y = 4.5 / (1 << 17);
    processor.dispatchHeightQuery(q, t.tile);
    EXPECT_EQ(q.slot, 0);
    EXPECT_FALSE(processor.readHeightQuery(q));
    // Cancelling is the other way to end a query: it clears the fence and returns the slot without
    // reading a result.
    processor.cancelHeightQuery(q);
    EXPECT_EQ(q.fence, nullptr);
    EXPECT_EQ(processor.freeResultSlots().size(), size_t(P::kQuerySlots));
    expectNoGLError("slots");
}

// Draws one field through the real upload and pass path with a small test program, first into the
// tile that owns the data and then into a child that borrows it.
TEST_F(TerrainMapsGL, VectorPassesDrawTheSourceSquareIntoTheTileLayer)
{
    P::SParameters p = parameters(0);
    p.programSources.insert(P::FieldMaskProgram, testFieldMask());
    P processor(&settings, p);
    processor.initialize(nullptr);
    ASSERT_NE(processor.program(P::FieldMaskProgram), 0u);

    // A level-18 tile with one field: a triangle in the lower-left quarter of its extended square.
    TestTile own(18, 8, 5, 4);
    Bytes vertices;
    const float corners[3][2] = {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.0f, 0.5f}};
    for (const auto& c : corners)
        vertices.u16(quint16(c[0] * 65535.0f)).u16(quint16(c[1] * 65535.0f));
    own.data.vectorTile.field21 = vertices.data;
    own.data.vectorTile.field22 = {{Fields, Bytes().command(3, 1, 0, 0).data}};
    own.data.vectorTile.field23 = {{Fields, QByteArray(kFieldRecordSize, '\0')}};
    // Must come before processTile: the vector passes draw from the buffers and command counts
    // that this call makes, not from the raw fields.
    uploadTileSurfaceData(&own.data);
    processor.processTile(own.tile, &own.data);
    EXPECT_TRUE(own.cached->flags & P::MaskFilled);

    const auto mask = readLayer<quint8>(processor.map(P::SurfaceMask), 4, 256, 256, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    // Four bytes a texel, green the second of them, and row 0 at the bottom. The hypotenuse runs
    // roughly along x + y = 128, so (120, 4) with a sum of 124 is inside and (120, 120) with 240
    // is outside.
    const auto green = [&mask](int x, int y) { return mask[size_t(4 * (y * 256 + x) + 1)]; };
    EXPECT_EQ(green(20, 20), 255); // lower left, inside
    EXPECT_EQ(green(120, 4), 255); // along the bottom edge
    EXPECT_EQ(green(200, 20), 0);  // lower right
    EXPECT_EQ(green(20, 200), 0);  // upper left
    EXPECT_EQ(green(120, 120), 0); // beyond the hypotenuse
    // The RGBX format ignores the fourth byte, which the mask has at 0, so the picture comes out
    // opaque. A row is 256 * 4 bytes without padding, so one copy fills it. It is mirrored because
    // GL's first row is the bottom one. The picture is for looking at; no check depends on it.
    QImage shot(256, 256, QImage::Format_RGBX8888);
    std::memcpy(shot.bits(), mask.data(), mask.size());
    shot.mirrored().save(QStringLiteral(VIEWER_BIN_DIR "/../terrain_maps_field_mask.png"));

    // Its level-19 child at (16, 10) renders the lower-left quarter of the ancestor, twice as large: the triangle's
    // hypotenuse runs from near the child's lower right to its upper left corner.
    TestTile deep(19, 16, 10, 5);
    auto ancestor = std::make_shared<CachedTile_2>();
    // The ancestor only points at the data of the first tile, so that tile and its buffers have to
    // live until the child has been processed.
    ancestor->preparedData = &own.data;
    deep.tile.level18Ancestor = ancestor;
    processor.processTile(deep.tile, &deep.data);
    const auto deepMask = readLayer<quint8>(processor.map(P::SurfaceMask), 5, 256, 256, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    const auto deepGreen = [&deepMask](int x, int y) { return deepMask[size_t(4 * (y * 256 + x) + 1)]; };
    EXPECT_EQ(deepGreen(8, 8), 255);
    // Twice as large, the hypotenuse runs near x + y = 256: (200, 8) with 208 is inside, while
    // (250, 8) and (8, 250) with 258 are just outside.
    EXPECT_EQ(deepGreen(200, 8), 255);
    EXPECT_EQ(deepGreen(250, 8), 0);
    EXPECT_EQ(deepGreen(8, 250), 0);
    EXPECT_EQ(deepGreen(200, 200), 0);
    expectNoGLError("vector passes");
}

// A program that can't be built must cost one pass and one message, not the tile. The message is
// logged while initialize builds the programs, so the capture starts before the processor is made.
TEST_F(TerrainMapsGL, AProgramThatFailsIsReportedOnceAndItsPassSkipped)
{
    P::SParameters p = parameters(0);
    P::SProgramSources broken;
    broken.vertex = {P::SShaderObject{writeFile(QStringLiteral("test_broken.vsh"), "void main() { nonsense; }\n"), {}}};
    broken.fragment = {P::SShaderObject{writeFile(QStringLiteral("test_broken.fsh"), "void main() {}\n"), {}}};
    p.programSources.insert(P::RegionMapProgram, broken);
    LogCapture log;
    P processor(&settings, p);
    processor.initialize(nullptr);
    EXPECT_EQ(processor.program(P::RegionMapProgram), 0u);
    EXPECT_TRUE(log.contains("program \"regionMap\": vertex stage does not compile"));

    // Two tiles that both need the missing region pass: the second shows that the skip is reported
    // once and not per tile, and both still end with their maps rendered.
    for (int slot = 0; slot < 2; ++slot) {
        TestTile t(15, quint32(slot), 0, slot);
        t.data.vectorTile.field21 = QByteArray(12, '\0');
        t.data.vectorTile.field22 = {{Regions, Bytes().command(3, 1, 0, 1).data},
                                     {Fields, Bytes().command(3, 1, 0, 0).data}};
        uploadTileSurfaceData(&t.data);
        processor.processTile(t.tile, &t.data);
        EXPECT_TRUE(t.cached->flags & P::MapsRendered);
    }
    EXPECT_EQ(log.count("regionMap is not built; its pass is skipped"), 1);
    expectNoGLError("skipped pass");
}

namespace
{
// Counts the programs that initialize asks for itself, leaving out those that wait for the first
// tile that needs them.
int setUpProgramCount()
{
    int count = 0;
    for (int program = 0; program < P::ProgramCount; ++program)
        count += P::isAskedOnFirstUse(program) ? 0 : 1;
    return count;
}

// Builds the mask that tilePrograms() returns, with program n at bit n; programs 0 and 3 would
// give 9. It holds program numbers below 32, and a shift by more is undefined.
quint32 bits(std::initializer_list<int> programs)
{
    quint32 b = 0;
    for (int p : programs)
        b |= 1u << p;
    return b;
}
} // namespace

// Set up with a program preparation installed, the processor hands the programs every tile may use to its workers
// and none is linked here; those of passes only some tiles have are asked for by the first tile that needs them, and
// until they come only that tile waits. Released, the programs come linked with their constants set on the worker
// after their warm-up draws (whose stand-ins leave nothing behind); one that fails to build comes empty, is reported
// once when its pass is skipped, and holds nothing back.
TEST_F(TerrainMapsGL, ProgramsComeFromThePreparationAndAFailedOneHoldsNothingBack)
{
    P::SParameters p = parameters(0);
    P::SProgramSources broken;
    broken.vertex = {P::SShaderObject{writeFile(QStringLiteral("test_broken2.vsh"), "void main() { nonsense; }\n"), {}}};
    broken.fragment = {P::SShaderObject{writeFile(QStringLiteral("test_broken2.fsh"), "void main() {}\n"), {}}};
    p.programSources.insert(P::RegionMapProgram, broken);
    p.programSources.insert(P::GrassFieldMaterialMapProgram, broken);
    p.warmUpPrograms = true;
    LogCapture log;
    P processor(&settings, p);
    // Atomic, since the hold-back may be asked on the preparation's threads while the test clears
    // it here.
    std::atomic<bool> held{true};
    // Regions need the broken region program, and fields need two programs asked for on first use,
    // one of them broken as well. One such tile thus covers both kinds of failure.
    const auto fieldTile = [](int slot) {
        auto t = std::make_unique<TestTile>(15, quint32(slot), 0, slot);
        t->data.vectorTile.field21 = QByteArray(12, '\0');
        t->data.vectorTile.field22 = {{Regions, Bytes().command(3, 1, 0, 1).data},
                                      {Fields, Bytes().command(3, 1, 0, 0).data}};
        uploadTileSurfaceData(&t->data);
        return t;
    };
    auto fields = fieldTile(0);
    TestTile plain(15, 1, 1, 2); // no vector data: none of the programs asked on first use
    {
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
        preparation.setWarmUpSize(QSize(64, 64));
        preparation.setHoldBack([&held](const QString&) { return held.load(); });
        {
            // The preparation is installed only during initialize. The requests that
            // tileProgramsReady makes after this scope still reach it, as the rising total below
            // shows, so the processor goes on using it. It has to live until the programs have
            // come.
            CProgramPreparation::Scope scope(&preparation);
            processor.initialize(nullptr);
        }
        EXPECT_EQ(preparation.total(), setUpProgramCount());
        // Everything is held back, so collecting delivers nothing yet, and the processor must go
        // on reporting that it waits.
        preparation.collect();
        EXPECT_FALSE(processor.programsReady());
        EXPECT_EQ(processor.awaitedProgramCount(), setUpProgramCount());
        for (int program : {int(P::SplattingConstantProgram), int(P::HeightProgram)})
            EXPECT_EQ(processor.program(program), 0u) << P::programName(program);
        EXPECT_FALSE(processor.isProgramComing(P::GrassFieldMapProgram)) << "asked for before a tile needs it";
        EXPECT_FALSE(processor.isProgramComing(P::SplattingProgram)) << "asked for before a tile needs it";

        // Every tile waits for the set-up's programs; the first asks for the splatting with the material library
        // (without material records no ground counts as constant), the field tile for its own at once.
        EXPECT_FALSE(processor.tileProgramsReady(plain.tile, &plain.data));
        EXPECT_TRUE(processor.isProgramComing(P::SplattingProgram));
        EXPECT_FALSE(processor.tileProgramsReady(fields->tile, &fields->data));
        // Three more than the set-up: the splatting with the library, asked for by the plain tile,
        // and the two grass field programs, asked for by the field tile. Asking again below must
        // not queue them twice.
        EXPECT_EQ(preparation.total(), setUpProgramCount() + 3);
        EXPECT_TRUE(processor.isProgramComing(P::GrassFieldMapProgram));
        EXPECT_FALSE(processor.tileProgramsReady(fields->tile, &fields->data));
        EXPECT_EQ(preparation.total(), setUpProgramCount() + 3) << "asked for once";

        // Lets the programs go. Afterwards both tiles count as ready although two programs failed:
        // a failure ends the waiting just as a delivery does.
        held = false;
        ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
        EXPECT_TRUE(processor.tileProgramsReady(plain.tile, &plain.data));
        EXPECT_TRUE(processor.tileProgramsReady(fields->tile, &fields->data)) << "a failed program holds nothing back";
        EXPECT_EQ(preparation.total(), setUpProgramCount() + 3);
    }
    EXPECT_TRUE(processor.programsReady());
    // (Only the programs that came are looked at: asking the others now, with the preparation gone, builds them.)
    for (int program = 0; program < P::ProgramCount; ++program) {
        if (!P::isAskedOnFirstUse(program) || program == P::GrassFieldMapProgram) {
            EXPECT_EQ(processor.program(program) != 0, program != P::RegionMapProgram) << P::programName(program);
        }
    }
    EXPECT_EQ(processor.program(P::GrassFieldMaterialMapProgram), 0u) << "failed, and not built again here";
    EXPECT_TRUE(log.contains("program \"regionMap\": vertex stage does not compile"));
    const GLuint height = processor.program(P::HeightProgram);
    float factor = 0;
    GLint maxLevel = 0;
    // Read from a program linked elsewhere: the constants have to be set before the delivery, and
    // the warm-up draws must not have changed them.
    f()->glGetUniformfv(height, f()->glGetUniformLocation(height, "RELIEF_DISCRETIZATION_FACTOR"), &factor);
    f()->glGetUniformiv(height, f()->glGetUniformLocation(height, "MAX_RELIEF_LEVEL"), &maxLevel);
    EXPECT_EQ(factor, 128.0f);
    EXPECT_EQ(maxLevel, 17);

    // Made after the preparation is gone. The first tile reports the failed programs and the
    // second must stay silent, so each message is counted once.
    auto second = fieldTile(1);
    for (TestTile* t : {fields.get(), second.get()}) {
        processor.processTile(t->tile, &t->data);
        EXPECT_TRUE(t->cached->flags & P::MapsRendered);
    }
    EXPECT_EQ(log.count("regionMap is not built; its pass is skipped"), 1);
    EXPECT_EQ(log.count("grassFieldMaterialMap is not built; its pass is skipped"), 1);
    EXPECT_FALSE(log.contains("warm-up of")) << log.lines().join(QLatin1Char('\n')).toStdString();
    expectNoGLError("programs from the preparation");
}

// The preparation builds the set-up's programs in their order, the splatting first; the programs a tile asks for
// with its first need go ahead of those still queued (the tile waits for them, the set-up's may serve no tile yet).
// A processor released while its programs are on their way drops them as they come.
TEST_F(TerrainMapsGL, ATilesProgramsGoAheadOfTheSetUpsQueue)
{
    P processor(&settings, parameters(0));
    // Set before the tile asks for its programs. Without it the tile would also need the splatting
    // with the library, and the count below would be three above the set-up instead of two.
    processor.setMaterialFlagsSource([](int) { return P::SMaterialFlags{}; }); // a constant ground
    TestTile fields(15, 0, 0, 1);
    fields.data.vectorTile.field21 = QByteArray(12, '\0');
    fields.data.vectorTile.field22 = {{Regions, Bytes().command(3, 1, 0, 1).data},
                                      {Fields, Bytes().command(3, 1, 0, 0).data}};
    uploadTileSurfaceData(&fields.data);
    // The expected order: the constant splatting first, then the other set-up programs by their
    // number.
    QStringList setUp = {QLatin1String(P::programName(P::SplattingConstantProgram))};
    for (int program = 0; program < P::ProgramCount; ++program)
        if (!P::isAskedOnFirstUse(program) && program != P::SplattingConstantProgram)
            setUp.append(QLatin1String(P::programName(program)));
    {
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
        CPreparationOrder order(preparation);
        // The preparation has to be busy before initialize runs, so that the set-up's programs are
        // still queued when the tile asks. On an idle preparation some could be built first and
        // the order would depend on timing.
        ASSERT_TRUE(order.busy());
        {
            CProgramPreparation::Scope scope(&preparation);
            processor.initialize(nullptr);
        }
        EXPECT_FALSE(processor.tileProgramsReady(fields.tile, &fields.data));
        EXPECT_EQ(processor.awaitedProgramCount(), setUp.size() + 2);
        const QStringList built = order.go(setUp.size() + 2, glContext());
        // The tile's two programs come first although they were asked for last.
        EXPECT_EQ(built, QStringList({QLatin1String(P::programName(P::GrassFieldMaterialMapProgram)),
                                      QLatin1String(P::programName(P::GrassFieldMapProgram))})
                             + setUp);
        EXPECT_TRUE(processor.programsReady());
        EXPECT_TRUE(processor.tileProgramsReady(fields.tile, &fields.data));
        EXPECT_NE(processor.program(P::GrassFieldMapProgram), 0u);

        // Released while its programs are on their way: they are dropped as they come.
        P released(&settings, parameters(0));
        {
            CProgramPreparation::Scope scope(&preparation);
            released.initialize(nullptr);
        }
        EXPECT_EQ(released.awaitedProgramCount(), setUp.size());
        // After the release nothing is awaited, so programsReady() is true even though the
        // preparation still has the programs in work. Those that arrive later must not be stored,
        // which the zero name below confirms.
        released.releaseGL();
        EXPECT_TRUE(released.programsReady());
        ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
        EXPECT_EQ(released.program(P::SplattingConstantProgram), 0u) << "a late delivery after the release";
        EXPECT_EQ(released.awaitedProgramCount(), 0);
    }
    expectNoGLError("program order");
}

// A tile handed over with a constant ground is splatted by the program without the material library; when a
// material the library samples came since, its splatting step waits for the program with the library (asked of the
// preparation then) instead of leaving the tile unsplatted, and the tile ends once that program has come.
TEST_F(TerrainMapsGL, ASplattingWaitsForTheProgramWithTheLibraryWhenTheGroundChanged)
{
    P processor(&settings, parameters(0));
    std::atomic<bool> constantGround{true};
    processor.setMaterialFlagsSource([&constantGround](int) {
        return P::SMaterialFlags{constantGround ? 0u : 512u, 0}; // 512: an albedo map
    });
    std::atomic<bool> held{true};
    TestTile tile(15, 1, 1, 2);
    {
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
        // Holds back only the splatting with the library. The set-up's programs come as usual, so
        // the tile can start and then meet the one that is missing.
        preparation.setHoldBack([&held](const QString& name) {
            return held.load() && name == QLatin1String(P::programName(P::SplattingProgram));
        });
        {
            CProgramPreparation::Scope scope(&preparation);
            processor.initialize(nullptr);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                // Programs reach the processor through collect(), so the waiting has to call it
                // again and again; checking programsReady() alone would not move on.
                preparation.collect();
                return processor.programsReady();
            },
            600000));
        glContext()->makeCurrent();
        ASSERT_TRUE(processor.tileProgramsReady(tile.tile, &tile.data));
        EXPECT_FALSE(processor.isProgramComing(P::SplattingProgram));

        // The ground changes after tileProgramsReady has said yes and before the first step. This
        // is the gap in which a tile's programs can turn out to be the wrong ones.
        constantGround = false;
        // The callback allows any number of steps, so false here means that the tile waits for its
        // program and not that its time is up. The tile stays in progress and keeps what it has
        // done.
        EXPECT_FALSE(processor.continueTile(tile.tile, &tile.data, [] { return true; }));
        EXPECT_TRUE(processor.isProgramComing(P::SplattingProgram));
        EXPECT_TRUE(processor.isTileInProgress(tile.tile, &tile.data));
        EXPECT_FALSE(processor.continueTile(tile.tile, &tile.data, [] { return true; })) << "still on its way";

        held = false;
        ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
        EXPECT_NE(processor.program(P::SplattingProgram), 0u);
        // Called again once the program is there, the same tile goes on from its splatting step
        // and ends, and the processor no longer has a tile in progress.
        EXPECT_TRUE(processor.continueTile(tile.tile, &tile.data, [] { return true; }));
        EXPECT_EQ(processor.tileInProgress(), nullptr);
    }
    expectNoGLError("a splatting waiting for its program");
}

// The programs asked for on first use that a tile's passes use follow its surface data: its own up to level 18,
// its level-18 ancestor's below; roads and grass fields in the mask or material work too; water, regions and lights
// need none of them.
TEST_F(TerrainMapsGL, TheProgramsATileNeedsFollowItsSurfaceData)
{
    // Not initialized on purpose: tilePrograms() decides from the tile's command counts and the
    // material flags, with no need of arrays or built programs.
    P processor(&settings, parameters(0));
    bool constantGround = true;
    processor.setMaterialFlagsSource([&constantGround](int) {
        return P::SMaterialFlags{constantGround ? 0u : 512u, 0}; // 512: an albedo map
    });
    const struct
    {
        int level;
        std::vector<int> types;
        quint32 programs;
    } cases[] = {
        {15, {}, 0},
        {15, {Regions, Lights, RiverAreas, LinearWater, StandingWaterAreas}, 0},
        {15, {Fields}, bits({P::GrassFieldMaterialMapProgram, P::GrassFieldMapProgram})},
        {15, {FieldBorders}, 0},
        {15, {LinearRoads}, bits({P::RoadLinearProgram})},
        {15, {ArealRoads, ArealRoadBorders}, bits({P::RoadArealProgram, P::RoadBorderProgram})},
        {15, {ArealRoadBorders}, 0}, // borders are drawn with the roads only
        {16, {LinearMarkings, ArealMarkings, ArealMarkingBorders},
         bits({P::MarkingLinearProgram, P::MarkingArealProgram, P::MarkingBorderProgram})},
        {15, {ForestAreas, Buildings}, 0}, // no forest source, no building records
    };
    for (const auto& c : cases) {
        TestTile t(c.level, 0, 0, 1);
        // Sets the count directly, without an upload, because the choice of programs looks at the
        // counts and not at the buffers.
        for (int type : c.types)
            t.data.surfaceCommandCounts[size_t(type)] = 1;
        EXPECT_EQ(processor.tilePrograms(t.tile, &t.data), c.programs) << c.level << " " << c.types.size();
    }
    // Below level 18 the ancestor's data counts, not the tile's own.
    auto ancestor = std::make_shared<CachedTile_2>();
    PreparedTileData ancestorData;
    ancestorData.surfaceCommandCounts[LinearRoads] = 1;
    ancestor->preparedData = &ancestorData;
    TestTile deep(20, 0, 0, 1);
    // The tile's own fields would ask for the two grass field programs if they counted. The result
    // stays 0 without an ancestor and is only the linear road program with one.
    deep.data.surfaceCommandCounts[Fields] = 1;
    EXPECT_EQ(processor.tilePrograms(deep.tile, &deep.data), 0u) << "no ancestor";
    deep.tile.level18Ancestor = ancestor;
    EXPECT_EQ(processor.tilePrograms(deep.tile, &deep.data), bits({P::RoadLinearProgram}));
    // A ground with a material the library samples: every tile needs the splatting with the library.
    constantGround = false;
    EXPECT_EQ(processor.tilePrograms(deep.tile, &deep.data), bits({P::RoadLinearProgram, P::SplattingProgram}));
    TestTile plain(15, 0, 0, 1);
    EXPECT_EQ(processor.tilePrograms(plain.tile, &plain.data), bits({P::SplattingProgram}));
    // Takes the material records away. Without them no ground can be shown to be constant, so the
    // splatting with the library is needed again.
    processor.setMaterialFlagsSource({});
    EXPECT_EQ(processor.tilePrograms(plain.tile, &plain.data), bits({P::SplattingProgram})) << "without records";
}

// The slot still holds an earlier tile's content and flags, and the new tile has nothing to draw
// into the mask, the material map or the water heights. The old values must be cleared, or the
// earlier tile would show through.
TEST_F(TerrainMapsGL, ImagesAndEmptyLayersOfATileWithMarkingsOnly)
{
    P processor(&settings, parameters(0));
    processor.initialize(nullptr);
    TestTile t(16, 3, 3, 6);
    // Old content of the slot's layers.
    const quint8 old[4] = {9, 9, 9, 9};
    f()->glClearTexSubImage(processor.map(P::SurfaceMask), 0, 0, 0, 6, 256, 256, 1, GL_RGBA, GL_UNSIGNED_BYTE, old);
    f()->glClearTexSubImage(processor.map(P::MaterialMap), 0, 0, 0, 6, 248, 248, 1, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE,
                            old);
    // As if left by the tile before: both flags say that the layers have content. They must be
    // gone afterwards, together with the content.
    t.cached->flags |= P::MaskFilled | P::HasWaterHeight;
    t.data.vectorTile.field21 = QByteArray(64, '\0');
    t.data.vectorTile.field22 = {{LinearMarkings, Bytes().command(2, 1, 0, 0).data}};
    t.data.vectorTile.field23 = {{LinearMarkings, QByteArray(kMarkingRecordSize, '\0')}};
    uploadTileSurfaceData(&t.data);
    // The raster image as the resource thread decodes it: 32-bit pixels 0xAARRGGBB, a red tile with a blue first row.
    // The servers' images carry blue in the decoder's red byte, so the map shows a blue tile with a red first row.
    std::vector<quint32> pixels(256 * 256, 0xFFFF0000u);
    for (int x = 0; x < 256; ++x)
        pixels[size_t(x)] = 0xFF0000FFu;
    t.data.buffers[PreparedTileData::BlockABuffer] = makeBuffer(pixels.data(), int(pixels.size() * 4));
    const std::vector<quint8> forest(256 * 256, 100);
    t.data.buffers[PreparedTileData::BlockBBuffer] = makeBuffer(forest.data(), int(forest.size()));

    processor.processTile(t.tile, &t.data);
    EXPECT_FALSE(t.cached->flags & P::MaskFilled);
    EXPECT_FALSE(t.cached->flags & P::HasWaterHeight);
    EXPECT_TRUE(t.cached->flags & P::MapsRendered);
    const auto mask = readLayer<quint8>(processor.map(P::SurfaceMask), 6, 256, 256, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](quint8 v) { return v == 0; }));
    const auto material =
        readLayer<quint8>(processor.map(P::MaterialMap), 6, 248, 248, 4, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE);
    EXPECT_TRUE(std::all_of(material.begin(), material.end(), [](quint8 v) { return v == 0; }));
    const auto water = readLayer<float>(processor.map(P::WaterHeightMap), 6, 64, 64, 2, GL_RG, GL_FLOAT);
    EXPECT_TRUE(std::all_of(water.begin(), water.end(), [](float v) { return v == 0.0f; }));

    // Three bytes a texel in rows of 256, so 3 * 256 * 100 is the first texel of row 100, well
    // away from the first row. Offset 0 is its red and offset 2 its blue.
    const auto raster = readLayer<quint8>(processor.map(P::RasterMap), 6, 256, 256, 3, GL_RGB, GL_UNSIGNED_BYTE);
    EXPECT_EQ(raster[0], 255);
    EXPECT_EQ(raster[2], 0); // first row red
    EXPECT_EQ(raster[3 * 256 * 100], 0);
    EXPECT_EQ(raster[3 * 256 * 100 + 2], 255); // the rest blue
    // The second image becomes the tile's own forest mask texture, with the byte 100 unchanged. No
    // source was given for the second mask, so that one must stay empty.
    ASSERT_TRUE(t.cached->resources.forestMask.isValid());
    quint8 density = 0;
    f()->glGetTextureSubImage(t.cached->resources.forestMask, 0, 7, 7, 0, 1, 1, 1, GL_RED, GL_UNSIGNED_BYTE, 1,
                              &density);
    EXPECT_EQ(density, 100);
    EXPECT_FALSE(t.cached->resources.secondMask.isValid());
    // Both image buffers are used up: processTile deletes them and sets the names to 0, so nothing
    // else may hold on to them.
    for (int i : {PreparedTileData::BlockABuffer, PreparedTileData::BlockBBuffer})
        EXPECT_EQ(t.data.buffers[size_t(i)].name, 0u);
    expectNoGLError("markings only");
}

// Runs the shader functions in a compute program and compares them with the C++ versions for the
// same inputs. CPU and GPU must agree on the heights, so the hash and noise are compared exactly
// and only the viewport gets a tolerance.
TEST_F(TerrainMapsGL, HeightFunctionsAndViewportMatchTheirCpuTwinsInGlsl)
{
    // Hash and noise, bit for bit, and applyViewport from the shared shader object.
    const QByteArray harness = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Inputs { uvec2 inputs[]; };
layout(std430, binding = 1) writeonly buffer Outputs { uvec4 outputs[]; };
layout(location = 0) uniform int count;
vec4 applyViewport(vec2 p);
void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= count)
        return;
    uvec2 a = inputs[i];
    vec2 clip = applyViewport(vec2(a) / 1000.0).xy;
    outputs[i] = uvec4(wangHash(a.x), floatBitsToUint(cellRandom(a.x, a.y)), floatBitsToUint(clip));
}
)";
    CShaderProgramBuilder builder(QStringLiteral("surface function harness"));
    builder.setVersion(450, "core").define("CELL_SIZE", 80);
    // heightFunc.glsl is put into the harness source itself, while surfaceCommon.glsl joins as a
    // separate shader object that supplies the body of applyViewport, the same way the test field
    // mask links it.
    builder.addStageSource(CShaderProgramBuilder::Compute, harness, {QStringLiteral(":/heightFunc.glsl")});
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/surfaceCommon.glsl"));
    GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

    // Seven pairs: zero, small and large values, one near the top of the 32-bit range, and points
    // of the unit square in thousandths, such as (250, 750) for (0.25, 0.75).
    std::vector<quint32> inputs = {0, 0, 1, 0, 61, 0, 123456, 789, 0xFFFFFFFEu, 5, 250, 750, 1000, 0};
    const int count = int(inputs.size() / 2);
    GLuint buffers[2];
    f()->glCreateBuffers(2, buffers);
    f()->glNamedBufferStorage(buffers[0], GLsizeiptr(inputs.size() * 4), inputs.data(), 0);
    f()->glNamedBufferStorage(buffers[1], count * 16, nullptr, GL_DYNAMIC_STORAGE_BIT);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[0]);
    f()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    f()->glUseProgram(program);
    f()->glUniform1i(0, count);
    // A level-19 tile in an odd column, so that scale and offset differ from those of a tile that
    // draws its own data and a mistake in either shows.
    const SDataSource s = dataSource(19, 1, 0);
    f()->glUniform2f(19, kBorderFactorX, kBorderFactorY);
    f()->glUniform4f(20, s.scale, s.scale, s.offsetX, s.offsetY);
    // One group of 64 invocations covers the seven inputs; the shader returns early for indexes
    // from count on. More than 64 inputs would need more groups.
    f()->glDispatchCompute(1, 1, 1);
    // Needed before the read: shader writes to a storage buffer become visible to
    // glGetNamedBufferSubData only after this barrier.
    f()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<quint32> out(size_t(count * 4));
    f()->glGetNamedBufferSubData(buffers[1], 0, count * 16, out.data());
    for (int i = 0; i < count; ++i) {
        const quint32 x = inputs[size_t(2 * i)], y = inputs[size_t(2 * i + 1)];
        EXPECT_EQ(out[size_t(4 * i)], wangHash(x)) << x;
        float r;
        // The shader sends the float as its bits, so they are copied back without a conversion.
        // That allows the exact comparison on the next line.
        std::memcpy(&r, &out[size_t(4 * i + 1)], 4);
        EXPECT_EQ(r, cellRandom(x, y)) << x << " " << y;
        const auto clip = applyViewport({float(x) / 1000.0f, float(y) / 1000.0f}, {kBorderFactorX, kBorderFactorY},
                                        {s.scale, s.scale, s.offsetX, s.offsetY});
        float gx, gy;
        std::memcpy(&gx, &out[size_t(4 * i + 2)], 4);
        std::memcpy(&gy, &out[size_t(4 * i + 3)], 4);
        // Inputs above 1000 lie outside the unit square. Their clip positions are so large that
        // float rounding alone could exceed 1e-5, so only their hash and noise are compared.
        if (x <= 1000 && y <= 1000) {
            EXPECT_NEAR(gx, clip[0], 1e-5f);
            EXPECT_NEAR(gy, clip[1], 1e-5f);
        }
    }
    // Fixed values for the hashes of 0, 1 and 61, four words apart in the output. They catch a
    // change made to the shader and the C++ version alike, which the comparison above would miss.
    // The hash of 61 is 0 because its first step XORs the input with 61 and the later steps keep
    // 0.
    EXPECT_EQ(out[0], 0xC0A9496Au);
    EXPECT_EQ(out[4], 0x27922C9Du);
    EXPECT_EQ(out[8], 0u);
    f()->glUseProgram(0);
    f()->glDeleteBuffers(2, buffers);
    expectNoGLError("harness");
}

VIEWER_GL_TEST_MAIN()
