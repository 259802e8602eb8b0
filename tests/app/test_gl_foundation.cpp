// Shader-source helpers, extension loaders, the full-screen primitive, the GPU buffer templates and setting
// uniforms by name on a real context.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/CDynamicBuffer.h"
#include "app/CPersistentBuffer.h"
#include "app/CResourceBuffer.h"
#include "app/CSparseBuffer.h"
#include "app/CTripleBuffer.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLUniforms.h"
#include "app/SFenceSlot.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"

#include <QApplication>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------- shader sources

TEST(ShaderSource, ExtractTextLinesRanges)
{
    // Lines count from 1 and both bounds are inclusive, so 3 to 4 of "a\nb\nc\nd\ne" gives
    // "c\nd\n". A last of 0xFFFFFFFF asks for everything from first on, because a bound past the
    // end is cut to the text.
    struct Case
    {
        const char* text;
        unsigned first;
        unsigned last;
        const char* expected;
    };
    const Case cases[] = {
        {"a\nb\nc\nd\ne", 2, 0xFFFFFFFFu, "b\nc\nd\ne\n"},   // last line without newline gets one
        {"a\nb\nc\nd\ne\n", 2, 0xFFFFFFFFu, "b\nc\nd\ne\n"}, // no empty sixth line
        {"a\nb\nc\nd\ne", 1, 1, "a\n"},
        {"a\nb\nc\nd\ne", 3, 4, "c\nd\n"},
        {"a\r\nb\r\nc", 1, 2, "a\r\nb\r\n"}, // carriage returns stay with their lines
        {"a\n\nc", 2, 2, "\n"},              // an empty line is a line
        {"a\nb", 3, 7, ""},                  // past the end: nothing
        {"a\nb", 2, 9, "b\n"},               // last beyond the end: up to the end
        {"", 1, 0xFFFFFFFFu, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extractTextLines(QByteArray(c.text), c.first, c.last), QByteArray(c.expected))
            << "text \"" << c.text << "\" lines " << c.first << ".." << c.last;
}

// A file that cannot be read adds nothing, so loadShaderSource hands back the bare prefix. The
// returned text alone therefore does not tell a missing file from an empty one.
TEST(ShaderSource, MissingFilesGiveEmptyBytesAndPrefixAlone)
{
    EXPECT_TRUE(readFileBytes(QStringLiteral(":/no/such/resource.glsl")).isEmpty());
    EXPECT_TRUE(readFileBytes(QStringLiteral("/nonexistent/dir/file.glsl")).isEmpty());
    const QByteArray prefix("#version 450\n#define A 1\n");
    EXPECT_EQ(loadShaderSource(prefix, QStringLiteral(":/no/such/resource.glsl")), prefix);
}

TEST(ShaderSource, ReadsFilesAndResourcesByteForByte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The length is given because the text holds a zero byte: 5 + 2 + 5 + 1 characters, the zero,
    // then "tail" make 18. Without it the constructor would stop after 13 bytes and the embedded
    // zero would go untested.
    const QByteArray bytes("line1\r\nline2\n\0tail", 18);
    QFile file(dir.filePath(QStringLiteral("s.glsl")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out what QFile still buffers. The reads below open the file by name and could
    // otherwise find it short.
    file.close();
    EXPECT_EQ(readFileBytes(file.fileName()), bytes); // no text-mode translation, embedded zero kept
    EXPECT_EQ(loadShaderSource("P\n", file.fileName()), QByteArray("P\n") + bytes);
    EXPECT_TRUE(readFileBytes(QStringLiteral(":/gl/bindless.glsl")).contains("bindlessTexture2DArray"));
}

// ---------------------------------------------------------------- loaders

class GLLoaders : public GLTest
{};

TEST_F(GLLoaders, PresentExtensionsLogTheirLineEachCallAndKeepTheSameEntries)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    ASSERT_TRUE(loadEXTDirectStateAccess());
    // Kept from the first load and compared after the second: loading again must leave the entry
    // with the same function, while the log line is written once per call and so reaches a count
    // of 2.
    const auto first = ext()->glTextureImage2DEXT;
    EXPECT_NE(first, nullptr);
    EXPECT_NE(ext()->glTextureImage1DEXT, nullptr);
    EXPECT_NE(ext()->glTextureImage3DEXT, nullptr);
    ASSERT_TRUE(loadEXTDirectStateAccess());
    EXPECT_EQ(ext()->glTextureImage2DEXT, first);
    EXPECT_EQ(log.count(QStringLiteral("GL_EXT_direct_state_access OK")), 2);

    ASSERT_TRUE(loadARBIndirectParameters());
    EXPECT_NE(ext()->glMultiDrawArraysIndirectCountARB, nullptr);
    EXPECT_NE(ext()->glMultiDrawElementsIndirectCountARB, nullptr);
    EXPECT_EQ(log.count(QStringLiteral("GL_ARB_indirect_parameters OK")), 1);
    ASSERT_TRUE(checkARBShaderDrawParameters());
    EXPECT_EQ(log.count(QStringLiteral("GL_ARB_shader_draw_parameters OK")), 1);
}

TEST_F(GLLoaders, SubstitutedExtensionsSucceedWithOneLineAndNoBox)
{
    // One real extension among the three is enough to skip, because its loader would then log its
    // own line instead of the substitute's and the exact counts below would not hold.
    if (bindless::nativeBindlessTexture() || bindless::nativeSparseBuffer() || bindless::nativeSparseTexture())
        GTEST_SKIP() << "the context offers the real extensions";
    LogCapture log;
    MessageBoxCloser boxes;
    // Every renderer and context loads them again: the line is said once in the process (this is the first load).
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(loadARBBindlessTexture());
        EXPECT_TRUE(loadARBSparseBuffer());
        EXPECT_TRUE(loadARBSparseTexture());
    }
    // A substituted extension counts as loaded, so no warning box may appear in either round. The
    // text of any box seen is printed on failure.
    EXPECT_TRUE(boxes.seen().isEmpty()) << boxes.seen().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.count(QStringLiteral("ARB_bindless_texture not offered: using the substitute")), 1);
    EXPECT_EQ(log.count(QStringLiteral("GL_ARB_sparse_buffer not offered: using the substitute")), 1);
    EXPECT_EQ(log.count(QStringLiteral("GL_ARB_sparse_texture not offered: using the substitute")), 1);
    // The line of a really offered extension ends in " OK". None may appear here, since the log
    // would then claim support that the context does not have.
    EXPECT_EQ(log.count(QStringLiteral(" OK")), 0);
    const SGLExtensionTable* t = ext();
    EXPECT_NE(t->glGetTextureHandleARB, nullptr);
    EXPECT_NE(t->glMakeTextureHandleResidentARB, nullptr);
    EXPECT_NE(t->glMakeTextureHandleNonResidentARB, nullptr);
    EXPECT_NE(t->glIsTextureHandleResidentARB, nullptr);
    EXPECT_NE(t->glGetImageHandleARB, nullptr);
    EXPECT_NE(t->glBufferPageCommitmentARB, nullptr);
    EXPECT_NE(t->glNamedBufferPageCommitmentEXT, nullptr);
    EXPECT_NE(t->glTexturePageCommitmentEXT, nullptr);
    EXPECT_EQ(t->unusedEntry0, nullptr);
    EXPECT_EQ(t->unusedEntries[2], nullptr);
    EXPECT_EQ(t->unusedEntries[3], nullptr);
    EXPECT_TRUE(bindless::substituteActive());
    // Commitment calls of the substitute succeed without a GL error.
    t->glTexturePageCommitmentEXT(0, 0, 0, 0, 0, 1, 1, 1, GL_TRUE);
    t->glNamedBufferPageCommitmentEXT(0, 0, 65536, GL_TRUE);
    expectNoGLError("substitute commitments");
}

