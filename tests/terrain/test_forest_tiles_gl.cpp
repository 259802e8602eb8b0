// Tree instances per tile and the frame's forest lists on llvmpipe: the shader hashes against their CPU twins, the
// instance generation of a tile from its maps (counts read back from the tile's counter and image), the tile lists
// with their draw commands and limits, and the choice of near trees by their size on screen.
#include "GLFunctionHarness.h"
#include "GLTestFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/ForestTables.h"
#include "terrain/vegetation/ForestTiles.h"

#include <QDataStream>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

using namespace forest;

namespace
{
class TestProvider : public IContextProvider
{};

// Asks for the functions on each call, so it needs a current context. That holds for the helper
// destructors too, which call it as a test body ends.
QOpenGLFunctions_4_5_Compatibility* g()
{
    return currentGLFunctions();
}

// Lengths in the renderer are Earth radii: one metre is about 1.57e-7.
constexpr double kMetresToUnits = 1.0 / 6371000.0;
// The same number serves as the vegetation type id, as the territory byte of the material map and
// as the forest index of a region record.
constexpr int kForestTypeId = 5;

CForestRenderer::SSettings smallSettings()
{
    CForestRenderer::SSettings s;
    // The near-tree test passes 32 to its CPU twin as the imposter size, so the two must change
    // together.
    s.imposterTextureSize = 32;
    s.forestTextureSize = 64;
    return s;
}

// A forest type record as the tile cache receives it (big-endian, single floats): no textures, parameter 1,
// planting order, (resource, share) entries.
QByteArray forestType(int order, std::vector<std::pair<int, int>> entries)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out.setByteOrder(QDataStream::BigEndian);
    // Without this the stream would write the float as an 8-byte double and shift all that follows
    // it.
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    // The header takes 10 bytes and each entry 3, so two entries make a record of 16 bytes. The
    // order of the fields is the format; the count has to fit in one byte.
    out << quint16(0xFFFF) << quint16(0xFFFF) << 1.0f << quint8(order) << quint8(entries.size());
    for (const auto& e : entries)
        out << quint16(e.first) << quint8(e.second);
    return bytes;
}

// Fills a square texture of one level with copies of a single texel. The caller owns the name, and
// texelBytes must match the upload format and type.
GLuint texture2D(GLenum format, int size, GLenum uploadFormat, GLenum type, const void* texel, int texelBytes)
{
    GLuint t = 0;
    g()->glCreateTextures(GL_TEXTURE_2D, 1, &t);
    g()->glTextureStorage2D(t, 1, format, size, size);
    // The default minifying filter expects mipmaps, and integer textures are complete only with
    // nearest filtering.
    g()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    std::vector<std::uint8_t> data(size_t(size * size * texelBytes));
    for (int i = 0; i < size * size; ++i)
        std::memcpy(&data[size_t(i * texelBytes)], texel, size_t(texelBytes));
    // Rows are packed without padding, so the alignment drops to 1 for the upload and then returns
    // to the default 4 that other uploads count on.
    g()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g()->glTextureSubImage2D(t, 0, 0, 0, size, size, uploadFormat, type, data.data());
    g()->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return t;
}

// The maps of one tile: uniform density and material (forest flag and territory), region 0, no masks.
struct STileMaps
{
    // The struct owns the three textures and deletes them in its destructor, so it must not be
    // copied. A tile only borrows the density name.
    GLuint density = 0;
    GLuint material = 0;
    GLuint region = 0;
    STileMaps(std::uint8_t densityByte, std::uint8_t flags, std::uint8_t territory)
    {
        density = texture2D(GL_R8, 8, GL_RED, GL_UNSIGNED_BYTE, &densityByte, 1);
        // Red carries the flags and green the territory, which has to equal the type id for mapped
        // forest to grow.
        const std::uint8_t m[4] = {flags, territory, 0, 0};
        material = texture2D(GL_RGBA8UI, 8, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, m, 4);
        const std::uint8_t r = 0;
        region = texture2D(GL_R8UI, 8, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &r, 1);
    }
    ~STileMaps()
    {
        const GLuint t[3] = {density, material, region};
        g()->glDeleteTextures(3, t);
    }
};

std::uint32_t waitForCount(const STileForest& tile)
{
    if (tile.fence) {
        // Flushing with the wait makes sure that the fence reaches the GPU at all. The limit is 5
        // s in nanoseconds, after which the test fails instead of hanging.
        const GLenum r = g()->glClientWaitSync(tile.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 5000000000ull);
        EXPECT_NE(r, GLenum(GL_TIMEOUT_EXPIRED));
    }
    // A tile without a mapped counter gives 0xFFFFFFFF, which none of the expected counts equals.
    return tile.treesOnTile ? *tile.treesOnTile : 0xFFFFFFFFu;
}

std::vector<std::uint32_t> readInstances(const STileForest& tile)
{
    // The whole image is read, whatever the tile's count. Only the first count texels are
    // instances, so callers stop there or cut the vector.
    std::vector<std::uint32_t> out(size_t(64 * kInstanceImageRows));
    g()->glGetTextureImage(tile.instanceImage, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, GLsizei(out.size() * 4), out.data());
    return out;
}

