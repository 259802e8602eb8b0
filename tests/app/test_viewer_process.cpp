// Runs the real program in a temporary tree: <tmp>/bin/viewer with libviewer.so beside it.
#include "net/MapServerSimProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace
{
class ViewerProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("bin"));
        for (const char* name : {"viewer", "libviewer.so"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(VIEWER_BIN_DIR "/") + name, binPath(name))) << name;
        QFile::setPermissions(binPath("viewer"), QFile::permissions(binPath("viewer")) | QFile::ExeOwner);
    }

    QString binPath(const char* name) const { return m_tmp.filePath(QStringLiteral("bin/") + name); }
    void writeIni(const QString& name, const QString& text)
    {
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini"));
        QFile file(m_tmp.filePath("Ini/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    QTemporaryDir m_tmp;
};

// Place and size of the top-level window with the given title, or an empty rectangle when there is none yet.
QRect windowGeometry(const QString& title)
{
    QProcess info;
    info.start("xwininfo", {"-name", title});
    if (!info.waitForFinished(5000) || info.exitCode() != 0)
        return {};
    const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
    const auto x = QRegularExpression("Absolute upper-left X: +(-?\\d+)").match(text);
    const auto y = QRegularExpression("Absolute upper-left Y: +(-?\\d+)").match(text);
    const auto w = QRegularExpression("Width: (\\d+)").match(text);
    const auto h = QRegularExpression("Height: (\\d+)").match(text);
    if (!x.hasMatch() || !y.hasMatch() || !w.hasMatch() || !h.hasMatch())
        return {};
    return QRect(x.captured(1).toInt(), y.captured(1).toInt(), w.captured(1).toInt(), h.captured(1).toInt());
}

// Size of the top-level window with the given title, or an empty size when there is none yet.
QSize windowSize(const QString& title)
{
    return windowGeometry(title).size();
}
} // namespace

TEST_F(ViewerProcess, UnreadableConfigurationFailsQuickly)
{
    ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini/viewer.ini")); // a directory cannot be read as a file
    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForFinished(10000));
    EXPECT_NE(viewer.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(viewer.readAllStandardError());
    EXPECT_TRUE(err.contains("viewer.ini")) << err.toStdString();
    for (const char* dir : {"Plugins", "Data"})
        EXPECT_TRUE(QDir(m_tmp.filePath(dir)).exists()) << dir;
}

TEST_F(ViewerProcess, DefaultWindowStaysUp)
{
    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    QElapsedTimer timer;
    timer.start();
    QSize size;
    while (timer.elapsed() < 15000 && viewer.state() == QProcess::Running) {
        size = windowSize("Viewer");
        if (!size.isEmpty())
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(size, QSize(800, 600));
    for (const char* dir : {"Plugins", "Ini", "Data"})
        EXPECT_TRUE(QDir(m_tmp.filePath(dir)).exists()) << dir;

    QThread::msleep(500);
    EXPECT_EQ(viewer.state(), QProcess::Running); // stays up until closed
    viewer.kill();
    viewer.waitForFinished(5000);
}

namespace
{
// Output of a running process gathered so far (both channels merged).
QString gather(QProcess& process, QString& out)
{
    process.waitForReadyRead(50);
    out += QString::fromLocal8Bit(process.readAll());
    return out;
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Command 3000 as one datagram: big-endian code, then latitude, longitude (doubles) and half-extent in km (float),
// little-endian.
void sendSetView(quint16 port, double lat, double lon, float halfKm)
{
    QByteArray d(24, '\0');
    qToBigEndian<qint32>(3000, d.data());
    quint64 bits;
    std::memcpy(&bits, &lat, 8);
    qToLittleEndian<quint64>(bits, d.data() + 4);
    std::memcpy(&bits, &lon, 8);
    qToLittleEndian<quint64>(bits, d.data() + 12);
    quint32 f;
    std::memcpy(&f, &halfKm, 4);
    qToLittleEndian<quint32>(f, d.data() + 20);
    QUdpSocket().writeDatagram(d, QHostAddress::LocalHost, port);
}

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.localPort();
}

int lines(const QString& text, const QString& part)
{
    return text.count(part);
}
} // namespace

// Below OpenGL 4.5 the real program shows its warning box over the 2D view and ends with exit code 1 once the
// box is closed, without crashing while the box is up.
TEST_F(ViewerProcess, Map2DBelowOpenGL45ShowsTheBoxAndEndsWithOne)
{
    writeIni("viewer.ini", "VIEW=MAP2D\nINPORTMAP2D=0\n");
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MESA_GL_VERSION_OVERRIDE", "3.3COMPAT");
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    QString box;
    ASSERT_TRUE(waitFor(
        [&] {
            QProcess search;
            search.start("xdotool", {"search", "--name", QStringLiteral("Предупреждение")});
            search.waitForFinished(5000);
            box = QString::fromLocal8Bit(search.readAllStandardOutput()).split('\n').value(0).trimmed();
            return !box.isEmpty() || viewer.state() != QProcess::Running;
        },
        60000));
    ASSERT_FALSE(box.isEmpty()) << "no box; the program ended with " << viewer.exitCode();
    // Paints reach the view while the box waits.
    QThread::msleep(500);
    ASSERT_EQ(viewer.state(), QProcess::Running);
    // A key can reach the box before it takes input on a loaded machine: press again until the program ends
    // (a hang bound, not a speed goal).
    QElapsedTimer pressing;
    pressing.start();
    while (viewer.state() == QProcess::Running && pressing.elapsed() < 60000) {
        QProcess::execute("xdotool", {"windowfocus", "--sync", box});
        QProcess::execute("xdotool", {"key", "Return"});
        viewer.waitForFinished(2000);
    }
    ASSERT_EQ(viewer.state(), QProcess::NotRunning);
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit) << QString::fromLocal8Bit(viewer.readAll()).toStdString();
    EXPECT_EQ(viewer.exitCode(), 1);
}

// The 2D program starts without lines that look like errors, and tells once per server when a map server stops
// answering and once when it is back, not once per retry.
TEST_F(ViewerProcess, Map2DReportsEachServerOnceWhenLostAndOnceWhenBack)
{
    auto sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->started());
    const quint16 topographic = sim->port("topographic"), relief = sim->port("relief"), raster = sim->port("raster");
    const quint16 command = freeUdpPort();
    writeIni("servers.ini", QStringLiteral("HOSTTOPOGRAPHIC=127.0.0.1\nPORTTOPOGRAPHIC=%1\nHOSTRELIEF=127.0.0.1\n"
                                           "PORTRELIEF=%2\nHOSTRASTER=127.0.0.1\nPORTRASTER=%3\n")
                                .arg(topographic)
                                .arg(relief)
                                .arg(raster));
    writeIni("viewer.ini",
             QStringLiteral("VIEW=MAP2D\nINPORTMAP2D=%1\nEXTRA=servers.ini\nARG=-WH 320 240\n").arg(command));
    QProcess viewer;
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));
    QString out;

    // Served: the view's tile requests reach the simulator.
    sendSetView(command, 55.75, 37.6, 20.0f);
    ASSERT_TRUE(sim->waitForLine(QRegularExpression("^served raster mode=51")));
    ASSERT_TRUE(sim->waitForLine(QRegularExpression("^served topographic mode=4")));
    QThread::msleep(500);
    gather(viewer, out);
    for (const char* noise : {"No such signal", "No such slot", "shader 3", "unreachable", "QObject::connect"})
        EXPECT_FALSE(out.contains(QLatin1String(noise))) << noise << "\n" << out.toStdString();

    // Lost: the simulator ends; a camera change makes every layer ask.
    sim.reset();
    sendSetView(command, 48.85, 2.35, 20.0f);
    const QString lost = QStringLiteral("map server at 127.0.0.1:%1 is unreachable");
    EXPECT_TRUE(waitFor(
        [&] {
            gather(viewer, out);
            return out.contains(lost.arg(topographic)) && out.contains(lost.arg(relief))
                   && out.contains(lost.arg(raster));
        },
        15000))
        << out.toStdString();
    // The view keeps asking (about once a second) without a line per attempt.
    QThread::msleep(3000);
    gather(viewer, out);
    for (quint16 port : {topographic, relief, raster})
        EXPECT_EQ(lines(out, lost.arg(port)), 1) << port;

    // Back on the same ports: one line each.
    QProcess again;
    again.start(QStringLiteral(VIEWER_BIN_DIR "/map-server-sim"),
                {"--topographic", QString::number(topographic), "--relief", QString::number(relief), "--raster",
                 QString::number(raster), "--visual", "off"});
    ASSERT_TRUE(again.waitForStarted(5000));
    const QString back = QStringLiteral("map server at 127.0.0.1:%1 answers again");
    EXPECT_TRUE(waitFor(
        [&] {
            gather(viewer, out);
            return out.contains(back.arg(topographic)) && out.contains(back.arg(relief))
                   && out.contains(back.arg(raster));
        },
        15000))
        << out.toStdString();
    for (quint16 port : {topographic, relief, raster})
        EXPECT_EQ(lines(out, back.arg(port)), 1) << port;

    viewer.kill();
    viewer.waitForFinished(5000);
    again.kill();
    again.waitForFinished(5000);
}

