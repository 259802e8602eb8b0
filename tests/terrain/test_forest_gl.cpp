// The forest renderer on llvmpipe: its size tier, buffers, lookup textures and programs; the imposter capture of a
// generated tree read back from its compressed arrays; the canopy atlas drawn from those imposters; the vegetation
// type record.
#include "GLTestFixture.h"
#include "PreparedPrograms.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/ForestTables.h"

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace forest;

namespace
{
// IContextProvider leaves no pure virtual function open, so an empty subclass can be instantiated.
// initialize() gets its address, so each provider here is declared ahead of its renderer and
// outlives it.
class TestProvider : public IContextProvider
{};

// Asks for the functions at each call instead of keeping the pointer, so the helpers below follow
// the context that is current when they run.
QOpenGLFunctions_4_5_Compatibility* g()
{
    return currentGLFunctions();
}

// The size starts at 0 and GL leaves it alone when the query fails, so a bad buffer name shows up
// as size 0 plus a GL error.
GLint64 bufferSize(GLuint buffer)
{
    GLint64 size = 0;
    g()->glGetNamedBufferParameteri64v(buffer, GL_BUFFER_SIZE, &size);
    return size;
}

// Reads from the start of the buffer; count is in elements of T, not bytes. T must be trivially
// copyable and laid out as the buffer's records are. A range past the end is a GL error and leaves
// the elements value-initialised.
template <typename T>
std::vector<T> readBuffer(GLuint buffer, size_t count)
{
    std::vector<T> out(count);
    g()->glGetNamedBufferSubData(buffer, 0, GLsizeiptr(count * sizeof(T)), out.data());
    return out;
}

// Allocates one byte per channel, so type has to be a one-byte type and channels has to agree with
// format; otherwise GL refuses the read as too large for the buffer.
std::vector<std::uint8_t> readTexture2D(GLuint texture, int w, int h, GLenum format, GLenum type, int channels)
{
    std::vector<std::uint8_t> out(size_t(w) * size_t(h) * size_t(channels));
    // With the default alignment of 4, the 17-byte rows of the sample mask table would be padded
    // to 20 bytes: 69 * 20 + 17 = 1397 bytes against the 1190 allocated, and GL would refuse the
    // read.
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    g()->glGetTextureImage(texture, 0, format, type, GLsizei(out.size()), out.data());
    // Puts back the GL default, which other reads in the same context may count on.
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return out;
}

// One layer of a 2D array (level 0) as RGBA bytes (compressed arrays are decoded by the read).
std::vector<std::uint8_t> readLayer(GLuint texture, int size, int layer)
{
    std::vector<std::uint8_t> out(size_t(size) * size_t(size) * 4);
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // For an array texture the z offset is the layer, so a depth of 1 starting at layer picks out
    // exactly one picture.
    g()->glGetTextureSubImage(texture, 0, 0, 0, layer, size, size, 1, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(out.size()),
                              out.data());
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return out;
}

// Appends a plain material record (128 bytes, no maps) with linear albedo bytes.
void appendMaterial(std::vector<std::uint32_t>& table, std::uint32_t rgba)
{
    // 32 words of 4 bytes make the 128-byte record. Words not set below stay 0.
    std::uint32_t m[32] = {};
    // Red sits in the lowest byte and alpha in the highest: 0xFF204060 is R 0x60, G 0x40, B 0x20,
    // A 0xFF.
    m[1] = rgba;                  // albedoColor
    float roughness = 0.5f, opacity = 1.0f, scale = 1.0f;
    // memcpy stores the float's bit pattern in the integer word; a plain assignment would convert
    // 0.5 to 0.
    std::memcpy(&m[4], &roughness, 4);
    std::memcpy(&m[5], &opacity, 4);
    std::memcpy(&m[8], &scale, 4);
    std::memcpy(&m[9], &scale, 4);
    m[12] = std::uint32_t(-1); // not stochastic
    table.insert(table.end(), m, m + 32);
}

// A tree of one straight trunk (10 m, from the origin up) carrying a crown of leaves on its upper half.
void growTestTree(CTreeGenerator& generator)
{
    // The generator belongs to the renderer and is reused for several trees, so the nodes of an
    // earlier tree have to go first. The fixed seed keeps the random leaves the same from run to
    // run.
    generator.clearNodes();
    generator.setSeed(7);
    STreeNode root;
    // Nodes refer to each other by key, and both directions are filled in: 0 lists child 1, 1
    // lists child 2, and each child names its parent. A parent of -1 marks the root.
    root.key = 0;
    root.parent = -1;
    root.children = {1};
    root.kind = 0;
    generator.insertNode(root);
    STreeNode trunk;
    trunk.key = 1;
    trunk.parent = 0;
    trunk.children = {2};
    trunk.kind = 0;
    trunk.length = 10.0f;
    // The packed trunk record holds half of these values: 0.8 and 0.3 come out as r0 = 0.4 and r1
    // = 0.15 in SpeciesGeometryIsPacked.
    trunk.radiusStart = 0.8f;
    trunk.radiusEnd = 0.3f;
    // Equal minimum and maximum leave no room for a random angle, so the trunk stands exactly
    // upright and the views can be checked by pixel position.
    for (int i = 0; i < 3; ++i)
        trunk.angleMin[i] = trunk.angleMax[i] = 0.0f;
    trunk.segments = 4;
    generator.insertNode(trunk);
    STreeNode leaves;
    leaves.key = 2;
    leaves.parent = 1;
    leaves.kind = 1;
    // SpeciesGeometryIsPacked relies on these values: 24 leaf records, each at 0.5 or higher along
    // its parent.
    leaves.count = 24;
    leaves.coordMin = 0.5f;
    leaves.coordMax = 1.0f;
    leaves.length = 2.0f;
    leaves.angleMin[0] = 30.0f;
    leaves.angleMax[0] = 100.0f;
    leaves.angleMax[1] = 180.0f;
    leaves.angleMin[1] = -180.0f;
    leaves.segments = 2; // the coarsest leaf grid: tessellation is slow on llvmpipe
    generator.insertNode(leaves);
    // The nodes have to be complete before this point: reset() follows the last insertNode() and
    // generate() builds the trunks and leaves that addSpeciesGeometry() packs.
    generator.reset();
    generator.generate(0);
}

// Share of pixels whose alpha byte is above 127, from 0 to 1. Alpha is every fourth byte, starting
// at index 3. The image must hold at least one pixel, or the division is 0 / 0. At 32 x 32 a
// result above 0.05 means at least 52 of 1024 pixels.
double coverage(const std::vector<std::uint8_t>& rgba)
{
    size_t covered = 0;
    for (size_t i = 3; i < rgba.size(); i += 4)
        covered += rgba[i] > 127 ? 1 : 0;
    return double(covered) / double(rgba.size() / 4);
}

// Writes nothing unless FOREST_TEST_PICTURES names a directory. The directory must already exist,
// since QImage::save does not create it, and a failed save does not fail the test.
void savePicture(const QImage& image, const char* name)
{
    if (!qEnvironmentVariableIsEmpty("FOREST_TEST_PICTURES"))
        image.save(QDir(qEnvironmentVariable("FOREST_TEST_PICTURES")).filePath(QLatin1String(name)));
}

QImage layerImage(const std::vector<std::uint8_t>& rgba, int size)
{
    QImage image(size, size, QImage::Format_RGBA8888);
    for (int y = 0; y < size; ++y)
        std::memcpy(image.scanLine(size - 1 - y), rgba.data() + size_t(y) * size_t(size) * 4, size_t(size) * 4);
    return image;
}

// The tests repeat these sizes as the constants S = 32 and T = 64 when they read textures back, so
// a change here has to be made there too.
CForestRenderer::SSettings smallSettings()
{
    CForestRenderer::SSettings s;
    s.imposterTextureSize = 32;
    s.forestTextureSize = 64;
    return s;
}
} // namespace