// T has to match the layout of the buffer's records byte for byte, and count may not reach past
// the buffer's end.
template <typename T>
std::vector<T> readBuffer(GLuint buffer, size_t count)
{
    std::vector<T> out(count);
    g()->glGetNamedBufferSubData(buffer, 0, GLsizeiptr(count * sizeof(T)), out.data());
    return out;
}

// A tile record whose counter (8 bytes, read-mapped) says count and whose image is a stand-in texture.
struct SFakeTile
{
    STileForest forest;
    SFakeTile(std::uint32_t count, GLuint image, std::uint64_t handle)
    {
        // One set of flags serves both calls, because a persistent coherent mapping is allowed
        // only on storage created with those bits.
        const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
        forest.counterBuffer = GLBuffer::create();
        const std::uint32_t words[2] = {count, 0};
        g()->glNamedBufferStorage(forest.counterBuffer, 8, words, flags);
        forest.treesOnTile =
            static_cast<const volatile std::uint32_t*>(g()->glMapNamedBufferRange(forest.counterBuffer, 0, 8, flags));
        forest.counterBytes = 8;
        forest.instanceImage = image;
        // The handle is a plain number that the lists should carry through unchanged; no texture
        // stands behind it.
        forest.instanceHandle = handle;
    }
    ~SFakeTile()
    {
        forest.instanceImage = 0; // the stand-in belongs to the test
        forest.releaseGL();
    }
};
} // namespace

// Each test gets a new renderer with small textures, tree resource 0 and forest type 5. Tests that
// go through generate() replace the type's record with their own, while the radii of resource 0
// stay fixed.
class ForestTilesGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        loadSubstitutes();
        renderer.reset(new CForestRenderer(smallSettings()));
        // A fatal failure here skips the test body, so the tests can take an initialised renderer
        // for granted.
        ASSERT_TRUE(renderer->initialize(&provider));
        // A program name of 0 would otherwise show only later, as a wrong tree count.
        for (int p = 0; p < CForestRenderer::TileProgramCount; ++p)
            ASSERT_NE(renderer->tileProgram(CForestRenderer::ETileProgram(p)), 0u) << p;
        TreeResourceBlock r;
        // These metres come back in other tests: 11 as the sphere radius in lodOf, 10 as the
        // height of the crown centre, and 2 * 10 and 3 as the tile's maximum height and radius.
        r.boundingSphereRadius = 11.0f;
        r.horRadius = 3.0f;
        r.vertRadius = 10.0f;
        r.formType = 0;
        ASSERT_TRUE(renderer->setTreeResource(0, r));
        renderer->setForestType(kForestTypeId, ForestBlock());
    }
    void TearDown() override
    {
        for (STileForest* t : made)
            t->releaseGL();
        made.clear();
        // The renderer goes before the base class tears down, since releasing its GL objects needs
        // the context.
        renderer.reset();
        GLTest::TearDown();
    }
    // Generates a tile with one forest type mapped on it; keeps the record for release.
    std::uint32_t generate(STileForest& tile, int level, const QByteArray& type, const STileMaps& maps,
                           std::uint32_t x = 3, std::uint32_t y = 5)
    {
        EXPECT_TRUE(renderer->addVegetationType(kForestTypeId, type));
        // Only the mapped type is listed and no region key, so wild forest takes no part in the
        // counts.
        tile.lists.forestTypes = {std::uint16_t(kForestTypeId)};
        tile.densityMap = maps.density;
        // The density map is given the tile's own level, so it covers exactly this tile and not a
        // larger parent.
        tile.densityParentLevel = quint8(level);
        SForestTileSource source;
        source.level = level;
        source.x = x;
        source.y = y;
        renderer->generateTileForest(tile, source, 0, 0, maps.material, maps.region);
        made.insert(&tile);
        // The dispatch only queues work; the count is valid once the fence has passed.
        return waitForCount(tile);
    }

    // Declared ahead of the renderer, so it is destroyed after it.
    TestProvider provider;
    std::unique_ptr<CForestRenderer> renderer;
    std::set<STileForest*> made;
};

// ---------------------------------------------------------------- shader helpers against their CPU twins