TEST_F(GLLoaders, GpuMemoryFallsBackToTheDefinedFigureWithoutTheQuery)
{
    // With this extension the driver reports its real memory size, which need not equal the
    // default, so there is nothing to compare.
    if (glContext()->context()->hasExtension("GL_NVX_gpu_memory_info"))
        GTEST_SKIP();
    EXPECT_EQ(queryTotalGpuMemoryKb(), kDefaultGpuMemoryKb);
    // The figure is in KiB, so the bound is 3145728 KiB, or 3 GiB.
    EXPECT_LE(kDefaultGpuMemoryKb, 3 * 1024 * 1024);
    expectNoGLError("memory query");
}

// ---------------------------------------------------------------- full-screen primitive

class GLFullScreen : public GLTest
{};

// Draws one green full-screen primitive and checks it in two ways: a query counts the triangles
// that GL generated, and a read-back counts the pixels that were reached.
TEST_F(GLFullScreen, FourVertexStripCoversTheTargetAndLeavesFillMode)
{
    // The expected count of two primitives belongs to the triangle strip, so the test stops here
    // if the rectangle fill is in use.
    ASSERT_FALSE(ext()->fillRectangle) << "llvmpipe has no rectangle fill";
    // GLSL wants the version directive ahead of any other code, so it is put in front of the text
    // read from the resource.
    const QByteArray vs = QByteArray("#version 450\n") + readFileBytes(QStringLiteral(":/gl/fullscreen.vsh"));
    const QByteArray fs(
        "#version 450\nin vec2 fullScreenUV;\nout vec4 c;\nvoid main() { c = vec4(0.0, 1.0, 0.0, 1.0); }\n");
    auto program = buildGLProgram({{QOpenGLShader::Vertex, vs}, {QOpenGLShader::Fragment, fs}});
    ASSERT_TRUE(program);
    GLOffscreenTarget target(48, 40);
    // The background is transparent black, so a pixel the strip misses cannot pass for the opaque
    // green that the fragment stage writes.
    gl()->glClearColor(0, 0, 0, 0);
    gl()->glClear(GL_COLOR_BUFFER_BIT);
    // The vertex array stays empty: no attribute is set up, so the vertex stage has to work
    // without vertex data.
    GLuint vao = 0;
    gl()->glCreateVertexArrays(1, &vao);
    gl()->glBindVertexArray(vao);
    program->bind();
    GLuint query = 0;
    gl()->glGenQueries(1, &query);
    gl()->glBeginQuery(GL_PRIMITIVES_GENERATED, query);
    drawFullScreenQuad();
    gl()->glEndQuery(GL_PRIMITIVES_GENERATED);
    GLuint primitives = 0;
    // Asking for GL_QUERY_RESULT waits until the count is ready, so no polling or glFinish is
    // needed. A strip of n vertices makes n - 2 triangles, here 4 - 2 = 2.
    gl()->glGetQueryObjectuiv(query, GL_QUERY_RESULT, &primitives);
    EXPECT_EQ(primitives, 2u); // a 4-vertex strip
    // The compatibility profile returns two values for GL_POLYGON_MODE, front and back. A single
    // GLint would be overrun.
    GLint mode[2] = {0, 0};
    gl()->glGetIntegerv(GL_POLYGON_MODE, mode);
    EXPECT_EQ(mode[0], GL_FILL);
    const QImage image = target.readImage();
    int covered = 0;
    // Counting exact matches finds gaps along the edges and the diagonal as well as a wrong
    // colour. All 48 * 40 = 1920 pixels must be green.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            covered += image.pixel(x, y) == qRgba(0, 255, 0, 255) ? 1 : 0;
    EXPECT_EQ(covered, 48 * 40);
    gl()->glDeleteQueries(1, &query);
    gl()->glDeleteVertexArrays(1, &vao);
    program->release();
    expectNoGLError("full-screen quad");
}

