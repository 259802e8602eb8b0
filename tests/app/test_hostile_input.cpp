// The 3D view under hostile input, as separate processes: the real program against map-server-sim, this test as
// its UDP host. One process per group of faults that do not interfere: what a map server sends (image bombs, deep
// object descriptions, model answers that decode to gigabytes, animation scripts that escape a careless sandbox,
// forests whose imposters take long to capture), and what a host sends (two short datagrams that joined would read
// as a quit, floods of distinct ids for every per-id table, refused times and aerosol values). After each the view
// still answers a terrain height query, its resident memory stayed within 256 MiB of its level before each flood,
// and command 0 ends it within 2 s with exit code 0. Commands are written from the stream's layout: big-endian codes
// and stream integers, little-endian raw records.
#include "ViewerProcess3D.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
constexpr qint64 kMemoryBound = qint64(256) << 20;
constexpr int kQuitMs = 2000; // what command 0 may take from the moment the view has it
constexpr int kAnswerMs = 30000; // a hang bound for an answer on a loaded machine

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6371000.0;
// The camera: 6 km up over the simulator's flat terrain at 250 m, looking north and 12 degrees down.
constexpr double kLatitude = 43.9;
constexpr double kLongitude = 45.0;
constexpr float kAltitude = 6000.0f;
constexpr float kPitch = -12.0f;
// The simulator's model type 12 (its box building).
constexpr quint16 kModelType = 12;
constexpr quint16 kModelVariant = 1;

// A QString as the stream writes it: uint32 byte length, UTF-16 big-endian units.
void putString(QByteArray& out, const QString& s)
{
    putBE<quint32>(out, quint32(s.size() * 2));
    for (QChar c : s)
        putBE<quint16>(out, c.unicode());
}
void putStringList(QByteArray& out, const QStringList& list)
{
    putBE<quint32>(out, quint32(list.size()));
    for (const QString& s : list)
        putString(out, s);
}
void putPoint(QByteArray& out, double latitude, double longitude, float altitude)
{
    putDoubleLE(out, latitude);
    putDoubleLE(out, longitude);
    putFloatLE(out, altitude);
}

// 1000 with one object update: the 20-byte head (unused word, model type, variant, id, lifetime 0) and the 48-byte
// state (latitude, longitude, altitude, heading, pitch, roll, flags 0, 8 bytes, reference altitude 0).
QByteArray poseWithObject(quint64 id, double latitude, double longitude, float altitude)
{
    QByteArray d = Host::code(1000);
    putDoubleLE(d, kLatitude);
    putDoubleLE(d, kLongitude);
    for (float v : {kAltitude, 0.0f, kPitch, 0.0f, 0.0f, 0.0f, 0.0f})
        putFloatLE(d, v);
    putBE<qint32>(d, 1);
    putLE<quint32>(d, 0);
    putLE<quint16>(d, kModelType);
    putLE<quint16>(d, kModelVariant);
    putLE<quint64>(d, id);
    putLE<quint32>(d, 0);
    putDoubleLE(d, latitude);
    putDoubleLE(d, longitude);
    for (float v : {altitude, 0.0f, 0.0f, 0.0f})
        putFloatLE(d, v);
    putLE<quint32>(d, 0);
    putLE<quint64>(d, 0);
    putFloatLE(d, 0.0f);
    return d;
}

// The 1102 answer (30 bytes) of a request id among the answers so far.
bool answered(Host& host, quint32 id)
{
    for (const QByteArray& d : host.answers())
        if (d.size() == 30 && qFromBigEndian<qint32>(d.constData()) == 1102
            && qFromLittleEndian<quint32>(d.constData() + 4) == id)
            return true;
    return false;
}

// Asks the height under the camera with request id until it is answered (true) or the bound passes.
bool heightAnswered(Host& host, quint32 id)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAnswerMs) {
        host.altitudeQuery(id, kLatitude, kLongitude);
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 1000) {
            if (answered(host, id))
                return true;
            QThread::msleep(20);
        }
    }
    return false;
}