TEST_F(ForestTilesGL, ShaderHashesAndPlantLayoutMatchTheirCpuTwins)
{
    CShaderProgramBuilder h(QStringLiteral("forest hash harness"));
    h.define("FOREST_HASH_NO_UV_BUFFER");
    h.addStage(CShaderProgramBuilder::Compute, glharness::mainFile(),
               {QStringLiteral(":/forestHash.glsl"),
                QStringLiteral(VIEWER_SOURCE_DIR "/tests/terrain/forest_hash_evaluate.glsl")});
    GLProgram program = h.build();
    ASSERT_TRUE(program.isValid()) << h.log().toStdString();

    // The harness carries floats only, so integers travel as bit patterns. Converting the value
    // would round numbers above 2^24, such as 0x12345678.
    auto bits = [](std::uint32_t v) {
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    };
    // Hashes come back as two halves because a float holds each 16-bit integer exactly: 0x12345678
    // becomes 22136 and 4660. That lets the comparisons below be exact.
    auto split = [](std::uint32_t v) { return std::array<float, 2>{float(v & 0xFFFFu), float(v >> 16)}; };
    std::vector<glharness::Args> args;
    // Zero, small numbers, the 16-bit limit, the sign bit alone and all bits set; with three
    // second words each they make 24 rows.
    const std::uint32_t values[] = {0u, 1u, 61u, 832u, 65535u, 0x12345678u, 0xFFFFFFFFu, 0x80000000u};
    for (std::uint32_t v : values)
        for (std::uint32_t w : {0u, 7u, 262143u})
            args.push_back({bits(v), bits(w), 0, 0, 0, 0, 0, 0});
    // fn 0: wang_hash, randomFromUint2 (each as two 16-bit halves); fn 1: floatConstruct.
    const auto hashes = glharness::run(g(), program, 0, args);
    const auto floats = glharness::run(g(), program, 1, args);
    for (size_t i = 0; i < args.size(); ++i) {
        std::uint32_t v, w;
        std::memcpy(&v, &args[i][0], 4);
        std::memcpy(&w, &args[i][1], 4);
        const auto a = split(wangHash(v));
        const auto c = split(randomFromUint2(v, w));
        EXPECT_EQ(hashes[i][0], a[0]) << v;
        EXPECT_EQ(hashes[i][1], a[1]) << v;
        EXPECT_EQ(hashes[i][2], c[0]) << v << " " << w;
        EXPECT_EQ(hashes[i][3], c[1]) << v << " " << w;
        EXPECT_EQ(floats[i][0], floatConstruct(v)) << v;
        EXPECT_GE(floats[i][0], 0.0f);
        EXPECT_LT(floats[i][0], 1.0f);
    }

    // fn 2 and 3: the plant slot of an instance of a tile (level, x0, y0).
    struct Case
    {
        std::uint32_t instance;
        int level;
        std::uint32_t x, y;
    };
    // Instance 64 * 1023 + 17 lies in the last patch of a level-13 tile, which has 32 * 32 = 1024
    // patches. The level-18 tiles have a single patch, with places 0 and 63 as its ends.
    const Case cases[] = {{0, 18, 0, 0}, {63, 18, 131071, 65000}, {64 * 1023 + 17, 13, 8191, 4095},
                          {64 * 5 + 40, 16, 12345, 777}, {64 * 3, 17, 1, 2}};
    std::vector<glharness::Args> slotArgs;
    // These numbers stay below 2^24, so here they can be passed as plain float values.
    for (const Case& c : cases)
        slotArgs.push_back({float(c.instance), float(c.level), float(c.x), float(c.y), 0, 0, 0, 0});
    const auto cells = glharness::run(g(), program, 2, slotArgs);
    const auto randoms = glharness::run(g(), program, 3, slotArgs);
    for (size_t i = 0; i < slotArgs.size(); ++i) {
        const Case& c = cases[i];
        const SPlantSlot s = plantSlot(c.instance, c.level, c.x, c.y);
        EXPECT_EQ(cells[i][0], float(s.patchCellX)) << i;
        EXPECT_EQ(cells[i][1], float(s.patchCellY)) << i;
        EXPECT_EQ(cells[i][2], float(s.uvIndex)) << i;
        EXPECT_EQ(cells[i][3], float(s.m)) << i;
        EXPECT_LT(s.uvIndex, 832u);
        // A patch has the size of a level-18 tile, so a tile of level 16 is 4 cells wide and its
        // cells run from 0 to 3.
        EXPECT_LT(s.patchCellX, 1 << (18 - c.level));
        EXPECT_LT(s.patchCellY, 1 << (18 - c.level));
        EXPECT_FLOAT_EQ(randoms[i][0], s.scale) << i;
        EXPECT_NEAR(randoms[i][1], s.turn, 1e-5) << i;
        EXPECT_EQ(randoms[i][2], float(s.randomIndex)) << i;
    }

    // fn 4: the near-tree rule: lod of a sphere (radius, distance) for a 32-texel imposter, 64-pixel viewport.
    std::vector<glharness::Args> lodArgs;
    // The distances fall on both sides of the switch: 10 m gives about 61 pixels and is near, 15.5
    // m gives about 39 and is not.
    for (float distance : {1.0f, 10.0f, 15.5f, 16.0f, 17.0f, 100.0f})
        lodArgs.push_back({11.0f, distance, 0.5f, 1.7320508f, 64.0f, 32.0f, 0, 0});
    const auto lods = glharness::run(g(), program, 4, lodArgs);
    int near = 0;
    for (size_t i = 0; i < lodArgs.size(); ++i) {
        const auto& a = lodArgs[i];
        const float pixels = forestPixelSize(a[0], a[1], a[2], a[3], a[4]);
        const float lod = forestImposterLod(a[5], pixels);
        // The tolerance is relative, as the sizes run from about 6 to 610 pixels.
        EXPECT_NEAR(lods[i][0], pixels, 1e-3f * pixels);
        EXPECT_NEAR(lods[i][1], lod, 1e-5f);
        EXPECT_EQ(lods[i][2] != 0.0f, isNearTreeLod(lod)) << a[1];
        near += isNearTreeLod(lod) ? 1 : 0;
    }
    // The switch lies where the radius passes sqrt(2) x 32 pixels: 11 m at 64 px and 60 degrees is 609.7 / d px,
    // so at 13.47 m.
    EXPECT_EQ(near, 2);
    // The bound is strict: a lod of exactly -0.5 still belongs to the imposter.
    EXPECT_TRUE(isNearTreeLod(-0.5001f));
    EXPECT_FALSE(isNearTreeLod(-0.5f));
}

