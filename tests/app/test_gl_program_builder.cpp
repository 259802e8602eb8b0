// The shader program builder (stage text, failures, sampler counts) and debug groups with GPU timing, on a real
// context.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"

#include <QLoggingCategory>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTemporaryDir>

namespace
{
// Used by programs whose vertex stage only has to cover the target. Tests that need vertex code of
// their own pass the text with addStageSource instead.
const QString kFullScreen = QStringLiteral(":/gl/fullscreen.vsh");

// Draws the program over a small target and returns the centre pixel.
QRgb drawCentre(GLuint program)
{
    // The target is made before the clear and the draw, since both go to whatever framebuffer is
    // bound at that point. It has no other user, so the pixel read at the end can only come from
    // this program.
    GLOffscreenTarget target(8, 8);
    GLVertexArray vao = GLVertexArray::create();
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glClearColor(0, 0, 0, 0);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glBindVertexArray(vao);
    f->glUseProgram(program);
    drawFullScreenQuad();
    // The program is taken out of use before returning, because GL only marks a current program
    // for deletion and the caller's GLProgram could otherwise not free it at once.
    f->glUseProgram(0);
    f->glBindVertexArray(0);
    return target.pixel(4, 4);
}

// Shows the start-up diagnostics (off by default) while it lives.
struct SDiagnosticsShown
{
    // Filter rules are process-wide and replaced as a whole. The destructor clears them instead of
    // restoring earlier ones, so the lifetimes of two such objects must not overlap.
    SDiagnosticsShown() { QLoggingCategory::setFilterRules(QStringLiteral("viewer.diagnostics.debug=true")); }
    ~SDiagnosticsShown() { QLoggingCategory::setFilterRules(QString()); }
};
} // namespace

class GLProgramBuilder : public GLTest
{};

