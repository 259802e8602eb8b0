// host-sim: a small host for the 3D view. It reads a plain-text script (see HostScript.h), sends the 3D command
// stream by UDP at a steady rate and prints every answer it receives as one line on standard output (the readiness
// answers of its waits only when the readiness changes); what it sends goes to standard error.
//
//   host-sim --port PORT [--host ADDRESS] [--answer-address ADDRESS] SCRIPT
//
// The view listens on PORT (its "INPORTMAP3D"); queries carry this program's own port and ANSWER-ADDRESS
// (127.0.0.1 by default) as their answer address. Exit code 0 when the script ran, 2 for bad arguments or a
// refused script.

#include "HostScript.h"

#include "net/VisualCommands.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QImage>
#include <QMap>
#include <QNetworkDatagram>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QtEndian>
#include <QUdpSocket>

#include <cstdio>
#include <memory>

namespace
{
using namespace hostsim;

void say(const QString& text)
{
    std::fprintf(stderr, "host-sim: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// The visible X window whose name matches, found with xdotool; 0 when there is none. (A toolkit's hidden helper
// windows carry the program's name too.)
WId findWindow(const QString& name)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), name});
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(1000);
        return 0;
    }
    const QList<QByteArray> ids = p.readAllStandardOutput().split('\n');
    for (const QByteArray& id : ids) {
        bool ok = false;
        const qulonglong v = id.trimmed().toULongLong(&ok);
        if (ok && v != 0)
            return WId(v);
    }
    return 0;
}

class CHostSim
{
public:
    CHostSim(SHostScript script, QHostAddress viewAddress, quint16 viewPort, QHostAddress answerAddress)
        : m_steps(std::move(script.steps)), m_view(viewAddress), m_viewPort(viewPort), m_answerIp(answerAddress)
    {
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { readAnswers(); });
        QObject::connect(&m_tick, &QTimer::timeout, [this] { tick(); });
        m_tick.setTimerType(Qt::PreciseTimer);
    }

    bool start()
    {
        if (!m_socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
            say(QStringLiteral("cannot open a UDP socket: %1").arg(m_socket.errorString()));
            return false;
        }
        m_clock.start();
        setRate(20.0);
        tick();
        return true;
    }

