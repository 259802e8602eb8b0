// The model resources on a real context: model, mesh and light items of answers written into the tables and their
// GPU buffers, with the items a peer must not be able to place outside them.
#include "GLTestFixture.h"
#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "net/ModelRecordBytes.h"
#include "scene3d/core/CModelResources.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>

namespace
{
// Record must match the layout stored in the buffer, since records are found by plain
// multiplication: a 128-byte Material at index 40 starts at byte 5120. Both factors are widened to
// GLintptr first, so a large index cannot overflow an int.
template <typename Record>
Record gpuRecord(GLuint buffer, int index)
{
    Record r;
    // A range past the end of the buffer raises a GL error and leaves r unwritten, so index has to
    // lie within the records already stored.
    currentGLFunctions()->glGetNamedBufferSubData(buffer, GLintptr(index) * GLintptr(sizeof(Record)), sizeof(Record),
                                                  &r);
    return r;
}

// A mesh record of n vertices whose single triangle uses the last three, placed at the given corners; wide: 32-bit
// indices (as a mesh of more than 65536 vertices may carry them).
QByteArray meshRecord(quint32 n, const float corners[3][3], bool wide)
{
    RecordBytes m;
    // The box is the same whatever corners are passed, so the box values checked later come from
    // the record and not from its vertices.
    m.vec3(-1, -1, 0).vec3(1, 1, 0);
    // Vertices take 12 bytes each and all but the last three stay at the origin. A draw that used
    // the wrong indices or base vertex would therefore collapse to a point instead of covering
    // pixels.
    QByteArray positions(int(n) * 12, '\0');
    // n must be at least 3. For n = 70000, corner 2 and component 1 go to byte (70000 - 3 + 2) *
    // 12 + 4 = 839992.
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c)
            qToLittleEndian(corners[i][c], positions.data() + (qint64(n) - 3 + i) * 12 + 4 * c);
    m.u32(n).raw(positions);
    // Two more per-vertex arrays, of 8 and 12 bytes a vertex, each behind its own count. Zeros are
    // enough because the draw below reads positions only.
    m.u32(n).raw(QByteArray(int(n) * 8, '\0'));
    m.u32(n).raw(QByteArray(int(n) * 12, '\0'));
    m.u32(1);
    // With n = 70000 the indices are 69997 to 69999, which 16 bits cannot hold: 69997 would be cut
    // to 4461.
    if (wide)
        m.rawU32({n - 3, n - 2, n - 1});
    else
        m.rawU16({quint16(n - 3), quint16(n - 2), quint16(n - 1)});
    // One range follows the indices; its second number is the triangle count, read back as 1 from
    // big.ranges[0].
    m.u32(1).rawU32({0, 1});
    return m.bytes;
}
} // namespace

// Gives each test fresh tables and a loader working on them, so slots and pool space used by one
// test are free in the next. The substitutes and the pool budget are set once for the whole suite.
class ModelResourcesGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        loadSubstitutes();
        // The budget is 4 * 1048576 = 4194304 bytes and stays in force until the suite is torn
        // down.
        bindless::setPoolByteBudget(qint64(4) << 20);
    }
    static void TearDownTestSuite()
    {
        bindless::resetSubstitute();
        GLTest::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        GLTest::SetUp();
        tables = std::make_unique<CResourceTables>();
        // A failure here ends SetUp and GoogleTest skips the test body, but TearDown still runs;
        // resources is then null and resetting it does nothing.
        ASSERT_TRUE(tables->createGpuBuffers());
        resources = std::make_unique<CModelResources>(*tables);
    }
    void TearDown() override
    {
        // The loader was built on *tables, so it goes first. The GL buffers are then released
        // before the base class tears down its side.
        resources.reset();
        tables->releaseMaterialBuffers();
        tables.reset();
        GLTest::TearDown();
    }

    // Declared before resources so that, even without TearDown, members are destroyed in the
    // reverse order and the loader goes before its tables.
    std::unique_ptr<CResourceTables> tables;
    std::unique_ptr<CModelResources> resources;
};

