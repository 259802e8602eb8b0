// The GPU side of the shared resource tables on a real context: buffer creation and storage, what the bind
// accessors bind, the model protocol over three slots, the light, stochastic and box buffers, the mesh pool with
// its 32-bit indices, and the wait for the pool.

#include "GLTestFixture.h"

#include "scene3d/core/CResourceTables.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace
{

// A fresh CResourceTables for each test, made without GPU buffers, so a test picks the moment of
// createGpuBuffers() itself. The static helpers ask the GL for its bindings and buffer contents,
// so the expectations compare what the context holds with what the tables report about themselves.
class ResourceTablesGL : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        tables = std::make_unique<CResourceTables>();
    }

    // The buffer bound at an indexed binding and the bound range.
    struct Binding
    {
        // A failed GL query leaves its output untouched, so a start or size still at -1 shows that
        // the query did not succeed.
        GLint buffer = 0;
        GLint64 start = -1;
        GLint64 size = -1;
    };
    // The three queries must name the same target, and index is the binding point. The GL reports
    // size 0 for a buffer bound whole with glBindBufferBase, so a nonzero size proves that a range
    // was bound.
    static Binding binding(GLenum bindingQuery, GLenum startQuery, GLenum sizeQuery, GLuint index)
    {
        Binding b;
        gl()->glGetIntegeri_v(bindingQuery, index, &b.buffer);
        gl()->glGetInteger64i_v(startQuery, index, &b.start);
        gl()->glGetInteger64i_v(sizeQuery, index, &b.size);
        return b;
    }
    static Binding uniformBinding(GLuint index)
    {
        return binding(GL_UNIFORM_BUFFER_BINDING, GL_UNIFORM_BUFFER_START, GL_UNIFORM_BUFFER_SIZE, index);
    }
    static Binding storageBinding(GLuint index)
    {
        return binding(GL_SHADER_STORAGE_BUFFER_BINDING, GL_SHADER_STORAGE_BUFFER_START, GL_SHADER_STORAGE_BUFFER_SIZE,
                       index);
    }
    // Bytes of a buffer as the GL sees them.
    static QByteArray gpuBytes(GLuint buffer, qint64 offset, int size)
    {
        QByteArray bytes(size, '\0');
        // Reading back is legal although the tables keep their buffers mapped, because the mapping
        // is persistent; with an ordinary mapping the GL would raise an error here.
        gl()->glGetNamedBufferSubData(buffer, GLintptr(offset), size, bytes.data());
        return bytes;
    }
    // Takes the whole object representation, padding included, so it suits plain records only. The
    // callers compare it with a read of the GPU stride (128 bytes for a Material), so a record
    // whose size drifts from that stride fails the comparison too.
    template <typename T>
    static QByteArray rawBytes(const T& record)
    {
        return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof(T)));
    }

    std::unique_ptr<CResourceTables> tables;
};

TEST_F(ResourceTablesGL, BuffersAreImmutablePersistentStorageOfTheirCapacities)
{
    DiagnosticsShown shown; // the capacities are start-up diagnostics
    LogCapture log;
    ASSERT_TRUE(tables->createGpuBuffers());
    // Only the pool's four arrays exceed 1 MiB.
    const QStringList lines = log.lines().filter(QStringLiteral("persistent buffer of capacity in Mb"));
    // The list is compared in order, so it also fixes the sequence of creation. The numbers are
    // whole MiB: 12582912 / 1048576 = 12 and 8388608 / 1048576 = 8.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("persistent buffer of capacity in Mb 12"),
                                  QStringLiteral("persistent buffer of capacity in Mb 12"),
                                  QStringLiteral("persistent buffer of capacity in Mb 8"),
                                  QStringLiteral("persistent buffer of capacity in Mb 12")}));

    // The capacities are whole numbers of records: 512 materials of 128 bytes, 256 stochastic
    // materials of 64, 819 lights of 80 and 16384 boxes of 32. The lights end at 65520 because
    // 65536 is not a multiple of 80. At the 12-byte stride of the pool draw, the position array
    // holds 1048576 vertices.
    const struct
    {
        GLuint name;
        GLint64 capacity;
    } buffers[] = {
        {tables->materialBuffer().buffer(), 65536},   {tables->stochasticBuffer().buffer(), 16384},
        {tables->lightBuffer().buffer(), 65520},      {tables->boxBuffer().buffer(), 524288},
        {tables->meshPoolPositionBuffer(), 12582912}, {tables->meshPoolNormalBuffer(), 12582912},
        {tables->meshPoolTexCoordBuffer(), 8388608},  {tables->meshPoolIndexBuffer(), 12582912},
    };
    for (const auto& b : buffers) {
        ASSERT_NE(b.name, 0u);
        GLint64 size = 0;
        GLint immutable = 0, flags = 0;
        gl()->glGetNamedBufferParameteri64v(b.name, GL_BUFFER_SIZE, &size);
        gl()->glGetNamedBufferParameteriv(b.name, GL_BUFFER_IMMUTABLE_STORAGE, &immutable);
        gl()->glGetNamedBufferParameteriv(b.name, GL_BUFFER_STORAGE_FLAGS, &flags);
        EXPECT_EQ(size, b.capacity);
        EXPECT_EQ(immutable, GL_TRUE);
        // The write (0x02), persistent (0x40) and coherent (0x80) map bits, and no others: the
        // mapping may stay open while the GL uses the buffer, and writes need no explicit flush.
        // Without the read bit the CPU must not read through it.
        EXPECT_EQ(flags, 0xC2);
    }
    expectNoGLError("creation");
}