// ---------------------------------------------------------------- GPU buffers

namespace
{
// Elements of 80 bytes give capacities on both sides of the logging threshold: 2048 of them take
// 163840 bytes, 16384 take 1310720.
struct Record80
{
    char bytes[80];
};
// One element takes 1024 bytes, so 1024 elements make exactly 1048576 bytes, the largest size that
// is not logged.
struct MiB
{
    char bytes[1024];
};

// Reads through GL and not through a mapping, so it shows what the buffer object itself holds. It
// also works on a buffer that is still mapped, provided the mapping is persistent.
QByteArray readBuffer(QOpenGLFunctions_4_5_Compatibility* f, GLuint buffer, int offset, int size)
{
    QByteArray out(size, '\0');
    f->glGetNamedBufferSubData(buffer, offset, size, out.data());
    return out;
}
} // namespace

class GLBuffers : public GLTest
{};

TEST_F(GLBuffers, TripleBufferCreatesThreeMappedCopiesAndLogsOnlyAboveOneMiB)
{
    DiagnosticsShown shown;
    LogCapture log;
    {
        CTripleBuffer<Record80, 2048> small;
        ASSERT_TRUE(small.create());
        // byteSize covers one copy, not all three: 2048 * 80 = 163840.
        EXPECT_EQ(small.byteSize, 163840);
        EXPECT_EQ(small.count, 2048);
        EXPECT_TRUE(small.isValid());
        EXPECT_NE(small.buffers[0], small.buffers[1]);
        EXPECT_NE(small.buffers[1], small.buffers[2]);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(small.mapped[i], nullptr);
            GLint flags = 0;
            gl()->glGetNamedBufferParameteriv(small.buffers[i], GL_BUFFER_STORAGE_FLAGS, &flags);
            // 0xC2 is GL_MAP_WRITE_BIT (0x02), GL_MAP_PERSISTENT_BIT (0x40) and
            // GL_MAP_COHERENT_BIT (0x80). Persistent lets the mapping stay open while GL uses the
            // buffer, and coherent makes the writes visible without a flush.
            EXPECT_EQ(flags, 0xC2);
            // Each copy gets its own letter, 'a' to 'c', so copies that shared storage would show
            // the wrong one. Element 7 starts at byte 7 * 80 = 560, which checks the element
            // stride too.
            std::memset(small.data(i)[7].bytes, 'a' + i, 80);
        }
        gl()->glFinish();
        for (int i = 0; i < 3; ++i) // coherent: visible without a flush
            EXPECT_EQ(readBuffer(gl(), small.buffers[i], 7 * 80, 80), QByteArray(80, char('a' + i)));
        EXPECT_EQ(log.count(QStringLiteral("triple buffer of capacity")), 0);
        small.release();
        EXPECT_EQ(small.buffers[0], 0u);
        EXPECT_EQ(small.mapped[0], nullptr);
        EXPECT_EQ(small.byteSize, 0);
    }
    CTripleBuffer<Record80, 16384> large;
    ASSERT_TRUE(large.create());
    // 16384 * 80 = 1310720 bytes, and divided by 1048576 that is the 1.25 in the log line. The
    // three copies share one line.
    EXPECT_EQ(large.byteSize, 1310720);
    ASSERT_EQ(log.count(QStringLiteral("triple buffer of capacity")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("triple buffer of capacity 1.25 x 3 Mb")));
    large.release();
    expectNoGLError("triple buffer");
}