TEST_F(ViewerProcess, ConfigurationFromArgument)
{
    ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini"));
    QFile config(m_tmp.filePath("Ini/site.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("ARG=-WH 320 200\n");
    config.close();

    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList{"site.ini"});
    ASSERT_TRUE(viewer.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    QSize size;
    while (timer.elapsed() < 15000 && viewer.state() == QProcess::Running && size.isEmpty()) {
        size = windowSize("Viewer");
        QThread::msleep(100);
    }
    EXPECT_EQ(size, QSize(320, 200));
    viewer.kill();
    viewer.waitForFinished(5000);
}

// A later ARG line replaces the earlier one as a whole: the window has the size of the second line and, as that line
// names no position, the default position (0, 0) instead of the first line's.
TEST_F(ViewerProcess, ALaterArgLineReplacesTheEarlierOne)
{
    writeIni("viewer.ini", "ARG=-XY 100 80 -WH 400 300\nARG=-WH 320 200\n");
    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));
    // On a loaded machine the window can take many seconds to come.
    ASSERT_TRUE(waitFor([&] { return !windowSize("Viewer").isEmpty() || viewer.state() != QProcess::Running; }, 90000));
    QThread::msleep(1000); // the move comes 100 ms after the show
    EXPECT_EQ(windowGeometry("Viewer"), QRect(0, 0, 320, 200));
    viewer.kill();
    viewer.waitForFinished(5000);
}