// Each test of this suite builds its own renderer, so tests may release it or leave it half set up
// without disturbing the others.
class ForestRendererGL : public GLTest
{};

// ---------------------------------------------------------------- set-up

TEST_F(ForestRendererGL, MemoryTierChoosesTheSizes)
{
    struct Case
    {
        long long kib;
        int imposter;
        int forest;
    };
    // The second case is one KiB short of 3.5 GiB, the upper end of what rounds to 3, so it pins
    // the rounding as well as the boundary between the tiers at 4 GiB.
    const Case cases[] = {{-1, 64, 512},                     // no NVX query on llvmpipe: the low tier
                          {3LL * 1048576 + 524287, 64, 512}, // rounds to 3 GiB
                          {4LL * 1048576, 128, 1024}};
    TestProvider provider;
    for (const Case& c : cases) {
        CForestRenderer::SSettings s;
        s.gpuMemoryKiB = c.kib;
        CForestRenderer renderer(s);
        ASSERT_TRUE(renderer.initialize(&provider));
        EXPECT_EQ(renderer.imposterTextureSize(), c.imposter) << c.kib;
        EXPECT_EQ(renderer.forestTextureSize(), c.forest) << c.kib;
        // Frees this tier's buffers and textures before the next round of the loop creates its own
        // set.
        renderer.releaseGL();
    }
}

