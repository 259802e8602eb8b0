// host-sim's script reader (statements, moments, refusals with their line), the bytes of the commands it sends,
// written here from the command layouts, and the lines it prints for answers.
#include "tools/host-sim/HostScript.h"

#include <QHostAddress>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Reads a T out of the bytes at an offset that need not be aligned for T, hence the copy instead
// of a pointer cast. The bytes are taken in host order, so the little-endian checks hold on a
// little-endian host. Nothing checks the range: the caller asserts the size first.
template <typename T>
T le(const QByteArray& b, int offset)
{
    T v;
    std::memcpy(&v, b.constData() + offset, sizeof(T));
    return v;
}
} // namespace

// The 18 script lines give 14 steps: the comment, the blank line and the two "at" lines make none.
// An "at" sets the moment for the statements after it until the next one.
TEST(HostScript, ReadsStatementsAtTheirMoments)
{
    const SHostScript s = parseHostScript(QStringLiteral("# a fly-over\n"
                                                         "rate 25\n"
                                                         "time 2024-07-21 10:17:00\n"
                                                         "pose 55.75 37.62 500 90 -10 0\n"
                                                         "\n"
                                                         "at 2.5\n"
                                                         "  fly 55.8 37.62 800 0 -5 0 10   # north\n"
                                                         "mode 0x8007\n"
                                                         "cloud 55.7 37.6 1500 14\n"
                                                         "object 17 40 1 55.76 37.63 150 45\n"
                                                         "at 12\n"
                                                         "intersect 3 55.7 37.6 1000 -30 45\n"
                                                         "grab /tmp/frame.png Map 3D view\n"
                                                         "clouds none\n"
                                                         "quit\n"
                                                         "cloud 44.4 44.5 2400 1 25 1200 60\n"
                                                         "object 3 3 0 44.0 44.0 0 30 ground\n"
                                                         "wait 90\n"));
    ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    // Stops the test on a wrong count, since the checks below index up to steps[13].
    ASSERT_EQ(s.steps.size(), 14);
    EXPECT_EQ(s.steps[0].kind, SHostStep::Rate);
    // The rate travels in the same field as a flight's duration and a wait's time-out, so its
    // meaning depends on the step's kind.
    EXPECT_EQ(s.steps[0].seconds, 25.0);
    EXPECT_EQ(s.steps[1].time.year, 2024);
    EXPECT_EQ(s.steps[1].time.month, 7);
    EXPECT_EQ(s.steps[1].time.hour, 10);
    EXPECT_EQ(s.steps[1].time.minute, 17);
    EXPECT_EQ(s.steps[2].pose.heading, 90.0f);
    // Statements before the first "at" belong to moment 0.
    EXPECT_EQ(s.steps[2].at, 0.0);
    EXPECT_EQ(s.steps[3].kind, SHostStep::Fly);
    EXPECT_EQ(s.steps[3].at, 2.5);
    EXPECT_EQ(s.steps[3].seconds, 10.0);
    // Lines count from 1, with comment and blank lines included, so the number matches what an
    // editor shows.
    EXPECT_EQ(s.steps[3].line, 7);
    EXPECT_EQ(s.steps[4].flags, 0x8007u);
    EXPECT_EQ(s.steps[5].cloud.cloudType(), 14);
    EXPECT_EQ(s.steps[6].head.objectId, 17u);
    EXPECT_EQ(s.steps[6].head.modelType, 40);
    EXPECT_EQ(s.steps[6].state.heading, 45.0f);
    EXPECT_EQ(s.steps[7].intersection.angle1, -30.0f);
    EXPECT_EQ(s.steps[7].at, 12.0);
    EXPECT_EQ(s.steps[8].file, QStringLiteral("/tmp/frame.png"));
    // The window title is the rest of the line, spaces included; the file name ends at the first
    // space.
    EXPECT_EQ(s.steps[8].window, QStringLiteral("Map 3D view"));
    EXPECT_EQ(s.steps[9].kind, SHostStep::NoClouds);
    EXPECT_EQ(s.steps[10].kind, SHostStep::Quit);
    // A cloud with its radius (km), depth (metres, a float in the 32-bit word) and density (percent, bits 10-16);
    // without them the three are 0.
    EXPECT_EQ(s.steps[5].cloud.value24, 0.0f);
    EXPECT_EQ(s.steps[5].cloud.value20, 0u);
    EXPECT_EQ(s.steps[11].cloud.value24, 25.0f);
    float depth = 0.0f;
    // Copies the bits, because converting the integer would give another number: 1200.0f is stored
    // as 0x44960000, which reads as 1150681088.
    std::memcpy(&depth, &s.steps[11].cloud.value20, 4);
    EXPECT_EQ(depth, 1200.0f);
    // Type 1 stays in the low bits and 60 percent starts at bit 10: 1 + 60 * 1024 = 61441.
    EXPECT_EQ(s.steps[11].cloud.typeWord, 1u | (60u << 10));
    // "ground": the altitude counts from the terrain (flag bit 30); without it the flags stay 0.
    EXPECT_EQ(s.steps[6].state.flags, 0u);
    EXPECT_EQ(s.steps[12].state.flags, 1u << 30);
    EXPECT_EQ(s.steps[13].kind, SHostStep::Wait);
    EXPECT_EQ(s.steps[13].seconds, 90.0);
}