TEST_F(ModelResourcesGL, ModelsFillConsecutiveSlotsOnceAndShareTheirTextures)
{
    const QByteArray albedo =
        colourProperty(0, 0, 0, 255, textureRecord({QByteArray(16, '\x7F')}, textureFlags(10, 8), 2, 2));
    // Three materials starting at slot 40 take slots 40, 41 and 42. Only the first slot's entry is
    // marked loaded and holds the textures; the others are seen through their GPU records.
    const QByteArray model = modelBytes(
        {materialBytes(0, {{20, albedo}}), materialBytes(0, {}), materialBytes(0, {{28, valueProperty(0.25f)}})});
    resources->setModelResources({{40, model}});
    const SModelEntry first = tables->readModelEntry(40);
    EXPECT_EQ(first.loaded, 1);
    EXPECT_EQ(tables->readModelEntry(41).loaded, 0);
    EXPECT_EQ(tables->readModelEntry(42).loaded, 0);
    ASSERT_EQ(first.textures.size(), 1);
    EXPECT_NE(first.textures[0].handle, 0u);
    // The count is the highest slot written plus one, 42 + 1, and not the number of materials
    // stored.
    EXPECT_EQ(tables->materialBuffer().count, 43);
    const GLuint buffer = tables->materialBuffer().buffer();
    // Slot 40 stands for a model of three materials, so it has two layers beyond the first. The
    // check is repeated after an answer with a single material, which would change this value if
    // it were taken.
    EXPECT_EQ(gpuRecord<Material>(buffer, 40).numExtraLayers, 2);
    EXPECT_EQ(gpuRecord<Material>(buffer, 40).albedoMap, first.textures[0].handle);
    // The value 0.25 given under key 28 arrives as its complement, 1 - 0.25.
    EXPECT_FLOAT_EQ(gpuRecord<Material>(buffer, 42).opacity, 0.75f);

    // A second answer for slot 40 changes nothing; a texture key asked for again gives the same items.
    resources->setModelResources({{40, modelBytes({materialBytes(0, {{20, albedo}})})}});
    EXPECT_EQ(gpuRecord<Material>(buffer, 40).numExtraLayers, 2);
    SMaterialPropertyEntry entry;
    // Asks by slot and property key for the albedo loaded above. Equal handles and equal texture
    // names show that no second texture was made.
    const QList<STextureItem> again = resources->getMaterialTextures(40, 20, entry, false);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0].handle, first.textures[0].handle);
    EXPECT_EQ(again[0].texture, first.textures[0].texture);
    expectNoGLError("models");
}

// Each refused item costs one log line and leaves its entries and the buffers as they were.
TEST_F(ModelResourcesGL, ItemsThatDoNotFitOrDoNotHoldTogetherAreRefused)
{
    LogCapture log;
    // From slot 510 this needs 510 to 512, one past the last slot 511. Nothing may be stored in
    // the two slots that do exist.
    const QByteArray threeMaterials = modelBytes({materialBytes(0, {}), materialBytes(0, {}), materialBytes(0, {})});
    const QByteArray badTexture = modelBytes({materialBytes(
        0, {{20, colourProperty(0, 0, 0, 255, textureRecord({QByteArray(15, 'x')}, textureFlags(10, 8), 2, 2))}})});
    resources->setModelResources({{510, threeMaterials},                 // slots 510 to 512
                                  {512, QByteArray()},                   // past the table
                                  {5, RecordBytes().u8(4).u32(0).bytes}, // four materials announced
                                  {6, badTexture}});                     // texels past their layer
    for (int slot : {510, 511, 5, 6})
        EXPECT_EQ(tables->readModelEntry(slot).loaded, 0) << slot;
    EXPECT_EQ(tables->materialBuffer().count, 0);
    EXPECT_EQ(log.count(QStringLiteral("dropped")), 4) << log.lines().join('\n').toStdString();

    log.clear();
    // Index 16384 is the first past the last mesh, 16383. Mesh 3 has a good index, but its four
    // bytes end inside the bounding box that opens a record.
    resources->setMeshResources({{16384, QByteArray()}, {65535, QByteArray()}, {3, RecordBytes().u32(7).bytes}});
    EXPECT_EQ(tables->readMeshEntry(3).loaded, 0);
    // A refused mesh must not claim pool space, or later meshes would start behind vertices nobody
    // wrote.
    EXPECT_EQ(tables->poolVerticesUsed(), 0);
    EXPECT_EQ(tables->boxBuffer().count, 0);
    EXPECT_EQ(log.count(QStringLiteral("dropped")), 3) << log.lines().join('\n').toStdString();

    log.clear();
    // The two lights fail for different reasons, hence two messages: 819 is one past the last
    // index, while light 4 has a valid index and a record that stops after its first float.
    resources->setLightResources({{819, QByteArray()}, {4, RecordBytes().u32(1u << 3).f32(1).bytes}});
    EXPECT_EQ(log.count(QStringLiteral("cannot add new Light")), 1);
    EXPECT_EQ(log.count(QStringLiteral("light 4 dropped")), 1);
    EXPECT_EQ(tables->readLightEntry(4).loaded, 0);
    EXPECT_EQ(tables->lightBuffer().count, 0);
    expectNoGLError("refused");
}