TEST_F(GLProgramBuilder, DefinesHeadersAndBindlessArriveInTheirOrder)
{
    loadSubstitutes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile header(dir.filePath(QStringLiteral("shade.glsl")));
    ASSERT_TRUE(header.open(QIODevice::WriteOnly));
    header.write("vec4 shade() { return vec4(RED / 255.0, GREEN / 255.0, 0.0, 1.0); }"); // no final newline
    header.close();

    CShaderProgramBuilder builder(QStringLiteral("defined"));
    // GREEN refers to RED, so the defines must reach the text in the order of the calls. The
    // preprocessor turns GREEN into (200 - 100) = 100.
    builder.define("RED", 200).define("GREEN", "(RED - 100)").useBindless().addHeader(header.fileName());
    builder.addStage(CShaderProgramBuilder::Vertex, kFullScreen);
    builder.addStageSource(CShaderProgramBuilder::Fragment, "out vec4 c;\nvoid main() { c = shade(); }\n");
    LogCapture log;
    GLProgram program;
    {
        // Only this build runs with diagnostics shown. The scope ends before the "quiet" program
        // is built, whose sampler line must stay out of the same capture.
        SDiagnosticsShown shown;
        program = builder.build();
    }
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();

    const QByteArray text = builder.stageText(CShaderProgramBuilder::Fragment);
    EXPECT_TRUE(text.startsWith("#version 450\n#define RED 200\n#define GREEN (RED - 100)\n// Sampling through"))
        << text.left(120).toStdString();
    // indexOf gives -1 for text that is absent. The chained comparisons from 0 upwards then fail
    // for a missing part as well as for a wrong order.
    const int bindlessAt = text.indexOf("bool bindlessValid(uvec2 h)");
    const int headerAt = text.indexOf("vec4 shade()");
    const int mainAt = text.indexOf("out vec4 c;");
    EXPECT_LT(0, bindlessAt);
    EXPECT_LT(bindlessAt, headerAt);
    EXPECT_LT(headerAt, mainAt);
    EXPECT_TRUE(text.contains("1.0); }\nout vec4 c;")) << "a header without a final newline gets one";
    EXPECT_TRUE(builder.stageText(CShaderProgramBuilder::Geometry).isEmpty());

    // The shader divides 200 and 100 by 255, and the 8-bit target scales them back to the same
    // numbers. The pixel thus proves that the defines and the header were really compiled in.
    EXPECT_EQ(drawCentre(program), qRgba(200, 100, 0, 255));
    EXPECT_EQ(log.count(QStringLiteral("program \"defined\": samplers vertex")), 1);

    // Without the rule the sampler line stays in the builder's own log and out of the process log.
    CShaderProgramBuilder quiet(QStringLiteral("quiet"));
    quiet.addStage(CShaderProgramBuilder::Vertex, kFullScreen);
    quiet.addStageSource(CShaderProgramBuilder::Fragment, "out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    ASSERT_TRUE(quiet.build().isValid()) << quiet.log().toStdString();
    EXPECT_TRUE(quiet.log().contains(QStringLiteral("program \"quiet\": samplers vertex")));
    EXPECT_EQ(log.count(QStringLiteral("program \"quiet\"")), 0) << log.lines().join('\n').toStdString();
    expectNoGLError("defined program");
}

TEST_F(GLProgramBuilder, AStageMayKeepItsOwnVersionAndAttributesAreBound)
{
    // 330 is the version for all stages of this builder; setStageVersion replaces it for the
    // fragment stage alone.
    CShaderProgramBuilder builder(QStringLiteral("versions"), 330);
    builder.setStageVersion(CShaderProgramBuilder::Fragment, 430);
    builder.addStageSource(CShaderProgramBuilder::Vertex, "in vec4 second;\nin vec4 first;\nout vec4 v;\n"
                                                          "void main() { v = first + second; gl_Position = v; }\n");
    builder.addStageSource(CShaderProgramBuilder::Fragment, "in vec4 v;\nout vec4 c;\nvoid main() { c = v; }\n");
    // GL applies attribute locations at link time, so they have to be given before build. The
    // numbers leave gaps and the shader declares "second" first, so neither declaration order nor
    // dense numbering would give 3 and 5.
    builder.bindAttribute("first", 3).bindAttribute("second", 5);
    const GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();
    EXPECT_TRUE(builder.stageText(CShaderProgramBuilder::Vertex).startsWith("#version 330\nin vec4"));
    EXPECT_TRUE(builder.stageText(CShaderProgramBuilder::Fragment).startsWith("#version 430\nin vec4"));
    EXPECT_EQ(gl()->glGetAttribLocation(program, "first"), 3);
    EXPECT_EQ(gl()->glGetAttribLocation(program, "second"), 5);
}

// Every way a program can fail gives an empty program, and every line logged about it names it.
TEST_F(GLProgramBuilder, FailuresAreLoggedWithTheNameAndGiveNoProgram)
{
    struct Case
    {
        const char* name;
        const char* vertex;   // text, or null for the full-screen file
        const char* fragment; // text
        const char* header;   // extra header file, or null
        const char* expected; // in the log
    };
    const char* const good = "out vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    // Each row breaks one step of the build: compiling the fragment stage, compiling the vertex
    // stage, linking, and reading a header. The third one compiles, since a missing main only
    // shows when the program is linked.
    const Case cases[] = {
        {"syntax", nullptr, "out vec4 c;\nvoid main() { c = vec4(1.0) }\n", nullptr,
         "program \"syntax\": fragment stage does not compile"},
        {"undeclared", "void main() { gl_Position = missing; }\n", good, nullptr,
         "program \"undeclared\": vertex stage does not compile"},
        {"no main", nullptr, "out vec4 c;\nvoid other() { c = vec4(1.0); }\n", nullptr,
         "program \"no main\": does not link"},
        {"no header", nullptr, good, ":/no/such/header.glsl",
         "program \"no header\": cannot read the header :/no/such/header.glsl of the vertex stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CShaderProgramBuilder builder(QString::fromLatin1(c.name));
        if (c.header)
            builder.addHeader(QString::fromLatin1(c.header));
        if (c.vertex)
            builder.addStageSource(CShaderProgramBuilder::Vertex, c.vertex);
        else
            builder.addStage(CShaderProgramBuilder::Vertex, kFullScreen);
        builder.addStageSource(CShaderProgramBuilder::Fragment, c.fragment);
        LogCapture log;
        const GLProgram program = builder.build();
        EXPECT_FALSE(program.isValid());
        EXPECT_EQ(program.id(), 0u);
        EXPECT_EQ(log.count(QString::fromLatin1(c.expected)), 1) << log.lines().join('\n').toStdString();
        EXPECT_GE(log.lines().size(), 1);
        const QString name = QStringLiteral("program \"%1\": ").arg(QLatin1String(c.name));
        // Compiler and linker messages can run over several lines. Each of them must carry the
        // program name, so that one log line is enough to tell which program it belongs to.
        for (const QString& line : log.lines())
            EXPECT_TRUE(line.startsWith(name)) << line.toStdString();
        // Failure lines need no diagnostics rule, so the process log and the builder's own log
        // must hold the same text here.
        EXPECT_EQ(builder.log(), log.lines().join('\n'));
    }
    // A missing stage file.
    CShaderProgramBuilder missing(QStringLiteral("missing file"));
    missing.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/no/such/stage.vsh"));
    LogCapture log;
    EXPECT_FALSE(missing.build().isValid());
    EXPECT_TRUE(
        log.contains(QStringLiteral("program \"missing file\": cannot read the vertex stage :/no/such/stage.vsh")));
    expectNoGLError("failed programs");
}

// A fragment stage that samples every kind the substitute serves spends one sampler per slot of each kind; one
// fixed sampler more is past the 32 units of the stage.
TEST_F(GLProgramBuilder, SamplerCountOfAProgramSamplingEveryBindlessKind)
{
    loadSubstitutes();
    if (bindless::nativeBindlessTexture())
        GTEST_SKIP() << "real bindless textures spend no sampler units";
    // The total is summed from the budget table, so a change to a slot count stops the test here
    // instead of giving puzzling sampler counts further down.
    int slotTotal = 0;
    for (const bindless::KindBudget& kind : bindless::kBudget)
        slotTotal += kind.slotCount;
    ASSERT_EQ(slotTotal, 32);
    // Calls one lookup of each kind so that none of the samplers can be dropped as unused. The
    // program is only linked and never drawn with, so the value of the handle does not matter.
    const QByteArray everyKind = R"(
uniform uvec2 h;
vec4 everyKind()
{
    return bindlessTexture2DArray(h, vec3(0.5)) + bindlessTexture2D(h, vec2(0.5)) + bindlessTexture3D(h, vec3(0.5))
         + bindlessTextureCube(h, vec3(1.0, 0.0, 0.0)) + bindlessTextureCubeArray(h, vec4(1.0, 0.0, 0.0, 0.0))
         + bindlessTexture1DArray(h, vec2(0.5, 0.0)) + vec4(bindlessTexelFetchU2D(h, ivec2(0), 0));
}
)";
    CShaderProgramBuilder builder(QStringLiteral("every kind"));
    builder.useBindless().addStage(CShaderProgramBuilder::Vertex, kFullScreen);
    builder.addStageSource(CShaderProgramBuilder::Fragment,
                           everyKind + "out vec4 c;\nvoid main() { c = everyKind(); }\n");
    LogCapture log;
    SDiagnosticsShown shown;
    const GLProgram program = builder.build();
    ASSERT_TRUE(program.isValid()) << builder.log().toStdString();
    EXPECT_EQ(builder.samplerCount(CShaderProgramBuilder::Fragment), 32);
    EXPECT_EQ(builder.samplerCount(CShaderProgramBuilder::Vertex), 0);
    // The fragment limit is read from the context, because it differs between drivers. The
    // expected log line is put together from it.
    GLint fragmentUnits = 0;
    gl()->glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &fragmentUnits);
    EXPECT_EQ(builder.samplerLimit(CShaderProgramBuilder::Fragment), fragmentUnits);
    EXPECT_TRUE(log.contains(QStringLiteral("program \"every kind\": samplers vertex 0/%1, fragment 32/%2")
                                 .arg(builder.samplerLimit(CShaderProgramBuilder::Vertex))
                                 .arg(fragmentUnits)))
        << log.lines().join('\n').toStdString();

    // The same in a compute stage, plus one fixed sampler: over the limit, reported and not used.
    CShaderProgramBuilder over(QStringLiteral("one too many"));
    // 32 bindless samplers and the fixed one make 33. The sum is written to a storage buffer,
    // since a result that nobody used would let the compiler remove the samplers and the program
    // would fit.
    over.useBindless().addStageSource(CShaderProgramBuilder::Compute,
                                      everyKind
                                          + "layout(local_size_x = 1) in;\nuniform sampler2D extra;\n"
                                            "layout(std430, binding = 0) buffer B { vec4 v[]; };\n"
                                            "void main() { v[0] = everyKind() + texture(extra, vec2(0.5)); }\n");
    // Empties the capture so that the lines of the first program are not searched for the second
    // one's failure.
    log.clear();
    EXPECT_FALSE(over.build().isValid());
    EXPECT_GE(log.count(QStringLiteral("program \"one too many\"")), 1);
    expectNoGLError("sampler counts");
}