// A FIFO in place of the view configuration file (opening it to read would wait for a writer for good): the view
// starts with the default servers, its window comes up, and one line names the file.
TEST_F(ViewerProcess, AFifoAsTheViewConfigurationFileIsRefused)
{
    const quint16 command = freeUdpPort();
    writeIni("viewer.ini", QStringLiteral("VIEW=MAP2D\nINPORTMAP2D=%1\nARG=-WH 320 240\n").arg(command));
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_tmp.filePath("Ini/pluginViewer.ini")).constData(), 0600), 0);
    QProcess viewer;
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));
    QString out;
    QSize size;
    waitFor([&] { return !(size = windowSize("Viewer")).isEmpty() || viewer.state() != QProcess::Running; }, 30000);
    EXPECT_EQ(size, QSize(320, 240));
    EXPECT_TRUE(waitFor([&] { return gather(viewer, out).contains("pluginViewer.ini"); }, 10000)) << out.toStdString();
    EXPECT_TRUE(out.contains("viewer: cannot read the configuration file")) << out.toStdString();
    EXPECT_TRUE(out.contains("is not a regular file")) << out.toStdString();
    viewer.kill();
    viewer.waitForFinished(5000);
}

namespace
{
// The X window of the top-level window named title, 0 when there is none yet.
QString windowId(const QString& title)
{
    QProcess search;
    search.start("xdotool", {"search", "--name", "^" + title + "$"});
    if (!search.waitForFinished(10000)) {
        search.kill();
        search.waitForFinished(1000);
        return QString();
    }
    return QString::fromLocal8Bit(search.readAllStandardOutput()).split('\n').value(0).trimmed();
}
} // namespace

// The 2D view's window destroyed by another client (XDestroyWindow, as "xdotool windowclose" does): the program ends
// as on a close, with exit code 0.
TEST_F(ViewerProcess, Map2DEndsWhenItsWindowIsDestroyedByAnotherClient)
{
    writeIni("viewer.ini", "VIEW=MAP2D\nINPORTMAP2D=0\nARG=-WH 320 240\n");
    QProcess viewer;
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));
    QString window;
    ASSERT_TRUE(waitFor([&] { return !(window = windowId("Viewer")).isEmpty(); }, 30000));
    QThread::msleep(500); // the view is made when the window is shown
    ASSERT_EQ(QProcess::execute("xdotool", {"windowclose", window}), 0);
    // A hang bound: the quit deadline ends the program 1.5 s after the close is taken.
    viewer.waitForFinished(30000);
    const QString out = QString::fromLocal8Bit(viewer.readAll());
    ASSERT_EQ(viewer.state(), QProcess::NotRunning) << "still running without a window\n" << out.toStdString();
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("quit: the window was destroyed")) << out.toStdString();
}