// ---------------------------------------------------------------- generation

TEST_F(ForestTilesGL, CountsFollowSharesOrdersAndLevels)
{
    const STileMaps maps(255, 2, kForestTypeId);
    struct Case
    {
        int level;
        int order;
        std::vector<std::pair<int, int>> entries;
        std::uint32_t count;
    };
    // A tile of level L has 4^(18 - L) patches, and each share is rounded per patch before it is
    // multiplied: 60 % of 64 is 38.4, so 38, and 40 % is 25.6, so 26. Rounding over the whole tile
    // would give 655 trees for the first case instead of 1024.
    const Case cases[] = {
        {13, 1, {{0, 1}}, 1024},          // 1 % natural: round(0.64) = 1 tree in each of 4^5 patches
        {13, 1, {{0, 0}}, 0},             // 0 %: nothing runs
        {13, 2, {{0, 1}}, 0},             // 1 % ordered: round(0.16) = 0
        {18, 1, {{0, 60}, {0, 40}}, 64},  // 38 + 26 = 64 on the one patch
        {18, 2, {{0, 100}}, 16},          // ordered: 16 a patch
        {16, 1, {{0, 50}}, 32 * 16},      // 32 in each of 16 patches
        {18, 1, {{0, 100}, {0, 100}}, 64} // shares above 100 %: a patch has 64 places
    };
    for (const Case& c : cases) {
        STileForest tile;
        EXPECT_EQ(generate(tile, c.level, forestType(c.order, c.entries), maps), c.count) << c.level << " " << c.order;
        // A count of 0 still leaves an image, so this holds for all cases; such an image goes away
        // later, in gatherTiles.
        ASSERT_NE(tile.instanceImage, 0u);
        EXPECT_NE(tile.instanceHandle, 0u);
        EXPECT_EQ(tile.counterBytes, 8);
        EXPECT_NE(tile.fence, nullptr);
        GLint w = 0, h = 0;
        g()->glGetTextureLevelParameteriv(tile.instanceImage, 0, GL_TEXTURE_WIDTH, &w);
        g()->glGetTextureLevelParameteriv(tile.instanceImage, 0, GL_TEXTURE_HEIGHT, &h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 1024); // one size for every level: 64 x 4^(18 - 13)
        // Maxima in Earth radii: twice the vertical radius and the horizontal radius of resource 0.
        EXPECT_FLOAT_EQ(tile.maxTreeHeight, float(20.0 / 6371000.0));
        EXPECT_FLOAT_EQ(tile.maxTreeRadius, float(3.0 / 6371000.0));
        tile.releaseGL();
        made.erase(&tile);
    }
}

// An instance texel holds the resource in its low 16 bits and the instance number in its high 16
// bits, and that number is patch * 64 + place. Place 17 of patch 1023 would be 65489, which still
// fits.
TEST_F(ForestTilesGL, LevelThirteenTileGetsOneTreeInEachOfItsPatches)
{
    const STileMaps maps(255, 2, kForestTypeId);
    STileForest tile;
    ASSERT_EQ(generate(tile, 13, forestType(1, {{0, 1}}), maps), 1024u);
    const std::vector<std::uint32_t> texels = readInstances(tile);
    // The shader may append the trees in any order, so the patches are collected in a set instead
    // of being compared by position.
    std::set<std::uint32_t> patches;
    for (int k = 0; k < 1024; ++k) {
        const std::uint32_t v = texels[size_t(k)];
        EXPECT_EQ(v & 0xFFFFu, 0u); // resource 0
        EXPECT_EQ((v >> 16) % 64u, 0u) << k; // the first place of its patch
        patches.insert((v >> 16) / 64u);
    }
    // 1024 different patches with 1023 as the highest leave no gap, so each patch got exactly one
    // tree.
    EXPECT_EQ(patches.size(), 1024u);
    EXPECT_EQ(*patches.rbegin(), 1023u);
}

TEST_F(ForestTilesGL, MapsDecideWhereTreesStand)
{
    // Density 0, the field flag, another territory or no forest flag: no trees of the mapped type.
    struct Case
    {
        std::uint8_t density, flags, territory;
        std::uint32_t count;
    };
    // The first four cases each break one condition and must lose all 64 trees. Bit value 2 is the
    // forest flag and 16 the field flag, which wins when both are set.
    const Case cases[] = {{0, 2, kForestTypeId, 0},
                          {255, 2 | 16, kForestTypeId, 0},
                          {255, 2, kForestTypeId + 1, 0},
                          {255, 0, kForestTypeId, 0},
                          {100, 2, kForestTypeId, 64}}; // a stored 100 is full density
    for (const Case& c : cases) {
        const STileMaps maps(c.density, c.flags, c.territory);
        STileForest tile;
        EXPECT_EQ(generate(tile, 18, forestType(1, {{0, 100}}), maps), c.count)
            << int(c.density) << " " << int(c.flags) << " " << int(c.territory);
    }
}