TEST(HostScript, RefusesABadScriptWithTheLine)
{
    // Messages are compared whole, so a change of wording in the parser has to be repeated here.
    // "nan" needs its own refusal: it compares false with both bounds, so a test for "below or
    // above" would let it through. 0x1FFFFFFFF needs 33 bits, one more than the mode word has.
    const struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"pose 1 2 3 4 5 6\nteleport 1 2\n", "line 2: unknown statement \"teleport\""},
        {"pose 1 2 3 4 5\n", "line 1: a value is missing"},
        {"pose 91 2 3 4 5 6\n", "line 1: latitude 91 is outside [-90, 90]"},
        {"pose 1 2 3 4 5 6 7\n", "line 1: too many values"},
        {"at 5\nat 4\n", "line 2: moments must not go back (4 after 5)"},
        {"time 2024-13-01 10:00:00\n", "line 1: a time is YYYY-MM-DD HH:MM:SS"},
        {"mode 0x1FFFFFFFF\n", "line 1: \"0x1FFFFFFFF\" is not a whole number up to 4294967295"},
        {"altitude x 1 2\n", "line 1: \"x\" is not a whole number up to 4294967295"},
        {"rate 0\n", "line 1: rate 0 is outside [1, 200]"},
        {"fly 1 2 3 4 5 6 nan\n", "line 1: \"nan\" is not a number"},
        {"clouds all\n", "line 1: \"clouds none\" is the only form"},
        {"grab\n", "line 1: grab needs a file name"},
        {"object 1 1 0 44 44 0 0 above\n", "line 1: \"above\" after the heading: only \"ground\" may follow"},
        {"cloud 44 44 100 1 25 1200 101\n", "line 1: \"101\" is not a whole number up to 100"},
        {"cloud 44 44 100 1 -1\n", "line 1: radius -1 is outside [0, 20000]"},
        {"wait\n", "line 1: a value is missing"},
    };
    for (const auto& c : cases) {
        const SHostScript s = parseHostScript(QString::fromLatin1(c.text));
        EXPECT_EQ(s.error.toStdString(), c.error) << c.text;
        EXPECT_TRUE(s.steps.isEmpty());
    }
}

TEST(HostScript, PoseCommandBytes)
{
    SVisualCameraPose pose;
    pose.latitude = 55.5;
    pose.longitude = -37.25;
    pose.altitude = 1234.0f;
    pose.heading = 20.0f;
    pose.pitch = -10.0f;
    hostsim::SObjectUpdate o;
    o.head.modelType = 40;
    o.head.modelSubtype = 2;
    // Eight different bytes, so that a wrong byte order or a shifted offset shows in the check of
    // the id.
    o.head.objectId = 0x0102030405060708ull;
    o.head.lifetimeMs = 5000;
    o.state.latitude = 55.6;
    o.state.altitude = 150.0f;
    o.state.flags = 0x40000000u;
    const QByteArray b = hostsim::poseCommand(pose, {o});
    // code 1000 big-endian; the 44-byte pose (doubles then seven floats, little-endian); the big-endian count;
    // the 20-byte head (reserved, type, subtype, id, lifetime) and the 48-byte state.
    ASSERT_EQ(b.size(), 4 + 44 + 4 + 20 + 48);
    EXPECT_EQ(b.left(4).toHex(), QByteArray("000003e8"));
    // The pose starts after the 4-byte code: doubles at 4 and 12, then seven floats from 20 up to
    // 48.
    EXPECT_EQ(le<double>(b, 4), 55.5);
    EXPECT_EQ(le<double>(b, 12), -37.25);
    EXPECT_EQ(le<float>(b, 20), 1234.0f);
    EXPECT_EQ(le<float>(b, 24), 20.0f);
    EXPECT_EQ(le<float>(b, 28), -10.0f);
    // One object was passed; its head follows the count at 52 and its state at 72.
    EXPECT_EQ(b.mid(48, 4).toHex(), QByteArray("00000001"));
    EXPECT_EQ(le<quint32>(b, 52), 0u);
    EXPECT_EQ(le<quint16>(b, 56), 40);
    EXPECT_EQ(le<quint16>(b, 58), 2);
    // The id is little-endian, unlike the code and the count, so its bytes come out reversed.
    EXPECT_EQ(b.mid(60, 8).toHex(), QByteArray("0807060504030201"));
    EXPECT_EQ(le<quint32>(b, 68), 5000u);
    EXPECT_EQ(le<double>(b, 72), 55.6);
    EXPECT_EQ(le<float>(b, 88), 150.0f);
    // Offset 32 within the state. The value is bit 30, the one that "ground" sets in a script.
    EXPECT_EQ(le<quint32>(b, 104), 0x40000000u);

    // A query: code, then the answer address as a big-endian port and IPv4 address.
    const QByteArray ready =
        hostsim::command(1100, hostsim::answerAddress(0x1234, QHostAddress(QStringLiteral("127.0.0.1")).toIPv4Address()));
    EXPECT_EQ(ready.toHex(), QByteArray("0000044c12347f000001"));
}