// A triple buffer made with fewer elements than its bound holds that many in each copy (at least 1, at most N);
// release and a new create take another count.
TEST_F(GLBuffers, TripleBufferTakesItsCountAtCreation)
{
    // A request is clamped to the range 1 to 16: -7 and 0 become 1, while 17 and 1 << 30 become
    // 16. The very large request also shows that the clamp comes before any size is computed from
    // it.
    const struct
    {
        int requested, count;
    } cases[] = {{16, 16}, {5, 5}, {1, 1}, {0, 1}, {-7, 1}, {17, 16}, {1 << 30, 16}};
    // One object serves all cases, so each round also checks that create works again after release
    // and takes nothing over from the previous count.
    CTripleBuffer<Record80, 16> triple;
    for (const auto& c : cases) {
        ASSERT_TRUE(triple.create(c.requested)) << c.requested;
        EXPECT_EQ(triple.count, c.count) << c.requested;
        EXPECT_EQ(triple.byteSize, c.count * 80) << c.requested;
        for (int i = 0; i < 3; ++i) {
            // The size is asked from GL as well, since byteSize is only the class's own record and
            // could agree with count while the storage differs.
            GLint64 size = 0;
            gl()->glGetNamedBufferParameteri64v(triple.buffers[i], GL_BUFFER_SIZE, &size);
            EXPECT_EQ(size, c.count * 80) << c.requested;
        }
        std::memset(triple.data(2), 0x11, size_t(triple.byteSize)); // the whole copy is writable
        triple.release();
        EXPECT_EQ(triple.count, 0);
    }
    expectNoGLError("triple buffer counts");
}

