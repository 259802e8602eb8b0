// A renderer's lazily built programs: the first ask of a slot goes to the program preparation installed at open()
// and the slot is Coming until collect() delivers it, queued where its request says (First ahead of the queue); a
// failed build is logged once; a program delivered after its
// slot (or the whole set) was released is dropped; without a preparation that takes programs the slot is built in
// place at once.

#include "GLTestFixture.h"
#include "PreparedPrograms.h"

#include "app/CPreparedProgramSlots.h"
#include "app/GLCurrent.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace
{
using B = CShaderProgramBuilder;
using S = CPreparedProgramSlots::EState;

const QByteArray kVertex = "void main() { vec2 p = vec2(gl_VertexID & 1, gl_VertexID >> 1) * 4.0 - 1.0;"
                           " gl_Position = vec4(p, 0.0, 1.0); }\n";

// A program whose set-up gives its uniform "colour" the value 0.25 + slot; it samples one texture.
CPreparedProgramSlots::SRequest colourRequest(int slot, int* made = nullptr)
{
    if (made)
        ++*made;
    B builder(QStringLiteral("slot program %1").arg(slot));
    builder.addStageSource(B::Vertex, kVertex)
        .addStageSource(B::Fragment, "uniform vec4 colour; uniform sampler2D tex; out vec4 result;"
                                     " void main() { result = colour + texture(tex, vec2(0.5)); }\n");
    const float value = 0.25f + float(slot);
    return {builder,
            [value](GLuint p) {
                QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
                f->glProgramUniform4f(p, f->glGetUniformLocation(p, "colour"), value, 0.0f, 0.0f, 1.0f);
            },
            {},
            QStringLiteral("slot test: program %1 is missing").arg(slot)};
}

CPreparedProgramSlots::SRequest brokenRequest()
{
    B builder(QStringLiteral("broken slot program"));
    builder.addStageSource(B::Vertex, kVertex).addStageSource(B::Fragment, "void main() { not glsl; }\n");
    return {builder, {}, {}, QStringLiteral("slot test: the broken program is missing")};
}

float colourOf(GLuint program)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    GLfloat value[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    f->glGetUniformfv(program, f->glGetUniformLocation(program, "colour"), value);
    return value[0];
}

// A preparation that keeps every program back while held is set.
struct SHeldPreparation
{
    CProgramPreparation preparation{QOpenGLContext::currentContext(), 1};
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(true);
    SHeldPreparation()
    {
        auto h = held;
        preparation.setHoldBack([h](const QString&) { return h->load(); });
    }
};

class PreparedProgramSlots : public GLTest
{};
} // namespace

TEST_F(PreparedProgramSlots, AskedOfAHeldBackPreparationComingThenReady)
{
    SHeldPreparation held;
    CPreparedProgramSlots set(3);
    int made = 0;
    EXPECT_EQ(set.ask(0, [&] { return colourRequest(0, &made); }), S::Unasked) << "asked before open()";
    EXPECT_EQ(made, 0);
    {
        CProgramPreparation::Scope scope(&held.preparation);
        set.open();
    }
    // Asked outside the scope (as a frame asks): the preparation kept at open() takes it.
    EXPECT_EQ(set.ask(1, [&] { return colourRequest(1, &made); }), S::Coming);
    EXPECT_EQ(set.ask(1, [&] { return colourRequest(1, &made); }), S::Coming);
    EXPECT_EQ(made, 1) << "asked once";
    EXPECT_EQ(held.preparation.total(), 1);
    EXPECT_TRUE(set.anyComing());
    EXPECT_TRUE(set.anyComing({0, 1}));
    EXPECT_FALSE(set.anyComing({0, 2}));
    EXPECT_EQ(set.program(1), 0u) << "linked here, or handed over while held";
    for (int i = 0; i < 20; ++i)
        held.preparation.collect();
    EXPECT_EQ(set.state(1), S::Coming);

    *held.held = false;
    ASSERT_TRUE(collectPreparedPrograms(held.preparation, glContext()));
    EXPECT_EQ(set.state(1), S::Ready);
    EXPECT_FALSE(set.anyComing());
    ASSERT_NE(set.program(1), 0u);
    EXPECT_FLOAT_EQ(colourOf(set.program(1)), 1.25f) << "set up on the worker";
    EXPECT_EQ(set.samplerCount(1, B::Fragment), 0) << "counted only for a build in place";
    EXPECT_EQ(set.readyCount(), 1);
    EXPECT_EQ(set.ask(1, [&] { return colourRequest(1, &made); }), S::Ready);
    EXPECT_EQ(made, 1);
    expectNoGLError("slots through the preparation");
}

// Through the preparation and built in place alike: a failed build leaves the slot Failed, its line logged once
// however often the slot is asked.
TEST_F(PreparedProgramSlots, AFailureIsWarnedOnce)
{
    for (const bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "through the preparation" : "built in place");
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
        CPreparedProgramSlots set(1);
        {
            std::unique_ptr<CProgramPreparation::Scope> scope;
            if (prepared)
                scope = std::make_unique<CProgramPreparation::Scope>(&preparation);
            set.open();
        }
        LogCapture log;
        const S first = set.ask(0, brokenRequest);
        EXPECT_EQ(first, prepared ? S::Coming : S::Failed);
        ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(set.ask(0, brokenRequest), S::Failed);
        EXPECT_EQ(set.program(0), 0u);
        EXPECT_FALSE(set.anyComing());
        EXPECT_EQ(log.count(QStringLiteral("slot test: the broken program is missing")), 1);
    }
}