// ---------------------------------------------------------------- debug groups

class GLDebugGroups : public GLTest
{};

TEST_F(GLDebugGroups, GroupsNestAndPopAndTimingArrivesWithoutWaiting)
{
    ASSERT_TRUE(GLDebugGroup::available());
    // Depths are compared with the one found at the start, because GL counts its default group and
    // so does not begin at 0.
    auto depth = [this]() {
        GLint d = 0;
        gl()->glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &d);
        return d;
    };
    const GLint base = depth();
    GLGroupTimer timer(3);
    GLOffscreenTarget target(16, 16);
    constexpr int kFrames = 8;
    for (int frame = 0; frame < kFrames; ++frame) {
        // The group opens here and closes when the loop body ends, which also ends its timing. The
        // inner group has its own scope and so closes first, keeping pushes and pops in step.
        GLDebugGroup outer("frame", &timer);
        EXPECT_EQ(depth(), base + 1);
        {
            GLDebugGroup inner("clear");
            EXPECT_EQ(depth(), base + 2);
            gl()->glClear(GL_COLOR_BUFFER_BIT);
        }
        EXPECT_EQ(depth(), base + 1);
    }
    EXPECT_EQ(depth(), base);
    // Finishing makes the outstanding query results available, and collect then takes them in.
    // Without both, frames still in flight would be missing from the sum checked next.
    gl()->glFinish();
    timer.collect();
    // Every frame was either measured or skipped because its ring slot was still waiting: none blocked.
    EXPECT_EQ(timer.resultCount() + timer.skippedCount(), kFrames);
    EXPECT_GE(timer.resultCount(), 1);
    EXPECT_GE(timer.lastMilliseconds(), 0.0);
    EXPECT_GE(timer.averageMilliseconds(), 0.0);
    expectNoGLError("debug groups");
}