TEST_F(GLBuffers, ResourceBufferLogsFromOneByteAboveOneMiB)
{
    DiagnosticsShown shown;
    LogCapture log;
    CResourceBuffer<MiB> exact;
    ASSERT_TRUE(exact.create(1024));
    EXPECT_EQ(exact.byteSize, 1048576);
    EXPECT_EQ(log.count(QStringLiteral("resource buffer of capacity in Mb")), 0);
    // Starts at -1 so that the expected 0 must come from GL. Zero flags mean immutable storage
    // that the CPU can neither map nor update with glNamedBufferSubData.
    GLint flags = -1;
    gl()->glGetNamedBufferParameteriv(exact.buffer, GL_BUFFER_STORAGE_FLAGS, &flags);
    EXPECT_EQ(flags, 0);
    exact.release();

    CResourceBuffer<char> above;
    ASSERT_TRUE(above.create(1048577));
    EXPECT_EQ(log.count(QStringLiteral("resource buffer of capacity in Mb")), 1);
    above.release();

    const int values[4] = {1, 2, 3, 4};
    CResourceBuffer<int> filled;
    ASSERT_TRUE(filled.create(4, values));
    EXPECT_EQ(readBuffer(gl(), filled.buffer, 0, 16), QByteArray(reinterpret_cast<const char*>(values), 16));
    filled.release();
    expectNoGLError("resource buffer");
}

TEST_F(GLBuffers, FailedAllocationsAreLoggedAndNeverLeaveANullMapping)
{
    LogCapture log;
    // A size beyond 2 GiB is refused before any GL call.
    CResourceBuffer<MiB> huge;
    // 4194304 elements of 1024 bytes are 4294967296 bytes. In 32 bits that product wraps to 0, so
    // the size has to be worked out in a wider type before it is compared with the limit.
    EXPECT_FALSE(huge.create(4 * 1024 * 1024));
    EXPECT_EQ(huge.buffer, 0u);
    EXPECT_EQ(huge.byteSize, 0);
    CResourceBuffer<int> negative;
    EXPECT_FALSE(negative.create(-5));

    // Without current GL functions nothing can be allocated: the copies are logged and point at scratch memory.
    QOpenGLFunctions_4_5_Compatibility* saved = currentGLFunctions();
    // The pointer is cleared for the two create calls only, and their results are kept in
    // variables. An ASSERT that failed in between would leave the test early with no GL functions
    // set for the tests after it.
    setCurrentGLFunctions(nullptr);
    CTripleBuffer<Record80, 16> triple;
    const bool created = triple.create();
    CPersistentBuffer persistent;
    const bool persistentCreated = persistent.create(4096);
    setCurrentGLFunctions(saved);
    EXPECT_FALSE(created);
    EXPECT_FALSE(triple.isValid());
    EXPECT_FALSE(persistentCreated);
    // After a failed create the buffer names are 0 but the pointers still lead to writable memory,
    // so code that writes without checking isValid does not crash. Its data goes nowhere.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(triple.mapped[i], nullptr);
        std::memset(triple.mapped[i], 0x5A, triple.byteSize); // harmless
        EXPECT_EQ(triple.buffers[i], 0u);
    }
    ASSERT_NE(persistent.pointer, nullptr);
    std::memset(persistent.pointer, 1, 4096);
    // The triple buffer reports each copy by itself, hence three lines for one create.
    EXPECT_EQ(log.count(QStringLiteral("triple buffer allocation failed")), 3);
    EXPECT_EQ(log.count(QStringLiteral("persistent buffer allocation failed")), 1);
    triple.release();
    persistent.release();
}