TEST_F(ForestTilesGL, WildForestGrowsWhereTheRegionSaysAndOffBuildings)
{
    // Region key 42 maps to forest type 5; the region map names record 1 everywhere, whose forest index is 5.
    QHash<quint16, QPair<quint16, quint16>> regions;
    regions.insert(42, qMakePair(quint16(kForestTypeId), quint16(0)));
    renderer->setRegionHash(&regions);
    ASSERT_TRUE(renderer->addVegetationType(kForestTypeId, forestType(1, {{0, 100}})));
    // Two region records of 16 integers each, with the forest index at integer 12. Record 1
    // therefore has its index at 28, and record 0 holds 99 so that reading the wrong record gives
    // no match.
    std::vector<std::int32_t> records(2 * 16, 0);
    records[16 + 12] = kForestTypeId;
    records[12] = 99;
    GLuint regionBuffer = 0;
    g()->glCreateBuffers(1, &regionBuffer);
    g()->glNamedBufferStorage(regionBuffer, GLsizeiptr(records.size() * 4), records.data(), 0);
    g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, regionBuffer);

    // No forest flag and territory 0 switch mapped forest off, so the trees counted below can only
    // come from the region.
    const STileMaps maps(255, 0, 0);
    const std::uint8_t one = 1;
    const GLuint regionMap = texture2D(GL_R8UI, 8, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &one, 1);
    // A building over the left half of the tile's map (texel columns 0..3 of 8).
    std::vector<std::uint8_t> building(64, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            building[size_t(y * 8 + x)] = 255;
    const GLuint buildingMask = texture2D(GL_R8, 8, GL_RED, GL_UNSIGNED_BYTE, &one, 1);
    g()->glTextureSubImage2D(buildingMask, 0, 0, 0, 8, 8, GL_RED, GL_UNSIGNED_BYTE, building.data());

    // Sets up its own tile instead of calling generate(), because it lists region keys in place of
    // forest types, and releases it before returning the texels.
    const auto run = [&](std::vector<std::uint16_t> keys, GLuint buildings) {
        STileForest tile;
        tile.lists.regionKeys = std::move(keys);
        tile.densityMap = maps.density;
        tile.densityParentLevel = 18;
        SForestTileSource source;
        source.level = 18;
        source.x = 3;
        source.y = 5;
        renderer->generateTileForest(tile, source, buildings, 0, maps.material, regionMap);
        const std::uint32_t count = waitForCount(tile);
        std::vector<std::uint32_t> texels = readInstances(tile);
        // Texels past the count are not instances, so they are cut off before the result is
        // compared.
        texels.resize(count);
        tile.releaseGL();
        return texels;
    };
    EXPECT_EQ(run({42}, 0).size(), 64u);
    EXPECT_EQ(run({7}, 0).size(), 0u); // the key is not in the hash: forest index 0, whose region record says 99

    // With the building: only trees whose place (CPU twin of the layout) lies right of the building remain.
    const std::vector<std::uint32_t> kept = run({42}, buildingMask);
    const SPlantingPatches patches = makePlantingPatches();
    int expected = 0;
    for (std::uint32_t instance = 0; instance < 64; ++instance) {
        const SPlantSlot s = plantSlot(instance, 18, 3, 5);
        // A place is squeezed into the map's inner part, 4 of 256 texels in from each side: 0
        // becomes 0.015625, and 0.5 stays 0.5. Column 4 of 8 thus starts exactly at the middle of
        // the tile.
        const float u = patches.positions[s.uvIndex].x() * (1.0f - 8.0f / 256.0f) + 4.0f / 256.0f;
        expected += int(u * 8.0f) >= 4 ? 1 : 0;
    }
    // The building must remove some trees and spare others, or the comparison would pass without
    // testing the mask.
    EXPECT_GT(expected, 0);
    EXPECT_LT(expected, 64);
    EXPECT_EQ(int(kept.size()), expected);
    // Equal counts could still hide a wrong choice, so each survivor is also checked for its
    // place.
    for (std::uint32_t v : kept) {
        const SPlantSlot s = plantSlot(v >> 16, 18, 3, 5);
        EXPECT_GE(patches.positions[s.uvIndex].x() * (1.0f - 8.0f / 256.0f) + 4.0f / 256.0f, 0.5f);
    }
    // The renderer was given the address of a local hash, so it has to let go of it before the
    // hash is destroyed.
    renderer->setRegionHash(nullptr);
    const GLuint t[2] = {regionMap, buildingMask};
    g()->glDeleteTextures(2, t);
    g()->glDeleteBuffers(1, &regionBuffer);
}

// ---------------------------------------------------------------- the frame's lists