class HostileInput : public ViewerProcess3D
{
protected:
    // Starts the simulator with the options and the view against it, waits for its command port and for the scene
    // to be ready over the simulator's flat terrain (its first tiles in: the baseline of the resident memory is taken
    // then); the simulator stays with the test.
    std::unique_ptr<Host> start(const QStringList& simOptions)
    {
        m_sim = std::make_unique<Simulator>(QStringList{"--flat", "250"} + simOptions);
        if (!m_sim->ready())
            return nullptr;
        auto host = startViewer(*m_sim);
        if (!host->waitUntilListening(kStartMs))
            return nullptr;
        const auto look = [&] {
            host->time(2024, 6, 21, 8, 30);
            host->pose(kLatitude, kLongitude, kAltitude, 0.0f, kPitch);
        };
        look();
        if (!host->waitUntilReady(kLoadMs, look))
            return nullptr;
        m_baseline = residentBytes();
        return host;
    }
    // Samples the view's resident memory for ms while work runs between the samples; the highest sample.
    qint64 highestResidentWhile(int ms, const std::function<void()>& work = {})
    {
        qint64 highest = residentBytes();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (work)
                work();
            else
                QThread::msleep(100);
            highest = std::max(highest, residentBytes());
        }
        return highest;
    }
    // Command 0 ends the view with exit code 0 within 2 s of the view taking it: the view arms its quit deadline
    // when it takes the command (logged), and ends by then whatever its teardown still waits for. The wall time
    // measured here adds the machine's scheduling (a machine loaded several times over delays every thread), so it
    // is printed and bounded only against a hang.
    void expectQuickQuit(Host& host)
    {
        const qint64 ms = quitTime(host, 30000);
        const QString out = output();
        std::printf("command 0 ended the view after %lld ms (%s)\n", ms,
                    out.contains("quit: the teardown did not end") ? "at its quit deadline" : "its teardown ended");
        EXPECT_GE(ms, 0) << "the view did not end";
        const QRegularExpression armed(QStringLiteral("quit: command 0 taken; the program ends within (\\d+) ms"));
        const QRegularExpressionMatch match = armed.match(out);
        ASSERT_TRUE(match.hasMatch()) << "the view armed no quit deadline";
        EXPECT_LT(match.captured(1).toInt(), kQuitMs);
        EXPECT_EQ(m_viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_viewer.exitCode(), 0);
    }
    void TearDown() override
    {
        ViewerProcess3D::TearDown();
        if (HasFailure()) {
            // What the view said last, for the failures above.
            const QStringList lines = output().split(QLatin1Char('\n'));
            std::printf("%s\n", qPrintable(lines.mid(std::max(0, int(lines.size()) - 60)).join('\n')));
        }
    }

    std::unique_ptr<Simulator> m_sim;
    qint64 m_baseline = 0;
};
} // namespace