TEST_F(ForestRendererGL, InitialiseCreatesBuffersTablesAndProgramsAndReleaseDropsThem)
{
    // Both objects have to exist before initialize(), which writes the messages counted below.
    DiagnosticsShown shown; // the buffer capacities are start-up diagnostics
    LogCapture log;
    TestProvider provider;
    // Taken before the renderer exists, so the comparison after releaseGL() covers everything it
    // created, programs included.
    const int liveBefore = glObjectCounts().live;
    CForestRenderer renderer;
    ASSERT_TRUE(renderer.initialize(&provider));
    EXPECT_GE(log.count(QStringLiteral("persistent buffer of capacity in Mb")), 2);

    // No program is linked before a tree, a forest tile or grass needs it; asking for one links its group.
    EXPECT_EQ(renderer.builtProgramCount(), 0);
    EXPECT_NE(renderer.grassProgram(), 0u);
    EXPECT_EQ(renderer.builtProgramCount(), 1);
    // Asks for every program in turn, which links the groups still outstanding; a failure names
    // the program instead of giving its number.
    for (int p = 0; p < CForestRenderer::ProgramCount; ++p)
        EXPECT_NE(renderer.program(CForestRenderer::EProgram(p)), 0u)
            << CForestRenderer::programName(CForestRenderer::EProgram(p));

    for (GLuint b : renderer.bufferNames())
        EXPECT_TRUE(b != 0 && g()->glIsBuffer(b)) << b;
    // 0xC00000 bytes are 12 MiB. The table sizes below are entries times record size, for example
    // 256 * 48 = 12288 bytes for the tree resources.
    EXPECT_EQ(bufferSize(renderer.trunkGeometryBuffer()), 0xC00000);
    EXPECT_EQ(bufferSize(renderer.leafGeometryBuffer()), 0xC00000);
    EXPECT_EQ(bufferSize(renderer.forestTypes().name()), 256 * 32);
    EXPECT_EQ(bufferSize(renderer.treeResources().name()), 256 * 48);
    EXPECT_EQ(bufferSize(renderer.imposterMaterials().name()), 768 * 32);
    // 145 views with one 4 x 4 float matrix each: 145 * 64 = 9280 bytes.
    EXPECT_EQ(bufferSize(renderer.imposterViewBuffer()), 9280);

    // Both patch buffers hold the 832 positions, patch-major.
    const SPlantingPatches patches = makePlantingPatches();
    for (int which = 0; which < 2; ++which) {
        // Each position is two floats, hence 8 bytes. The size is asserted first because the read
        // below needs all 832 positions.
        ASSERT_EQ(bufferSize(renderer.patchBuffer(which)), 832 * 8);
        const std::vector<float> positions = readBuffer<float>(renderer.patchBuffer(which), 832 * 2);
        for (size_t i = 0; i < 832; ++i) {
            ASSERT_EQ(positions[2 * i], patches.positions[i].x()) << i;
            ASSERT_EQ(positions[2 * i + 1], patches.positions[i].y()) << i;
        }
    }
    // The view rotations: view 72 is the fixed top frame, view 64 looks along -x.
    const std::vector<float> views = readBuffer<float>(renderer.imposterViewBuffer(), 145 * 16);
    // The QMatrix4x4 constructor takes its 16 floats row by row while the buffer holds columns, so
    // the matrices are transposed before use. For the identity this makes no difference; for view
    // 64 below it does.
    const QMatrix4x4 top(views.data() + 72 * 16);
    EXPECT_TRUE(top.transposed() == QMatrix4x4()) << "top view";
    const QMatrix4x4 side = QMatrix4x4(views.data() + 64 * 16).transposed();
    // Row 2 of the rotation is the view's z axis in world space, expected at (-1, ?, 0); the
    // tolerance covers the rounding of the sine and cosine.
    EXPECT_NEAR(side.row(2).x(), -1.0f, 1e-6f);
    EXPECT_NEAR(side.row(2).z(), 0.0f, 1e-6f);

    // Sample masks and the mosaic read back as their tables.
    EXPECT_EQ(readTexture2D(renderer.sampleMaskTexture(), 17, 70, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 1),
              makeSampleMaskTable());
    // The integer format returns the stored bytes unscaled, so they can be compared with the table
    // value by value.
    EXPECT_EQ(readTexture2D(renderer.mosaicTexture(), 256, 256, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 1),
              makeRandomTable());
    expectNoGLError("initialise");

    // A copy taken before the release, so that the old names can still be asked about afterwards.
    const std::vector<GLuint> names = renderer.bufferNames();
    renderer.releaseGL();
    for (GLuint b : names)
        EXPECT_FALSE(g()->glIsBuffer(b)) << b;
    // A released renderer answers 0 here; it does not link the program again as a first use would.
    EXPECT_EQ(renderer.program(CForestRenderer::ProgramTreeCapture), 0u);
    renderer.releaseGL(); // a second time does nothing
    EXPECT_EQ(glObjectCounts().live, liveBefore);
    // A renderer that was never initialised must also accept releaseGL(), without raising a GL
    // error.
    CForestRenderer never;
    never.releaseGL();
    expectNoGLError("release");
}

// Set up with a program preparation installed, a group's first use asks its workers for the group (nothing is
// linked here): its programs are 0 until they came, then linked with their constants set on the worker; a group
// still on its way when the renderer releases its GL objects is dropped as it comes.
TEST_F(ForestRendererGL, ProgramGroupsComeFromThePreparationWithTheirConstants)
{
    TestProvider provider;
    CForestRenderer renderer;
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
    {
        // The scope covers initialize() alone, yet the requests further down still reach the
        // preparation: the renderer takes it up during set-up and keeps using it.
        CProgramPreparation::Scope scope(&preparation);
        ASSERT_TRUE(renderer.initialize(&provider));
    }
    const auto delivered = [&] { return collectPreparedPrograms(preparation, glContext()); };
    EXPECT_FALSE(renderer.programsComing());
    // The first call files the request and the second finds it pending. Both return 0, and the
    // total of 1 below shows that the second call did not file another.
    EXPECT_EQ(renderer.grassProgram(), 0u);
    EXPECT_EQ(renderer.grassProgram(), 0u) << "asked for once";
    EXPECT_TRUE(renderer.programsComing());
    EXPECT_EQ(preparation.total(), 1);
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(renderer.programsComing());
    const GLuint grass = renderer.grassProgram();
    ASSERT_NE(grass, 0u);
    GLint plants = 0;
    // Reads the constant back from the linked program. It was set on a worker, so the value shows
    // that uniform state travels with the program to this context.
    g()->glGetUniformiv(grass, g()->glGetUniformLocation(grass, "MAX_PLANTS_PER_PATCH"), &plants);
    EXPECT_EQ(plants, kMaxPlantsPerPatch);
    EXPECT_EQ(renderer.builtProgramCount(), 1);

    // Asking for one tile program requests its whole group, so the total grows by TileProgramCount
    // on top of the one grass program.
    EXPECT_EQ(renderer.tileProgram(CForestRenderer::ProgramTreeTile), 0u);
    EXPECT_EQ(preparation.total(), 1 + CForestRenderer::TileProgramCount);
    // Released while the tile group is still on its way. The delivery that follows has to
    // complete, and nothing may be left marked as coming.
    renderer.releaseGL();
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(renderer.programsComing());
    expectNoGLError("forest programs from the preparation");
}