TEST_F(ResourceTablesGL, BindModelBufferBindsUpToTheHighestSlotWrittenAndNothingBefore)
{
    ASSERT_TRUE(tables->createGpuBuffers());
    // A foreign buffer on binding 9 makes "left alone" distinguishable from "unbound": a bind of
    // nothing would show buffer 0, a bind of the material buffer another name.
    GLuint sentinel = 0;
    gl()->glCreateBuffers(1, &sentinel);
    gl()->glNamedBufferStorage(sentinel, 256, nullptr, 0);
    gl()->glBindBufferRange(GL_UNIFORM_BUFFER, 9, sentinel, 0, 256);

    tables->bindModelBuffer(); // count 0: the binding stays as it was
    EXPECT_EQ(uniformBinding(9).buffer, GLint(sentinel));
    EXPECT_EQ(uniformBinding(9).size, 256);

    Material m;
    m.flags = ALBEDO_MAP_FLAG | TWO_SIDED_FLAG;
    m.albedoColor = 0x11223344u;
    m.albedoMap = 0x0123456789ABCDEFull;
    // Slot 7 is written with slots 0 to 6 still empty. The count follows the highest slot, not the
    // number of writes, so it becomes 8 and the bound range is 8 * 128 = 1024 bytes.
    ASSERT_TRUE(tables->writeMaterialRecord(7, m));
    tables->bindModelBuffer();
    const Binding b = uniformBinding(9);
    EXPECT_EQ(b.buffer, GLint(tables->materialBuffer().buffer()));
    EXPECT_EQ(b.start, 0);
    EXPECT_EQ(b.size, 8 * 128);
    // Written through the coherent mapping, seen by the GL.
    EXPECT_EQ(gpuBytes(tables->materialBuffer().buffer(), 7 * 128, 128), rawBytes(m));

    // 65536 / 128 gives 512 slots, so 511 is the last valid one. The refused write must not raise
    // the count either, or the next bind would reach past the end of the buffer.
    EXPECT_FALSE(tables->writeMaterialRecord(512, m));
    EXPECT_EQ(tables->materialBuffer().count, 8);
    gl()->glDeleteBuffers(1, &sentinel);
    expectNoGLError("bind");
}

