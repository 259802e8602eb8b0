// Patches drawn from storage-block records a few records per draw read the records one draw of them all would.

#include "GLTestFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLObject.h"
#include "app/GLRecordDraws.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <vector>

namespace
{
constexpr int kRecordBytes = 160; // the tile record's size
constexpr int kRecords = 8;

// Each patch's control stage appends the first word of the record it reads, record
// (gl_PrimitiveID / 8 + recordOffset), to the list at storage 4; nothing is rasterised.
const char* kControl = R"(
layout(vertices = 1) out;
layout(location = 0) uniform int recordOffset;
layout(std430, binding = 3) readonly buffer Records { uint words[]; };
layout(std430, binding = 4) buffer Seen { uint count; uint seen[]; };
void main()
{
    uint record = uint(gl_PrimitiveID / 8 + recordOffset);
    seen[atomicAdd(count, 1u)] = words[record * 40u];
    gl_TessLevelOuter[0] = 0.0; gl_TessLevelOuter[1] = 0.0; gl_TessLevelOuter[2] = 0.0; gl_TessLevelInner[0] = 0.0;
}
)";
} // namespace

class GLRecordDraws : public GLTest
{};

TEST_F(GLRecordDraws, ChunkedDrawsReadTheRecordsOfOneDrawAndRestoreTheBinding)
{
    CShaderProgramBuilder builder(QStringLiteral("record patches"));
    builder.addStageSource(CShaderProgramBuilder::Vertex, "void main() { gl_Position = vec4(0.0); }\n");
    builder.addStageSource(CShaderProgramBuilder::TessControl, kControl);
    builder.addStageSource(CShaderProgramBuilder::TessEvaluation,
                           "layout(triangles) in;\nvoid main() { gl_Position = vec4(0.0); }\n");
    builder.addStageSource(CShaderProgramBuilder::Fragment, "out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    const GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

    // Record r starts with the word 100 + r.
    std::vector<quint32> words(size_t(kRecords) * kRecordBytes / 4, 0u);
    for (int r = 0; r < kRecords; ++r)
        words[size_t(r) * kRecordBytes / 4] = quint32(100 + r);
    GLBuffer records = GLBuffer::create();
    gl()->glNamedBufferStorage(records, GLsizeiptr(words.size() * 4), words.data(), 0);
    GLBuffer seen = GLBuffer::create();
    gl()->glNamedBufferStorage(seen, 4 * (1 + 8 * kRecords), nullptr, GL_DYNAMIC_STORAGE_BIT);
    gl()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, seen);
    GLVertexArray vao = GLVertexArray::create();
    gl()->glBindVertexArray(vao);
    gl()->glUseProgram(program);
    gl()->glPatchParameteri(GL_PATCH_VERTICES, 1);
    gl()->glEnable(GL_RASTERIZER_DISCARD);

    const struct
    {
        int firstBound;   // the binding's first record; -1: the whole buffer (glBindBufferBase)
        int recordOffset; // the program's own offset
        int records, recordsPerDraw;
    } cases[] = {
        {-1, 0, kRecords, 1}, // a record per draw over the whole buffer
        {2, 1, 5, 2},         // a range binding, the program's offset on top, a short last draw
        {0, 3, 5, 3},         // the offset past the first draw's records (as the further tiles of the shadows)
        {1, 0, 4, 8},         // more records per draw than records: one draw
    };
    for (const auto& c : cases) {
        const GLintptr start = c.firstBound < 0 ? 0 : GLintptr(c.firstBound) * kRecordBytes;
        const GLsizeiptr size = GLsizeiptr(kRecords) * kRecordBytes - start;
        if (c.firstBound < 0)
            gl()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, records);
        else
            gl()->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, records, start, size);
        const quint32 zero = 0;
        gl()->glClearNamedBufferData(seen, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
        gl()->glUniform1i(0, c.recordOffset);
        drawRecordPatches(gl(), 3, c.records, kRecordBytes, 8, c.recordsPerDraw);
        gl()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);

        std::vector<quint32> list(size_t(1 + 8 * kRecords), 0u);
        gl()->glGetNamedBufferSubData(seen, 0, GLsizeiptr(list.size() * 4), list.data());
        std::vector<quint32> got(list.begin() + 1, list.begin() + 1 + std::min<quint32>(list[0], 8 * kRecords));
        std::sort(got.begin(), got.end());
        std::vector<quint32> expected;
        const int first = std::max(c.firstBound, 0) + c.recordOffset;
        for (int r = 0; r < c.records; ++r)
            expected.insert(expected.end(), 8, quint32(100 + first + r));
        EXPECT_EQ(got, expected) << "first bound " << c.firstBound << ", per draw " << c.recordsPerDraw;

        GLint buffer = 0;
        GLint64 boundStart = -1, boundSize = -1;
        gl()->glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 3, &buffer);
        gl()->glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, 3, &boundStart);
        gl()->glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, 3, &boundSize);
        EXPECT_EQ(GLuint(buffer), GLuint(records));
        EXPECT_EQ(boundStart, c.firstBound < 0 ? 0 : GLint64(start));
        EXPECT_EQ(boundSize, c.firstBound < 0 ? 0 : GLint64(size));
    }
    gl()->glDisable(GL_RASTERIZER_DISCARD);
    gl()->glBindVertexArray(0);
    gl()->glUseProgram(0);
    expectNoGLError("record patches");
}

VIEWER_GL_TEST_MAIN()