// Buffer capacities are start-up diagnostics: the default log leaves them out.
TEST_F(GLBuffers, CapacityLinesStayOutOfTheDefaultLog)
{
    // No DiagnosticsShown here, unlike in the other buffer tests. The sizes below lie above 1 MiB,
    // so it is the filter and not the threshold that keeps the lines away; "of capacity" is common
    // to all three messages.
    LogCapture log;
    CTripleBuffer<Record80, 16384> triple;
    ASSERT_TRUE(triple.create());
    CResourceBuffer<char> resource;
    ASSERT_TRUE(resource.create(1048577));
    CPersistentBuffer persistent;
    ASSERT_TRUE(persistent.create(2 * 1024 * 1024));
    EXPECT_EQ(log.count(QStringLiteral("of capacity")), 0) << log.lines().join('\n').toStdString();
    triple.release();
    resource.release();
    persistent.release();
}

TEST_F(GLBuffers, PersistentAndDynamicBuffers)
{
    DiagnosticsShown shown;
    LogCapture log;
    CPersistentBuffer persistent;
    ASSERT_TRUE(persistent.create(12 * 1024 * 1024));
    EXPECT_TRUE(log.contains(QStringLiteral("persistent buffer of capacity in Mb 12")));
    persistent.data<char>()[100] = 'z';
    gl()->glFinish();
    EXPECT_EQ(readBuffer(gl(), persistent.buffer, 100, 1), QByteArray("z"));
    persistent.release();

    CDynamicBuffer dynamic;
    const float values[3] = {1.0f, 2.0f, 3.0f};
    ASSERT_TRUE(dynamic.setData(values, sizeof(float), 3));
    EXPECT_EQ(dynamic.count, 3);
    EXPECT_EQ(readBuffer(gl(), dynamic.buffer, 0, 12), QByteArray(reinterpret_cast<const char*>(values), 12));
    // The buffer goes from 12 bytes of floats to 2 * 4 = 8 bytes of ints, so byteSize must follow
    // the new request. The pointer is for use up to endWrite, and the contents are read back only
    // after that.
    auto* p = static_cast<int*>(dynamic.beginWrite(sizeof(int), 2));
    ASSERT_NE(p, nullptr);
    p[0] = 7;
    p[1] = 9;
    dynamic.endWrite();
    const int expected[2] = {7, 9};
    EXPECT_EQ(dynamic.byteSize, 8);
    EXPECT_EQ(readBuffer(gl(), dynamic.buffer, 0, 8), QByteArray(reinterpret_cast<const char*>(expected), 8));
    // A request for no elements returns null, so a caller has to test the pointer before writing.
    // No endWrite follows it.
    EXPECT_EQ(dynamic.beginWrite(sizeof(int), 0), nullptr);
    dynamic.release();
    expectNoGLError("persistent and dynamic buffers");
}

