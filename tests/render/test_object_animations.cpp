// Object animation descriptions and their scripts: the description layout, the command tables and states, and the
// scripts' calls with their limits.
#include "net/ModelRecordBytes.h"
#include "render/objects/CObjectAnimations.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cmath>

namespace
{
struct Command
{
    qint8 kind = 2;
    qint8 axis = 1;
    QString name;
    QString source;
};

// A string of the stream: byte length, then UTF-16 big-endian units; a null string has length 0xFFFFFFFF.
void writeString(RecordBytes& b, const QString& s)
{
    if (s.isNull()) {
        b.u32(0xFFFFFFFFu);
        return;
    }
    b.u32(quint32(s.size() * 2));
    for (QChar c : s)
        b.u16(c.unicode());
}

// A description written from its layout: int16 index, int32 key, int8 level, uint16 count, the commands (kind,
// axis, third byte, name, source), then six parameters as 8-byte doubles.
QByteArray description(qint16 index, qint32 key, qint8 lod, const QVector<Command>& commands,
                       std::array<double, 6> parameters = {})
{
    RecordBytes b;
    b.u16(quint16(index)).u32(quint32(key)).u8(quint8(lod)).u16(quint16(commands.size()));
    for (const Command& c : commands) {
        b.u8(quint8(c.kind)).u8(quint8(c.axis)).u8(9);
        writeString(b, c.name);
        writeString(b, c.source);
    }
    for (double p : parameters)
        b.f64(p);
    return b.bytes;
}

CAnimationScriptEngine::SLimits shortLimits()
{
    CAnimationScriptEngine::SLimits l;
    l.callTimeLimitMs = 50;
    l.maxSourceChars = 200;
    l.maxScripts = 64;
    l.frameBudgetMs = 1000; // the budget test sets its own
    return l;
}

float staticValue(CObjectAnimations& a, quint16 index, int command)
{
    return a.staticState(index).commands->at(command).value;
}
} // namespace

TEST(AnimationDescription, LayoutAndShortStreams)
{
    const QByteArray bytes = description(-2, 0x01020304, 3,
                                         {{1, 2, QStringLiteral("spin"), QStringLiteral("return time*2")},
                                          {6, 5, QString(), QStringLiteral("return 1")}},
                                         {1, 2, 3, 4, 5, -6.5});
    // 2 + 4 + 1 + 2, commands of 3 + (4 + 8) + (4 + 26) and 3 + 4 + (4 + 16), 48 bytes of parameters.
    ASSERT_EQ(bytes.size(), 9 + 45 + 27 + 48);
    SAnimationDescription d;
    ASSERT_TRUE(readAnimationDescription(bytes, d));
    EXPECT_EQ(d.animationIndex, -2);
    EXPECT_EQ(d.key, 0x01020304);
    EXPECT_EQ(d.levelOfDetail, 3);
    ASSERT_EQ(d.commands.size(), 2);
    EXPECT_EQ(d.commands[0].kind, 1);
    EXPECT_EQ(d.commands[0].axis, 2);
    EXPECT_EQ(d.commands[0].thirdByte, 9);
    EXPECT_EQ(d.commands[0].name, "spin");
    EXPECT_EQ(d.commands[0].source, "return time*2");
    EXPECT_TRUE(d.commands[1].name.isNull());
    EXPECT_EQ(d.parameters, (std::array<float, 6>{1, 2, 3, 4, 5, -6.5f}));

    // Short or hostile streams: what was read completely stays, the rest keeps its defaults, nothing is reserved
    // for an announced count or length.
    QByteArray manyAnnounced = description(1, 0, 0, {{1, 0, "a", "return 1"}});
    manyAnnounced.chop(48);
    manyAnnounced[7] = char(0xFF);
    manyAnnounced[8] = char(0xFF); // 65535 commands announced, one there
    QByteArray longString = description(1, 0, 0, {{1, 0, "a", "return 1"}});
    qToBigEndian<quint32>(0x7FFFFFFEu, longString.data() + 9 + 3); // name of 1 G units
    QByteArray oddString = description(1, 0, 0, {{1, 0, "a", "return 1"}});
    oddString[9 + 3 + 3] = 3;
    QByteArray overLimit =
        description(1, 0, 0, {{1, 0, "a", QString(SAnimationDescription::kMaxSourceChars + 1, 'x')}});
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int commands;
    };
    const Case cases[] = {
        {"empty", QByteArray(), 0},
        {"header only", bytes.left(9), 0},
        {"ends in the second command", bytes.left(9 + 45 + 10), 1},
        {"65535 commands announced", manyAnnounced, 1},
        {"string longer than the bytes", longString, 0},
        {"odd string length", oddString, 0},
        {"body over the limit", overLimit, 0},
    };
    for (const Case& c : cases) {
        SAnimationDescription s;
        EXPECT_FALSE(readAnimationDescription(c.bytes, s)) << c.name;
        EXPECT_EQ(s.commands.size(), c.commands) << c.name;
        EXPECT_EQ(s.parameters, (std::array<float, 6>{})) << c.name;
    }
    SAnimationDescription s;
    readAnimationDescription(bytes.left(9 + 45 + 10), s);
    EXPECT_EQ(s.animationIndex, -2);
    EXPECT_EQ(s.levelOfDetail, 3);
    // Ending in the last parameter: the five before it are kept.
    EXPECT_FALSE(readAnimationDescription(bytes.left(bytes.size() - 1), s));
    EXPECT_EQ(s.commands.size(), 2);
    EXPECT_EQ(s.parameters, (std::array<float, 6>{1, 2, 3, 4, 5, 0}));
}

