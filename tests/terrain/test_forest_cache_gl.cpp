// The forest renderer's tile cache on llvmpipe: vegetation types into forest records with their quantities, field
// types into the texture pairs, species into the geometry buffers (replaced, not appended, when sent again; packed
// when the buffers fill), tree resources with their imposter material slots, refused ids.
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "scene3d/core/PreparedTileData.h"
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstring>

using namespace forest;

namespace
{
class TestProvider : public IContextProvider
{};

template <typename T>
T readRecord(GLuint buffer, int index)
{
    T out;
    currentGLFunctions()->glGetNamedBufferSubData(buffer, GLintptr(index) * GLintptr(sizeof(T)), sizeof(T), &out);
    return out;
}

// Big-endian writer for species streams (doubles) and vegetation types (single floats).
struct BigEndian
{
    QByteArray bytes;
    BigEndian& u(quint64 v, int n)
    {
        for (int s = 8 * (n - 1); s >= 0; s -= 8)
            bytes.append(char((v >> s) & 0xFF));
        return *this;
    }
    BigEndian& i32(qint32 v) { return u(quint32(v), 4); }
    BigEndian& f64(double v)
    {
        quint64 x = 0;
        std::memcpy(&x, &v, 8);
        return u(x, 8);
    }
    BigEndian& f32(float v)
    {
        quint32 x = 0;
        std::memcpy(&x, &v, 4);
        return u(x, 4);
    }
};

// A species: node 0 grows `trunks` straight trunks on the root, node 1 `leaves` leaves on them; jitter bends the
// trunks (their displacement points are not zero).
QByteArray speciesBytes(int trunks, int leaves, double jitter = 0.0)
{
    BigEndian w;
    w.i32(11).i32(leaves > 0 ? 3 : 2);
    auto node = [&](qint32 key, qint32 parent, std::vector<qint32> children, qint32 kind, qint32 count, double length) {
        w.i32(key).i32(key).i32(parent).i32(qint32(children.size()));
        for (qint32 c : children)
            w.i32(c);
        w.i32(kind).i32(count).f64(0.0).f64(1.0);
        w.u(0, 1).f64(length).u(0, 1).f64(0.3).f64(0.1);
        for (int i = 0; i < 6; ++i)
            w.f64(0.0); // angles: straight up
        w.i32(2).i32(3).f64(jitter).f64(0.0);
        w.i32(1).f64(0.5).i32(0);
        for (int i = 0; i < 6; ++i)
            w.f64(0.0);
        w.i32(0);
    };
    node(0, -1, {1}, 0, 1, 0.0);
    node(1, 0, leaves > 0 ? std::vector<qint32>{2} : std::vector<qint32>{}, 0, trunks, 5.0);
    if (leaves > 0)
        node(2, 1, {}, 1, leaves, 1.0);
    return w.bytes;
}

// A vegetation type record: texture ids, parameter (non-zero: a forest type), order, entries (index, share).
QByteArray typeBytes(quint16 a, quint16 b, float parameter, quint8 order, std::vector<std::pair<int, int>> entries)
{
    BigEndian w;
    w.u(a, 2).u(b, 2).f32(parameter).u(order, 1).u(entries.size(), 1);
    for (const auto& e : entries)
        w.u(quint64(e.first), 2).u(quint64(e.second), 1);
    return w.bytes;
}

QByteArray resourceBytes(quint16 species, quint16 trunk, quint16 branch, quint16 autumn, quint16 winter)
{
    QByteArray out;
    for (quint16 v : {species, trunk, branch, autumn, winter}) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    }
    return out;
}

CForestRenderer::SSettings smallSettings()
{
    CForestRenderer::SSettings s;
    s.imposterTextureSize = 32;
    s.forestTextureSize = 64;
    return s;
}
} // namespace

class ForestCacheGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        renderer = std::make_unique<CForestRenderer>(smallSettings());
        ASSERT_TRUE(renderer->initialize(&provider));
    }
    void TearDown() override
    {
        renderer.reset();
        GLTest::TearDown();
    }
    MeshBlock mesh(int id) const { return readRecord<MeshBlock>(renderer->meshes().name(), id); }

    TestProvider provider;
    std::unique_ptr<CForestRenderer> renderer;
};