TEST_F(GLBuffers, SparseBufferSubstituteGrowsAndKeepsItsContent)
{
    // Runs before the check and the first commit, because CSparseBuffer needs the extension
    // entries in place.
    loadSubstitutes();
    if (bindless::nativeSparseBuffer())
        GTEST_SKIP() << "real sparse buffers";
    CSparseBuffer track;
    // 134217728 bytes for 1024 requested units, so each unit stands for 131072 bytes (128 KiB).
    ASSERT_TRUE(track.create(1024)); // 128 MiB of address space
    EXPECT_EQ(track.virtualSize, 128ll * 1024 * 1024);
    EXPECT_FALSE(track.isSparse());
    // Commit 64 KiB at a time and write points as a track does; the content survives every growth.
    QByteArray written;
    // 40 chunks of 65536 bytes make 2621440 bytes. The letter changes with each chunk and repeats
    // after 26, so a chunk that was lost or moved while the buffer grew shows in the final
    // comparison.
    for (int chunk = 0; chunk < 40; ++chunk) {
        ASSERT_TRUE(track.commit(chunk * 65536ll, 65536));
        const QByteArray data(65536, char('A' + chunk % 26));
        gl()->glNamedBufferSubData(track.buffer, chunk * 65536ll, data.size(), data.constData());
        written += data;
    }
    // Growth may reserve more than was asked for, but at most twice as much: between 2621440 and
    // 5242880 bytes here.
    EXPECT_GE(track.committedSize, 40 * 65536ll);
    EXPECT_LE(track.committedSize, 2 * 40 * 65536ll);
    EXPECT_EQ(readBuffer(gl(), track.buffer, 0, written.size()), written);
    // The capture starts only now, so the count of 2 belongs to the refused commits. The first of
    // them runs 10 bytes past the end; the second starts before 0.
    LogCapture log;
    EXPECT_FALSE(track.commit(track.virtualSize - 10, 20)); // beyond the virtual size
    EXPECT_FALSE(track.commit(-1, 10));
    EXPECT_EQ(log.count(QStringLiteral("sparse buffer commit outside its range")), 2);
    EXPECT_EQ(readBuffer(gl(), track.buffer, 0, 65536), written.left(65536));
    track.release();
    expectNoGLError("sparse buffer");
}

