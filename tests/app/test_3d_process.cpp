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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
constexpr int kStartMs = 90000;  // the program up to its command port
constexpr int kLoadMs = 180000;  // tiles of one view loaded on a loaded machine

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

// map-server-sim with every 3D server on a free port; its output lines are gathered as they come.
class Simulator
{
public:
    explicit Simulator(const QStringList& extra)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VIEWER_BIN_DIR "/map-server-sim"),
                        QStringList{"--topographic", "off", "--relief", "0", "--raster", "0", "--visual", "0"} + extra);
        m_ready = waitFor([this] { return poll().contains("ready"); }, 10000);
    }
    ~Simulator()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool ready() const { return m_ready; }
    quint16 port(const QString& role) const
    {
        for (const QString& line : m_lines)
            if (line.startsWith("listening " + role + " "))
                return quint16(line.section(' ', 2, 2).toUInt());
        return 0;
    }
    // Every line printed so far.
    const QStringList& poll()
    {
        m_process.waitForReadyRead(20);
        while (m_process.canReadLine())
            m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
        return m_lines;
    }
    // The (level, key) pairs of the "request" lines of one role so far, in order, one list per request.
    QList<QList<QPair<int, quint64>>> requests(const QString& role)
    {
        QList<QList<QPair<int, quint64>>> out;
        const QRegularExpression pattern("^request " + role + " mode=\\d+ tiles=(\\S*)$");
        for (const QString& line : poll()) {
            const auto m = pattern.match(line);
            if (!m.hasMatch())
                continue;
            QList<QPair<int, quint64>> tiles;
            for (const QString& tile : m.captured(1).split(',', Qt::SkipEmptyParts))
                tiles.append({tile.section(':', 0, 0).toInt(), tile.section(':', 1, 1).toULongLong()});
            out.append(tiles);
        }
        return out;
    }

private:
    QProcess m_process;
    QStringList m_lines;
    bool m_ready = false;
};

template <typename T>
void putLE(QByteArray& out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), int(sizeof(T)));
}
void putDoubleLE(QByteArray& out, double v)
{
    quint64 bits = 0;
    std::memcpy(&bits, &v, 8);
    putLE(out, bits);
}
void putFloatLE(QByteArray& out, float v)
{
    quint32 bits = 0;
    std::memcpy(&bits, &v, 4);
    putLE(out, bits);
}
template <typename T>
void putBE(QByteArray& out, T value)
{
    const T be = qToBigEndian(value);
    out.append(reinterpret_cast<const char*>(&be), int(sizeof(T)));
}

// The host side: one UDP socket on 127.0.0.1 that sends the view's commands and receives its answers.
class Host
{
public:
    explicit Host(quint16 viewPort) : m_viewPort(viewPort) { m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }

    void send(const QByteArray& datagram) { m_socket.writeDatagram(datagram, QHostAddress::LocalHost, m_viewPort); }
    quint16 viewPort() const { return m_viewPort; }

    static QByteArray code(qint32 c)
    {
        QByteArray d;
        putBE(d, c);
        return d;
    }
    // uint16 port, uint32 IPv4 address (stream integers).
    QByteArray answerAddress() const
    {
        QByteArray d;
        putBE<quint16>(d, m_socket.localPort());
        putBE<quint32>(d, QHostAddress(QHostAddress::LocalHost).toIPv4Address());
        return d;
    }
    // 1000: raw 44-byte pose (latitude, longitude doubles; altitude, heading, pitch, roll and three motion floats),
    // then int32 0 object updates.
    void pose(double latitude, double longitude, float altitude, float heading, float pitch)
    {
        QByteArray d = code(1000);
        putDoubleLE(d, latitude);
        putDoubleLE(d, longitude);
        for (float v : {altitude, heading, pitch, 0.0f, 0.0f, 0.0f, 0.0f})
            putFloatLE(d, v);
        putBE<qint32>(d, 0);
        send(d);
    }
    // 1002: raw 10 bytes: uint16 year, month, day, hour, minute bytes, float seconds.
    void time(quint16 year, quint8 month, quint8 day, quint8 hour, quint8 minute)
    {
        QByteArray d = code(1002);
        putLE(d, year);
        d.append(char(month)).append(char(day)).append(char(hour)).append(char(minute));
        putFloatLE(d, 0.0f);
        send(d);
    }
    void readyQuery() { send(code(1100) + answerAddress()); }
    // 1101: raw 20 bytes (uint32 id, latitude, longitude doubles), then the answer address.
    void altitudeQuery(quint32 id, double latitude, double longitude)
    {
        QByteArray d = code(1101);
        putLE(d, id);
        putDoubleLE(d, latitude);
        putDoubleLE(d, longitude);
        send(d + answerAddress());
    }
    void quit() { send(code(0)); }