// A program on its way when its slot, or the whole set, is released is dropped as it comes; a slot released alone
// is asked afresh, and the others get their programs.
TEST_F(PreparedProgramSlots, ReleaseDropsALateDelivery)
{
    SHeldPreparation held;
    auto set = std::make_unique<CPreparedProgramSlots>(3);
    auto gone = std::make_unique<CPreparedProgramSlots>(1);
    {
        CProgramPreparation::Scope scope(&held.preparation);
        set->open();
        gone->open();
    }
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(set->ask(s, [s] { return colourRequest(s); }), S::Coming);
    EXPECT_EQ(gone->ask(0, [] { return colourRequest(0); }), S::Coming);
    set->releaseSlot(0);
    EXPECT_EQ(set->state(0), S::Unasked);
    gone.reset();
    *held.held = false;
    ASSERT_TRUE(collectPreparedPrograms(held.preparation, glContext()));
    EXPECT_EQ(held.preparation.delivered(), 4);
    EXPECT_EQ(set->state(0), S::Unasked) << "a late delivery filled a released slot";
    EXPECT_EQ(set->program(0), 0u);
    EXPECT_EQ(set->state(1), S::Ready);
    EXPECT_EQ(set->state(2), S::Ready);

    // Asked again: a program of its own (the released one's set-up value would be the same, so count the asks).
    EXPECT_EQ(set->ask(0, [] { return colourRequest(0); }), S::Coming);
    EXPECT_EQ(held.preparation.total(), 5);
    *held.held = true;
    set->release();
    EXPECT_FALSE(set->isOpen());
    EXPECT_EQ(set->readyCount(), 0);
    EXPECT_EQ(set->ask(1, [] { return colourRequest(1); }), S::Unasked) << "asked after release()";
    *held.held = false;
    ASSERT_TRUE(collectPreparedPrograms(held.preparation, glContext()));
    EXPECT_EQ(held.preparation.total(), 5);
    EXPECT_EQ(set->state(0), S::Unasked);
    EXPECT_EQ(set->readyCount(), 0);
    expectNoGLError("late deliveries");
}

// Without a preparation at open(), or with one that has stopped since, the program is built, set up and counted here
// before ask() returns.
TEST_F(PreparedProgramSlots, WithoutAPreparationBuiltInPlace)
{
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the preparation stopped" : "no preparation");
        CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
        CPreparedProgramSlots set(2);
        {
            std::unique_ptr<CProgramPreparation::Scope> scope;
            if (stopped)
                scope = std::make_unique<CProgramPreparation::Scope>(&preparation);
            set.open();
        }
        if (stopped)
            preparation.stop();
        EXPECT_EQ(set.ask(1, [] { return colourRequest(1); }), S::Ready);
        ASSERT_NE(set.program(1), 0u);
        EXPECT_FLOAT_EQ(colourOf(set.program(1)), 1.25f);
        EXPECT_EQ(set.samplerCount(1, B::Fragment), 1);
        EXPECT_EQ(set.samplerCount(1, B::Vertex), 0);
        EXPECT_EQ(set.state(0), S::Unasked);
        EXPECT_EQ(preparation.total(), 0);
    }
    expectNoGLError("slots built in place");
}

// A slot asked with Order::First is built before the slots asked before it with the default order that no worker
// took yet. One worker, kept in the set-up of a program queued first while the slots are asked.
TEST_F(PreparedProgramSlots, AFirstRequestIsBuiltAheadOfQueuedOnes)
{
    CProgramPreparation preparation(QOpenGLContext::currentContext(), 1);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    preparation.submit(colourRequest(9).builder, {}, [gate, started](GLuint) {
        *started = true;
        QElapsedTimer clock;
        clock.start();
        while (!*gate && clock.elapsed() < 60000)
            QThread::msleep(2);
    });
    ASSERT_TRUE(waitUntil([&] { return started->load(); }, 60000));

    CPreparedProgramSlots set(3);
    {
        CProgramPreparation::Scope scope(&preparation);
        set.open();
    }
    auto order = std::make_shared<std::vector<int>>(); // written by the one worker only
    // The set-up notes the slot; the order is left at its default unless first.
    const auto request = [order](int slot, bool first) {
        return [order, slot, first] {
            CPreparedProgramSlots::SRequest r = colourRequest(slot);
            r.setup = [order, slot](GLuint) { order->push_back(slot); };
            if (first)
                r.order = CProgramPreparation::Order::First;
            return r;
        };
    };
    EXPECT_EQ(set.ask(0, request(0, false)), S::Coming);
    EXPECT_EQ(set.ask(1, request(1, false)), S::Coming);
    EXPECT_EQ(set.ask(2, request(2, true)), S::Coming);
    *gate = true;
    ASSERT_TRUE(collectPreparedPrograms(preparation, glContext()));
    EXPECT_EQ(*order, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(set.readyCount(), 3);
}

VIEWER_GL_TEST_MAIN()
