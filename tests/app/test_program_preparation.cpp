// Programs built by the program preparation: compiled, linked, set up and warmed on worker threads with contexts of
// their own, handed to their owners on the GUI thread, and drawn there right on the view's context; a program kept
// back (the test hook) stays with the preparation until it is let go; a failed build comes as an empty program;
// stopping while programs are queued ends in bounded time and hands nothing over afterwards; idle workers release
// their contexts and make them again for a later program; without a preparation prepareProgram builds at once.

#include "GLTestFixture.h"

#include "app/CProgramPreparation.h"
#include "app/GLCurrent.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace
{
using B = CShaderProgramBuilder;

const QByteArray kVertex = "void main() { vec2 p = vec2(gl_VertexID & 1, gl_VertexID >> 1) * 4.0 - 1.0;"
                           " gl_Position = vec4(p, 0.0, 1.0); }\n";

// A program that paints the colour its set-up gives the uniform "colour".
B colourProgram(const QString& name)
{
    B builder(name);
    builder.addStageSource(B::Vertex, kVertex)
        .addStageSource(B::Fragment, "uniform vec4 colour; out vec4 result; void main() { result = colour; }\n");
    return builder;
}

// What the workers saw while they built.
struct SSeen
{
    std::mutex lock;
    std::set<QThread*> threads;
    std::set<QOpenGLContext*> contexts;
    int setups = 0;
    int warms = 0;
    void note()
    {
        std::lock_guard<std::mutex> l(lock);
        threads.insert(QThread::currentThread());
        contexts.insert(QOpenGLContext::currentContext());
    }
};

bool collectUntil(CProgramPreparation& preparation, const std::function<bool()>& done, int ms = 120000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        preparation.collect();
        QThread::msleep(5);
    }
    return done();
}

class ProgramPreparation : public GLTest
{};

TEST_F(ProgramPreparation, BuildsOnWorkersAndTheProgramsDrawRightOnTheViewContext)
{
    QOpenGLContext* view = QOpenGLContext::currentContext();
    ASSERT_NE(view, nullptr);
    CProgramPreparation preparation(view, 3);
    EXPECT_EQ(preparation.workerCount(), 3);
    EXPECT_TRUE(preparation.finished());

    auto seen = std::make_shared<SSeen>();
    // Colours of a table of programs, each set on the worker through glProgramUniform.
    const std::map<QString, QColor> colours = {{"red", QColor(255, 0, 0)},      {"green", QColor(0, 255, 0)},
                                               {"blue", QColor(0, 0, 255)},     {"white", QColor(255, 255, 255)},
                                               {"grey", QColor(128, 128, 128)}, {"yellow", QColor(255, 255, 0)}};
    std::map<QString, GLProgram> programs;
    std::map<QString, QThread*> deliveredOn;
    for (const auto& entry : colours) {
        const QColor c = entry.second;
        const QString name = entry.first;
        preparation.submit(
            colourProgram(name),
            [&programs, &deliveredOn, name](GLProgram p) {
                deliveredOn[name] = QThread::currentThread();
                programs[name] = std::move(p);
            },
            [seen, c](GLuint p) {
                seen->note();
                QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
                f->glProgramUniform4f(p, f->glGetUniformLocation(p, "colour"), float(c.redF()), float(c.greenF()),
                                      float(c.blueF()), 1.0f);
                std::lock_guard<std::mutex> l(seen->lock);
                ++seen->setups;
            });
    }
    // A compute program: dispatched on the view's context, it writes its set-up's value into a buffer.
    GLProgram compute;
    preparation.submit(
        B(QStringLiteral("compute"))
            .addStageSource(B::Compute,
                            "layout(local_size_x = 4) in; uniform uint base;"
                            " layout(std430, binding = 0) buffer Out { uint values[]; };"
                            " void main() { values[gl_GlobalInvocationID.x] = base + gl_GlobalInvocationID.x; }\n"),
        [&compute](GLProgram p) { compute = std::move(p); },
        [seen](GLuint p) {
            seen->note();
            QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
            f->glProgramUniform1ui(p, f->glGetUniformLocation(p, "base"), 1000u);
        });
    // A program that does not compile comes as an empty one and counts as handed over.
    bool brokenCame = false;
    GLProgram broken = GLProgram::create();
    preparation.submit(B(QStringLiteral("broken")).addStageSource(B::Compute, "this is no shader\n"), [&](GLProgram p) {
        brokenCame = true;
        broken = std::move(p);
    });
    EXPECT_EQ(preparation.total(), int(colours.size()) + 2);

    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
    EXPECT_EQ(preparation.delivered(), preparation.total());
    EXPECT_TRUE(brokenCame);
    EXPECT_FALSE(broken.isValid());

    // Built and set up on worker threads with their own contexts, handed over on this one.
    {
        std::lock_guard<std::mutex> l(seen->lock);
        EXPECT_EQ(seen->setups, int(colours.size()));
        EXPECT_EQ(seen->threads.count(QThread::currentThread()), 0u);
        EXPECT_EQ(seen->contexts.count(view), 0u);
        EXPECT_EQ(seen->contexts.count(nullptr), 0u);
        EXPECT_LE(seen->threads.size(), 3u);
    }
    glContext()->makeCurrent();
    for (const auto& entry : colours) {
        SCOPED_TRACE(entry.first.toStdString());
        EXPECT_EQ(deliveredOn[entry.first], QThread::currentThread());
        ASSERT_TRUE(programs[entry.first].isValid());
        GLOffscreenTarget target(16, 16);
        gl()->glClearColor(0, 0, 0, 1);
        gl()->glClear(GL_COLOR_BUFFER_BIT);
        GLuint vao = 0;
        gl()->glCreateVertexArrays(1, &vao);
        gl()->glBindVertexArray(vao);
        gl()->glUseProgram(programs[entry.first]);
        gl()->glDrawArrays(GL_TRIANGLES, 0, 3);
        gl()->glUseProgram(0);
        gl()->glBindVertexArray(0);
        gl()->glDeleteVertexArrays(1, &vao);
        EXPECT_EQ(target.pixel(8, 8), entry.second.rgba());
    }
    ASSERT_TRUE(compute.isValid());
    GLuint buffer = 0;
    gl()->glCreateBuffers(1, &buffer);
    gl()->glNamedBufferStorage(buffer, 8 * 4, nullptr, GL_DYNAMIC_STORAGE_BIT);
    gl()->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
    gl()->glUseProgram(compute);
    gl()->glDispatchCompute(2, 1, 1);
    gl()->glUseProgram(0);
    gl()->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    quint32 values[8] = {};
    gl()->glGetNamedBufferSubData(buffer, 0, sizeof(values), values);
    gl()->glDeleteBuffers(1, &buffer);
    for (quint32 i = 0; i < 8; ++i)
        EXPECT_EQ(values[i], 1000u + i);
    expectNoGLError("drawing the prepared programs");
}