    // Answers received so far (whole datagrams).
    QList<QByteArray> answers(int waitMs = 20)
    {
        m_socket.waitForReadyRead(waitMs);
        while (m_socket.hasPendingDatagrams())
            m_answers.append(m_socket.receiveDatagram().data());
        return m_answers;
    }
    // The ready bytes of the 1100 answers so far.
    QList<int> readyAnswers()
    {
        QList<int> out;
        for (const QByteArray& d : answers())
            if (d.size() == 5 && qFromBigEndian<qint32>(d.constData()) == 1100)
                out.append(quint8(d[4]));
        return out;
    }
    // Asks 1100 until an answer comes: the view has opened its command port.
    bool waitUntilListening(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            readyQuery();
            if (!readyAnswers().isEmpty())
                return true;
            QThread::msleep(250);
        }
        return false;
    }
    // Asks 1100 every half second until it answers 1 (true) or the bound passes.
    bool waitUntilReady(int ms, const std::function<void()>& between = {})
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            const int before = readyAnswers().size();
            readyQuery();
            QElapsedTimer answer;
            answer.start();
            while (answer.elapsed() < 500) {
                const QList<int> r = readyAnswers();
                if (r.size() > before && r.last() == 1)
                    return true;
                QThread::msleep(20);
            }
            if (between)
                between();
        }
        return false;
    }

private:
    quint16 m_viewPort;
    QUdpSocket m_socket;
    QList<QByteArray> m_answers;
};

quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.localPort();
}

class ThreeDProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini"));
        for (const char* name : {"viewer", "libviewer.so"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(VIEWER_BIN_DIR "/") + name, binPath(name))) << name;
        QFile::setPermissions(binPath("viewer"), QFile::permissions(binPath("viewer")) | QFile::ExeOwner);
    }
    void TearDown() override
    {
        if (m_viewer.state() != QProcess::NotRunning) {
            m_viewer.kill();
            m_viewer.waitForFinished(10000);
        }
    }

    QString binPath(const char* name) const { return m_tmp.filePath(QStringLiteral("bin/") + name); }

    // Starts the viewer in its 3D view against the simulator; returns the host talking to it.
    std::unique_ptr<Host> startViewer(Simulator& sim, const QString& size = "160 128")
    {
        QFile servers(m_tmp.filePath("Ini/servers.ini"));
        servers.open(QIODevice::WriteOnly);
        servers.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%2\n"
                                     "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%3\n")
                          .arg(sim.port("relief"))
                          .arg(sim.port("raster"))
                          .arg(sim.port("visual"))
                          .toUtf8());
        servers.close();
        const quint16 port = freeUdpPort();
        QFile ini(m_tmp.filePath("Ini/viewer.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("VIEW=MAP3D\nINPORTMAP3D=%1\nEXTRA=servers.ini\nARG=-WH %2\n").arg(port).arg(size).toUtf8());
        ini.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced"); // the full precomputation takes minutes on a CPU
        env.insert("VIEWER_SCENE_TILE_SLOTS", "128");
        m_viewer.setProcessEnvironment(env);
        m_viewer.setProcessChannelMode(QProcess::MergedChannels);
        m_viewer.start(binPath("viewer"), QStringList());
        return std::make_unique<Host>(port);
    }

    QString output()
    {
        m_output += QString::fromLocal8Bit(m_viewer.readAll());
        return m_output;
    }

    // Sends command 0 until the program has ended; false when it is still running after ms.
    bool quitViewer(Host& host, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_viewer.state() != QProcess::NotRunning && clock.elapsed() < ms) {
            host.quit();
            m_viewer.waitForFinished(250);
        }
        output();
        return m_viewer.state() == QProcess::NotRunning;
    }

    QTemporaryDir m_tmp;
    QProcess m_viewer;
    QString m_output;
};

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