TEST(HostScript, AnswerLines)
{
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("0000044c01")), QStringLiteral("answer 1100 ready=1"));
    // 1102: id, latitude, longitude, height, surface flag, valid (26 bytes, little-endian).
    QByteArray terrain = QByteArray::fromHex("0000044e") + QByteArray::fromHex("07000000");
    // These values are exact in binary, so the printed decimals do not depend on rounding.
    const double lat = 55.5, lon = 37.25;
    const float h = 150.5f;
    terrain += QByteArray(reinterpret_cast<const char*>(&lat), 8) + QByteArray(reinterpret_cast<const char*>(&lon), 8) +
               QByteArray(reinterpret_cast<const char*>(&h), 4) + QByteArray::fromHex("0001");
    EXPECT_EQ(hostsim::describeAnswer(terrain),
              QStringLiteral("answer 1102 id=7 lat=55.5000000 lon=37.2500000 height=150.50 surface=0 valid=1"));
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("000003f7" "2a00000000000000")),
              QStringLiteral("answer 1015 object=42"));
    // 2001: frame 1.5 ms, GPU 0.5 ms, interval 250 ms (little-endian floats), flags 1 (starting), frame number 42.
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("000007d1" "0000c03f" "0000003f" "00007a43" "01000000"
                                                           "2a000000")),
              QStringLiteral("answer 2001 frame=42 frame_ms=1.5 gpu_ms=0.5 interval_ms=250.0 starting"));
    // With flags 0 the line ends after the interval, without "starting".
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("000007d1" "00000000" "00000000" "00000000" "00000000"
                                                          "07000000")),
              QStringLiteral("answer 2001 frame=7 frame_ms=0.0 gpu_ms=0.0 interval_ms=0.0"));
    // One byte more than a readiness answer has: the length must fit too, not just the code.
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("0000044c0101")),
              QStringLiteral("answer 1100 of 6 bytes (not understood)"));
    // Too short to hold the 4-byte code, so there is no line to print.
    EXPECT_EQ(hostsim::describeAnswer(QByteArray::fromHex("0000")), QString());
}

// Both angles cross their seam: longitude 179 to -179 is 2 degrees and heading 350 to 10 is 20.
// Plain averages would give longitude 0 and heading 180, the opposite side in both cases.
TEST(HostScript, FlightsTurnTheShortWay)
{
    SVisualCameraPose a, b;
    a.latitude = 10.0;
    a.longitude = 179.0;
    a.heading = 350.0f;
    a.altitude = 100.0f;
    b.latitude = 20.0;
    b.longitude = -179.0;
    b.heading = 10.0f;
    b.altitude = 300.0f;
    const SVisualCameraPose m = hostsim::interpolatePose(a, b, 0.5);
    EXPECT_DOUBLE_EQ(m.latitude, 15.0);
    // 180 and -180 are the same meridian, so either sign is accepted.
    EXPECT_NEAR(std::abs(m.longitude), 180.0, 1e-9);
    // Brings a heading of 360 to 0, as both mean north.
    EXPECT_NEAR(std::fmod(m.heading + 360.0f, 360.0f), 0.0f, 1e-4f);
    EXPECT_EQ(m.altitude, 200.0f);
    // A fraction past 1 stays at the end pose; carrying the line on would give latitude 30.
    EXPECT_EQ(hostsim::interpolatePose(a, b, 2.0).latitude, 20.0);
}