// More stochastic materials than the 256 records of their buffer: the rest are drawn without stochastic sampling.
TEST_F(ModelResourcesGL, StochasticMaterialsBeyondTheirBufferGetNoRecord)
{
    LogCapture log;
    QList<QByteArray> many;
    // A model announces its materials in one byte, so a single model cannot reach 256 records; the
    // two materials at slot 300 bring the total to 257.
    for (int i = 0; i < 255; ++i)
        many.append(materialBytes(1u << 5, {}));
    resources->setModelResources(
        {{0, modelBytes(many)}, {300, modelBytes({materialBytes(1u << 5, {}), materialBytes(1u << 5, {})})}});
    const GLuint buffer = tables->materialBuffer().buffer();
    // Records are handed out in order of arrival, not by slot: slots 0 to 254 take 0 to 254, slot
    // 300 takes the last one, 255, and slot 301 gets -1.
    EXPECT_EQ(gpuRecord<Material>(buffer, 254).stochasticIndex, 254);
    EXPECT_EQ(gpuRecord<Material>(buffer, 300).stochasticIndex, 255);
    EXPECT_EQ(gpuRecord<Material>(buffer, 301).stochasticIndex, -1);
    EXPECT_EQ(tables->stochasticBuffer().count, 256);
    // Running out of stochastic records does not refuse the model; it is loaded all the same.
    EXPECT_EQ(tables->readModelEntry(300).loaded, 1);
    EXPECT_EQ(log.count(QStringLiteral("stochastic material buffer full")), 1);
}