TEST_F(ForestRendererGL, SampleCountsAreClampedToTheContext)
{
    GLint maxSamples = 0;
    g()->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    TestProvider provider;
    CForestRenderer renderer;
    ASSERT_TRUE(renderer.initialize(&provider));
    // The renderer asks for 16 samples for captures and 8 for the atlas; the context's limit wins
    // when it is lower.
    EXPECT_EQ(renderer.captureSamples(), std::min(16, int(maxSamples)));
    EXPECT_EQ(renderer.atlasSamples(), std::min(8, int(maxSamples)));
    // The result is the smaller of request and limit, but at least 1: 6 with a limit of 4 gives 4,
    // 2 with a limit of 4 stays 2, and a limit of 0 gives 1.
    const struct
    {
        int requested, maximum, expected;
    } cases[] = {{16, 4, 4}, {8, 4, 4}, {6, 4, 4}, {4, 4, 4}, {2, 4, 2}, {16, 32, 16}, {16, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(clampSamples(c.requested, c.maximum), c.expected) << c.requested << " " << c.maximum;
}

TEST_F(ForestRendererGL, TableWritesStayInsideTheirTables)
{
    TestProvider provider;
    CForestRenderer renderer;
    ASSERT_TRUE(renderer.initialize(&provider));
    LogCapture log;
    // Indices 255 and 767 are the last valid ones of their tables, and 256, 768 and -1 lie just
    // outside. A refused write returns false and leaves the table's count as it was.
    EXPECT_TRUE(renderer.setTreeResource(255, TreeResourceBlock()));
    EXPECT_FALSE(renderer.setTreeResource(256, TreeResourceBlock()));
    EXPECT_FALSE(renderer.setTreeResource(-1, TreeResourceBlock()));
    EXPECT_TRUE(renderer.setImposterMaterial(767, TreeImposterMaterialBlock()));
    EXPECT_FALSE(renderer.setImposterMaterial(768, TreeImposterMaterialBlock()));
    EXPECT_FALSE(renderer.setForestType(256, ForestBlock()));
    EXPECT_EQ(renderer.treeResources().count, 256);
    EXPECT_EQ(renderer.imposterMaterials().count, 768);
    // One message for each of the four refused writes above.
    EXPECT_EQ(log.count(QStringLiteral("lies outside the table")), 4);
}

// ---------------------------------------------------------------- imposters and the canopy atlas

class ForestImposterGL : public GLTest
{
protected:
    // Runs once for the suite: the tree is grown, packed and captured here, and the tests share
    // the result, since a capture draws 145 views. The order matters: geometry and material table
    // must be in place before the capture reads them.
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        renderer = new CForestRenderer(smallSettings());
        ASSERT_TRUE(renderer->initialize(&provider));
        growTestTree(renderer->generator());
        species = renderer->addSpeciesGeometry(renderer->generator());
        std::vector<std::uint32_t> table;
        appendMaterial(table, 0xFF204060u); // trunk: brown-grey (R 0x60, G 0x40, B 0x20)
        appendMaterial(table, 0xFF20C020u); // leaves: green
        materials = GLBuffer::create();
        // Room for 512 records of 128 bytes, though just the first two are written: trunk material
        // at index 0, leaf material at index 1.
        g()->glNamedBufferStorage(materials, GLsizeiptr(512 * 128), nullptr, GL_DYNAMIC_STORAGE_BIT);
        g()->glNamedBufferSubData(materials, 0, GLsizeiptr(table.size() * 4), table.data());
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materials);
        imposters = renderer->captureTreeImposters({species, 0, 1, false});
    }
    // The context is made current first because the releases below delete GL objects. The static
    // material buffer is reset explicitly; otherwise its destructor would run at program exit,
    // after the suite's context has been given up.
    static void TearDownTestSuite()
    {
        glContext()->makeCurrent();
        CForestRenderer::releaseImposters(imposters);
        materials.reset();
        delete renderer;
        renderer = nullptr;
        GLTest::TearDownTestSuite();
    }

    // State shared by the tests. Later tests replace the tree in the renderer's generator and
    // append species, but the test tree's species index and imposters stay as SetUpTestSuite()
    // made them.
    static TestProvider provider;
    static CForestRenderer* renderer;
    static int species;
    static GLBuffer materials;
    static STreeImposters imposters;
};
TestProvider ForestImposterGL::provider;
CForestRenderer* ForestImposterGL::renderer = nullptr;
int ForestImposterGL::species = -1;
GLBuffer ForestImposterGL::materials;
STreeImposters ForestImposterGL::imposters;

TEST_F(ForestImposterGL, SpeciesGeometryIsPacked)
{
    ASSERT_EQ(species, 0);
    const STreeSpecies& s = renderer->species()[0];
    // The generator still holds the test tree, because this test is declared ahead of those that
    // grow other trees in it.
    const CTreeGenerator& gen = renderer->generator();
    EXPECT_EQ(s.mesh.trunkCount, int(gen.trunks().size()));
    EXPECT_EQ(s.mesh.leafCount, 24);
    // Reading from the start of the buffer works because this is the first species added. Record 0
    // is the root, with no parent, and record 1 is the 10 m trunk.
    const std::vector<TrunkBlock> trunks = readBuffer<TrunkBlock>(renderer->trunkGeometryBuffer(), 2);
    EXPECT_EQ(trunks[0].parentIndex, -1);
    EXPECT_EQ(trunks[1].parentIndex, 0);
    EXPECT_FLOAT_EQ(trunks[1].length, 10.0f);
    EXPECT_FLOAT_EQ(trunks[1].r0, 0.4f);
    EXPECT_FLOAT_EQ(trunks[1].r1, 0.15f);
    EXPECT_FLOAT_EQ(trunks[1].rotationMatrixGlobal[10], 1.0f); // straight up
    const std::vector<LeafBlock> leaves = readBuffer<LeafBlock>(renderer->leafGeometryBuffer(), 24);
    for (const LeafBlock& l : leaves) {
        // Leaves refer to the trunk record by its index, 1, and not to the root.
        EXPECT_EQ(l.parentIndex, 1);
        EXPECT_GE(l.coordInParent01, 0.5f);
    }
}