TEST_F(ResourceTablesGL, AThreeMaterialModelIsLoadedOnlyOnceItsLastSlotIsWritten)
{
    ASSERT_TRUE(tables->createGpuBuffers());
    // Builds the same record for the same i, so the expected bytes can be made again after the
    // upload. Slot 0 announces two extra layers, which matches the three slots reserved below.
    const auto material = [](int i) {
        Material m;
        m.albedoColor = 0xFF000000u | quint32(i);
        m.roughness = 0.25f * float(i + 1);
        m.numExtraLayers = i == 0 ? 2 : 0;
        return m;
    };
    // Each entry can be told apart after a read: for i = 0, 1, 2 the metre size is 1, 2, 3 and the
    // texture handle 100, 101, 102.
    const auto entry = [](int i) {
        SModelEntry e;
        e.firstAlbedoItem = 0;
        e.firstNormalItem = 255;
        e.textureMeterSize = float(i + 1);
        e.textures = {STextureItem{quint64(100 + i), quint32(10 + i)}};
        e.loaded = 1; // the writer decides loaded itself
        return e;
    };

    // Declared outside the writer's block so that the result can be checked after the writer is
    // gone. It also orders the clean-up when an assertion leaves early: the future of std::async
    // blocks in its destructor until the task ends, and the writer is destroyed before that.
    std::future<SModelEntry> firstSlot;
    {
        // The writer is made for the model's first slot, and writeMaterial takes offsets from it:
        // 0, 1 and 2 fill slots 40, 41 and 42. The order is skip, reserve, the writes, finish.
        CModelSlotWriter writer(*tables, 40);
        ASSERT_FALSE(writer.skip());
        ASSERT_TRUE(writer.reserve(3));
        ASSERT_TRUE(writer.writeMaterial(0, material(0), entry(0)));
        ASSERT_TRUE(writer.writeMaterial(1, material(1), entry(1)));
        // Another thread reading the first slot waits for the whole model; slot 41 is readable already.
        firstSlot = std::async(std::launch::async, [this] { return tables->readModelEntry(40); });
        // A slow machine cannot make this fail wrongly: a reader that has not even started yet
        // also counts as a timeout.
        EXPECT_EQ(firstSlot.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        const SModelEntry second = std::async(std::launch::async, [this] { return tables->readModelEntry(41); }).get();
        EXPECT_EQ(second.textureMeterSize, 2.0f);
        EXPECT_EQ(second.loaded, 0);
        // This write completes the model. The reader is looked at only after finish() as well, so
        // the test does not say which of the two calls wakes it.
        ASSERT_TRUE(writer.writeMaterial(2, material(2), entry(2)));
        writer.finish();
    }
    // The bounded wait reports a reader that was never woken before get() would block on it.
    ASSERT_EQ(firstSlot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const SModelEntry first = firstSlot.get();
    EXPECT_EQ(first.loaded, 1);
    // The first slot's list is joined in slot order, so index 2 holds handle 102 from slot 42. Its
    // other fields stay its own, and slots 41 and 42 keep their single textures and stay not
    // loaded.
    ASSERT_EQ(first.textures.size(), 3); // the textures of all three materials
    EXPECT_EQ(first.textures[2].handle, 102u);
    EXPECT_EQ(first.textureMeterSize, 1.0f);
    EXPECT_EQ(tables->readModelEntry(41).loaded, 0);
    EXPECT_EQ(tables->readModelEntry(42).loaded, 0);
    EXPECT_EQ(tables->readModelEntry(42).textures.size(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gpuBytes(tables->materialBuffer().buffer(), (40 + i) * 128, 128), rawBytes(material(i)));

    // A second answer for slot 40 changes nothing.
    {
        // The calls go on although skip() says to stop, to show that reserve and writeMaterial
        // refuse by themselves. A default Material let through here would show in the byte
        // comparison of slot 40 below.
        CModelSlotWriter again(*tables, 40);
        EXPECT_TRUE(again.skip());
        EXPECT_FALSE(again.reserve(1));
        EXPECT_FALSE(again.writeMaterial(0, Material(), SModelEntry()));
        again.finish();
    }
    EXPECT_EQ(tables->readModelEntry(40).textures.size(), 3);
    EXPECT_EQ(gpuBytes(tables->materialBuffer().buffer(), 40 * 128, 128), rawBytes(material(0)));
    tables->bindModelBuffer();
    // The highest slot written is 42, so the count is 43 and the range 5504 bytes.
    EXPECT_EQ(uniformBinding(9).size, 43 * 128);
}

TEST_F(ResourceTablesGL, LightsStochasticMaterialsAndBoxesBindTheirCounts)
{
    LogCapture log;
    ASSERT_TRUE(tables->createGpuBuffers());
    const GLuint lightBuffer = tables->lightBuffer().buffer();
    Light light;
    light.type = CONE_LIGHT;
    light.maxRange = 15.9577f;
    // 65520 / 80 = 819 records, so 818 is the last index and 819 is refused. This one write makes
    // the bound range the full 65520 bytes, although the slots before it were never written.
    ASSERT_TRUE(tables->writeLightRecord(818, light));
    EXPECT_FALSE(tables->writeLightRecord(819, light));
    tables->bindLightBuffer();
    EXPECT_EQ(uniformBinding(8).buffer, GLint(lightBuffer));
    EXPECT_EQ(uniformBinding(8).size, 65520);

    // Starting the resource thread again keeps the light buffer and what it holds.
    ASSERT_TRUE(tables->createGpuBuffers());
    EXPECT_EQ(tables->lightBuffer().buffer(), lightBuffer);
    EXPECT_EQ(gpuBytes(lightBuffer, 818 * 80, 80), rawBytes(light));

    StochasticMaterial s;
    // Append hands out the indices in order from 0; 16384 / 64 = 256 records fill the buffer
    // exactly. Both further appends return -1, but the message is logged once, so a full buffer
    // does not flood the log.
    for (int i = 0; i < 256; ++i) {
        s.albedoMapTinv = quint64(i);
        ASSERT_EQ(tables->appendStochasticMaterial(s), i);
    }
    EXPECT_EQ(tables->appendStochasticMaterial(s), -1);
    EXPECT_EQ(tables->appendStochasticMaterial(s), -1);
    EXPECT_EQ(log.count(QStringLiteral("stochastic material buffer full")), 1);
    tables->bindMaterialBuffer();
    EXPECT_EQ(storageBinding(31).size, 256 * 64);

    // Only the box is set here. Mesh number 99 puts its 32-byte box at byte 3168 and raises the
    // count to 100, so 3200 bytes are bound.
    CResourceTables::SMeshData mesh;
    mesh.box.min[0] = -1.0f;
    mesh.box.max[0] = 1.0f;
    qint32 baseVertex = -1, firstIndex = -1;
    ASSERT_TRUE(tables->appendMesh(99, mesh, &baseVertex, &firstIndex));
    tables->bindMeshDescriptorBuffer();
    EXPECT_EQ(storageBinding(10).buffer, GLint(tables->boxBuffer().buffer()));
    EXPECT_EQ(storageBinding(10).size, 100 * 32);
    EXPECT_EQ(gpuBytes(tables->boxBuffer().buffer(), 99 * 32, 32), rawBytes(mesh.box));

    // The end of the resource thread drops the material buffers; lights and the pool stay.
    tables->releaseMaterialBuffers();
    EXPECT_EQ(tables->materialBuffer().buffer(), 0u);
    EXPECT_EQ(tables->materialBuffer().capacity(), 0u);
    EXPECT_EQ(tables->stochasticBuffer().buffer(), 0u);
    EXPECT_EQ(tables->lightBuffer().buffer(), lightBuffer);
    EXPECT_NE(tables->meshPoolPositionBuffer(), 0u);
    expectNoGLError("lights");
}

// A mesh of 70000 vertices whose triangle uses its last vertices, and a second mesh after it: both draw from the
// pool with base vertex and first index.
TEST_F(ResourceTablesGL, MeshesBeyond65535VerticesDrawFromThePool)
{
    LogCapture log;
    ASSERT_TRUE(tables->createGpuBuffers());
    // Larger than a 16-bit index can address. Cut to 16 bits, index 69997 would become 4461, a
    // vertex at the origin like its neighbours; the triangle would collapse and its pixel stay
    // black.
    const int big = 70000;
    std::vector<float> positions(size_t(big) * 3, 0.0f);
    const float corners[3][3] = {{-1.0f, -1.0f, 0.0f}, {1.0f, -1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f}}; // lower left half
    for (int i = 0; i < 3; ++i)
        std::memcpy(&positions[size_t(big - 3 + i) * 3], corners[i], sizeof corners[i]);
    // One array serves normals and texture coordinates, since the shader below reads positions
    // only. SMeshData holds plain pointers, so the arrays must live through the appendMesh calls
    // that read them.
    std::vector<float> zeros(size_t(big) * 3, 0.0f);
    const CResourceTables::PoolIndex bigTriangle[3] = {big - 3, big - 2, big - 1};
    CResourceTables::SMeshData first;
    first.positions = positions.data();
    first.normals = zeros.data();
    first.texCoords = zeros.data();
    first.triangles = bigTriangle;
    first.vertexCount = big;
    first.triangleCount = 1;
    qint32 base1 = -1, index1 = -1;
    ASSERT_TRUE(tables->appendMesh(0, first, &base1, &index1));
    EXPECT_EQ(base1, 0);
    EXPECT_EQ(index1, 0);

    const float upper[3][3] = {{1.0f, 1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f}, {1.0f, -1.0f, 0.0f}}; // upper right half
    const CResourceTables::PoolIndex smallTriangle[3] = {0, 1, 2};
    // The copy keeps the triangle count of 1 and the pointers to the zeros, which are longer than
    // three vertices need. The indices 0 to 2 count from the mesh's own first vertex; the base
    // vertex shifts them at draw time.
    CResourceTables::SMeshData second = first;
    second.positions = &upper[0][0];
    second.triangles = smallTriangle;
    second.vertexCount = 3;
    qint32 base2 = -1, index2 = -1;
    ASSERT_TRUE(tables->appendMesh(1, second, &base2, &index2));
    // The base vertex counts vertices and the first index counts indices, not triangles: the one
    // triangle before it took 3.
    EXPECT_EQ(base2, big);
    EXPECT_EQ(index2, 3);

    // Too large for what is left: nothing is stored.
    CResourceTables::SMeshData huge = first;
    // Asks for the whole pool while 70003 vertices are taken. The refusal has to come before any
    // copying, because the pointers still lead to arrays of just 70000 vertices.
    huge.vertexCount = CResourceTables::kPoolVertices;
    qint32 base3 = -1, index3 = -1;
    EXPECT_FALSE(tables->appendMesh(2, huge, &base3, &index3));
    EXPECT_EQ(log.count(QStringLiteral("cannot add new Cache")), 1);
    EXPECT_EQ(tables->poolVerticesUsed(), big + 3);
    EXPECT_EQ(tables->poolTrianglesUsed(), 2);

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
    // The index buffer becomes part of the vertex array, so the pointer argument of the draws is a
    // byte offset into it.
    gl()->glVertexArrayElementBuffer(vao, tables->meshPoolIndexBuffer());

    GLOffscreenTarget target(64, 64);
    gl()->glClearColor(0, 0, 0, 1);
    gl()->glClear(GL_COLOR_BUFFER_BIT);
    program->bind();
    gl()->glBindVertexArray(vao);
    const GLint colour = program->uniformLocation("c");
    gl()->glUniform4f(colour, 1, 0, 0, 1);
    // Pool indices are 4 bytes wide, so first index 0 starts at byte 0 and first index 3 at byte
    // 12. The GL adds the base vertex after fetching an index: the second draw reads 0, 1, 2 and
    // uses vertices 70000 to 70002.
    gl()->glDrawElementsBaseVertex(GL_TRIANGLES, 3, CResourceTables::kPoolIndexType,
                                   reinterpret_cast<const void*>(qintptr(index1) * 4), base1);
    gl()->glUniform4f(colour, 0, 0, 1, 1);
    gl()->glDrawElementsBaseVertex(GL_TRIANGLES, 3, CResourceTables::kPoolIndexType,
                                   reinterpret_cast<const void*>(qintptr(index2) * 4), base2);
    gl()->glBindVertexArray(0);
    program->release();
    // The two triangles share the diagonal from the lower right to the upper left corner. Both
    // sample points lie far from it, so rounding at the edge cannot change the result.
    EXPECT_EQ(target.pixel(4, 4), qRgba(255, 0, 0, 255));   // lower left: the big mesh
    EXPECT_EQ(target.pixel(60, 60), qRgba(0, 0, 255, 255)); // upper right: the mesh after it
    gl()->glDeleteVertexArrays(1, &vao);
    expectNoGLError("pool draw");
}

TEST_F(ResourceTablesGL, AWaiterForTheMeshPoolReturnsOnceTheResourceThreadCreatedIt)
{
    // The waiter starts before any buffer exists. Its own limit is 60 s and the check below allows
    // 10 s, so a ready result comes from the creation and not from a wait that ran out.
    auto waiter = std::async(std::launch::async, [this] { return tables->waitForMeshPool(60000); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    ASSERT_TRUE(tables->createGpuBuffers());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // With the pool in place even a wait of 0 ms succeeds.
    EXPECT_TRUE(tables->waitForMeshPool(0));
}

} // namespace

VIEWER_GL_TEST_MAIN()