// The 3D view asked for a window far larger than a context can draw (-WH 60000 100): the window is clamped to the
// context's limit (16384 on this platform, at least that on any OpenGL 4.5 context) with one line saying so, the
// view starts and draws without a GL error; then its window destroyed by another client ends the program as a close
// does.
TEST_F(ViewerProcess, ThreeDViewClampsAHugeWindowAndEndsWhenTheWindowIsDestroyed)
{
    const quint16 commandPort = freeUdpPort();
    writeIni("viewer.ini",
             QStringLiteral("VIEW=MAP3D\nINPORTMAP3D=%1\nARG=-XY 0 0 -WH 60000 100\n").arg(commandPort));
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    env.insert("VIEWER_SCENE_TILE_SLOTS", "64");
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    QString output;
    waitFor([&] { return gather(viewer, output).contains("glReady") || viewer.state() != QProcess::Running; }, 180000);
    ASSERT_TRUE(output.contains("glReady")) << output.toStdString();
    QThread::msleep(2000); // frames at the clamped size
    gather(viewer, output);
    ASSERT_EQ(viewer.state(), QProcess::Running) << output.toStdString();
    const QSize size = windowSize("Viewer");
    EXPECT_EQ(size, QSize(16384, 100)) << output.toStdString();
    EXPECT_EQ(lines(output, "viewer: the window size 60000 x 100 is clamped to 16384 x 100"), 1) << output.toStdString();

    const QString window = windowId("Viewer");
    ASSERT_FALSE(window.isEmpty());
    ASSERT_EQ(QProcess::execute("xdotool", {"windowclose", window}), 0);
    viewer.waitForFinished(30000);
    output += QString::fromLocal8Bit(viewer.readAll());
    ASSERT_EQ(viewer.state(), QProcess::NotRunning) << "still running without a window\n" << output.toStdString();
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("quit: the window was destroyed")) << output.toStdString();
    for (const char* error : {"GL_INVALID", "incomplete"})
        EXPECT_FALSE(output.contains(QLatin1String(error))) << error << "\n" << output.toStdString();
}

// The 3D view without any map server: the start hand-shake completes, no box appears, and command 0 ends the
// program with exit code 0 while its map-server links keep failing.
TEST_F(ViewerProcess, ThreeDViewStartsWithoutServersAndEndsOnCommandZero)
{
    const quint16 commandPort = freeUdpPort();
    writeIni("viewer.ini", QStringLiteral("VIEW=MAP3D\nINPORTMAP3D=%1\nARG=-WH 320 256\n").arg(commandPort));

    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced"); // the full precomputation takes minutes on a CPU
    env.insert("VIEWER_SCENE_TILE_SLOTS", "64");          // no tiles come without servers
    env.insert("QT_LOGGING_RULES", "qt.qpa.*=false;viewer.diagnostics.debug=true"); // the hand-shake's own lines
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    // A hang bound only: the hand-over itself reports a worker that is not ready within its 10 s.
    QString output;
    waitFor([&] { return gather(viewer, output).contains("glReady") || viewer.state() != QProcess::Running; }, 60000);
    for (const char* line :
         {"opengl logger initialized", "shared glContext 1 ready", "shared glContext 2 ready", "glReady"})
        EXPECT_EQ(lines(output, QLatin1String(line)), 1) << line << "\n" << output.toStdString();
    EXPECT_EQ(lines(output, "not ready within"), 0) << output.toStdString();

    QProcess search;
    search.start("xdotool", {"search", "--name", QStringLiteral("Предупреждение")});
    ASSERT_TRUE(search.waitForFinished(5000));
    EXPECT_TRUE(search.readAllStandardOutput().trimmed().isEmpty()) << "a box is up";

    // Command 0, repeated until the command port is bound and the program is gone.
    QUdpSocket sender;
    QElapsedTimer sent;
    sent.start();
    while (viewer.state() == QProcess::Running && sent.elapsed() < 30000) {
        sender.writeDatagram(QByteArray(4, '\0'), QHostAddress::LocalHost, commandPort);
        viewer.waitForFinished(250);
    }
    output += QString::fromLocal8Bit(viewer.readAll());
    ASSERT_EQ(viewer.state(), QProcess::NotRunning) << output.toStdString();
    EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer.exitCode(), 0) << output.toStdString();
    EXPECT_LT(sent.elapsed(), 15000);
    EXPECT_EQ(lines(output, "left running"), 0) << output.toStdString();
}