TEST_F(ProgramPreparation, AProgramKeptBackComesOnceLetGo)
{
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 2);
    auto hold = std::make_shared<std::atomic<bool>>(true);
    preparation.setHoldBack([hold](const QString& name) { return *hold && name == QLatin1String("held"); });
    GLProgram held, free;
    preparation.submit(colourProgram(QStringLiteral("held")), [&](GLProgram p) { held = std::move(p); });
    preparation.submit(colourProgram(QStringLiteral("free")), [&](GLProgram p) { free = std::move(p); });
    ASSERT_TRUE(collectUntil(preparation, [&] { return free.isValid(); }));
    // The held one was built long ago (the workers run in order) but stays back, and so does the whole.
    for (int i = 0; i < 20; ++i) {
        preparation.collect();
        QThread::msleep(10);
    }
    EXPECT_FALSE(held.isValid());
    EXPECT_FALSE(preparation.finished());
    EXPECT_EQ(preparation.delivered(), 1);
    *hold = false;
    EXPECT_EQ(preparation.collect(), 1);
    EXPECT_TRUE(held.isValid());
    EXPECT_TRUE(preparation.finished());
}

TEST_F(ProgramPreparation, StoppingWhilePreparingEndsInBoundedTimeAndHandsNothingOver)
{
    // Enough work that the workers are busy when the stop comes.
    auto preparation = std::make_unique<CProgramPreparation>(QOpenGLContext::currentContext(), 2);
    std::atomic<int> handed{0};
    for (int i = 0; i < 60; ++i)
        preparation->submit(colourProgram(QStringLiteral("p%1").arg(i)), [&handed](GLProgram) { ++handed; });
    QThread::msleep(20);
    QElapsedTimer clock;
    clock.start();
    const bool all = preparation->stop(CProgramPreparation::kStopMs);
    const qint64 stopMs = clock.elapsed();
    std::printf("stopped in %lld ms (%s)\n", stopMs, all ? "all workers ended" : "a worker left to end");
    // The stop waits one deadline for all workers, not one each.
    EXPECT_LT(stopMs, CProgramPreparation::kStopMs + 2000);
    EXPECT_TRUE(preparation->stopped());
    const int before = handed;
    EXPECT_EQ(preparation->collect(), 0);
    preparation->submit(colourProgram(QStringLiteral("late")), [&handed](GLProgram) { ++handed; });
    EXPECT_EQ(preparation->collect(), 0);
    clock.restart();
    preparation.reset();
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(handed, before);
}