TEST_F(ForestCacheGL, VegetationTypesGiveQuantitiesByOrderAndFieldTexturePairs)
{
    // Before any type is described every field record says "no material" (a field then takes the grass of region
    // 0), never material 0.
    for (int id : {0, 2, 100}) {
        const FieldTexturePair blank = readRecord<FieldTexturePair>(renderer->fieldTextures().name(), id);
        EXPECT_EQ(blank.textureA, 0xFFFFu) << id;
        EXPECT_EQ(blank.textureB, 0xFFFFu) << id;
    }
    struct Case
    {
        int id;
        QByteArray bytes;
        int order;
        int quantity;
    };
    const Case cases[] = {
        {1, typeBytes(4, 5, 0.0f, 1, {{0, 60}, {1, 40}}), 1, 64}, // natural: 64 plants a patch
        {2, typeBytes(4, 5, 0.0f, 2, {{0, 60}, {1, 40}}), 2, 16}, // matrix: 16
        {3, typeBytes(4, 5, 0.0f, 3, {{0, 1}}), 3, 0},            // 0.16 rounds down
        {4, typeBytes(4, 5, 0.0f, 1, {{0, 1}}), 1, 1},            // 0.64 rounds up
        {5, QByteArray(), 1, 0},                                  // empty: order 1, no entries
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(renderer->addVegetationType(c.id, c.bytes)) << c.id;
        const ForestBlock b = readRecord<ForestBlock>(renderer->forestTypes().name(), c.id);
        EXPECT_EQ(b.order, c.order) << c.id;
        EXPECT_EQ(b.quantity, c.quantity) << c.id;
        EXPECT_EQ(b.flatForestTex, 0u) << c.id;
    }
    const FieldTexturePair pair = readRecord<FieldTexturePair>(renderer->fieldTextures().name(), 1);
    EXPECT_EQ(pair.textureA, 4u);
    EXPECT_EQ(pair.textureB, 5u);
    const FieldTexturePair none = readRecord<FieldTexturePair>(renderer->fieldTextures().name(), 5);
    EXPECT_EQ(none.textureA, 0xFFFFu);
    EXPECT_EQ(none.textureB, 0xFFFFu);
    EXPECT_EQ(renderer->forestTypes().count, 6);
    ASSERT_NE(renderer->vegetationType(2), nullptr);
    EXPECT_EQ(renderer->vegetationType(2)->entries.size(), 2u);
    EXPECT_EQ(renderer->vegetationType(7), nullptr);

    // A forest type gets its canopy atlas; sent again it keeps it, turned into a field type it lets it go.
    ASSERT_TRUE(renderer->addVegetationType(9, typeBytes(0xFFFF, 0xFFFF, 1.0f, 1, {})));
    const ForestBlock forest = readRecord<ForestBlock>(renderer->forestTypes().name(), 9);
    EXPECT_NE(forest.flatForestTex, 0u);
    EXPECT_NE(forest.flatForestHeight, 0u);
    ASSERT_TRUE(renderer->addVegetationType(9, typeBytes(0xFFFF, 0xFFFF, 1.0f, 1, {})));
    EXPECT_EQ(readRecord<ForestBlock>(renderer->forestTypes().name(), 9).flatForestTex, forest.flatForestTex);
    EXPECT_EQ(renderer->vegetationHandles().size(), 2);
    ASSERT_TRUE(renderer->addVegetationType(9, typeBytes(0xFFFF, 0xFFFF, 0.0f, 1, {})));
    EXPECT_EQ(readRecord<ForestBlock>(renderer->forestTypes().name(), 9).flatForestTex, 0u);
    EXPECT_TRUE(renderer->vegetationHandles().isEmpty());
    expectNoGLError("vegetation types");
}