private:
    void setRate(double hz) { m_tick.start(qMax(1, int(1000.0 / hz))); }

    // Script time: the clock less the time spent waiting for readiness.
    double now() const { return m_clock.nsecsElapsed() / 1e9 - m_waited; }

    void send(const QByteArray& datagram)
    {
        if (m_socket.writeDatagram(datagram, m_view, m_viewPort) != datagram.size())
            say(QStringLiteral("a datagram was not sent: %1").arg(m_socket.errorString()));
    }

    QByteArray address() const { return answerAddress(m_socket.localPort(), m_answerIp.toIPv4Address()); }

    void tick()
    {
        if (m_waiting && !waitDone())
            return;
        const double t = now();
        while (m_next < m_steps.size() && m_steps[m_next].at <= t && !m_ending && !m_waiting)
            run(m_steps[m_next++], t);
        if (m_hasPose) {
            if (m_flying) {
                const double f = (t - m_flightStart) / m_flightSeconds;
                m_pose = interpolatePose(m_from, m_to, f);
                m_flying = f < 1.0;
            }
            send(poseCommand(m_pose, objectUpdates()));
        }
        if (!m_ending && m_next >= m_steps.size() && !m_flying)
            finish();
    }

    void run(const SHostStep& s, double t)
    {
        switch (s.kind) {
        case SHostStep::Rate:
            setRate(s.seconds);
            break;
        case SHostStep::Pose:
            m_pose = s.pose;
            m_hasPose = true;
            m_flying = false;
            break;
        case SHostStep::Fly:
            m_from = m_hasPose ? m_pose : s.pose;
            m_to = s.pose;
            m_pose = m_from;
            m_hasPose = true;
            m_flying = true;
            m_flightStart = t;
            m_flightSeconds = s.seconds;
            break;
        case SHostStep::Time:
            send(command(visualcmd::Time, raw(s.time)));
            break;
        case SHostStep::Atmosphere:
            send(command(visualcmd::Atmosphere, raw(s.atmosphere)));
            break;
        case SHostStep::Wind:
            send(command(visualcmd::Wind, int32(1) + raw(s.wind)));
            break;
        case SHostStep::Cloud:
            m_clouds.append(s.cloud);
            sendClouds();
            break;
        case SHostStep::NoClouds:
            m_clouds.clear();
            sendClouds();
            break;
        case SHostStep::Mode: {
            SVisualMode mode;
            mode.flags = s.flags;
            send(command(visualcmd::VisualMode, raw(mode)));
            break;
        }
        case SHostStep::Object:
            m_objects.insert(s.head.objectId, SObjectUpdate{s.head, s.state});
            break;
        case SHostStep::Remove:
            m_objects.remove(s.head.objectId);
            break;
        case SHostStep::Ready:
            ++m_readyAsked;
            send(command(visualcmd::ReadyQuery, address()));
            break;
        case SHostStep::Wait:
            m_waiting = true;
            m_waitStart = m_clock.nsecsElapsed() / 1e9;
            m_waitLimit = s.seconds;
            m_readyInARow = 0;
            m_lastQuery = -1.0;
            m_poseTaken = false;
            m_firstFrame = -1;
            break;
        case SHostStep::Altitude:
            send(command(visualcmd::TerrainAltitude, raw(s.altitude) + address()));
            break;
        case SHostStep::Intersect:
            send(command(visualcmd::TerrainIntersection, raw(s.intersection) + address()));
            break;
        case SHostStep::Camera:
            send(command(visualcmd::CameraQuery, address()));
            break;
        case SHostStep::Statistics:
            m_statisticsAsked = true;
            send(command(visualcmd::Statistics, address()));
            break;
        case SHostStep::Grab:
            grab(s);
            break;
        case SHostStep::Quit:
            send(command(visualcmd::Quit));
            break;
        case SHostStep::End:
            finish();
            return;
        }
        say(QStringLiteral("%1 s: line %2 done").arg(t, 0, 'f', 2).arg(s.line));
    }

    void sendClouds()
    {
        QByteArray payload = int32(m_clouds.size());
        for (const SVisualCloud& c : m_clouds)
            payload += raw(c);
        send(command(visualcmd::Cloud, payload));
    }

    void grab(const SHostStep& s)
    {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) {
            say(QStringLiteral("no display to grab from"));
            return;
        }
        WId window = 0;
        if (!s.window.isEmpty()) {
            window = findWindow(s.window);
            if (!window)
                say(QStringLiteral("no window named \"%1\": the whole display is saved").arg(s.window));
        }
        const QImage image = screen->grabWindow(window).toImage();
        if (image.isNull() || !image.save(s.file, "PNG"))
            say(QStringLiteral("cannot save \"%1\"").arg(s.file));
        else
            say(QStringLiteral("saved %1 (%2x%3)").arg(s.file).arg(image.width()).arg(image.height()));
    }

    // While waiting: poses keep going out, a readiness query and a frame statistics query every half second; true
    // (and the script's clock moved on by the time waited) once the view has said twice in a row after at least 2 s
    // that it has the tiles it wants for the pose it has now, or the limit has passed.
    // The view answers the readiness of its last tile update, which may still be the place before until it has
    // drawn with the new pose: its answers count only once it has taken the pose. That is when it has said it is
    // missing tiles (0), or when it has drawn two frames after the first frame it drew since the wait began (a
    // statistics query is answered by the next frame with the frame's number; a frame's tile update reports its
    // readiness after the frame).
    bool waitDone()
    {
        const double clock = m_clock.nsecsElapsed() / 1e9;
        const double waited = clock - m_waitStart;
        const bool done = (waited >= 2.0 && m_readyInARow >= 2) || waited >= m_waitLimit;
        if (!done) {
            if (m_lastQuery < 0.0 || clock - m_lastQuery >= 0.5) {
                m_lastQuery = clock;
                send(command(visualcmd::ReadyQuery, address()));
                if (!m_poseTaken)
                    send(command(visualcmd::Statistics, address()));
            }
            if (m_hasPose)
                send(poseCommand(m_pose, objectUpdates()));
            return false;
        }
        say(QStringLiteral("waited %1 s%2").arg(waited, 0, 'f', 1).arg(m_readyInARow >= 2 ? "" : " (not ready)"));
        m_waiting = false;
        m_waited += waited;
        return true;
    }

    // A frame's number from a statistics answer during a wait.
    void frameSeen(quint32 frame)
    {
        if (m_firstFrame < 0)
            m_firstFrame = qint64(frame);
        else if (qint64(frame) >= m_firstFrame + 2)
            m_poseTaken = true;
    }

    QVector<SObjectUpdate> objectUpdates() const
    {
        QVector<SObjectUpdate> objects;
        for (const SObjectUpdate& o : m_objects)
            objects.append(o);
        return objects;
    }

    void readAnswers()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray d = m_socket.receiveDatagram().data();
            const qint32 code = d.size() >= 4 ? qFromBigEndian<qint32>(d.constData()) : 0;
            // Only answers after the first query of this wait count.
            const bool waitAnswer = m_waiting && m_lastQuery >= 0.0;
            if (waitAnswer && code == visualcmd::AnswerReady && d.size() == 5) {
                const bool ready = quint8(d[4]) != 0;
                m_poseTaken = m_poseTaken || !ready;
                m_readyInARow = ready && m_poseTaken ? m_readyInARow + 1 : 0;
            }
            const bool statistics =
                code == visualcmd::AnswerStatistics && d.size() == 4 + int(sizeof(SGPUStatisticsAnswer));
            if (statistics && waitAnswer)
                frameSeen(qFromLittleEndian<quint32>(d.constData() + 20));
            // The statistics a wait asks for are its own; the script's own statistics query is answered as always.
            if (statistics && !m_statisticsAsked && m_waiting)
                continue;
            if (statistics)
                m_statisticsAsked = false;
            // A wait asks for readiness twice a second: its answers are printed when the readiness changes.
            if (code == visualcmd::AnswerReady && d.size() == 5) {
                const int ready = quint8(d[4]) != 0 ? 1 : 0;
                const bool asked = m_readyAsked > 0;
                if (asked)
                    --m_readyAsked;
                if (!asked && ready == m_lastReady)
                    continue;
                m_lastReady = ready;
            }
            const QString line = describeAnswer(d);
            if (!line.isEmpty()) {
                std::printf("%s\n", qPrintable(line));
                std::fflush(stdout);
            }
        }
    }

    // Answers to the last queries may still be on their way: listen a little longer, then end.
    void finish()
    {
        if (m_ending)
            return;
        m_ending = true;
        m_tick.stop();
        QTimer::singleShot(1000, [] { QCoreApplication::exit(0); });
    }

    QVector<SHostStep> m_steps;
    int m_next = 0;
    QHostAddress m_view;
    quint16 m_viewPort;
    QHostAddress m_answerIp;
    QUdpSocket m_socket;
    QTimer m_tick;
    QElapsedTimer m_clock;
    bool m_ending = false;
    bool m_waiting = false;
    double m_waited = 0.0, m_waitStart = 0.0, m_waitLimit = 0.0, m_lastQuery = -1.0;
    int m_readyInARow = 0;
    bool m_poseTaken = false;       // the view has taken the pose the wait follows
    qint64 m_firstFrame = -1;       // the first frame the view drew since the wait began
    bool m_statisticsAsked = false; // the script's own statistics query is not answered yet
    int m_readyAsked = 0;           // the script's own readiness queries not answered yet
    int m_lastReady = -1;           // the readiness last printed

    bool m_hasPose = false;
    SVisualCameraPose m_pose;
    bool m_flying = false;
    SVisualCameraPose m_from, m_to;
    double m_flightStart = 0.0, m_flightSeconds = 1.0;
    QMap<quint64, SObjectUpdate> m_objects;
    QVector<SVisualCloud> m_clouds;
};
} // namespace