// Not a speed test: prints how long the view's first draw with a program takes when the program was drawn once on a
// worker with the same target formats and state, against one that was not (the renderer's compiled variant comes
// from the shader cache in the first case). Unique sources keep earlier runs' cache entries out.
TEST_F(ProgramPreparation, DISABLED_FirstDrawOnTheViewAfterAWarmUpOnAWorker)
{
    // Disabled while the view does not warm programs up (a measurement, run it by hand with
    // --gtest_also_run_disabled_tests).
    const QByteArray salt = QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 1000000);
    const auto heavy = [&](const QString& name) {
        B builder(name);
        builder.define("SALT", salt + (name == QLatin1String("cold") ? "1" : "2"));
        builder.addStageSource(B::Vertex, kVertex)
            .addStageSource(B::Fragment, "out vec4 result; uniform vec4 colour;\n"
                                         "void main() { vec4 c = colour + vec4(float(SALT) * 1e-30);\n"
                                         " for (int i = 0; i < 64; ++i) c = sin(c * 1.01 + vec4(i)) * cos(c);\n"
                                         " result = c; }\n");
        return builder;
    };
    // The view's target: RGBA8 colour and a depth-stencil renderbuffer, nothing enabled.
    const auto drawOnce = [](QOpenGLFunctions_4_5_Compatibility* f, GLuint program) {
        GLuint texture = 0, depth = 0, fbo = 0, vao = 0;
        f->glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        f->glTextureStorage2D(texture, 1, GL_RGBA8, 16, 16);
        f->glCreateRenderbuffers(1, &depth);
        f->glNamedRenderbufferStorage(depth, GL_DEPTH24_STENCIL8, 16, 16);
        f->glCreateFramebuffers(1, &fbo);
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, texture, 0);
        f->glNamedFramebufferRenderbuffer(fbo, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
        f->glCreateVertexArrays(1, &vao);
        f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f->glViewport(0, 0, 16, 16);
        f->glUseProgram(program);
        f->glBindVertexArray(vao);
        f->glDrawArrays(GL_TRIANGLES, 0, 3);
        f->glFinish();
        f->glBindVertexArray(0);
        f->glUseProgram(0);
        f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        f->glDeleteVertexArrays(1, &vao);
        f->glDeleteFramebuffers(1, &fbo);
        f->glDeleteRenderbuffers(1, &depth);
        f->glDeleteTextures(1, &texture);
    };
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    GLProgram warmed;
    preparation.submit(
        heavy(QStringLiteral("warm")), [&](GLProgram p) { warmed = std::move(p); }, {},
        [drawOnce](GLuint p) { drawOnce(currentGLFunctions(), p); });
    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
    ASSERT_TRUE(warmed.isValid());
    glContext()->makeCurrent();
    GLProgram cold = heavy(QStringLiteral("cold")).build();
    ASSERT_TRUE(cold.isValid());
    QElapsedTimer clock;
    clock.start();
    drawOnce(gl(), cold);
    const qint64 coldMs = clock.restart();
    drawOnce(gl(), warmed);
    const qint64 warmMs = clock.elapsed();
    std::printf("first draw on the view: %lld ms without a warm-up, %lld ms after one on a worker (shader cache %s)\n",
                coldMs, warmMs, qgetenv("MESA_SHADER_CACHE_DISABLE").isEmpty() ? "on" : "off");
    expectNoGLError("first draws");
}

