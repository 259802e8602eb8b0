// The 3D view as a separate process, the parts that tests and benchmarks share: map-server-sim serving it over
// loopback TCP, the host side on UDP (commands written and answers read byte for byte as the command stream defines
// them: a big-endian int32 code, big-endian stream integers and raw little-endian records), and the program's tree
// (a copy of the program in a temporary directory with its configuration). Every wait is bounded; the bounds are
// hang guards for a loaded machine, not speed goals.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <memory>

namespace
{
constexpr int kStartMs = 240000; // the program's start: its GL set-up, workers and first tile requests
constexpr int kLoadMs = 180000;  // tiles of one view loaded on a loaded machine

inline bool waitFor(const std::function<bool()>& done, int ms)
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
inline void putDoubleLE(QByteArray& out, double v)
{
    quint64 bits = 0;
    std::memcpy(&bits, &v, 8);
    putLE(out, bits);
}
inline void putFloatLE(QByteArray& out, float v)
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
    void cameraQuery() { send(code(1103) + answerAddress()); }
    void statisticsQuery() { send(code(2001) + answerAddress()); }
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
    // The answers so far whose code is c.
    QList<QByteArray> answersOf(qint32 c)
    {
        QList<QByteArray> out;
        for (const QByteArray& d : answers())
            if (d.size() >= 4 && qFromBigEndian<qint32>(d.constData()) == c)
                out.append(d);
        return out;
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

inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.localPort();
}

// The program's tree under root: bin/ with copies of the viewer and its library, Ini/ with its configuration for the
// 3D view against the simulator at width x height ("160 128") on a free UDP command port, which is returned (0 when
// the tree cannot be made).
inline quint16 makeViewerTree(const QString& root, Simulator& sim, const QString& size)
{
    QDir dir(root);
    if (!dir.mkpath("bin") || !dir.mkpath("Ini"))
        return 0;
    for (const char* name : {"viewer", "libviewer.so"}) {
        const QString target = dir.filePath(QStringLiteral("bin/") + name);
        QFile::remove(target);
        if (!QFile::copy(QStringLiteral(VIEWER_BIN_DIR "/") + name, target))
            return 0;
    }
    const QString program = dir.filePath("bin/viewer");
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
    QFile servers(dir.filePath("Ini/servers.ini"));
    if (!servers.open(QIODevice::WriteOnly))
        return 0;
    servers.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%2\n"
                                 "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%3\n")
                      .arg(sim.port("relief"))
                      .arg(sim.port("raster"))
                      .arg(sim.port("visual"))
                      .toUtf8());
    servers.close();
    const quint16 port = freeUdpPort();
    QFile ini(dir.filePath("Ini/viewer.ini"));
    if (!ini.open(QIODevice::WriteOnly))
        return 0;
    ini.write(QStringLiteral("VIEW=MAP3D\nINPORTMAP3D=%1\nEXTRA=servers.ini\nARG=-WH %2\n").arg(port).arg(size).toUtf8());
    return port;
}

// The environment the tests run the viewer in: the reduced atmosphere (the full precomputation takes minutes on a
// CPU) and tileSlots terrain slots.
inline QProcessEnvironment viewerEnvironment(int tileSlots)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    env.insert("VIEWER_SCENE_TILE_SLOTS", QString::number(tileSlots));
    return env;
}
} // namespace