int main(int argc, char** argv)
{
    QString scriptPath;
    QHostAddress host(QHostAddress::LocalHost), answerIp(QHostAddress::LocalHost);
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (a == QLatin1String("--port") && hasValue)
            port = QString::fromLocal8Bit(argv[++i]).toInt();
        else if (a == QLatin1String("--host") && hasValue)
            host = QHostAddress(QString::fromLocal8Bit(argv[++i]));
        else if (a == QLatin1String("--answer-address") && hasValue)
            answerIp = QHostAddress(QString::fromLocal8Bit(argv[++i]));
        else if (scriptPath.isEmpty() && !a.startsWith(QLatin1String("--")))
            scriptPath = a;
        else {
            scriptPath.clear();
            break;
        }
    }
    if (scriptPath.isEmpty() || port <= 0 || port > 65535 || host.isNull() ||
        answerIp.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "usage: host-sim --port PORT [--host ADDRESS] [--answer-address IPV4] SCRIPT\n");
        return 2;
    }
    QFile file(scriptPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "host-sim: cannot read %s\n", qPrintable(scriptPath));
        return 2;
    }
    SHostScript script = parseHostScript(QString::fromUtf8(file.readAll()));
    if (!script.error.isEmpty()) {
        std::fprintf(stderr, "host-sim: %s: %s\n", qPrintable(scriptPath), qPrintable(script.error));
        return 2;
    }
    // A display is opened only when the script saves pictures.
    bool grabs = false;
    for (const SHostStep& s : script.steps)
        grabs = grabs || s.kind == SHostStep::Grab;
    std::unique_ptr<QCoreApplication> app;
    if (grabs)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);

    CHostSim sim(std::move(script), host, quint16(port), answerIp);
    if (!sim.start())
        return 1;
    return app->exec();
}