TEST_F(ForestCacheGL, SpeciesSentAgainReplacesItsGeometry)
{
    ASSERT_TRUE(renderer->addTreeSpecies(3, speciesBytes(2, 4, 0.3)));
    const MeshBlock first = mesh(3);
    EXPECT_EQ(first.trunkCount, 3); // the root and two trunks
    EXPECT_EQ(first.leafCount, 8);
    const int trunksInUse = renderer->trunkGeometry().count;
    const int leavesInUse = renderer->leafGeometry().count;
    const int bent = renderer->displacementTextureCount();
    EXPECT_EQ(bent, 2); // the root is straight

    // The same bytes: nothing new. Other bytes, alternating: the records are rewritten, the buffers do not grow
    // past one copy of each size and the displacement maps are those of the current copy only.
    ASSERT_TRUE(renderer->addTreeSpecies(3, speciesBytes(2, 4, 0.3)));
    EXPECT_EQ(renderer->trunkGeometry().count, trunksInUse);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(renderer->addTreeSpecies(3, speciesBytes(i % 2 ? 2 : 1, i % 2 ? 4 : 2, 0.3)));
        EXPECT_EQ(renderer->displacementTextureCount(), i % 2 ? 2 : 1);
    }
    EXPECT_LE(renderer->trunkGeometry().count, 2 * trunksInUse);
    EXPECT_LE(renderer->leafGeometry().count, 2 * leavesInUse);
    const MeshBlock last = mesh(3);
    EXPECT_EQ(last.trunkCount, 3);
    EXPECT_EQ(last.leafCount, 8);
    // The drawn copy's parents point into its own records.
    const TrunkBlock* trunks = renderer->trunkGeometry().data<TrunkBlock>() + last.trunkOffset;
    EXPECT_EQ(trunks[0].parentIndex, -1);
    EXPECT_EQ(trunks[1].parentIndex, last.trunkOffset);
    EXPECT_NE(trunks[1].displacementMap, 0u);
    const LeafBlock* leaves = renderer->leafGeometry().data<LeafBlock>() + last.leafOffset;
    for (int i = 0; i < last.leafCount; ++i) {
        EXPECT_GE(leaves[i].parentIndex, last.trunkOffset + 1);
        EXPECT_LE(leaves[i].parentIndex, last.trunkOffset + 2);
        EXPECT_FLOAT_EQ(leaves[i].shift, 0.5f); // law 0: the diamond card
        EXPECT_FLOAT_EQ(leaves[i].rotMat[2], -1.0f);
    }
    EXPECT_EQ(renderer->species()[3].mesh.trunkOffset, last.trunkOffset);
    expectNoGLError("species");
}

TEST_F(ForestCacheGL, FullGeometryBuffersArePackedOrTheSpeciesIsRefused)
{
    // Two species of 30000 leaves each; the first grows to 30001: it fits neither in its room nor at the end, so
    // the species are packed together. A third of 10000 cannot fit at all and is refused, the others stay.
    ASSERT_TRUE(renderer->addTreeSpecies(1, speciesBytes(1, 30000)));
    ASSERT_TRUE(renderer->addTreeSpecies(2, speciesBytes(1, 30000)));
    LogCapture log;
    ASSERT_TRUE(renderer->addTreeSpecies(1, speciesBytes(1, 30001)));
    EXPECT_EQ(renderer->leafGeometry().count, 60001);
    const MeshBlock a = mesh(1);
    const MeshBlock b = mesh(2);
    EXPECT_EQ(a.leafCount, 30001);
    EXPECT_EQ(b.leafCount, 30000);
    EXPECT_TRUE(a.leafOffset >= b.leafOffset + b.leafCount || b.leafOffset >= a.leafOffset + a.leafCount);
    EXPECT_LE(std::max(a.leafOffset + a.leafCount, b.leafOffset + b.leafCount), 60001);
    // Moved records keep parents inside their own species.
    EXPECT_EQ(renderer->leafGeometry().data<LeafBlock>()[b.leafOffset].parentIndex, b.trunkOffset + 1);

    EXPECT_FALSE(renderer->addTreeSpecies(4, speciesBytes(1, 10000)));
    EXPECT_EQ(log.count(QStringLiteral("does not fit in the geometry buffers")), 1);
    EXPECT_EQ(mesh(4).leafCount, 0);
    EXPECT_EQ(renderer->leafGeometry().count, 60001);
}