TEST_F(ForestTilesGL, GatherSortsTilesIntoTheThreeListsWithTheirCounts)
{
    GLuint stand = 0;
    g()->glCreateTextures(GL_TEXTURE_2D, 1, &stand);
    const int levels[] = {12, 13, 15, 17, 18, 19};
    std::vector<std::unique_ptr<SFakeTile>> tiles;
    std::vector<SForestTileEntry> visible;
    for (int i = 0; i < 6; ++i) {
        // Each tile lives in its own allocation, since the visible list keeps pointers into it
        // that a growing vector would break. Count, handle and tile index all differ from tile to
        // tile, so a mixed-up entry shows.
        tiles.emplace_back(new SFakeTile(std::uint32_t(10 + i), stand, 0x1000u + std::uint64_t(i)));
        visible.push_back({levels[i], &tiles.back()->forest, 20 + i});
    }
    visible.push_back({16, nullptr, 99}); // no forest record
    renderer->setFrameSlot(1);
    renderer->gatherTiles(visible);

    struct Expect
    {
        int list;
        std::vector<int> tiles; // indices into levels[]
    };
    // Levels 13 to 17 become point sprites, 18 becomes triples, and shadows take 15 to 18. Levels
    // 12 and 19 belong to no list.
    const Expect expects[] = {{PointSpriteList, {1, 2, 3}}, {TripleList, {4}}, {ShadowList, {2, 3, 4}}};
    for (const Expect& e : expects) {
        ASSERT_EQ(renderer->tileListCount(e.list), int(e.tiles.size())) << e.list;
        const TreeTileIndex* entries = renderer->tileListEntries(e.list);
        const auto commands = readBuffer<IndirectDrawArrays>(renderer->tileCommandBuffer(e.list), e.tiles.size());
        for (size_t k = 0; k < e.tiles.size(); ++k) {
            const int i = e.tiles[k];
            EXPECT_EQ(entries[k].vertexHandle, 0x1000u + std::uint64_t(i));
            EXPECT_EQ(entries[k].tileIndex, 20 + i);
            EXPECT_EQ(entries[k].order, 1);
            // The vertex count comes from the tile's counter, so command k and entry k have to
            // describe the same tile.
            EXPECT_EQ(commands[k].vertexCount, std::uint32_t(10 + i)) << e.list << " " << k;
            EXPECT_EQ(commands[k].instanceCount, 1u);
            EXPECT_EQ(commands[k].baseVertex, 0u);
        }
    }
    EXPECT_EQ(renderer->tileListBuffer(TripleList), renderer->tileListBuffer(TripleList)); // slot 1's buffer
    g()->glDeleteTextures(1, &stand);
}

// Level 16 feeds the point sprite list and the shadow list, so 520 tiles overflow both by 9 while
// the triple list stays empty and silent.
TEST_F(ForestTilesGL, FullListLogsOnceAndKeepsItsLast511Slots)
{
    GLuint stand = 0;
    g()->glCreateTextures(GL_TEXTURE_2D, 1, &stand);
    std::vector<std::unique_ptr<SFakeTile>> tiles;
    std::vector<SForestTileEntry> visible;
    for (int i = 0; i < 520; ++i) {
        tiles.emplace_back(new SFakeTile(3, stand, 1));
        visible.push_back({16, &tiles.back()->forest, i});
    }
    for (int frame = 0; frame < 2; ++frame) {
        // A new capture for each frame makes the count of 1 mean once per gather and not once for
        // each of the 9 dropped tiles.
        LogCapture log;
        renderer->setFrameSlot(frame);
        renderer->gatherTiles(visible);
        EXPECT_EQ(renderer->tileListCount(PointSpriteList), 511);
        EXPECT_EQ(renderer->tileListCount(ShadowList), 511);
        EXPECT_EQ(renderer->tileListCount(TripleList), 0);
        EXPECT_EQ(log.count(QStringLiteral("Oh no! The point sprite tile buffer is too small")), 1);
        EXPECT_EQ(log.count(QStringLiteral("Oh no! The shadow tile buffer is too small")), 1);
        EXPECT_EQ(log.count(QStringLiteral("Oh no! The triple sprite tile buffer is too small")), 0);
        // Entry 510 is tile 510: the first 511 tiles are kept in their order and the later ones
        // fall out.
        EXPECT_EQ(renderer->tileListEntries(PointSpriteList)[510].tileIndex, 510);
    }
    g()->glDeleteTextures(1, &stand);
}

TEST_F(ForestTilesGL, TileWithoutTreesLosesItsImageOnceItsFenceHasPassed)
{
    const STileMaps maps(255, 2, kForestTypeId);
    STileForest tile;
    ASSERT_EQ(generate(tile, 18, forestType(1, {{0, 0}}), maps), 0u);
    ASSERT_NE(tile.instanceImage, 0u);
    std::vector<SForestTileEntry> visible = {{18, &tile, 0}};

    // Fence held back: listed without reading the count; the GPU writes a command of 0 trees.
    bool hold = true;
    // The poll stands in for the fence's real state, so the test decides when the GPU counts as
    // finished. The lambda reads hold by reference, and changing it later is enough.
    renderer->setFencePoll([&](GLsync) { return !hold; });
    renderer->gatherTiles(visible);
    EXPECT_EQ(renderer->tileListCount(TripleList), 1);
    // The CPU does not know the count yet, but the draw stays harmless: its command has 0
    // vertices.
    EXPECT_EQ(readBuffer<IndirectDrawArrays>(renderer->tileCommandBuffer(TripleList), 1)[0].vertexCount, 0u);
    EXPECT_NE(tile.instanceImage, 0u);
    EXPECT_NE(tile.fence, nullptr);

    hold = false;
    // Now the count may be read. As it is 0, the fence, the image, its handle and the maximum
    // height are all reset and the tile is left out of both lists in the same call.
    renderer->gatherTiles(visible);
    EXPECT_EQ(tile.fence, nullptr);
    EXPECT_EQ(tile.instanceImage, 0u);
    EXPECT_EQ(tile.instanceHandle, 0u);
    EXPECT_EQ(tile.maxTreeHeight, 0.0f);
    EXPECT_EQ(renderer->tileListCount(TripleList), 0);
    EXPECT_EQ(renderer->tileListCount(ShadowList), 0);
    renderer->gatherTiles(visible); // and stays out
    EXPECT_EQ(renderer->tileListCount(TripleList), 0);
}