TEST(ObjectAnimations, StaticScriptsRunEveryFrameWithTheirParameters)
{
    CObjectAnimations a(shortLimits());
    a.loadAnimationDescriptions(
        {{5, description(5, 0, 0,
                         {{2, 2, "", "return time*2"},
                          {1, 0, "", "return speed + 1"},
                          {1, 1, "", "return 1 +"}, // a syntax error
                          {3, 0, "", "return typeof print == 'undefined' && typeof gc == 'undefined' ? 1 : 0"}},
                         {1, 2, 3, 4, 5, 6})},
         {6, description(6, 0, 0, {{1, 0, "", "return speed"}, {1, 1, "", "Math = null; return Math.floor(2.5)"}})},
         {7, description(7, 0, 0, {})}},
        true);
    const SAnimationState& s5 = a.staticState(5);
    ASSERT_TRUE(s5.commands);
    EXPECT_EQ(s5.commands->size(), 4);
    EXPECT_EQ(s5.parameters, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(s5.visible, 1);
    EXPECT_TRUE(s5.matrix.isIdentity());
    EXPECT_EQ(s5.commands->at(2).script, 0);
    // A description with no commands still sets its state.
    EXPECT_EQ(a.staticState(7).visible, 1);
    EXPECT_TRUE(a.staticState(7).commands->isEmpty());

    // Each index sees its own parameters; a parameter named like a built-in is refused, the built-in stays.
    QHash<quint16, QHash<QString, float>> parameters;
    parameters[5] = {{"speed", 10.0f}};
    parameters[6] = {{"speed", 20.0f}, {"Math", 1.0f}, {"time", 99.0f}};
    a.runStaticScripts(21.0, parameters);
    EXPECT_EQ(staticValue(a, 5, 0), 42.0f);
    EXPECT_EQ(staticValue(a, 5, 1), 11.0f);
    EXPECT_EQ(staticValue(a, 5, 2), 0.0f);
    EXPECT_EQ(staticValue(a, 5, 3), 1.0f); // no engine extensions
    EXPECT_EQ(staticValue(a, 6, 0), 20.0f);
    EXPECT_EQ(staticValue(a, 6, 1), 2.0f); // Math could not be replaced

    a.runStaticScripts(100.0, {});
    EXPECT_EQ(staticValue(a, 5, 0), 200.0f);
    EXPECT_TRUE(std::isnan(staticValue(a, 5, 1))); // speed is no longer published
    EXPECT_EQ(staticValue(a, 6, 1), 2.0f);

    // The same index sent again replaces its commands and their scripts.
    const int live = a.engine().liveScripts();
    a.loadAnimationDescriptions({{6, description(6, 0, 0, {{1, 0, "", "return 3"}})}}, true);
    EXPECT_EQ(a.engine().liveScripts(), live - 1);
    a.runStaticScripts(0.0, {});
    EXPECT_EQ(staticValue(a, 6, 0), 3.0f);
}

TEST(ObjectAnimations, UntrustedBodiesAreContained)
{
    CObjectAnimations a(shortLimits());
    // Bodies that would close the function they are compiled in and run code at load: the plain wrapper's
    // breakout, a call of the wrapper, and one shaped for the engine's own scope wrapper.
    const QString breakouts[] = {
        QStringLiteral("}); leaked = 1; (function(){"),
        QStringLiteral("}(leaked = 2, function(){"),
        QStringLiteral("}}; })(0); leaked = 3; (function(__holder){ return function(){ with(__holder.s){"),
    };
    a.loadAnimationDescriptions({{1, description(1, 0, 0,
                                                 {{1, 0, "", breakouts[0]},
                                                  {1, 0, "", breakouts[1]},
                                                  {1, 0, "", breakouts[2]},
                                                  {1, 0, "", QString(201, ' ') + "return 1"}, // over the size limit
                                                  {1, 0, "", "for(;;){}"},
                                                  {1, 0, "", "return typeof leaked == 'undefined' ? 5 : leaked"}})},
                                 {2, description(2, 0, 0, {{1, 0, "", "return 4"}})}},
                                true);
    const auto& commands = *a.staticState(1).commands;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(commands[i].script, 0) << i;
    EXPECT_NE(commands[4].script, 0);

    QElapsedTimer clock;
    clock.start();
    a.runStaticScripts(0.0, {});
    EXPECT_LT(clock.elapsed(), 2000); // the endless loop was cut off
    EXPECT_EQ(staticValue(a, 1, 4), 0.0f);
    EXPECT_EQ(staticValue(a, 1, 5), 5.0f); // nothing ran at load; the call after the endless loop ran
    EXPECT_EQ(staticValue(a, 2, 0), 4.0f); // and so did the next index
    EXPECT_EQ(a.engine().liveScripts(), 2); // the endless loop is stopped for good

    // The next frame comes, without the stopped script.
    a.runStaticScripts(1.0, {});
    EXPECT_EQ(a.engine().liveScripts(), 2);
    EXPECT_EQ(staticValue(a, 1, 5), 5.0f);

    QVector<Command> many(70, Command{1, 0, "", "return 1"});
    a.loadAnimationDescriptions({{3, description(3, 0, 0, many)}}, true);
    EXPECT_EQ(a.engine().liveScripts(), shortLimits().maxScripts);
    EXPECT_EQ(a.staticState(3).commands->last().script, 0);
}

// The two bodies that escaped the watch: a result whose number conversion loops (it ran after the watched call), and
// native string work that doubles a string 27 times. Both are stopped, the memory they took is given back, and the
// engine goes on compiling and running other scripts.
TEST(ObjectAnimations, ResultsAreTakenInsideTheWatchAndMemoryIsBounded)
{
    CAnimationScriptEngine::SLimits limits = shortLimits();
    limits.frameBudgetMs = 8;
    CObjectAnimations a(limits);
    const auto residentBytes = [] {
        QFile statm(QStringLiteral("/proc/self/statm"));
        statm.open(QIODevice::ReadOnly);
        return statm.readAll().split(' ').value(1).toLongLong() * 4096;
    };
    const qint64 before = residentBytes();
    a.loadAnimationDescriptions(
        {{1, description(1, 0, 0,
                         {{1, 0, "", "return {valueOf: function(){ for(;;){} }}"},
                          {1, 0, "", "return true"},
                          {1, 0, "", "return '5'"},
                          {1, 0, "", "var s='ab';for(var i=0;i<27;i++){s+=s;s.charAt(1)}return s.length"},
                          {1, 0, "", "var s='x';for(var i=0;i<25;i++)s+=s;return s.indexOf('c')"},
                          {1, 0, "", "return 7"}})}},
        true);
    const auto& commands = *a.staticState(1).commands;
    for (const SAnimationCommand& c : commands)
        ASSERT_NE(c.script, 0) << c.source.toStdString();
    for (int frame = 0; frame < 10; ++frame) {
        QElapsedTimer clock;
        clock.start();
        a.runStaticScripts(0.0, {});
        EXPECT_LT(clock.elapsed(), 2000); // the frame is not held (hang bound)
        QThread::msleep(100);             // time for a batch that ran on to end
    }
    // The call after them runs once the engine is through (one native operation runs to its end). The calls take
    // turns from where the last finished batch stopped, so by then every call before it has had its result taken.
    QElapsedTimer settle;
    settle.start();
    while (commands[5].value != 7.0f && settle.elapsed() < 20000) {
        a.runStaticScripts(0.0, {});
        QThread::msleep(50);
    }
    EXPECT_EQ(commands[5].value, 7.0f);
    EXPECT_TRUE(std::isnan(commands[0].value)); // an object is not converted
    EXPECT_EQ(commands[1].value, 1.0f);
    EXPECT_TRUE(std::isnan(commands[2].value)); // only numbers
    EXPECT_EQ(a.engine().liveScripts(), 4); // both string bodies are stopped; the four others live
    // A later body still compiles and runs.
    a.loadAnimationDescriptions({{2, description(2, 0, 0, {{1, 0, "", "return 3"}})}}, true);
    ASSERT_NE(a.staticState(2).commands->at(0).script, 0);
    a.runStaticScripts(0.0, {});
    a.runStaticScripts(0.0, {});
    EXPECT_EQ(a.staticState(2).commands->at(0).value, 3.0f);
    EXPECT_LT(residentBytes() - before, qint64(256) << 20);
}

// 100 legal scripts of 15 ms each: one frame runs as many as its budget allows (one here: every call outlasts the
// budget, and a frame always runs one, however long a loaded machine holds the engine before its first call), the
// next frame goes on with the next ones, so all of them keep running, in turns.
TEST(ObjectAnimations, AFrameSpendsAtMostItsScriptBudget)
{
    CAnimationScriptEngine::SLimits limits = shortLimits();
    limits.frameBudgetMs = 8;
    limits.maxScripts = 128;
    // Hang bounds only: however a loaded machine stretches a 15 ms call or a compilation, none is stopped here.
    limits.callTimeLimitMs = 10000;
    limits.batchWaitMs = 10000;
    CObjectAnimations a(limits);
    QVector<Command> slow(100, Command{1, 0, "", "var t = Date.now(); while (Date.now() - t < 15) {} return 1"});
    a.loadAnimationDescriptions({{1, description(1, 0, 0, slow)}}, true);
    const auto& commands = *a.staticState(1).commands;
    for (const SAnimationCommand& c : commands)
        ASSERT_NE(c.script, 0);
    const auto ran = [&] {
        int n = 0;
        for (const SAnimationCommand& c : commands)
            n += c.value == 1.0f ? 1 : 0;
        return n;
    };
    a.runStaticScripts(0.0, {});
    EXPECT_EQ(ran(), 1);
    a.runStaticScripts(0.0, {});
    EXPECT_EQ(ran(), 2);
    EXPECT_EQ(commands[1].value, 1.0f); // the next one took its turn
    for (int frame = 2; frame < 100; ++frame)
        a.runStaticScripts(0.0, {});
    EXPECT_EQ(ran(), 100);
}

// A frame whose budget is gone before its first call (here: no budget at all, as when a busy machine holds the
// engine's thread past it) still runs that one call; the turns go on across the frame's runs, static indices first,
// then the objects, and start over.
TEST(ObjectAnimations, AFrameRunsOneScriptWhenItsBudgetIsGone)
{
    CAnimationScriptEngine::SLimits limits = shortLimits();
    limits.frameBudgetMs = 0;
    CObjectAnimations a(limits);
    a.loadAnimationDescriptions({{1, description(1, 0, 0, {{1, 0, "", "return time"}, {1, 0, "", "return time"}})}},
                                true);
    a.loadAnimationDescriptions({{4, description(4, 2, 0, {{1, 0, "", "return time"}})}}, false);
    const auto& statics = *a.staticState(1).commands;
    const auto& object = *a.dynamicState(4, 2, 0, 4).commands;
    std::array<float, 3> expected{};
    for (int frame = 1; frame <= 7; ++frame) {
        a.runStaticScripts(frame, {});
        a.runObjectScripts(4, 2, {}, 0, frame);
        expected[size_t((frame - 1) % 3)] = float(frame); // the frame's one call, in turn
        EXPECT_EQ(statics[0].value, expected[0]) << "frame " << frame;
        EXPECT_EQ(statics[1].value, expected[1]) << "frame " << frame;
        EXPECT_EQ(object[0].value, expected[2]) << "frame " << frame;
    }
}

TEST(ObjectAnimations, DynamicScriptsPerObjectAndLevel)
{
    CObjectAnimations a(shortLimits());
    // Model (type 5, variant 9): level 0 with animation indices 5 and 8, level 1 with index 5. A static
    // description of index 5 keeps its own state.
    a.loadAnimationDescriptions({{5, description(5, 9, 0,
                                                 {{2, 1, "turn", "return (typeof turn == 'number' ? turn : 0) + 1"},
                                                  {1, 0, "", "return throttle * 2"}},
                                                 {1, 1, 1, 0, 0, 0})},
                                 {8, description(5, 9, 0, {{1, 2, "", "return throttle + time"}})},
                                 {5, description(5, 9, 1, {{5, 0, "", "return 0"}})}},
                                false);
    a.loadAnimationDescriptions({{5, description(5, 0, 0, {{1, 0, "", "return -1"}}, {7, 7, 7, 7, 7, 7})}}, true);
    EXPECT_TRUE(a.hasObjectScripts(5, 9));
    EXPECT_FALSE(a.hasObjectScripts(5, 0));
    EXPECT_EQ(a.staticState(5).parameters[0], 7.0f);
    EXPECT_EQ(a.dynamicState(5, 9, 0, 5).parameters[0], 1.0f);
    ASSERT_EQ(a.dynamicState(5, 9, 0, 5).commands->size(), 2);
    ASSERT_EQ(a.dynamicState(5, 9, 1, 5).commands->size(), 1);

    // Two objects of the model in one frame: each call sees its own parameters only.
    EXPECT_TRUE(a.runObjectScripts(5, 9, {{"throttle", 3.0f}}, 0, 0.5));
    const auto& level0 = *a.dynamicState(5, 9, 0, 5).commands;
    const auto& index8 = *a.dynamicState(5, 9, 0, 8).commands;
    EXPECT_EQ(level0[0].value, 1.0f);
    EXPECT_EQ(level0[1].value, 6.0f);
    EXPECT_EQ(index8[0].value, 3.5f);
    EXPECT_TRUE(a.runObjectScripts(5, 9, {}, 0, 1.0));
    EXPECT_EQ(level0[0].value, 2.0f); // its previous value was published under its name
    EXPECT_TRUE(std::isnan(level0[1].value));
    EXPECT_TRUE(a.runObjectScripts(5, 9, {{"throttle", 1.0f}}, 1, 1.0));
    EXPECT_EQ(a.dynamicState(5, 9, 1, 5).commands->at(0).value, 0.0f);
    EXPECT_FALSE(a.runObjectScripts(6, 9, {}, 0, 1.0));

    a.runStaticScripts(0.0, {});
    EXPECT_EQ(staticValue(a, 5, 0), -1.0f);
    EXPECT_EQ(level0[0].value, 2.0f); // untouched by the static run
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the script engine needs one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