TEST_F(ProgramPreparation, WarmUpsRunOnTheWorkerBeforeTheHandOverUnlessSwitchedOff)
{
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "warm-ups on" : "warm-ups off");
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
        preparation.setWarmUps(on);
        auto seen = std::make_shared<SSeen>();
        GLProgram program;
        bool warmedBeforeHandOver = false;
        preparation.submit(
            colourProgram(QStringLiteral("warmed")),
            [&](GLProgram p) {
                std::lock_guard<std::mutex> l(seen->lock);
                warmedBeforeHandOver = seen->warms == 1;
                program = std::move(p);
            },
            {},
            [seen](GLuint) {
                seen->note();
                std::lock_guard<std::mutex> l(seen->lock);
                ++seen->warms;
            });
        ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
        EXPECT_TRUE(program.isValid());
        std::lock_guard<std::mutex> l(seen->lock);
        EXPECT_EQ(seen->warms, on ? 1 : 0);
        EXPECT_EQ(warmedBeforeHandOver, on);
        EXPECT_EQ(seen->threads.count(QThread::currentThread()), 0u);
    }
}

TEST(ProgramWarmUpSize, MatchesThePowerOfTwoSidesOfTheRenderSize)
{
    const struct
    {
        QSize render, expected;
    } cases[] = {
        {QSize(640, 416), QSize(96, 96)},  {QSize(64, 64), QSize(64, 64)},     {QSize(256, 96), QSize(64, 96)},
        {QSize(1920, 1024), QSize(96, 64)}, {QSize(32, 32), QSize(64, 64)},    {QSize(), QSize()},
        {QSize(0, 64), QSize()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(c.render.width()).arg(c.render.height()).toStdString());
        const QSize warm = CProgramPreparation::warmUpSizeFor(c.render);
        EXPECT_EQ(warm, c.expected);
        // Halves and 32-pixel tile counts keep the render size's power-of-two-ness.
        const auto pot = [](int v) { return v > 0 && (v & (v - 1)) == 0; };
        if (!warm.isEmpty()) {
            EXPECT_EQ(pot(warm.width() / 2), pot(c.render.width() / 2));
            EXPECT_EQ(pot(warm.height() / 32), pot(c.render.height() / 32));
        }
    }
}

// A program queued First goes before the programs queued Last that no worker took yet, in the order the First ones
// came; through a Link too. One worker, kept in the set-up of the first program while the others are queued.
TEST_F(ProgramPreparation, ProgramsQueuedFirstGoBeforeThoseQueuedLast)
{
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto order = std::make_shared<std::vector<QString>>(); // written by the one worker only
    const auto note = [order](const QString& name) { return [order, name](GLuint) { order->push_back(name); }; };
    preparation.submit(colourProgram(QStringLiteral("busy")), {}, [gate, started](GLuint) {
        *started = true;
        QElapsedTimer clock;
        clock.start();
        while (!*gate && clock.elapsed() < 60000)
            QThread::msleep(2);
    });
    QElapsedTimer clock;
    clock.start();
    while (!*started && clock.elapsed() < 60000)
        QThread::msleep(2);
    ASSERT_TRUE(*started);
    CProgramPreparation::Link link;
    {
        CProgramPreparation::Scope scope(&preparation);
        link = CProgramPreparation::currentLink();
    }
    using O = CProgramPreparation::Order;
    preparation.submit(colourProgram(QStringLiteral("last 1")), {}, note(QStringLiteral("last 1")));
    preparation.submit(colourProgram(QStringLiteral("first 1")), {}, note(QStringLiteral("first 1")), {}, O::First);
    preparation.submit(colourProgram(QStringLiteral("last 2")), {}, note(QStringLiteral("last 2")), {}, O::Last);
    EXPECT_TRUE(link.submit(colourProgram(QStringLiteral("first 2")), {}, note(QStringLiteral("first 2")), {},
                            O::First));
    *gate = true;
    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
    EXPECT_EQ(*order, (std::vector<QString>{QStringLiteral("first 1"), QStringLiteral("first 2"),
                                            QStringLiteral("last 1"), QStringLiteral("last 2")}));
}

// Draws a colour program on the current context into a small target; the pixel in its middle.
QRgb drawnColour(QOpenGLFunctions_4_5_Compatibility* f, GLuint program)
{
    GLOffscreenTarget target(16, 16);
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    GLuint vao = 0;
    f->glCreateVertexArrays(1, &vao);
    f->glBindVertexArray(vao);
    f->glUseProgram(program);
    f->glDrawArrays(GL_TRIANGLES, 0, 3);
    f->glUseProgram(0);
    f->glBindVertexArray(0);
    f->glDeleteVertexArrays(1, &vao);
    return target.pixel(8, 8);
}

