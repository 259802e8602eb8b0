// host-sim's "wait" against a stand-in view on 127.0.0.1: a UDP socket that answers the readiness query (1100) and
// the frame statistics query (2001) as the 3D view does. The view answers the readiness of its last tile update:
// after a pose far from the one before, it goes on answering the old place's readiness until it has drawn with the
// new pose (a long frame here), then says 0 while it loads the new place's tiles, then 1. The wait must end on the
// readiness of the pose it follows, not on the old place's, and must still end at its time-out.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace
{
// How the stand-in view takes the second pose of the script (latitude 45).
struct SWaitCase
{
    const char* name;
    int stallMs; // the long frame after the pose arrives: no frames, the old place's readiness (-1: for ever)
    int loadMs;  // then the view answers 0 for this long (0: the new place needs nothing: it never says 0)
    int limitS;  // the wait's time-out
    bool ready;  // the wait ends on readiness (else at its time-out, "not ready")
};

void PrintTo(const SWaitCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr int kFrameMs = 100; // the stand-in's frame interval while it draws

class CStandInView
{
public:
    explicit CStandInView(const SWaitCase& c) : m_case(c) { m_clock.start(); }

    bool bind() { return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 port() const { return m_socket.localPort(); }

    // Serves until host-sim sends command 0 or ends (true when command 0 came).
    bool serve(QProcess& hostSim, int timeoutMs)
    {
        while (m_clock.elapsed() < timeoutMs) {
            m_socket.waitForReadyRead(20);
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket.receiveDatagram();
                if (receive(d.data()))
                    return true;
            }
            tick();
            if (hostSim.state() == QProcess::NotRunning && !m_socket.hasPendingDatagrams())
                return false;
        }
        return false;
    }

    qint64 secondPoseAt = -1; // ms on the view's clock
    qint64 quitAt = -1;

    // When the view has had everything it wants for the second pose (ms), or -1 when it never does.
    qint64 readyForSecondPoseAt() const
    {
        if (secondPoseAt < 0 || m_case.stallMs < 0)
            return -1;
        return secondPoseAt + m_case.stallMs + m_case.loadMs;
    }

private:
    bool stalled(qint64 now) const
    {
        return secondPoseAt >= 0 && (m_case.stallMs < 0 || now < secondPoseAt + m_case.stallMs);
    }

    bool ready(qint64 now) const
    {
        if (secondPoseAt < 0 || stalled(now))
            return true; // the first place (or, during the long frame, the old one) has all its tiles
        return now >= readyForSecondPoseAt();
    }

    // A command; true for command 0.
    bool receive(const QByteArray& d)
    {
        if (d.size() < 4)
            return false;
        const qint64 now = m_clock.elapsed();
        const qint32 code = qFromBigEndian<qint32>(d.constData());
        if (code == 0) {
            quitAt = now;
            return true;
        }
        if (code == 1000 && d.size() >= 4 + 8) {
            double latitude = 0.0;
            std::memcpy(&latitude, d.constData() + 4, 8);
            if (latitude > 44.5 && secondPoseAt < 0)
                secondPoseAt = now;
        }
        if ((code == 1100 || code == 2001) && d.size() == 10) {
            m_answerPort = qFromBigEndian<quint16>(d.constData() + 4);
            if (code == 1100) {
                QByteArray answer(4, '\0');
                qToBigEndian<qint32>(1100, answer.data());
                answer.append(char(ready(now) ? 1 : 0));
                m_socket.writeDatagram(answer, QHostAddress::LocalHost, m_answerPort);
            } else
                m_statisticsWanted = true;
        }
        return false;
    }

    // Frames: one every kFrameMs unless the view is in its long frame; a wanted statistics answer goes out with the
    // next one.
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        if (stalled(now) || now - m_lastFrame < kFrameMs)
            return;
        m_lastFrame = now;
        ++m_frame;
        if (!m_statisticsWanted)
            return;
        m_statisticsWanted = false;
        QByteArray answer(4 + 20, '\0');
        qToBigEndian<qint32>(2001, answer.data());
        qToLittleEndian<quint32>(m_frame, answer.data() + 4 + 16);
        m_socket.writeDatagram(answer, QHostAddress::LocalHost, m_answerPort);
    }

    SWaitCase m_case;
    QUdpSocket m_socket;
    QElapsedTimer m_clock;
    quint16 m_answerPort = 0;
    bool m_statisticsWanted = false;
    quint32 m_frame = 0;
    qint64 m_lastFrame = 0;
};

class HostSimWait : public ::testing::TestWithParam<SWaitCase>
{};

TEST_P(HostSimWait, EndsOnTheReadinessOfThePoseItFollows)
{
    const SWaitCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString scriptPath = QDir(dir.path()).filePath(QStringLiteral("wait.txt"));
    QFile script(scriptPath);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The first place is ready from the start; the second pose jumps 100 km away and waits.
    script.write(QStringLiteral("rate 20\n"
                                "pose 44 44 1000 0 0 0\n"
                                "at 1\n"
                                "pose 45 45 1000 0 0 0\n"
                                "wait %1\n"
                                "quit\n")
                     .arg(c.limitS)
                     .toUtf8());
    script.close();

    CStandInView view(c);
    ASSERT_TRUE(view.bind());
    QProcess hostSim;
    hostSim.start(QStringLiteral(VIEWER_BIN_DIR "/host-sim"),
                  {QStringLiteral("--port"), QString::number(view.port()), scriptPath});
    ASSERT_TRUE(hostSim.waitForStarted(10000));
    // A hang guard for a loaded machine, far beyond every case's own times.
    const bool quit = view.serve(hostSim, (c.limitS + 60) * 1000);
    if (!hostSim.waitForFinished(10000)) {
        hostSim.kill();
        hostSim.waitForFinished(5000);
    }
    const QString err = QString::fromUtf8(hostSim.readAllStandardError());
    const QString out = QString::fromUtf8(hostSim.readAllStandardOutput());
    ASSERT_TRUE(quit) << err.toStdString();
    ASSERT_GE(view.secondPoseAt, 0) << err.toStdString();
    const qint64 waited = view.quitAt - view.secondPoseAt;
    if (c.ready) {
        EXPECT_TRUE(err.contains(QRegExp(QStringLiteral("waited [0-9.]+ s\n")))) << err.toStdString();
        EXPECT_GE(view.quitAt, view.readyForSecondPoseAt())
            << "the wait ended on the readiness of the place before, " << waited << " ms after the pose";
        // It ended on readiness, not at its time-out.
        EXPECT_LT(waited, c.limitS * 1000) << err.toStdString();
    } else {
        EXPECT_TRUE(err.contains(QStringLiteral("(not ready)"))) << err.toStdString();
        EXPECT_GE(waited, c.limitS * 1000);
    }
    // The frame statistics the wait asks for are its own: host-sim prints no answer to them.
    EXPECT_FALSE(out.contains(QStringLiteral("answer 2001"))) << out.toStdString();
    // The wait's readiness answers are printed when the readiness changes: never the same one twice in a row.
    QString lastReady;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("answer 1100")))
            continue;
        EXPECT_NE(line, lastReady) << out.toStdString();
        lastReady = line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSimWait,
    ::testing::Values(
        // The view draws one long frame with the old pose, then loads the new place's tiles.
        SWaitCase{"StaleReadinessThenLoading", 3000, 2000, 60, true},
        // The long frame, and the new place needs no tile: the view never says 0, its frames show it took the pose.
        SWaitCase{"StaleReadinessNothingToLoad", 3000, 0, 60, true},
        // The view has the place at once: the wait ends long before its time-out.
        SWaitCase{"ReadyAtOnce", 0, 0, 60, true},
        // The view never draws with the new pose: the wait ends at its time-out, not on the old readiness.
        SWaitCase{"NeverTaken", -1, 0, 5, false}),
    [](const ::testing::TestParamInfo<SWaitCase>& info) { return std::string(info.param.name); });
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