// A mesh of 70000 vertices whose triangle uses its last vertices, and a small one after it, drawn from the pool with
// the pool's index width: both land where their records put them.
TEST_F(ModelResourcesGL, MeshesOfMoreThan65535VerticesDrawWhereTheirRecordsPutThem)
{
    LogCapture log;
    const float lowerLeft[3][3] = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}};
    const float upperRight[3][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}};
    resources->setMeshResources({{7, meshRecord(70000, lowerLeft, true)}, {8, meshRecord(3, upperRight, false)}});
    // The size limit only costs a log line: the big mesh is loaded below in spite of it.
    EXPECT_EQ(log.count(QStringLiteral("meshes should contain no more than 65535 vertices")), 1);
    const SMeshEntry big = tables->readMeshEntry(7);
    const SMeshEntry small = tables->readMeshEntry(8);
    ASSERT_EQ(big.loaded, 1);
    ASSERT_EQ(small.loaded, 1);
    // The small mesh starts right behind the 70000 vertices and the one triangle of the big one.
    // firstIndex counts indices, so one triangle moves it by 3.
    EXPECT_EQ(small.baseVertex, 70000);
    EXPECT_EQ(small.firstIndex, 3);
    ASSERT_EQ(big.ranges.size(), 1);
    EXPECT_EQ(big.ranges[0].triangleCount, 1u);
    EXPECT_EQ(big.bboxMax[0], 1.0f);
    // Boxes are stored by mesh number, so mesh 7 is record 7 although it was the first one loaded.
    const BBox box = gpuRecord<BBox>(tables->boxBuffer().buffer(), 7);
    EXPECT_EQ(box.min[0], -1.0f);

    // Positions are passed on as clip coordinates, so the two triangles split the target along its
    // diagonal from upper left to lower right.
    auto program = buildGLProgram({{QOpenGLShader::Vertex, "#version 450\nlayout(location = 0) in vec3 p;\n"
                                                           "void main() { gl_Position = vec4(p, 1.0); }\n"},
                                   {QOpenGLShader::Fragment, "#version 450\nuniform vec4 c;\nout vec4 o;\n"
                                                             "void main() { o = c; }\n"}});
    ASSERT_TRUE(program);
    GLuint vao = 0;
    gl()->glCreateVertexArrays(1, &vao);
    gl()->glVertexArrayVertexBuffer(vao, 0, tables->meshPoolPositionBuffer(), 0, 12);
    gl()->glVertexArrayAttribFormat(vao, 0, 3, GL_FLOAT, GL_FALSE, 0);
    gl()->glVertexArrayAttribBinding(vao, 0, 0);
    gl()->glEnableVertexArrayAttrib(vao, 0);
    gl()->glVertexArrayElementBuffer(vao, tables->meshPoolIndexBuffer());
    GLOffscreenTarget target(64, 64);
    gl()->glClearColor(0, 0, 0, 1);
    gl()->glClear(GL_COLOR_BUFFER_BIT);
    program->bind();
    gl()->glBindVertexArray(vao);
    const GLint colour = program->uniformLocation("c");
    const int indexBytes = int(sizeof(CResourceTables::PoolIndex));
    gl()->glUniform4f(colour, 1, 0, 0, 1);
    // The offset argument is in bytes, hence firstIndex times the index size. The stored indices
    // count from the mesh's own first vertex and GL adds baseVertex: the small mesh's 0 to 2 fetch
    // pool vertices 70000 to 70002.
    gl()->glDrawElementsBaseVertex(GL_TRIANGLES, 3, CResourceTables::kPoolIndexType,
                                   reinterpret_cast<const void*>(qintptr(big.firstIndex) * indexBytes), big.baseVertex);
    gl()->glUniform4f(colour, 0, 0, 1, 1);
    gl()->glDrawElementsBaseVertex(GL_TRIANGLES, 3, CResourceTables::kPoolIndexType,
                                   reinterpret_cast<const void*>(qintptr(small.firstIndex) * indexBytes),
                                   small.baseVertex);
    gl()->glBindVertexArray(0);
    program->release();
    // Pixel (4, 4) lies well inside the lower left triangle and (60, 60) inside the upper right
    // one. The clear colour is black, so neither result can come from the background.
    EXPECT_EQ(target.pixel(4, 4), qRgba(255, 0, 0, 255));
    EXPECT_EQ(target.pixel(60, 60), qRgba(0, 0, 255, 255));
    gl()->glDeleteVertexArrays(1, &vao);
    expectNoGLError("mesh draw");
}

// A mesh pool made smaller (the low memory tier) takes meshes while their vertices and triangles fit; a size given
// once the pool exists changes nothing.
TEST_F(ModelResourcesGL, ASmallerMeshPoolTakesMeshesWhileTheyFit)
{
    LogCapture log;
    // Needs tables of its own: the capacity has to be given before createGpuBuffers(), which SetUp
    // has already called on the fixture's tables.
    CResourceTables small;
    small.setMeshPoolCapacity(100, 2);
    ASSERT_TRUE(small.createGpuBuffers());
    small.setMeshPoolCapacity(1000, 1000);
    EXPECT_EQ(small.meshPoolVertexCapacity(), 100);
    EXPECT_EQ(small.meshPoolTriangleCapacity(), 2);
    const float corners[3][3] = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}};
    CModelResources loader(small);
    // 60 vertices fit, 60 more do not, 3 more do (63 of 100, the second triangle), then no triangle is left.
    loader.setMeshResources({{1, meshRecord(60, corners, false)},
                             {2, meshRecord(60, corners, false)},
                             {3, meshRecord(3, corners, false)},
                             {4, meshRecord(3, corners, false)}});
    EXPECT_EQ(small.readMeshEntry(1).loaded, 1);
    EXPECT_EQ(small.readMeshEntry(2).loaded, 0);
    EXPECT_EQ(small.readMeshEntry(3).loaded, 1);
    // Mesh 3 follows mesh 1 directly, so the refused mesh 2 left no gap in the pool.
    EXPECT_EQ(small.readMeshEntry(3).baseVertex, 60);
    EXPECT_EQ(small.readMeshEntry(4).loaded, 0);
    EXPECT_EQ(small.poolVerticesUsed(), 63);
    EXPECT_EQ(log.count(QStringLiteral("cannot add new Cache")), 2) << log.lines().join('\n').toStdString();
    // TearDown knows only the fixture's tables, so these buffers are released here.
    small.releaseMaterialBuffers();
    expectNoGLError("small pool");
}