// Command 0 while every tile request stays unanswered ends the program with exit code 0 within 10 s.
TEST_F(ThreeDProcess, CommandZeroDuringLoadingEndsTheProgram)
{
    Simulator sim({"--silent"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    lookAtTheHills(*host);
    ASSERT_TRUE(waitFor([&] { return sim.poll().join('\n').contains("unanswered relief"); }, kStartMs));

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(quitViewer(*host, 10000)) << output().toStdString();
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(m_viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_viewer.exitCode(), 0) << output().toStdString();
}

// Tile requests wait for the 3D vector server's start answer with its star list: an answer without one gives no
// tile request; with the list the first request holds level-0 keys only.
TEST_F(ThreeDProcess, TileRequestsFollowTheStarList)
{
    {
        Simulator sim({"--log-requests", "--status", "1", "--fault-mode", "0"});
        ASSERT_TRUE(sim.ready());
        auto host = startViewer(sim);
        ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
        ASSERT_TRUE(waitFor([&] { return sim.poll().join('\n').contains("served visual mode=0"); }, kStartMs));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 6000) {
            lookAtTheHills(*host);
            QThread::msleep(200);
        }
        EXPECT_FALSE(sim.poll().join('\n').contains("request ")) << sim.poll().join('\n').toStdString();
        EXPECT_TRUE(quitViewer(*host, 15000));
    }
    {
        Simulator sim({"--log-requests"});
        ASSERT_TRUE(sim.ready());
        auto host = startViewer(sim);
        ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
        lookAtTheHills(*host);
        ASSERT_TRUE(waitFor([&] { return !sim.requests("relief").isEmpty(); }, kStartMs)) << output().toStdString();
        const auto first = sim.requests("relief").first();
        EXPECT_FALSE(first.isEmpty());
        for (const auto& tile : first)
            EXPECT_EQ(tile.first, 0) << "key " << tile.second;
        EXPECT_TRUE(quitViewer(*host, 15000));
    }
}

// The relief server answers its first three requests and then none: however the camera turns and moves, the
// view has at most 64 distinct tiles outstanding at it. (The view's map-server link waits for each answer before
// it sends the next request, so the server sees one request; the bound holds whatever the link does.)
TEST_F(ThreeDProcess, UnansweredRequestsStayWithinTheBudget)
{
    Simulator sim({"--silent", "--fault-mode", "6", "--fault-skip", "3", "--log-requests"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    host->time(2024, 6, 21, 8, 0);
    const auto unanswered = [&] {
        QSet<QString> keys;
        for (const QString& line : sim.poll())
            if (line.startsWith("unanswered relief "))
                for (const QString& tile : line.section("tiles=", 1).split(',', Qt::SkipEmptyParts))
                    keys.insert(tile);
        return keys;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            host->pose(44.0, 44.0, 3000.0f, 45.0f, -10.0f);
            return !unanswered().isEmpty();
        },
        kLoadMs))
        << output().toStdString();
    // Around the globe and around the compass, each pose held a while.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; clock.elapsed() < 8000; ++i) {
        const double latitude = -60.0 + 30.0 * (i % 5), longitude = -150.0 + 47.0 * i;
        for (int k = 0; k < 10; ++k) {
            host->pose(latitude, std::remainder(longitude, 360.0), 2000.0f + 1000.0f * (i % 3), 90.0f * k, -10.0f);
            QThread::msleep(100);
        }
    }
    const QSet<QString> keys = unanswered();
    std::printf("%d distinct tiles unanswered\n", int(keys.size()));
    EXPECT_LE(keys.size(), 64) << QStringList(keys.values()).join(' ').toStdString();
    EXPECT_TRUE(quitViewer(*host, 15000));
}