// What a map server sends: raster images of a few hundred bytes whose headers state 20000 x 20000 pixels (they
// took the view from 1.4 to 4.7 GB and made it deaf to command 0), object descriptions nested 100000 and 20000
// deep in the start answer (a stack overflow, a stall), model answers of four compressed 8192 x 8192 textures
// (1 GB decoded), animation scripts whose result loops in its number conversion or that double a string 27
// times, and forests whose imposters take long to capture.
TEST_F(HostileInput, MapServerContent)
{
    auto host = start({"--hostile", "image-bomb,deep-xml,model-bomb,scripts", "--forest"});
    ASSERT_TRUE(host) << output().toStdString();

    // The object whose model answer brings the textures and the scripts: 60 m ahead, in the middle of the view.
    const double ahead = 60.0;
    const double latitude = kLatitude + ahead / kEarthRadius * 180.0 / kPi;
    const float altitude = kAltitude - float(ahead * std::tan(-kPitch * kPi / 180.0)) - 4.0f;
    const qint64 highest = highestResidentWhile(15000, [&] {
        host->send(poseWithObject(7, latitude, kLongitude, altitude));
        QThread::msleep(200);
    });
    std::printf("resident: %lld MiB before, at most %lld MiB after\n", m_baseline >> 20, highest >> 20);
    EXPECT_TRUE(waitFor([&] { return m_sim->poll().join('\n').contains("type=model"); }, kAnswerMs))
        << "no model was asked for";

    EXPECT_TRUE(heightAnswered(*host, 7001));
    EXPECT_LT(highest - m_baseline, kMemoryBound);
    expectQuickQuit(*host);
    // What the view logged (all of it is read once it has ended).
    const QString out = output();
    EXPECT_TRUE(out.contains("object description of type 3 refused")) << "the deep descriptions were not refused";
    EXPECT_TRUE(out.contains("what is left of the answer's budget")) << "the textures were not refused";
    EXPECT_TRUE(out.contains("animation scripts: script")) << "the scripts were not stopped";
}