TEST_F(ModelResourcesGL, LightsGetTheirRangeBoxAndDistributionTexture)
{
    constexpr double kPi = 3.14159265358979323846;
    // A cone of 120 x 90 degrees with a distribution for each plane, after a light of the defaults.
    RecordBytes distributions;
    // Each distribution gives its first and last angle, a count and that many values. The first
    // rises from 0 to 1 over 90 degrees, so its value at an angle is angle / 90; the second is 1
    // everywhere.
    distributions.f32(0).f32(90).u32(3).rawF32({0, 0.5f, 1}).u32(0);
    distributions.f32(0).f32(180).u32(2).rawF32({1, 1}).u32(0);
    RecordBytes cone;
    cone.u32(1 | (2u << 3))
        .f32(120)
        .f32(90)
        .f32(0.1f)
        .f32(25)
        .u32(0xFFFF0000u)
        .f32(500)
        .u16(4000)
        .blob(distributions.bytes);
    // An empty record is valid for a light and means the defaults; light 819 above was refused for
    // its index, not for being empty.
    resources->setLightResources({{2, QByteArray()}, {11, cone.bytes}});

    const SLightEntry defaults = tables->readLightEntry(2);
    ASSERT_EQ(defaults.loaded, 1);
    // With the default intensity of 100 this is sqrt(254.65) = 15.9577, and the box reaches that
    // far from the light's origin.
    const float range = float(std::sqrt(100 * 0.8 / kPi / 0.1));
    EXPECT_NEAR(gpuRecord<Light>(tables->lightBuffer().buffer(), 2).maxRange, 15.9577, 1e-4);
    EXPECT_NEAR(defaults.bboxMin[0], -range, 1e-4);
    EXPECT_EQ(defaults.distributionHandle, 0u);

    const SLightEntry entry = tables->readLightEntry(11);
    ASSERT_EQ(entry.loaded, 1);
    EXPECT_EQ(entry.record.colorTemperature, 4000);
    EXPECT_EQ(tables->lightBuffer().count, 12);
    const Light light = gpuRecord<Light>(tables->lightBuffer().buffer(), 11);
    EXPECT_EQ(light.flags, USE_DISTRIBUTION_FLAG | USE_DISTRIBUTION_2D);
    EXPECT_EQ(light.distribution, entry.distributionHandle);
    ASSERT_NE(entry.distributionTexture, 0u);

    float texels[64] = {};
    // The image is two rows of 32 texels, one row for each distribution. The size passed makes GL
    // raise an error, rather than write past the array, if the texture were larger.
    gl()->glGetTextureImage(entry.distributionTexture, 0, GL_RED, GL_FLOAT, sizeof texels, texels);
    for (int i = 0; i < 32; ++i) {
        // Texels are spaced evenly in the cosine, from 1 down to cos 60 = 0.5, where 60 is half
        // the cone's 120 degrees. Texel 0 is at 0 degrees; texel 31 is at 60 and holds 60 / 90 =
        // 0.667.
        const double a1 = std::acos(1.0 - (1.0 - std::cos(60 * kPi / 180)) * i / 31.0) * 180 / kPi;
        EXPECT_NEAR(texels[i], a1 / 90, 1e-3) << i; // half floats
        EXPECT_NEAR(texels[32 + i], 1.0, 1e-3) << i;
    }
    expectNoGLError("lights");
}

VIEWER_GL_TEST_MAIN()