TEST_F(ForestImposterGL, CaptureDrawsTheTreeWhereItStands)
{
    for (const SForestTexture& t : imposters) {
        ASSERT_NE(t.texture, 0u);
        ASSERT_NE(t.handle, 0u);
    }
    expectNoGLError("capture");
    // Has to equal imposterTextureSize in smallSettings().
    const int S = 32;
    // Top view: the crown around the centre, corners empty.
    const std::vector<std::uint8_t> top = readLayer(imposters[ImposterColor].texture, S, 72);
    auto alphaAt = [&](const std::vector<std::uint8_t>& rgba, int x, int y) { return rgba[size_t(y * S + x) * 4 + 3]; };
    EXPECT_GT(alphaAt(top, S / 2, S / 2), 127);
    EXPECT_LT(alphaAt(top, 0, 0), 128);
    EXPECT_LT(alphaAt(top, S - 1, S - 1), 128);
    EXPECT_GT(coverage(top), 0.05);
    // Leaves are green from above.
    const size_t c = size_t((S / 2) * S + S / 2) * 4;
    EXPECT_GT(top[c + 1], top[c]);
    EXPECT_GT(top[c + 1], top[c + 2]);

    // A horizontal view (64, along -x): the trunk is a vertical band through the middle column, the sides far from
    // the crown are empty.
    const std::vector<std::uint8_t> side = readLayer(imposters[ImposterColor].texture, S, 64);
    // With an even width the centre line falls between columns 15 and 16, so a row counts as trunk
    // when either of them is covered.
    int trunkRows = 0;
    for (int y = 0; y < S; ++y)
        trunkRows += alphaAt(side, S / 2, y) > 127 || alphaAt(side, S / 2 - 1, y) > 127 ? 1 : 0;
    EXPECT_GT(trunkRows, S / 2);
    EXPECT_LT(alphaAt(side, 0, S / 2), 128);
    EXPECT_LT(alphaAt(side, S - 1, S / 2), 128);

    // The front depth pair is (depth, 1) where the tree is and (0, 0) elsewhere; back surfaces lie behind front ones.
    const std::vector<std::uint8_t> front = readLayer(imposters[ImposterDepthFront].texture, S, 72);
    const std::vector<std::uint8_t> back = readLayer(imposters[ImposterDepthBack].texture, S, 72);
    // Channel 1 is the covered flag. The limits 200 and 30 instead of 255 and 0 leave room for the
    // loss of texture compression.
    EXPECT_GT(front[c + 1], 200);
    EXPECT_LT(front[1], 30);
    // A larger depth value is nearer to the viewer, so front must not be below back. The 8 steps
    // of slack absorb compression error in the two separately stored textures.
    EXPECT_GE(int(front[c]) + 8, int(back[c]));

    // The mip chain is made: level 1 of the top view still shows the crown.
    std::vector<std::uint8_t> level1(size_t(S / 2) * size_t(S / 2) * 4);
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    g()->glGetTextureSubImage(imposters[ImposterColor].texture, 1, 0, 0, 72, S / 2, S / 2, 1, GL_RGBA,
                              GL_UNSIGNED_BYTE, GLsizei(level1.size()), level1.data());
    g()->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The centre of the 16 x 16 level is pixel (8, 8), so its alpha is byte (8 * 16 + 8) * 4 + 3 =
    // 547.
    EXPECT_GT(level1[size_t((S / 4) * (S / 2) + S / 4) * 4 + 3], 127);
    EXPECT_GT(coverage(level1), 0.05);

    // Pictures: all 145 colour views in rows of 13.
    QImage sheet(13 * S, 12 * S, QImage::Format_RGBA8888);
    // 13 x 12 cells hold 156 pictures, so the 11 cells after the last view keep this fill. View
    // 144 lands in column 1 of row 11.
    sheet.fill(Qt::darkBlue);
    QPainter painter(&sheet);
    for (int v = 0; v < 145; ++v)
        painter.drawImage((v % 13) * S, (v / 13) * S, layerImage(readLayer(imposters[ImposterColor].texture, S, v), S));
    // The painter has to let go of the image before it is saved.
    painter.end();
    savePicture(sheet, "forest_imposter_views.png");
    savePicture(layerImage(side, S).scaled(8 * S, 8 * S), "forest_imposter_side.png");
}