TEST_F(ForestCacheGL, TreeResourcesCaptureIntoReusedMaterialSlots)
{
    ASSERT_TRUE(renderer->addTreeSpecies(2, speciesBytes(0, 0))); // only the root: cheap captures
    ASSERT_TRUE(renderer->addTreeResource(0, resourceBytes(2, 1, 1, 0xFFFF, 0xFFFF)));
    TreeResourceBlock r = readRecord<TreeResourceBlock>(renderer->treeResources().name(), 0);
    EXPECT_EQ(r.formType, 2);
    EXPECT_EQ(r.imposterMaterialIndex, 0u);
    EXPECT_EQ(r.imposterAutumnMaterialIndex_imposterWinterMaterialIndex, 0xFFFFFFFFu);
    EXPECT_EQ(r.trunkIndex_branchIndex, 0x00010001u);
    EXPECT_EQ(r.branchAutumnIndex_branchWinterIndex, 0xFFFFFFFFu);
    EXPECT_NE(r.imposterBBOXTex, 0u);
    EXPECT_EQ(renderer->speciesOfResource(0), 2);

    ASSERT_TRUE(renderer->addTreeResource(1, resourceBytes(2, 1, 1, 3, 4)));
    r = readRecord<TreeResourceBlock>(renderer->treeResources().name(), 1);
    EXPECT_EQ(r.imposterMaterialIndex, 1u);
    EXPECT_EQ(r.imposterAutumnMaterialIndex_imposterWinterMaterialIndex, 2u | (3u << 16));
    EXPECT_EQ(r.branchAutumnIndex_branchWinterIndex, 3u | (4u << 16));
    const TreeImposterMaterialBlock winter =
        readRecord<TreeImposterMaterialBlock>(renderer->imposterMaterials().name(), 3);
    EXPECT_NE(winter.imposterColor, 0u);
    EXPECT_EQ(renderer->imposterMaterialsInUse(), 4);
    const int handles = renderer->treeHandles().size();

    // Sent again: nothing new. Changed: its slots are reused, the handle set does not grow.
    ASSERT_TRUE(renderer->addTreeResource(1, resourceBytes(2, 1, 1, 3, 4)));
    EXPECT_EQ(renderer->imposterMaterialsInUse(), 4);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(renderer->addTreeResource(1, resourceBytes(2, 1, 1, 3, quint16(5 + i))));
    EXPECT_EQ(renderer->imposterMaterialsInUse(), 4);
    EXPECT_EQ(renderer->imposterMaterials().count, 4);
    EXPECT_EQ(renderer->treeHandles().size(), handles);
    r = readRecord<TreeResourceBlock>(renderer->treeResources().name(), 1);
    EXPECT_EQ(r.branchAutumnIndex_branchWinterIndex, 3u | (7u << 16));
    expectNoGLError("tree resources");
}

TEST_F(ForestCacheGL, TileListsWithIdsBeyondTheTablesAreRefused)
{
    PreparedTileData data;
    data.level = 18;
    data.vectorTile.key = 42;
    treeSpeciesList(data.vectorTile) = {{300, speciesBytes(1, 0)}, {1, speciesBytes(1, 0)}};
    treeResourceList(data.vectorTile) = {{256, resourceBytes(1, 0, 0, 0xFFFF, 0xFFFF)}};
    grassKindList(data.vectorTile) = {{7, QByteArray::fromHex("0200"
                                                              "0500")},
                                      {65535, QByteArray::fromHex("0100")}};
    firstVegetationTypeList(data.vectorTile) = {{1000, typeBytes(1, 2, 0.0f, 1, {{0, 50}})}};
    secondVegetationTypeList(data.vectorTile) = {{8, typeBytes(1, 2, 0.0f, 2, {{0, 50}})}};
    LogCapture log;
    renderer->updateTileCache(&data);
    EXPECT_EQ(log.count(QStringLiteral("4 vegetation descriptions with an id above 255 refused")), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(mesh(1).trunkCount, 2);
    EXPECT_EQ(renderer->meshes().count, 2);
    EXPECT_EQ(renderer->treeResources().count, 0);
    const GrassIndexes g = readRecord<GrassIndexes>(renderer->grassKinds().name(), 7);
    EXPECT_EQ(g.first, 2);
    EXPECT_EQ(g.second, 5);
    EXPECT_EQ(renderer->grassKinds().count, 8);
    EXPECT_EQ(readRecord<ForestBlock>(renderer->forestTypes().name(), 8).quantity, 8);
    EXPECT_EQ(renderer->forestTypes().count, 9);

    // A resource naming a species beyond the table is refused too.
    EXPECT_FALSE(renderer->addTreeResource(0, resourceBytes(256, 0, 0, 0xFFFF, 0xFFFF)));
    EXPECT_EQ(renderer->treeResources().count, 0);
}

int main(int argc, char** argv)
{
    return runGLTests(argc, argv);
}
