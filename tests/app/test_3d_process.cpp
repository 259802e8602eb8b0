// The 3D view end to end as separate processes: the real program (a copy in a temporary tree) in its 3D view,
// map-server-sim serving it over loopback TCP, and this test as the host on UDP. Commands are written and answers
// read byte for byte as the command stream defines them: a big-endian int32 code, big-endian stream integers and
// raw little-endian records. Every wait is bounded; the bounds are hang guards for a loaded machine, not speed goals.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "HostCommands3D.h"
#include "ViewerProcess3D.h"

namespace
{
// A quit ends the program within kQuitMs; a machine loaded several times over gets kLoadedMachineMs more (the
// process is scheduled late, and so is the test). kQuitHangMs only guards against a hang.
constexpr qint64 kQuitMs = 2000;
constexpr qint64 kLoadedMachineMs = 2000;
constexpr int kQuitHangMs = 30000;
// The line the view logs once its first frame with terrain is drawn (the end of its start stage of first tiles).
const QString kFirstPictureLine = QStringLiteral("loading the first tiles took");

class ThreeDProcess : public ViewerProcess3D
{
public:
    using ViewerProcess3D::output;

protected:
    // Whether the quit deadline ended the program rather than its own teardown.
    bool forcedEnd() { return output().contains("did not end within"); }
    void readyAfterBadVectorAnswers(const QStringList& faults);
    // Runs host-sim with a script against the view at port; the script's grab writes name.png, which is returned
    // (also saved twice its size into the binary folder as process3d_name.png).
    QImage grabWithHostSim(quint16 port, const QString& script, const QString& name, int waitMs)
    {
        const QString png = m_tmp.filePath(name + QStringLiteral(".png"));
        QFile file(m_tmp.filePath(name + QStringLiteral(".txt")));
        file.open(QIODevice::WriteOnly);
        file.write(QString(script).replace(QStringLiteral("%PNG%"), png).toUtf8());
        file.close();
        QProcess hostSim;
        hostSim.setProcessChannelMode(QProcess::MergedChannels);
        hostSim.start(QStringLiteral(VIEWER_BIN_DIR "/host-sim"), {"--port", QString::number(port), file.fileName()});
        if (!hostSim.waitForFinished(waitMs)) {
            hostSim.kill();
            hostSim.waitForFinished(5000);
        }
        const QImage image = QImage(png).convertToFormat(QImage::Format_RGB888);
        if (!image.isNull())
            image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/process3d_%1.png").arg(name));
        EXPECT_EQ(image.size(), QSize(160, 128)) << name.toStdString() << ": " << hostSim.readAll().toStdString();
        return image;
    }
};

// Raw little-endian values of an answer at a byte offset.
float floatAt(const QByteArray& d, int offset)
{
    const quint32 bits = qFromLittleEndian<quint32>(d.constData() + offset);
    float v = 0;
    std::memcpy(&v, &bits, 4);
    return v;
}
double doubleAt(const QByteArray& d, int offset)
{
    const quint64 bits = qFromLittleEndian<quint64>(d.constData() + offset);
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
}
quint32 wordAt(const QByteArray& d, int offset)
{
    return qFromLittleEndian<quint32>(d.constData() + offset);
}

// The X window of the first visible window named name, 0 when there is none. (These two are defined at the end of
// the file, away from the X headers' macros.)
unsigned long findWindow(const QString& name);
// Sends the window the close request a window manager sends (WM_DELETE_WINDOW); false when it cannot be sent.
bool askToCloseWindow(unsigned long window);

// Poses near the simulator's cone, looking down a little, at midsummer morning.
void lookAtTheHills(Host& host)
{
    host.time(2024, 6, 21, 8, 0);
    host.pose(44.0, 44.0, 3000.0f, 45.0f, -20.0f);
}
} // namespace