TEST_F(ForestImposterGL, BentTrunkFollowsItsDisplacementTexture)
{
    // A bare straight trunk whose displacement texture moves its top 4 m along x: from above it runs from the
    // centre towards +x only.
    CTreeGenerator& gen = renderer->generator();
    // Replaces the test tree in the shared generator. Its packed geometry stays in the renderer as
    // species 0, and this trunk is added as a further species.
    gen.clearNodes();
    STreeNode root;
    root.key = 0;
    root.parent = -1;
    root.children = {1};
    root.kind = 0;
    gen.insertNode(root);
    STreeNode trunk;
    trunk.key = 1;
    trunk.parent = 0;
    trunk.kind = 0;
    trunk.length = 10.0f;
    trunk.radiusStart = trunk.radiusEnd = 1.0f;
    for (int i = 0; i < 3; ++i)
        trunk.angleMin[i] = trunk.angleMax[i] = 0.0f;
    trunk.segments = 8;
    gen.insertNode(trunk);
    gen.reset();
    gen.generate(0);
    const int bent = renderer->addSpeciesGeometry(gen);
    ASSERT_GE(bent, 0);

    bindless::PoolSampling sampling;
    // Linear filtering blends between the two texels, so the displacement grows along the trunk
    // instead of jumping.
    sampling.minFilter = GL_LINEAR;
    const bindless::PooledTexture displacement =
        bindless::createPooledTexture(GL_TEXTURE_1D, 1, GL_RGB32F, 2, 1, 1, sampling);
    ASSERT_NE(displacement.handle, 0u);
    // Two points of three floats: no displacement at the foot, 4 m along x at the top.
    const float points[6] = {0.0f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f};
    g()->glTextureSubImage1D(displacement.view, 0, 0, 2, GL_RGB, GL_FLOAT, points);
    const STreeSpecies s = renderer->species()[size_t(bent)];
    // Sets the texture handle directly in the packed record, which must happen before the capture
    // draws it. The + 1 steps over the species' root record to the trunk itself.
    renderer->trunkGeometry().data<TrunkBlock>()[s.mesh.trunkOffset + 1].displacementMap = displacement.handle;

    STreeImposters views = renderer->captureTreeImposters({bent, 0, 1, false});
    ASSERT_NE(views[ImposterColor].texture, 0u);
    const int S = 32;
    const std::vector<std::uint8_t> top = readLayer(views[ImposterColor].texture, S, 72);
    // The picture spans the diameter of the bounding sphere. With a radius of 10 m, for example,
    // 32 pixels cover 20 m, which gives 1.6 pixels per metre and a reach of int(4.8) = 4 pixels.
    const float pixelsPerMetre = float(S) / (2.0f * s.boundingSphereRadius);
    const int reach = int(3.0f * pixelsPerMetre);
    auto alphaAt = [&](int x, int y) { return int(top[size_t(y * S + x) * 4 + 3]); };
    // Samples 3 m out, inside the 4 m the top is moved. For a reach of 4 the columns are 20 and
    // 11, mirror images about the centre line between 15 and 16, so a trunk bent the wrong way
    // fails both checks.
    EXPECT_GT(alphaAt(S / 2 + reach, S / 2), 127) << reach;
    EXPECT_LT(alphaAt(S / 2 - reach - 1, S / 2), 128) << reach;
    savePicture(layerImage(top, S).scaled(8 * S, 8 * S), "forest_imposter_bent_top.png");
    CForestRenderer::releaseImposters(views);
    bindless::releasePooledTexture(displacement.view);
    expectNoGLError("bent trunk");
}

TEST_F(ForestImposterGL, SpeciesWithoutGeometryLeavesEveryViewEmpty)
{
    // Only the zero-length root record: nothing is drawn, every box stays at the view centre.
    CTreeGenerator& gen = renderer->generator();
    // No node is inserted, yet generate() still yields the root record, so the species is valid
    // but has nothing to draw.
    gen.clearNodes();
    gen.reset();
    gen.generate(0);
    const int empty = renderer->addSpeciesGeometry(gen);
    ASSERT_GE(empty, 0);
    // The caller's target, viewport, depth function and clip control come back after a capture.
    GLOffscreenTarget target(64, 48);
    // Depth function and clip control are set to values other than the GL defaults, so a capture
    // that reset them to defaults instead of restoring them would be noticed.
    g()->glDepthFunc(GL_GREATER);
    g()->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    STreeImposters views = renderer->captureTreeImposters({empty, 0, 1, false});
    ASSERT_NE(views[ImposterColor].texture, 0u);
    // Slot 0 is the framebuffer, 1 to 4 the viewport as x, y, width, height, 5 the depth function
    // and 6 the clip depth mode. The viewport query writes four values, so slots 3 and 4 are the
    // size.
    GLint state[7] = {};
    g()->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &state[0]);
    g()->glGetIntegerv(GL_VIEWPORT, &state[1]);
    g()->glGetIntegerv(GL_DEPTH_FUNC, &state[5]);
    g()->glGetIntegerv(GL_CLIP_DEPTH_MODE, &state[6]);
    EXPECT_EQ(GLuint(state[0]), target.framebuffer());
    EXPECT_EQ(state[3], 64);
    EXPECT_EQ(state[4], 48);
    EXPECT_EQ(state[5], GL_GREATER);
    EXPECT_EQ(state[6], GL_ZERO_TO_ONE);
    // Back to the GL defaults, since the context is shared with the tests that follow.
    g()->glDepthFunc(GL_LESS);
    g()->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    std::vector<float> boxes(145 * 4);
    g()->glGetTextureImage(views[ImposterBoundingBox].texture, 0, GL_RGBA, GL_FLOAT,
                           GLsizei(boxes.size() * sizeof(float)), boxes.data());
    // 0.5 falls between two 8-bit steps (127 / 255 and 128 / 255), so one step of tolerance is
    // allowed. The index printed on failure, i / 4, is the view.
    for (size_t i = 0; i < boxes.size(); ++i)
        ASSERT_NEAR(boxes[i], 0.5f, 1.0f / 255.0f) << i / 4;
    for (int v : {0, 72, 144})
        EXPECT_EQ(coverage(readLayer(views[ImposterColor].texture, 32, v)), 0.0) << v;
    CForestRenderer::releaseImposters(views);
    expectNoGLError("empty species");
}