// What a host sends: the datagrams 00 00 and 00 00 03 e8 back to back (joined, they read as a quit), then floods of
// distinct ids for labels, event labels, video frames, symbol lines, tracks, symbol graphics (lidar sensors),
// terrain intersections and terrain heights, and refused times and aerosol values.
TEST_F(HostileInput, HostCommands)
{
    auto host = start({});
    ASSERT_TRUE(host) << output().toStdString();

    for (int i = 0; i < 50; ++i) {
        host->send(QByteArray::fromHex("0000"));
        host->send(QByteArray::fromHex("000003e8"));
    }
    ASSERT_FALSE(m_viewer.waitForFinished(1000)) << "two short datagrams ended the view\n" << output().toStdString();
    const int readyBefore = host->readyAnswers().size();
    host->readyQuery();
    EXPECT_TRUE(waitFor([&] { return host->readyAnswers().size() > readyBefore; }, kAnswerMs));

    // Refused times (month 13) and aerosol values (not a number): one log line per kind.
    QByteArray badTime = Host::code(1002);
    putLE<quint16>(badTime, 2024);
    badTime.append(char(13)).append(char(1)).append(char(12)).append(char(0));
    putFloatLE(badTime, 0.0f);
    QByteArray badAerosol = Host::code(1003);
    putFloatLE(badAerosol, std::nanf(""));
    putFloatLE(badAerosol, 45.0f);
    badAerosol.append(char(0));
    for (int i = 0; i < 300; ++i)
        host->send(badTime + badAerosol);

    m_baseline = residentBytes();
    const QString text = QString(60, QLatin1Char('x'));
    QByteArray frame(120 * 120 * 4, '\x7f');
    int next = 1;
    struct SFlood
    {
        const char* name;
        std::function<QByteArray(int)> command;
    };
    const QVector<SFlood> floods = {
        {"object labels",
         [&](int i) {
             QByteArray d = Host::code(1016);
             putBE<quint64>(d, quint64(i));
             putStringList(d, {text, text, text});
             putLE<quint32>(d, 0);
             putLE<quint32>(d, 0xFF00FF);
             putLE<quint32>(d, 0);
             return d;
         }},
        {"event labels",
         [&](int i) {
             QByteArray d = Host::code(1022);
             putPoint(d, kLatitude + i * 1e-6, kLongitude, 300.0f);
             putBE<quint32>(d, 0xFFFFFF00u);
             putStringList(d, {text, text});
             return d;
         }},
        {"video frames",
         [&](int i) {
             QByteArray d = Host::code(1028);
             putBE<quint64>(d, quint64(i));
             putBE<quint32>(d, quint32(frame.size()));
             d += frame;
             putLE<quint32>(d, 0x00FF00);
             putLE<quint32>(d, (120u << 1) | (120u << 11));
             return d;
         }},
        {"symbol lines",
         [&](int i) {
             QByteArray d = Host::code(1023);
             putBE<qint32>(d, 4);
             for (int f = 0; f < 4; ++f) {
                 putBE<qint32>(d, 2);
                 putPoint(d, kLatitude + i * 1e-5, kLongitude, 300.0f);
                 putPoint(d, kLatitude + i * 1e-5, kLongitude + 0.01, 300.0f);
                 putBE<quint32>(d, 0xFFFF0000u);
                 putString(d, text);
             }
             return d;
         }},
        {"tracks",
         [&](int i) {
             QByteArray d = Host::code(1017);
             putBE<quint64>(d, quint64(i));
             putBE<qint32>(d, 8);
             for (int p = 0; p < 8; ++p) {
                 putPoint(d, kLatitude + p * 1e-4, kLongitude, 500.0f);
                 putFloatLE(d, 0.0f);
                 putLE<quint32>(d, quint32(p * 1000));
             }
             putLE<quint32>(d, 1u << 1);
             putLE<quint32>(d, 0);
             putFloatLE(d, 0.0f);
             return d;
         }},
        {"lidar sensors",
         [&](int i) {
             QByteArray d = Host::code(1026);
             putBE<quint64>(d, quint64(i));
             putLE<quint32>(d, 0xFF0000);
             putLE<quint32>(d, 0x00FF00);
             putLE<quint32>(d, 2u | (4u << 3));
             putFloatLE(d, 0.0f);
             putFloatLE(d, 90.0f);
             return d;
         }},
        {"terrain intersections",
         [&](int i) {
             QByteArray d = Host::code(1102);
             putLE<quint32>(d, quint32(100000 + i));
             putPoint(d, kLatitude, kLongitude, 1000.0f);
             putFloatLE(d, 0.0f);
             putFloatLE(d, -30.0f);
             return d + host->answerAddress();
         }},
        {"terrain heights",
         [&](int i) {
             // Points far from every tile: they stay pending.
             QByteArray d = Host::code(1101);
             putLE<quint32>(d, quint32(200000 + i));
             putDoubleLE(d, -60.0 + i * 1e-5);
             putDoubleLE(d, -120.0);
             return d + host->answerAddress();
         }},
    };
    // Waits until the view has taken everything sent so far: a ready query sent now is answered after it (sent
    // again while none comes: a datagram may be dropped while the view is behind).
    const auto drained = [&] {
        const int before = host->readyAnswers().size();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kAnswerMs) {
            host->readyQuery();
            if (waitFor([&] { return host->readyAnswers().size() > before; }, 1000))
                return true;
        }
        return false;
    };
    for (const SFlood& flood : floods) {
        EXPECT_TRUE(drained()) << flood.name;
        const qint64 before = residentBytes();
        const qint64 highest = highestResidentWhile(2500, [&] {
            for (int k = 0; k < 200; ++k)
                host->send(flood.command(next++));
            QThread::msleep(10);
        });
        EXPECT_TRUE(drained()) << flood.name;
        const qint64 after = std::max(highest, residentBytes());
        std::printf("%s: resident %lld MiB before, at most %lld MiB during and after (%d ids so far)\n", flood.name,
                    before >> 20, after >> 20, next);
        EXPECT_LT(after - before, kMemoryBound) << flood.name;
        ASSERT_FALSE(m_viewer.waitForFinished(0)) << flood.name << "\n" << output().toStdString();
    }
    std::printf("resident: %lld MiB before the floods, %lld MiB after all of them\n", m_baseline >> 20,
                residentBytes() >> 20);

    EXPECT_TRUE(heightAnswered(*host, 7002));
    expectQuickQuit(*host);
    const QString out = output();
    EXPECT_EQ(out.count("no such date and time"), 1);
    EXPECT_EQ(out.count("aerosol value is not a number"), 1);
}