// Once nothing was asked for a while, the workers release their contexts (with the variants the renderer compiled
// for them: each program was also drawn there) while the programs they built go on drawing on the view; a program
// asked later is built on a context made again, and that one goes as well once idle. A release leaves no context
// behind and none is released twice.
TEST_F(ProgramPreparation, IdleWorkersReleaseTheirContextsAndMakeThemAgainForALaterProgram)
{
    QOpenGLContext* view = QOpenGLContext::currentContext();
    CProgramPreparation preparation(view, 2);
    preparation.setIdleRelease(150);
    auto seen = std::make_shared<SSeen>();
    const auto setColour = [seen](QColor c) {
        return [seen, c](GLuint p) {
            seen->note();
            QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
            f->glProgramUniform4f(p, f->glGetUniformLocation(p, "colour"), float(c.redF()), float(c.greenF()),
                                  float(c.blueF()), 1.0f);
        };
    };
    const auto warm = [seen](GLuint p) {
        if (drawnColour(currentGLFunctions(), p) != qRgba(0, 0, 0, 255)) {
            std::lock_guard<std::mutex> l(seen->lock);
            ++seen->warms;
        }
    };
    const std::vector<std::pair<QString, QColor>> colours = {
        {"red", QColor(255, 0, 0)}, {"green", QColor(0, 255, 0)}, {"blue", QColor(0, 0, 255)}};
    std::map<QString, GLProgram> programs;
    for (const auto& [name, colour] : colours)
        preparation.submit(
            colourProgram(name), [&programs, name = name](GLProgram p) { programs[name] = std::move(p); },
            setColour(colour), warm);
    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
    glContext()->makeCurrent();
    for (const auto& [name, colour] : colours)
        EXPECT_EQ(drawnColour(gl(), programs[name]), colour.rgba()) << name.toStdString();

    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.contextsHeld() == 0; }, 60000));
    EXPECT_EQ(preparation.contextReleases(), 2);
    glContext()->makeCurrent();
    for (const auto& [name, colour] : colours)
        EXPECT_EQ(drawnColour(gl(), programs[name]), colour.rgba()) << name.toStdString();
    expectNoGLError("drawing after the workers released their contexts");

    // A later program: built on a worker context made anew, delivered here, drawn right.
    GLProgram later;
    preparation.submit(
        colourProgram(QStringLiteral("later")), [&](GLProgram p) { later = std::move(p); },
        setColour(QColor(255, 255, 0)), warm);
    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.finished(); }));
    ASSERT_TRUE(later.isValid());
    {
        std::lock_guard<std::mutex> l(seen->lock);
        EXPECT_EQ(seen->warms, 4);
        EXPECT_EQ(seen->contexts.count(view), 0u);
        EXPECT_EQ(seen->contexts.count(nullptr), 0u);
    }
    ASSERT_TRUE(collectUntil(preparation, [&] { return preparation.contextsHeld() == 0; }, 60000));
    EXPECT_EQ(preparation.contextReleases(), 3);
    glContext()->makeCurrent();
    EXPECT_EQ(drawnColour(gl(), later), QColor(255, 255, 0).rgba());
    expectNoGLError("drawing the later program");

    // Stopping with every context released: every worker ends within the deadline.
    EXPECT_TRUE(preparation.stop());
}

TEST_F(ProgramPreparation, WithoutAPreparationProgramsAreBuiltAtOnce)
{
    ASSERT_EQ(CProgramPreparation::current(), nullptr);
    GLProgram program;
    bool setUp = false;
    prepareProgram(
        colourProgram(QStringLiteral("now")), [&](GLProgram p) { program = std::move(p); },
        [&](GLuint) { setUp = true; });
    EXPECT_TRUE(program.isValid());
    EXPECT_TRUE(setUp);

    // With one installed, the program comes through it.
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    GLProgram later;
    {
        CProgramPreparation::Scope scope(&preparation);
        EXPECT_EQ(CProgramPreparation::current(), &preparation);
        prepareProgram(colourProgram(QStringLiteral("later")), [&](GLProgram p) { later = std::move(p); });
    }
    EXPECT_EQ(CProgramPreparation::current(), nullptr);
    EXPECT_EQ(preparation.total(), 1);
    ASSERT_TRUE(collectUntil(preparation, [&] { return later.isValid(); }));
}
} // namespace

VIEWER_GL_TEST_MAIN()