TEST_F(ForestImposterGL, BoundingBoxesHoldTheCoveredPixels)
{
    std::vector<float> boxes(145 * 4);
    g()->glGetTextureImage(imposters[ImposterBoundingBox].texture, 0, GL_RGBA, GL_FLOAT,
                           GLsizei(boxes.size() * sizeof(float)), boxes.data());
    for (int v = 0; v < 145; ++v) {
        // Each box is (min x, max x, min y, max y) in picture coordinates from 0 to 1. It must
        // enclose the centre 0.5, give or take one 8-bit step.
        const float* b = &boxes[size_t(v) * 4];
        EXPECT_LE(b[0], 0.5f + 1.0f / 255.0f) << v;
        EXPECT_GE(b[1], 0.5f - 1.0f / 255.0f) << v;
        EXPECT_LE(b[2], 0.5f + 1.0f / 255.0f) << v;
        EXPECT_GE(b[3], 0.5f - 1.0f / 255.0f) << v;
    }
    // From the side the tree is taller than wide near the trunk; from above the crown spreads both ways.
    const float* side = &boxes[64 * 4];
    EXPECT_GT(side[3] - side[2], 0.5f);
    const float* top = &boxes[72 * 4];
    EXPECT_GT(top[1] - top[0], 0.1f);
    EXPECT_GT(top[3] - top[2], 0.1f);
    // The crown must stay clear of the picture's edge; a box starting at 0 would mean it is cut
    // off or the box was not fitted.
    EXPECT_GT(top[0], 0.0f);
}

TEST_F(ForestImposterGL, CanopyAtlasFromTheTopViews)
{
    const STreeSpecies& s = renderer->species()[size_t(species)];
    TreeResourceBlock resource;
    resource.imposterBBOXTex = imposters[ImposterBoundingBox].handle;
    // Links the resource to the imposter material written at index 0 below. Both must be set
    // before the atlas is drawn, since the vegetation type refers to the resource by index.
    resource.imposterMaterialIndex = 0;
    resource.boundingSphereRadius = s.boundingSphereRadius * 1.5f; // plants of a few texels at 64 x 64
    resource.horRadius = s.horRadius;
    resource.vertRadius = s.vertRadius;
    ASSERT_TRUE(renderer->setTreeResource(0, resource));
    TreeImposterMaterialBlock material;
    material.imposterColor = imposters[ImposterColor].handle;
    material.imposterNormal = imposters[ImposterNormal].handle;
    material.imposterDepthFront = imposters[ImposterDepthFront].handle;
    material.imposterDepthBack = imposters[ImposterDepthBack].handle;
    ASSERT_TRUE(renderer->setImposterMaterial(0, material));

    // Has to equal forestTextureSize in smallSettings().
    const int T = 64;
    struct Case
    {
        int order;
        int share;
        bool drawn;
    };
    // Share 1 %: round(0.64) = 1 plant per pattern in natural order, round(0.16) = 0 in matrix order.
    const Case cases[] = {{1, 100, true}, {1, 1, true}, {2, 1, false}};
    for (const Case& c : cases) {
        SVegetationType type;
        type.parameter = 1.0f;
        type.order = std::uint8_t(c.order);
        // An entry holds the resource index in its low 16 bits and the share in percent above
        // them: resource 0 at 100 % is 100 << 16 = 6553600.
        type.entries = {std::uint32_t(0) | (std::uint32_t(c.share) << 16)};
        SForestTextures atlas = renderer->createForestTextures(type);
        ASSERT_NE(atlas.colour.texture, 0u);
        ASSERT_NE(atlas.normal.texture, 0u);
        const std::vector<std::uint8_t> colour =
            readTexture2D(atlas.colour.texture, T, T, GL_RGBA, GL_UNSIGNED_BYTE, 4);
        // A full canopy must cover more than 30 % of the atlas. For the single plant, 0.001 of
        // 4096 texels means at least 5. A share that rounds to no plants must leave the atlas
        // entirely empty.
        if (c.drawn)
            EXPECT_GT(coverage(colour), c.share == 100 ? 0.3 : 0.001) << c.order << " " << c.share;
        else
            EXPECT_EQ(coverage(colour), 0.0) << c.order << " " << c.share;
        if (c.share == 100) {
            // Canopy texels are green; their normals are unit normals seen from above (|xy| <= 1, facing up on
            // the whole).
            std::vector<float> normal(size_t(T) * T * 2);
            g()->glGetTextureImage(atlas.normal.texture, 0, GL_RG, GL_FLOAT, GLsizei(normal.size() * 4), normal.data());
            int green = 0, covered = 0, inside = 0;
            double upward = 0.0;
            // The alpha limit of 200 is stricter than the 127 in coverage(), which keeps
            // half-covered edge texels, with their blended colours and normals, out of the counts.
            for (size_t i = 0; i < size_t(T) * T; ++i)
                if (colour[i * 4 + 3] > 200) {
                    ++covered;
                    green += colour[i * 4 + 1] > colour[i * 4] ? 1 : 0;
                    const float l = std::hypot(normal[i * 2], normal[i * 2 + 1]);
                    inside += l <= 1.01f ? 1 : 0;
                    // Only x and y are stored, so the upward part follows from unit length: for l
                    // = 0.6 it is sqrt(1 - 0.36) = 0.8. The max() keeps rounding just above length
                    // 1 from giving the root of a negative number.
                    upward += std::sqrt(std::max(0.0, 1.0 - double(l) * l));
                }
            EXPECT_GT(green, covered / 2);
            EXPECT_EQ(inside, covered);
            // The divisor is at least 1, so an atlas without covered texels reports failed checks
            // instead of dividing by zero.
            EXPECT_GT(upward / std::max(covered, 1), 0.3);
            savePicture(layerImage(colour, T).scaled(4 * T, 4 * T), "forest_canopy_atlas.png");
        }
        // The atlas belongs to the caller, so each round frees its own before the next is made.
        CForestRenderer::releaseForestTextures(atlas);
        expectNoGLError("atlas");
    }
}