// Over flat relief at 250 m: 1100 answers 0 while tiles are still coming (the first ones are held back by the
// simulator) and 1 once nothing wanted is missing or pending; then an altitude query with id 7 is answered by one
// 30-byte datagram 1102 holding id 7, the point, a height of about 250 m and the final byte 1.
TEST_F(ThreeDProcess, ReadinessAndTerrainAltitudeOverFlatRelief)
{
    Simulator sim({"--flat", "250", "--delay", "2000", "--fault-count", "3", "--log-requests"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();

    // Straight down: few tiles to load.
    host->time(2024, 6, 21, 8, 0);
    host->pose(44.0, 44.0, 3000.0f, 45.0f, -89.0f);
    ASSERT_TRUE(waitFor([&] { return !sim.requests("relief").isEmpty(); }, kStartMs)) << output().toStdString();
    const int before = host->readyAnswers().size();
    host->readyQuery();
    ASSERT_TRUE(waitFor([&] { return host->readyAnswers().size() > before; }, 5000));
    EXPECT_EQ(host->readyAnswers().value(before), 0) << "ready while the first tiles are held back";

    QElapsedTimer loading;
    loading.start();
    ASSERT_TRUE(host->waitUntilReady(kLoadMs, [&] { host->pose(44.0, 44.0, 3000.0f, 45.0f, -89.0f); }))
        << output().toStdString();

    std::printf("ready after %lld ms, %d relief requests\n", qint64(loading.elapsed()), int(sim.requests("relief").size()));
    QList<QByteArray> answers = host->answers();
    const int seen = answers.size();
    host->altitudeQuery(7, 44.05, 44.05);
    waitFor([&] { return host->answers().size() > seen; }, 10000);
    QThread::msleep(1500); // a second answer would come now
    answers = host->answers().mid(seen);
    QList<QByteArray> terrain;
    for (const QByteArray& d : answers)
        if (d.size() >= 4 && qFromBigEndian<qint32>(d.constData()) == 1102)
            terrain.append(d);
    ASSERT_EQ(terrain.size(), 1);
    const QByteArray& d = terrain.first();
    ASSERT_EQ(d.size(), 30);
    EXPECT_EQ(qFromLittleEndian<quint32>(d.constData() + 4), 7u);
    double latitude = 0, longitude = 0;
    float height = 0;
    quint64 bits = qFromLittleEndian<quint64>(d.constData() + 8);
    std::memcpy(&latitude, &bits, 8);
    bits = qFromLittleEndian<quint64>(d.constData() + 16);
    std::memcpy(&longitude, &bits, 8);
    const quint32 hbits = qFromLittleEndian<quint32>(d.constData() + 24);
    std::memcpy(&height, &hbits, 4);
    EXPECT_NEAR(latitude, 44.05, 1e-6);
    EXPECT_NEAR(longitude, 44.05, 1e-6);
    EXPECT_NEAR(height, 250.0f, 2.0f);
    EXPECT_EQ(quint8(d[29]), 1);

    EXPECT_TRUE(quitViewer(*host, 15000));
}

// The view at a pose straight down over flat relief, with a simulator whose 3D vector server answers its first tile
// requests badly (faults: map-server-sim's fault options) and then well: the tiles of the first request are asked
// for again once the bad answers are known, and the view reports itself ready (1100 answers 1).
void ThreeDProcess::readyAfterBadVectorAnswers(const QStringList& faults)
{
    Simulator sim(QStringList{"--flat", "250", "--fault-mode", "5", "--log-requests"} + faults);
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    host->time(2024, 6, 21, 8, 0);
    host->pose(44.0, 44.0, 3000.0f, 45.0f, -89.0f);
    ASSERT_TRUE(waitFor([&] { return !sim.requests("visual").isEmpty(); }, kStartMs)) << output().toStdString();
    QElapsedTimer loading;
    loading.start();
    const bool ready = host->waitUntilReady(kLoadMs, [&] { host->pose(44.0, 44.0, 3000.0f, 45.0f, -89.0f); });
    const QList<QList<QPair<int, quint64>>> requests = sim.requests("visual");
    std::printf("%s: ready after %lld ms, %d vector requests\n", qPrintable(faults.join(' ')),
                qint64(loading.elapsed()), int(requests.size()));
    EXPECT_TRUE(ready) << output().toStdString();
    ASSERT_FALSE(requests.isEmpty());
    QSet<QPair<int, quint64>> again;
    for (int i = 1; i < requests.size(); ++i)
        for (const auto& tile : requests[i])
            again.insert(tile);
    for (const auto& tile : requests.first())
        EXPECT_TRUE(again.contains(tile)) << "level " << tile.first << " key " << tile.second << " not asked again";
    EXPECT_TRUE(quitViewer(*host, 15000));
}

// Three malformed answers: the controller sends the request again twice, then gives it up, and the scene asks again.
TEST_F(ThreeDProcess, ReadyAfterAGivenUpTileRequest)
{
    readyAfterBadVectorAnswers({"--malformed", "garbage", "--fault-count", "3"});
}

// Two answers without the tiles asked for: the tiles are asked for again once they are overdue (20 s).
TEST_F(ThreeDProcess, ReadyAfterTileAnswersThatLeftTheTilesOut)
{
    readyAfterBadVectorAnswers({"--no-tiles", "--fault-count", "2"});
}

// Command 0 while every tile request stays unanswered ends the program with exit code 0 within 2 s (and a margin
// for a loaded machine).
TEST_F(ThreeDProcess, CommandZeroDuringLoadingEndsTheProgram)
{
    Simulator sim({"--silent"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    lookAtTheHills(*host);
    ASSERT_TRUE(waitFor([&] { return sim.poll().join('\n').contains("unanswered relief"); }, kStartMs));

    const qint64 ms = quitTime(*host, kQuitHangMs);
    std::printf("ended %lld ms after command 0%s\n", ms, forcedEnd() ? " (by the quit deadline)" : "");
    ASSERT_GE(ms, 0) << output().toStdString();
    EXPECT_LT(ms, kQuitMs + kLoadedMachineMs);
    EXPECT_EQ(m_viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_viewer.exitCode(), 0) << output().toStdString();
}

// The command port is open from the program's start on, before the scene's GL set-up has ended (the log says the
// port is open before "glReady"): 1100 answers the 5 bytes 1100, 0 (not ready); 1103 answers 48 bytes with the pose
// the host has just sent (the receiver takes poses while the view starts); 2001 is answered by the next frame the
// view paints: 24 bytes, the code, the frame's time on the GUI thread, its GPU time and the time since the frame
// before (little-endian floats, ms), a flag word whose bit 0 says that a start stage still runs (no tile comes, so
// the first tiles are still loading), and the frame's number; a later query gets a later frame.
TEST_F(ThreeDProcess, TheHostIsAnsweredWhileTheViewStarts)
{
    Simulator sim({"--silent"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    EXPECT_EQ(host->answersOf(1100).first().toHex(), QByteArray("0000044c00"));

    host->pose(44.0, 45.0, 3000.0f, 45.0f, -20.0f);
    host->cameraQuery();
    ASSERT_TRUE(waitFor([&] { return !host->answersOf(1103).isEmpty(); }, 20000));
    const QByteArray pose = host->answersOf(1103).first();
    ASSERT_EQ(pose.size(), 48);
    EXPECT_NEAR(doubleAt(pose, 4), 44.0, 1e-6);
    EXPECT_NEAR(doubleAt(pose, 12), 45.0, 1e-6);
    EXPECT_NEAR(floatAt(pose, 20), 3000.0f, 1.0f);

    // The view paints once its GL set-up is done; a query every half second until one is answered.
    const auto statistics = [&](int after) {
        QElapsedTimer clock;
        clock.start();
        while (host->answersOf(2001).size() <= after && clock.elapsed() < kStartMs) {
            host->statisticsQuery();
            waitFor([&] { return host->answersOf(2001).size() > after; }, 500);
        }
        return host->answersOf(2001).value(after);
    };
    const QByteArray first = statistics(0);
    ASSERT_EQ(first.size(), 24) << output().toStdString();
    EXPECT_EQ(qFromBigEndian<qint32>(first.constData()), 2001);
    for (int offset : {4, 8, 12}) {
        EXPECT_TRUE(std::isfinite(floatAt(first, offset))) << offset;
        EXPECT_GE(floatAt(first, offset), 0.0f) << offset;
    }
    EXPECT_EQ(wordAt(first, 16), 1u) << "a start stage runs while no tile has come";
    EXPECT_GE(wordAt(first, 20), 1u);
    const int seen = host->answersOf(2001).size();
    const QByteArray later = statistics(seen);
    ASSERT_EQ(later.size(), 24);
    EXPECT_GT(wordAt(later, 20), wordAt(host->answersOf(2001).value(seen - 1), 20));

    // The log says the stage once, with its time, when the workers are ready.
    ASSERT_TRUE(waitFor([&] { return output().contains("opening the GL contexts took"); }, kStartMs))
        << output().toStdString();
    const QString log = output();
    EXPECT_EQ(log.count(QRegularExpression("opening the GL contexts took \\d+ ms")), 1);
    const int open = log.indexOf(QRegularExpression("UDP command port \\d+ open"));
    EXPECT_GE(open, 0);
    EXPECT_LT(open, log.indexOf("glReady")) << log.toStdString();
    EXPECT_TRUE(quitViewer(*host, 15000));
}

// The end asked for at other moments of the start: command 0 as soon as the host is heard (the scene's GL set-up and
// the atmosphere may still run), the window closed as a window manager closes it (WM_DELETE_WINDOW) while tiles
// stream in after the first picture (the simulator answers each tile request late), and the window closed 0.5 s and
// 2 s after it appeared at a first start without a shader cache (the scene's GL set-up takes seconds then). Each time
// the program ends with exit code 0 within 2 s (and a margin for a loaded machine).
TEST_F(ThreeDProcess, TheProgramEndsWhenAskedAtEveryMomentOfTheStart)
{
    struct SMoment
    {
        const char* name;
        QStringList simulator;
        std::function<bool(ThreeDProcess&, Host&)> reached;
        bool closeWindow; // else command 0
        bool coldStart;   // no shader cache: every program is compiled anew
    };
    const auto windowShownFor = [](int ms) {
        return [ms](ThreeDProcess&, Host&) {
            if (!waitFor([] { return findWindow("Viewer") != 0; }, kStartMs))
                return false;
            QThread::msleep(ulong(ms));
            return true;
        };
    };
    const SMoment moments[] = {
        {"command 0 as soon as the host is heard", {}, [](ThreeDProcess&, Host&) { return true; }, false, false},
        {"the window closed 0.5 s after it appeared, cold start", {}, windowShownFor(500), true, true},
        {"the window closed 2 s after it appeared, cold start", {}, windowShownFor(2000), true, true},
        {"the window closed while tiles stream in",
         {"--delay", "400"},
         [](ThreeDProcess& test, Host& host) {
             return waitFor(
                 [&] {
                     lookAtTheHills(host);
                     return test.output().contains(kFirstPictureLine);
                 },
                 kLoadMs);
         },
         true,
         false},
    };
    for (const SMoment& moment : moments) {
        SCOPED_TRACE(moment.name);
        m_output.clear();
        m_extraEnvironment = moment.coldStart ? QStringList{"MESA_SHADER_CACHE_DISABLE=true"} : QStringList();
        Simulator sim(moment.simulator);
        ASSERT_TRUE(sim.ready());
        auto host = startViewer(sim);
        ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
        ASSERT_TRUE(moment.reached(*this, *host)) << output().toStdString();
        // The window is looked up before the clock starts: on a loaded machine the search alone can take seconds.
        const unsigned long window = moment.closeWindow ? findWindow("Viewer") : 0;
        if (moment.closeWindow) {
            ASSERT_NE(window, 0ul) << "no window named Viewer";
        }
        QElapsedTimer clock;
        clock.start();
        if (moment.closeWindow)
            ASSERT_TRUE(askToCloseWindow(window));
        else
            host->quit();
        m_viewer.waitForFinished(kQuitHangMs);
        const qint64 ms = clock.elapsed();
        std::printf("%s: ended after %lld ms%s\n", moment.name, ms, forcedEnd() ? " (by the quit deadline)" : "");
        ASSERT_EQ(m_viewer.state(), QProcess::NotRunning) << output().toStdString();
        EXPECT_LT(ms, kQuitMs + kLoadedMachineMs) << output().toStdString();
        EXPECT_EQ(m_viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_viewer.exitCode(), 0) << output().toStdString();
        if (moment.closeWindow) {
            // The deadline runs from the close the window took, not from a later end of the event loop.
            EXPECT_TRUE(output().contains("quit: the window closed; the program ends within")) << output().toStdString();
        }
    }
}

namespace
{
// Per row of an image: the mean of blue minus red and the mean luminance.
struct SRowProfile
{
    QVector<double> blueness, luminance;
};
SRowProfile rowProfile(const QImage& image)
{
    SRowProfile p;
    for (int y = 0; y < image.height(); ++y) {
        double b = 0, l = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            b += c.blueF() - c.redF();
            l += 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
        }
        p.blueness.append(b / image.width());
        p.luminance.append(l / image.width());
    }
    return p;
}
double mean(const QVector<double>& v, double from, double to) // rows as fractions of the height
{
    const int a = int(from * v.size()), b = std::max(a + 1, int(to * v.size()));
    double sum = 0;
    for (int i = a; i < b; ++i)
        sum += v[i];
    return sum / (b - a);
}
// The first row from the top where the values fall below the middle of the top and bottom tenths: the horizon
// between a sky and the ground, as a fraction of the height.
double horizonRow(const QVector<double>& v)
{
    const double middle = (mean(v, 0.0, 0.1) + mean(v, 0.9, 1.0)) / 2;
    for (int y = 0; y < v.size(); ++y)
        if (v[y] < middle)
            return double(y) / v.size();
    return 1.0;
}
} // namespace

// Over the simulator's hills from 6000 m (higher than any of them near by), the view as a user sees it: the
// window grabbed by host-sim from the X display. At noon the sky is blue-dominant above the horizon and the
// terrain below it, the horizon low in the frame when the camera pitches up and high when it pitches down; at
// dusk the sky stays brighter than the ground, and at night the frame is dark. The GL debug output of the whole
// run holds no error.
TEST_F(ThreeDProcess, SkyAndTerrainAtNoonDuskAndNight)
{
    Simulator sim({});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();

    // 45 E: local noon is near 09:00 UTC; at 44 N on midsummer the sun sets near 16:40 UTC.
    const auto grab = [&](const QString& time, float pitch, const char* name) {
        return grabWithHostSim(host->viewPort(),
                               QStringLiteral("time %1\npose 44.0 44.0 6000 225 %2 0\nat 4\ngrab %PNG% Viewer\nend\n")
                                   .arg(time)
                                   .arg(double(pitch)),
                               QString::fromLatin1(name), 60000);
    };

    // Tiles of the view first: ready, or coarse tiles after a while (they show sky and ground as well). The first
    // readiness also waits for the view's programs (a frame that left no pass out): on a loaded machine the start
    // screen may still show for minutes, so the first wait is the long one.
    int readyMs = kLoadMs;
    for (float pitch : {8.0f, -8.0f}) {
        host->time(2024, 6, 21, 9, 0);
        host->pose(44.0, 44.0, 6000.0f, 225.0f, pitch);
        host->waitUntilReady(readyMs, [&] { host->pose(44.0, 44.0, 6000.0f, 225.0f, pitch); });
        readyMs = 30000;
    }
    const QImage up = grab("2024-06-21 09:00:00", 8.0f, "noon_up");
    const QImage down = grab("2024-06-21 09:00:00", -8.0f, "noon_down");
    const QImage dusk = grab("2024-06-21 16:55:00", 8.0f, "dusk");
    const QImage night = grab("2024-06-21 20:30:00", 8.0f, "night");
    ASSERT_FALSE(up.isNull() || down.isNull() || dusk.isNull() || night.isNull());

    const SRowProfile pu = rowProfile(up), pd = rowProfile(down), pk = rowProfile(dusk), pn = rowProfile(night);
    // Noon: a blue sky over less blue ground, the horizon where the pitch puts it. The camera's vertical field of
    // view is left to the view: for half-angles from 15 to 45 degrees, up 8 degrees (with 2.5 degrees of horizon dip
    // below) puts the horizon 0.59 to 0.85 of the height down, down 8 degrees 0.32 to 0.45, and the 16 degrees
    // between them move it by 0.14 to 0.53 of the height. The haze over the horizon is less blue than the sky: the
    // row found lies up to 0.06 above the line.
    for (const SRowProfile* p : {&pu, &pd}) {
        EXPECT_GT(mean(p->blueness, 0.0, 0.1), 0.05);
        EXPECT_GT(mean(p->blueness, 0.0, 0.1), mean(p->blueness, 0.9, 1.0) + 0.1);
    }
    const double horizonUp = horizonRow(pu.blueness), horizonDown = horizonRow(pd.blueness);
    std::printf("horizon at %.2f (pitch up) and %.2f (pitch down) of the height\n", horizonUp, horizonDown);
    EXPECT_GT(horizonUp, 0.53);
    EXPECT_LT(horizonUp, 0.86);
    EXPECT_GT(horizonDown, 0.26);
    EXPECT_LT(horizonDown, 0.46);
    EXPECT_GT(horizonUp - horizonDown, 0.12);
    // Dusk: the sky above the horizon brighter than the ground below it, both darker than at noon.
    std::printf("luminance sky/ground: noon %.3f/%.3f, dusk %.3f/%.3f, night %.3f/%.3f\n", mean(pu.luminance, 0, 0.5),
                mean(pu.luminance, 0.9, 1), mean(pk.luminance, 0, 0.5), mean(pk.luminance, 0.9, 1),
                mean(pn.luminance, 0, 0.5), mean(pn.luminance, 0.9, 1));
    EXPECT_GT(mean(pk.luminance, 0.0, 0.5), mean(pk.luminance, 0.9, 1.0));
    EXPECT_LT(mean(pk.luminance, 0.0, 0.5), mean(pu.luminance, 0.0, 0.5));
    // Night: dark everywhere.
    EXPECT_LT(mean(pn.luminance, 0.0, 1.0), 0.08);
    EXPECT_LT(mean(pn.luminance, 0.0, 1.0), mean(pk.luminance, 0.0, 1.0));

    EXPECT_TRUE(quitViewer(*host, 15000));
    const QString out = output();
    for (const char* error : {"GL_INVALID", "GL_OUT_OF_MEMORY", "HighSeverity", "failed to link"})
        EXPECT_FALSE(out.contains(QLatin1String(error))) << error << "\n" << out.toStdString();
}

// A host that places its objects with its first pose, while the view still starts (the scene is not ready and the
// tiles are not loaded), and then only moves the camera: the view asks the simulator for the objects' model once it
// can, and draws them. Over flat relief at 250 m a 10 x 10 x 8 m box (type 3) stands at 250 m; the picture straight
// down from 30 m above it shows the box's brown in its middle and differs there from the one 300 m beside it, where
// there is only ground.
TEST_F(ThreeDProcess, ObjectsPlacedWhileTheViewStartsGetTheirModels)
{
    Simulator sim({"--flat", "250"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    ASSERT_EQ(host->readyAnswers().last(), 0) << "the view was ready before the objects came";

    host3d::SHostObject box;
    box.id = 11;
    box.type = 3;
    box.variant = 0;
    box.latitude = 44.0;
    box.longitude = 44.0;
    box.altitude = 250.0f;
    host->send(host3d::timeCommand(2024, 6, 21, 9, 0));
    host->send(host3d::poseCommand(44.0, 44.0, 280.0, 0.0f, -89.0f, {box}));
    const auto modelAsked = [&] {
        for (const QString& line : sim.poll())
            if (line.startsWith("served visual mode=66"))
                return true;
        return false;
    };
    ASSERT_TRUE(host->waitUntilReady(kLoadMs, [&] { host->pose(44.0, 44.0, 280.0f, 0.0f, -89.0f); }))
        << output().toStdString();
    EXPECT_TRUE(waitFor(modelAsked, 30000)) << "the box's model was never asked for";

    const auto grab = [&](double longitude, const char* name) {
        return grabWithHostSim(host->viewPort(),
                               QStringLiteral("time 2024-06-21 09:00:00\npose 44.0 %1 280 0 -89 0\nwait 120\nat 2\n"
                                              "grab %PNG% Viewer\nend\n")
                                   .arg(longitude, 0, 'f', 4),
                               QString::fromLatin1(name), 180000);
    };
    // The mean colour of the middle quarter of a picture.
    const auto middle = [](const QImage& image) {
        double r = 0, g = 0, b = 0;
        int n = 0;
        for (int y = image.height() * 3 / 8; y < image.height() * 5 / 8; ++y)
            for (int x = image.width() * 3 / 8; x < image.width() * 5 / 8; ++x, ++n) {
                const QRgb c = image.pixel(x, y);
                r += qRed(c);
                g += qGreen(c);
                b += qBlue(c);
            }
        return std::array<double, 3>{r / n, g / n, b / n};
    };
    const QImage over = grab(44.0, "objects_at_start_box");
    const QImage beside = grab(44.004, "objects_at_start_ground");
    ASSERT_FALSE(over.isNull() || beside.isNull());
    const auto a = middle(over), c = middle(beside);
    const double difference = std::abs(a[0] - c[0]) + std::abs(a[1] - c[1]) + std::abs(a[2] - c[2]);
    std::printf("middle over the box %.0f %.0f %.0f, beside it %.0f %.0f %.0f\n", a[0], a[1], a[2], c[0], c[1], c[2]);
    EXPECT_GT(difference, 30.0) << "the box is not drawn";
    EXPECT_GT(a[0] - a[2], 30.0) << "the middle is not the box's brown roof";
    EXPECT_TRUE(quitViewer(*host, 15000));
}

#include <X11/Xlib.h>

namespace
{
unsigned long findWindow(const QString& name)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), name});
    if (!search.waitForFinished(10000)) {
        search.kill();
        search.waitForFinished(1000);
        return 0;
    }
    return search.readAllStandardOutput().split('\n').value(0).trimmed().toULongLong();
}

bool askToCloseWindow(unsigned long window)
{
    Display* display = window ? XOpenDisplay(nullptr) : nullptr;
    if (!display)
        return false;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}
} // namespace