// A default start of the 3D view keeps its console to what an operator can act on: the start stages with their
// times, and no developer lines (the worker contexts, the debug logger, the atmosphere's begin, the driver's shader
// variants, the frame rate, passes waiting for their programs).
TEST_F(ViewerProcess, ThreeDViewStartsQuietly)
{
    const quint16 commandPort = freeUdpPort();
    writeIni("viewer.ini", QStringLiteral("VIEW=MAP3D\nINPORTMAP3D=%1\nARG=-WH 160 128\n").arg(commandPort));
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    env.insert("VIEWER_SCENE_TILE_SLOTS", "64");
    env.remove("QT_LOGGING_RULES");
    env.remove("VIEWER_TEST_ECHO_LOG");
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    // Past the start: the contexts are open and more than 30 frames (a frame-rate report) are drawn.
    QString output;
    // The two stages end in either order: the contexts open on their workers while the shaders compile.
    waitFor([&] {
        gather(viewer, output);
        return (output.contains("opening the GL contexts took") && output.contains("compiling shaders took"))
               || viewer.state() != QProcess::Running;
    }, 180000);
    ASSERT_TRUE(output.contains("opening the GL contexts took")) << output.toStdString();
    EXPECT_TRUE(output.contains("compiling shaders took")) << output.toStdString();
    QUdpSocket statistics;
    ASSERT_TRUE(statistics.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QByteArray query(4 + 6, '\0'); // 2001 with the answer address: this socket's port, then 127.0.0.1
    qToBigEndian<qint32>(2001, query.data());
    qToBigEndian<quint16>(statistics.localPort(), query.data() + 4);
    qToBigEndian<quint32>(0x7f000001u, query.data() + 6);
    quint32 frame = 0;
    waitFor(
        [&] {
            statistics.writeDatagram(query, QHostAddress::LocalHost, commandPort);
            statistics.waitForReadyRead(250);
            while (statistics.hasPendingDatagrams()) {
                const QByteArray d = statistics.receiveDatagram().data();
                if (d.size() >= 24)
                    frame = qFromLittleEndian<quint32>(d.constData() + 20);
            }
            gather(viewer, output);
            return frame > 40 || viewer.state() != QProcess::Running;
        },
        120000);
    EXPECT_GT(frame, 40u) << output.toStdString();
    for (const char* chatter : {"resourceContext", "queryContext", "opengl logger initialized", "atmosphere init",
                                "shared glContext", "scene created", "processors:", "shader variant", "FPS:",
                                "Average time spent on the GPU", "its program is not ready", " OK\n"})
        EXPECT_FALSE(output.contains(QLatin1String(chatter))) << chatter << "\n" << output.toStdString();
    viewer.kill();
    viewer.waitForFinished(5000);
}

// The 3D view in view-host: built by the exported factory inside the host's window, started up to glReady, and
// ended by command 0 that reaches it through the host's request signal.
TEST_F(ViewerProcess, ThreeDViewInViewHostEndsOnCommandZeroFromTheHost)
{
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    env.insert("VIEWER_SCENE_TILE_SLOTS", "64");
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QStringLiteral(VIEWER_BIN_DIR "/view-host"),
               {"--view", "MAP3D", "--listen", "0", "--size", "160x120", "--app-dir", binPath("")});
    ASSERT_TRUE(host.waitForStarted(5000));

    QString output;
    const QRegularExpression hostReady("^ready$", QRegularExpression::MultilineOption);
    waitFor(
        [&] {
            gather(host, output);
            return (output.contains("glReady") && output.contains(hostReady)) || host.state() != QProcess::Running;
        },
        60000);
    const auto listening = QRegularExpression("listening (\\d+)").match(output);
    ASSERT_TRUE(listening.hasMatch()) << output.toStdString();
    EXPECT_EQ(lines(output, "glReady"), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("view 160 120")) << output.toStdString();

    QUdpSocket sender;
    QElapsedTimer sent;
    sent.start();
    while (host.state() == QProcess::Running && sent.elapsed() < 30000) {
        sender.writeDatagram(QByteArray(4, '\0'), QHostAddress::LocalHost, quint16(listening.captured(1).toUInt()));
        host.waitForFinished(250);
    }
    output += QString::fromLocal8Bit(host.readAll());
    ASSERT_EQ(host.state(), QProcess::NotRunning) << output.toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("stopped")) << output.toStdString();
    EXPECT_EQ(lines(output, "left running"), 0) << output.toStdString();
}