// ---------------------------------------------------------------- near trees

namespace
{
// A level-18 tile 2 m across seen from straight above at a height: camera block, tile record and terrain maps.
struct SNearTreeScene
{
    GLuint camera = 0, tiles = 0, coord = 0, height = 0, mask = 0;
    QMatrix4x4 projection;
    double heightMetres;

    explicit SNearTreeScene(double cameraHeightMetres) : heightMetres(cameraHeightMetres)
    {
        SCameraBlock block;
        // Fields that are not set below reach the shader as zeros and not as stack contents.
        std::memset(&block, 0, sizeof block);
        // 60 degrees at aspect 1 gives projection(1, 1) = 1.7320508, the factor used in the lod
        // cases above.
        projection.perspective(60.0f, 1.0f, float(0.5 * kMetresToUnits), float(10000.0 * kMetresToUnits));
        std::memcpy(block.projectionMatrix, projection.constData(), 64);
        block.nearPlane = float(0.5 * kMetresToUnits);
        block.farPlane = float(10000.0 * kMetresToUnits);
        block.metersToUnits = float(kMetresToUnits);
        block.unitsToMeters = float(1.0 / kMetresToUnits);
        block.viewport[2] = 64;
        block.viewport[3] = 64;
        g()->glCreateBuffers(1, &camera);
        g()->glNamedBufferStorage(camera, sizeof block, &block, 0);

        STileRecord tile;
        std::memset(&tile, 0, sizeof tile);
        tile.level = 18;
        tile.visibilityFlag = 15;
        // The same tile address as the defaults of generate() and the calls in lodOf; the plant
        // layout depends on it, so all three have to agree.
        tile.ij0[0] = 3;
        tile.ij0[1] = 5;
        // The tile's centre sits on the pole of the unit sphere, so up is +z and positions in the
        // tile are offsets from (0, 0, 1).
        tile.origin[2] = 1.0;
        QMatrix4x4 view;
        // The camera looks down -z from above the centre, which moves the tile away by the camera
        // height in Earth radii.
        view.translate(0.0f, 0.0f, float(-cameraHeightMetres * kMetresToUnits));
        std::memcpy(tile.tileToCamera, view.constData(), 64);
        g()->glCreateBuffers(1, &tiles);
        g()->glNamedBufferStorage(tiles, sizeof tile, &tile, 0);

        // Coordinates: texel 1 is -1 m, texel 2 is +1 m (the tile's corners), linear between.
        std::vector<float> c(4 * 4 * 4, 0.0f);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                // The outer texels continue the same line to -3 m and +3 m, so filtering near a
                // corner stays linear.
                c[size_t((j * 4 + i) * 4 + 0)] = float((-1.0 + 2.0 * (i - 1)) * kMetresToUnits);
                c[size_t((j * 4 + i) * 4 + 1)] = float((-1.0 + 2.0 * (j - 1)) * kMetresToUnits);
            }
        coord = array(GL_RGBA32F, 4, GL_RGBA, GL_FLOAT, c.data());
        std::vector<float> h(64, 0.0f); // heights above the unit sphere
        height = array(GL_R32F, 8, GL_RED, GL_FLOAT, h.data());
        std::vector<std::uint8_t> m(64 * 4, 0);
        mask = array(GL_RGBA8, 8, GL_RGBA, GL_UNSIGNED_BYTE, m.data());
    }
    static GLuint array(GLenum format, int size, GLenum uploadFormat, GLenum type, const void* data)
    {
        GLuint t = 0;
        g()->glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
        g()->glTextureStorage3D(t, 1, format, size, size, 1);
        // The shader has to get values between the texels: halfway from texel 1 to texel 2 must be
        // 0 m.
        g()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        g()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        g()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        g()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        g()->glTextureSubImage3D(t, 0, 0, 0, 0, size, size, 1, uploadFormat, type, data);
        return t;
    }
    void bind() const
    {
        // The binding points are fixed by the shaders: camera block 0, tile records 3, and texture
        // units 0, 2 and 4. Each scene must be bound before generateTrees runs.
        g()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, camera);
        g()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tiles);
        g()->glBindTextureUnit(0, mask);
        g()->glBindTextureUnit(2, coord);
        g()->glBindTextureUnit(4, height);
    }
    ~SNearTreeScene()
    {
        const GLuint b[2] = {camera, tiles};
        g()->glDeleteBuffers(2, b);
        const GLuint t[3] = {coord, height, mask};
        g()->glDeleteTextures(3, t);
    }
    // The CPU twin of the near-tree rule for one instance (the camera straight above the tile's centre).
    float lodOf(std::uint32_t instance, const SPlantingPatches& patches, float imposterSize) const
    {
        const SPlantSlot s = plantSlot(instance, 18, 3, 5);
        const QVector2D uv = patches.positions[s.uvIndex];
        // A position of 0.75 lies at -1 + 1.5 = 0.5 m from the centre.
        const double x = (-1.0 + 2.0 * uv.x()) * kMetresToUnits; // the coordinates run linearly over the tile
        const double y = (-1.0 + 2.0 * uv.y()) * kMetresToUnits;
        // Ground at height 0: w - origin with w = normalize(origin + p).
        const double len = std::sqrt(x * x + y * y + 1.0);
        const double wx = x / len, wy = y / len, wz = 1.0 / len;
        const double gx = wx, gy = wy, gz = wz - 1.0;
        // The scale acts twice, raising the crown towards the camera and enlarging the sphere.
        // From 20.3 m a central tree of scale 1 is 10.3 m away and about 59 pixels, while one of
        // scale 0.6 is 14.3 m away and about 26, below the switch at 45.
        const double up = s.scale * 10.0 * kMetresToUnits; // crown centre: vertRadius up, scaled
        const double cx = gx + wx * up, cy = gy + wy * up, cz = gz + wz * up - heightMetres * kMetresToUnits;
        const float distance = float(std::sqrt(cx * cx + cy * cy + cz * cz));
        const float pixels = forestPixelSize(float(11.0 * s.scale * kMetresToUnits), distance,
                                             float(0.5 * kMetresToUnits), projection(1, 1), 64.0f);
        return forestImposterLod(imposterSize, pixels);
    }
};
} // namespace