// ---------------------------------------------------------------- the vegetation type record

TEST(VegetationType, ReadsBigEndianRecords)
{
    // Builds a record from a writer function, with the byte order the reader expects spelled out.
    auto record = [](auto write) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::BigEndian);
        write(out);
        return bytes;
    };
    SVegetationType t;
    // Empty input counts as success and yields the defaults checked below.
    ASSERT_TRUE(t.read(QByteArray()));
    EXPECT_EQ(t.textureA, 0xFFFF);
    EXPECT_EQ(t.textureB, 0xFFFF);
    EXPECT_EQ(t.parameter, 0.0f);
    EXPECT_EQ(t.order, 1);
    EXPECT_TRUE(t.entries.empty());

    // Written by hand: ids 3 and 0xFFFF, parameter 1.5f, order 2, two entries (7, 60 %) and (9, 40 %).
    const QByteArray forestType = QByteArray::fromHex("0003" "ffff" "3fc00000" "02" "02" "0007" "3c" "0009" "28");
    ASSERT_TRUE(t.read(forestType));
    EXPECT_EQ(t.textureA, 3);
    EXPECT_EQ(t.textureB, 0xFFFF);
    EXPECT_FLOAT_EQ(t.parameter, 1.5f);
    EXPECT_TRUE(t.isForest());
    EXPECT_EQ(t.order, 2);
    ASSERT_EQ(t.entries.size(), 2u);
    // Same packing as in the atlas test: index 7 and share 60 give 7 + 60 * 65536 = 3932167.
    EXPECT_EQ(t.entries[0], 7u | (60u << 16));
    EXPECT_EQ(SVegetationType::entryIndex(t.entries[1]), 9);
    EXPECT_EQ(SVegetationType::entryShare(t.entries[1]), 40);

    LogCapture log;
    // Ends inside its entries: refused, defaults kept.
    EXPECT_FALSE(t.read(forestType.left(forestType.size() - 2)));
    // t still held two entries and order 2 from the read before, so a refused record must reset it
    // instead of leaving old or partly read values.
    EXPECT_TRUE(t.entries.empty());
    EXPECT_EQ(t.order, 1);
    EXPECT_FALSE(t.read(QByteArray::fromHex("0003ff")));
    // An entry beyond the 256 resources is dropped, the others kept.
    const QByteArray wide = record([](QDataStream& out) {
        out << quint16(1) << quint16(2);
        // The four bytes of a 32-bit 0.0f are written raw, because QDataStream by default writes a
        // float in double precision, which takes 8 bytes and would shift the fields after it.
        out.writeRawData("\x00\x00\x00\x00", 4);
        // Order 1 and two entries: resource 300 at 50 %, which lies beyond index 255, and resource
        // 5 at 50 %.
        out << quint8(1) << quint8(2) << quint16(300) << quint8(50) << quint16(5) << quint8(50);
    });
    ASSERT_TRUE(t.read(wide));
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(SVegetationType::entryIndex(t.entries[0]), 5);
    EXPECT_EQ(log.count(QStringLiteral("dropped")), 1);
}

// ---------------------------------------------------------------- a context without a required extension

TEST(ForestRendererMissingExtension, InitFailsWithNothingMadeAndReleaseIsSafe)
{
    // Runs in a child process so that the missing extension affects that process's context alone.
    // The switch has to match the one main() looks for, and the checks below read the lines that
    // missingExtensionChild() prints.
    const QStringList lines =
        runGLTestChild("--forest-renderer-missing-extension", QStringLiteral("-GL_ARB_indirect_parameters"));
    const std::string all = lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("INIT 0"))) << all;
    EXPECT_TRUE(lines.contains(QStringLiteral("OBJECTS 0"))) << all;
    EXPECT_TRUE(lines.contains(QStringLiteral("RELEASED"))) << all;
}

namespace
{
// Child side of the test above. It reports through printed lines, so a crash on the way shows as a
// missing line. Exit code 3 means that no context could be created.
int missingExtensionChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    GLTestContext context;
    if (!context.create())
        return 3;
    context.makeCurrent();
    int boxes = 0;
    const auto closer = printingBoxCloser(boxes);
    // Counted before the renderer is made, so OBJECTS gives just what a failed initialize() left
    // behind.
    const int before = glObjectCounts().live;
    TestProvider provider;
    {
        // The inner block destroys the renderer before RELEASED is printed, so that line also
        // shows that two releases and the destructor got through after a failed set-up.
        CForestRenderer renderer;
        std::printf("INIT %d\n", renderer.initialize(&provider) ? 1 : 0);
        std::printf("OBJECTS %d\n", glObjectCounts().live - before);
        renderer.releaseGL();
        renderer.releaseGL();
    }
    std::printf("RELEASED\n");
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // The child switch is looked for before the test runner starts, so a child does its one job
    // and returns without running any tests.
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--forest-renderer-missing-extension") == 0)
            return missingExtensionChild(argc, argv);
    return runGLTests(argc, argv);
}