TEST_F(GLDebugGroups, FinishingTimerCountsThePassesWorkAndKeepsNoQueryAlive)
{
    GLOffscreenTarget target(16, 16);
    GLGroupTimer timer(3);
    // Counted after the target and the timer exist, so that a later difference can only come from
    // objects the groups made and kept.
    const int liveBefore = glObjectCounts().live;
    // The switch is static and holds for all timers. It is turned off right after the loop, before
    // any check, so later tests do not inherit it.
    GLGroupTimer::setFinishing(true);
    for (int frame = 0; frame < 3; ++frame) {
        GLDebugGroup group("clear", &timer);
        gl()->glClear(GL_COLOR_BUFFER_BIT);
    }
    GLGroupTimer::setFinishing(false);
    // A finished group is timed on the wall clock at once; the statistics' queries go with the group.
    EXPECT_EQ(timer.resultCount(), 3);
    EXPECT_GE(timer.averageMilliseconds(), 0.0);
    // A negative average stands for no figure, so the clipping count is looked at only when
    // fragment invocations were counted.
    if (timer.averageFragmentInvocations() >= 0.0) {
        EXPECT_GE(timer.averageClippingInput(), 0.0);
    }
    collectGLGarbage();
    EXPECT_EQ(glObjectCounts().live, liveBefore);
    expectNoGLError("finishing groups");
}

VIEWER_GL_TEST_MAIN()