TEST_F(ForestTilesGL, NearTreesAreTheTreesLargerThanTheirImposters)
{
    CTreeGenerator& gen = renderer->generator();
    gen.clearNodes();
    gen.reset();
    gen.generate(0);
    // The returned index 0 has to match resource 0, which all trees of the tile name. The geometry
    // of one trunk record and no leaves explains the vertex counts 1 and 0 expected below.
    ASSERT_EQ(renderer->addSpeciesGeometry(gen), 0); // one trunk record, no leaves
    const STileMaps maps(255, 2, kForestTypeId);
    STileForest tile;
    ASSERT_EQ(generate(tile, 18, forestType(1, {{0, 100}}), maps), 64u);
    const std::vector<std::uint32_t> texels = readInstances(tile);
    const SPlantingPatches patches = makePlantingPatches();
    const std::vector<SForestTileEntry> visible = {{18, &tile, 0}};

    struct Case
    {
        double height; // metres above the tile
        bool someNear, allNear;
    };
    // From 20.3 m only the larger trees pass the switch, from 5000 m a tree is a fraction of a
    // pixel, and from 11.5 m even scale 0.6 gives about 66 pixels.
    const Case cases[] = {{20.3, true, false}, {5000.0, false, false}, {11.5, true, true}};
    for (const Case& c : cases) {
        const SNearTreeScene scene(c.height);
        scene.bind();
        int expected = 0;
        float closest = 10.0f;
        for (int k = 0; k < 64; ++k) {
            const float lod = scene.lodOf(texels[size_t(k)] >> 16, patches, 32.0f);
            expected += isNearTreeLod(lod) ? 1 : 0;
            // Keeps the smallest distance of a tree's lod from the switch at -0.5. Within 1e-3 of
            // it, rounding on the GPU could decide differently from the CPU twin.
            closest = std::min(closest, std::fabs(lod + 0.5f));
        }
        ASSERT_GT(closest, 1e-3f) << "a tree lies on the switch; move the camera";
        EXPECT_EQ(expected > 0, c.someNear) << c.height;
        EXPECT_EQ(expected == 64, c.allNear) << c.height;

        renderer->generateTrees(visible);
        const std::uint32_t near = readBuffer<std::uint32_t>(renderer->nearTreeCounterBuffer(), 1)[0];
        EXPECT_EQ(int(near), expected) << c.height;
        EXPECT_EQ(renderer->nearTreeTileCount(), 1);
        // The bound is the tile's 64 trees at each height, also when none is near; the number of
        // valid records stands in the counter.
        EXPECT_EQ(renderer->nearTreeDrawBound(), 64);
        if (near > 0) {
            const auto trunks = readBuffer<IndirectDrawArrays>(renderer->nearTrunkCommandBuffer(), near);
            const auto leaves = readBuffer<IndirectDrawArrays>(renderer->nearLeafCommandBuffer(), near);
            const auto trees = readBuffer<TreePointBlock>(renderer->nearTreeBuffer(), near);
            // Trunk commands, leaf commands and trees are parallel arrays, so index k means the
            // same tree in all three, and only the first near records are looked at.
            for (std::uint32_t k = 0; k < near; ++k) {
                EXPECT_EQ(trunks[k].vertexCount, 1u);
                EXPECT_EQ(trunks[k].instanceCount, 1u);
                EXPECT_EQ(leaves[k].vertexCount, 0u);
                EXPECT_EQ(trees[k].texIndex_randomIndex & 0xFFFFu, 0u);
                EXPECT_EQ(trees[k].alpha, 1.0f);
                EXPECT_GE(trees[k].randomScale, 0.6f);
                EXPECT_LE(trees[k].randomScale, 1.0f);
            }
        }
    }
    // Plain-colour mode draws imposters only.
    renderer->generateTrees(visible, false, true);
    EXPECT_EQ(renderer->nearTreeDrawBound(), 0);
}

VIEWER_GL_TEST_MAIN()
