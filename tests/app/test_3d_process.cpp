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

#include "ViewerProcess3D.h"

namespace
{
class ThreeDProcess : public ViewerProcess3D
{};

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