// A camera flying at 1000 m/s asks for no level above 14; held still at the same place, deeper levels come.
TEST_F(ThreeDProcess, FastCameraCapsTheRequestedLevel)
{
    Simulator sim({"--log-requests"});
    ASSERT_TRUE(sim.ready());
    auto host = startViewer(sim);
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    host->time(2024, 6, 21, 8, 0);

    // East along 44 N, 400 m above the ground (about 870 m there), looking ahead and down; poses far more often
    // than frames, so that every frame sees the camera move.
    const double metresPerDegree = 111320.0 * std::cos(44.0 * M_PI / 180.0);
    QElapsedTimer flight;
    flight.start();
    double longitude = 44.0;
    const auto fly = [&](qint64 ms) {
        QElapsedTimer leg;
        leg.start();
        while (leg.elapsed() < ms) {
            longitude = 44.0 + 1000.0 * (flight.nsecsElapsed() / 1e9) / metresPerDegree;
            host->pose(44.0, longitude, 1300.0f, 90.0f, -20.0f);
            QThread::msleep(5);
        }
    };
    int deepest = -1;
    const auto deepestRequested = [&] {
        int level = -1;
        for (const auto& request : sim.requests("relief"))
            for (const auto& tile : request)
                level = std::max(level, tile.first);
        return level;
    };
    QElapsedTimer started;
    started.start();
    while (sim.requests("relief").size() < 3 && started.elapsed() < kLoadMs)
        fly(500);
    ASSERT_GE(sim.requests("relief").size(), 3) << output().toStdString();
    fly(25000);
    deepest = deepestRequested();
    std::printf("deepest level asked in flight: %d\n", deepest);
    EXPECT_LE(deepest, 14);
    EXPECT_GE(deepest, 0);

    // At rest where the flight ended.
    const double restLongitude = longitude;
    QElapsedTimer rest;
    rest.start();
    while (deepestRequested() <= 14 && rest.elapsed() < kLoadMs) {
        host->pose(44.0, restLongitude, 1300.0f, 90.0f, -20.0f);
        QThread::msleep(50);
    }
    std::printf("deepest level asked at rest: %d after %lld ms\n", deepestRequested(), qint64(rest.elapsed()));
    EXPECT_GT(deepestRequested(), 14);
    EXPECT_TRUE(quitViewer(*host, 15000));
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
    int shot = 0;
    const auto grab = [&](const QString& time, float pitch, const char* name) {
        const QString png = m_tmp.filePath(QStringLiteral("%1.png").arg(name));
        QFile script(m_tmp.filePath(QStringLiteral("grab%1.txt").arg(shot++)));
        script.open(QIODevice::WriteOnly);
        script.write(QStringLiteral("time %1\npose 44.0 44.0 6000 225 %2 0\nat 4\ngrab %3 Viewer\nend\n")
                         .arg(time)
                         .arg(double(pitch))
                         .arg(png)
                         .toUtf8());
        script.close();
        QProcess hostSim;
        hostSim.setProcessChannelMode(QProcess::MergedChannels);
        hostSim.start(QStringLiteral(VIEWER_BIN_DIR "/host-sim"),
                      {"--port", QString::number(host->viewPort()), script.fileName()});
        if (!hostSim.waitForFinished(60000)) {
            hostSim.kill();
            hostSim.waitForFinished(5000);
        }
        const QImage image = QImage(png).convertToFormat(QImage::Format_RGB888);
        if (!image.isNull())
            image.scaled(image.size() * 2).save(QStringLiteral(VIEWER_BIN_DIR "/process3d_%1.png").arg(name));
        EXPECT_EQ(image.size(), QSize(160, 128)) << name << ": " << hostSim.readAll().toStdString();
        return image;
    };

    // Tiles of the view first: ready, or coarse tiles after a while (they show sky and ground as well).
    for (float pitch : {8.0f, -8.0f}) {
        host->time(2024, 6, 21, 9, 0);
        host->pose(44.0, 44.0, 6000.0f, 225.0f, pitch);
        host->waitUntilReady(30000, [&] { host->pose(44.0, 44.0, 6000.0f, 225.0f, pitch); });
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