TEST_F(GLBuffers, FenceSlotWaitReturnsTheMappingAndDropsTheFence)
{
    SFenceSlot slot;
    int value = 3;
    slot.mapped = &value;
    EXPECT_EQ(slot.wait(), &value); // no fence: at once
    // adopt takes over the raw sync, so the slot owns it from here on. The next wait blocks until
    // the GPU has passed the fence, then empties the slot so that a later wait returns at once.
    slot.fence = GLFence::adopt(gl()->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    EXPECT_EQ(slot.wait(), &value);
    EXPECT_EQ(slot.fence, nullptr);
    expectNoGLError("fence slot");
}

// ---------------------------------------------------------------- uniforms by name

class GLUniforms : public GLTest
{};

// The named program receives each value (vector components in order, the matrix untransposed); the program in use,
// which has uniforms of the same names, keeps its own values and stays in use; an unknown name changes nothing.
TEST_F(GLUniforms, SetTheNamedProgramOnlyAndIgnoreUnknownNames)
{
    const QByteArray vs("#version 450\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n");
    // Every uniform feeds the output colour. One that did not could be dropped by the linker as
    // inactive, and its location would then be -1 in the read-back.
    const QByteArray fs(
        "#version 450\nuniform int i; uniform float s; uniform vec2 v2; uniform vec3 v3; uniform mat4 m;\n"
        "out vec4 c;\n"
        "void main() { c = m * vec4(v3, float(i) + s + v2.x + v2.y); }\n");
    auto target = buildGLProgram({{QOpenGLShader::Vertex, vs}, {QOpenGLShader::Fragment, fs}});
    auto inUse = buildGLProgram({{QOpenGLShader::Vertex, vs}, {QOpenGLShader::Fragment, fs}});
    ASSERT_TRUE(target && inUse);
    const GLuint p = target->programId();
    const GLuint other = inUse->programId();
    // A second program with the same uniforms is made current on purpose: a setter that wrote to
    // the program in use instead of the one named would change this one.
    gl()->glUseProgram(other);

    const float v3[3] = {3.0f, 4.0f, 5.0f};
    QMatrix4x4 matrix;
    for (int k = 0; k < 16; ++k)
        matrix(k / 4, k % 4) = float(k + 1); // row-major fill: not symmetric, so a transpose shows
    setUniformInt(p, "i", 7);
    setUniformFloat(p, "s", 0.25f);
    setUniformVec2(p, "v2", 1.5f, -2.5f);
    setUniformVec3(p, "v3", v3);
    setUniformMatrix(p, "m", matrix);
    setUniformInt(p, "noSuchUniform", 1);
    setUniformVec2(p, "noSuchVector", 1.0f, 2.0f);
    expectNoGLError("uniforms by name");

    const auto location = [&](GLuint program, const char* name) { return gl()->glGetUniformLocation(program, name); };
    GLint i = 0;
    gl()->glGetUniformiv(p, location(p, "i"), &i);
    EXPECT_EQ(i, 7);
    float s = 0.0f, v2[2] = {}, read3[3] = {}, m[16] = {};
    gl()->glGetUniformfv(p, location(p, "s"), &s);
    gl()->glGetUniformfv(p, location(p, "v2"), v2);
    gl()->glGetUniformfv(p, location(p, "v3"), read3);
    gl()->glGetUniformfv(p, location(p, "m"), m);
    EXPECT_EQ(s, 0.25f);
    EXPECT_EQ(v2[0], 1.5f);
    EXPECT_EQ(v2[1], -2.5f);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(read3[k], v3[k]) << k;
    // Both arrays are column by column. matrix(0, 1) is 2 and matrix(1, 0) is 5, so index 1 holds
    // 5; a transposed upload would give 2 there.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(m[k], matrix.constData()[k]) << k;

    // untouched starts at -1 so that the expected 0, the value a uniform has after linking, must
    // really have been read.
    GLint current = 0, untouched = -1;
    gl()->glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(GLuint(current), other);
    gl()->glGetUniformiv(other, location(other, "i"), &untouched);
    EXPECT_EQ(untouched, 0);
    gl()->glUseProgram(0);
    expectNoGLError("uniform read-back");
}

// ---------------------------------------------------------------- missing extensions (child process)

TEST(GLMissingExtension, LoaderShowsTheBoxAndReturnsFalse)
{
    // The second argument names the extensions to withhold from the child. A process of its own
    // keeps the reduced set and the boxes away from the other tests.
    const QStringList lines = runGLTestChild(
        "--missing-extension-child", QStringLiteral("-GL_ARB_indirect_parameters -GL_ARB_shader_draw_parameters"));
    // The whole list is compared, order included. Each box line comes before the result of its
    // loader, so the box is shown and closed while the loader is still running.
    const QStringList expected = {
        QStringLiteral("BOX:Предупреждение|Видеоадаптер не поддерживает расширение OpenGL GL_ARB_indirect_parameters"),
        QStringLiteral("RESULT indirect 0"),
        QStringLiteral(
            "BOX:Предупреждение|Видеоадаптер не поддерживает расширение OpenGL GL_ARB_shader_draw_parameters"),
        QStringLiteral("RESULT drawParameters 0"),
        QStringLiteral("RESULT bindless 1"), // covered by the substitute: no box
        QStringLiteral("BOXES 2"),
    };
    EXPECT_EQ(lines, expected) << lines.join(QLatin1Char('\n')).toStdString();
}

namespace
{
// Body of the child process. Its standard output is the protocol the parent compares line by line,
// so changing a printf here means changing the expected list too. It ends with 3 if no context can
// be made.
int missingExtensionChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    GLTestContext context;
    if (!context.create())
        return 3;
    int boxes = 0;
    // The closer is kept in a named variable because it has to live through the loader calls
    // below; a temporary would be gone before the first box opens. It counts into boxes by
    // reference.
    const auto closer = printingBoxCloser(boxes);
    std::printf("RESULT indirect %d\n", loadARBIndirectParameters() ? 1 : 0);
    std::printf("RESULT drawParameters %d\n", checkARBShaderDrawParameters() ? 1 : 0);
    std::printf("RESULT bindless %d\n", loadARBBindlessTexture() ? 1 : 0);
    std::printf("BOXES %d\n", boxes);
    // Sends the buffered lines out before the context and the application are torn down, so
    // trouble during their destruction cannot lose them.
    std::fflush(stdout);
    return 0;
}
} // namespace

// The same executable is both the test runner and the child. The argument is looked for first, so
// a child never starts the test run itself.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--missing-extension-child") == 0)
            return missingExtensionChild(argc, argv);
    return runGLTests(argc, argv);
}
