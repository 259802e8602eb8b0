// Process-level helpers for the 2D view: view-host as a child process, a recording TCP proxy between the view and
// map-server-sim that splits both directions into map-server exchanges, and a UDP socket that collects answers.
// Every wait has a time-out and spins the test's event loop.
#pragma once

#include "net/MapServerSimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// A bound for hangs, not a speed goal: start-up under llvmpipe on a loaded machine can take well over 15 s.
constexpr int kProcessWaitMs = 60000;

// Spins the event loop until done() holds or ms pass.
inline bool waitUntil(const std::function<bool()>& done, int ms = kProcessWaitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// One request of the map-server protocol and its answer, as they crossed the proxy.
struct SExchange
{
    qint32 clientWord0 = 0;
    qint32 clientWord1 = 0;
    qint64 bodyLength = 0;
    qint32 bufferCount = 0;
    quint16 mode = 0;
    quint16 status = 0;
    qint32 clientTag = 0;
    QByteArray header; // the 28 request header bytes
    QByteArray body;
    bool answered = false;
    quint16 answerStatus = 0;
    QByteArray answer; // single-buffer answers only
};

// Splits the two recorded directions of one connection into exchanges: 28-byte little-endian header and body
// (echoed chunks of int32 length + bytes above 65536 bytes) in each direction.
inline QList<SExchange> splitExchanges(const QByteArray& up, const QByteArray& down)
{
    QList<SExchange> out;
    int c = 0;
    int s = 0;
    auto le32 = [](const QByteArray& b, int at) { return qFromLittleEndian<qint32>(b.constData() + at); };
    // Reads a body of length bytes from from (chunked above 65536), skipping the 4-byte echoes in echoes.
    auto readBody = [&](const QByteArray& from, int& at, const QByteArray& echoes, int& echoAt, qint64 length,
                        QByteArray& body) {
        if (length <= 65536) {
            if (at + length > from.size())
                return false;
            body = from.mid(at, int(length));
            at += int(length);
            return true;
        }
        while (body.size() < length) {
            if (at + 4 > from.size())
                return false;
            const int chunk = le32(from, at);
            if (chunk <= 0 || at + 4 + chunk > from.size())
                return false;
            body += from.mid(at + 4, chunk);
            at += 4 + chunk;
            echoAt += 4;
            if (echoAt > echoes.size())
                return false;
        }
        return true;
    };
    while (c + 28 <= up.size()) {
        SExchange e;
        e.header = up.mid(c, 28);
        e.clientWord0 = le32(up, c);
        e.clientWord1 = le32(up, c + 4);
        e.bodyLength = qFromLittleEndian<qint64>(up.constData() + c + 8);
        e.bufferCount = le32(up, c + 16);
        e.mode = qFromLittleEndian<quint16>(up.constData() + c + 20);
        e.status = qFromLittleEndian<quint16>(up.constData() + c + 22);
        e.clientTag = le32(up, c + 24);
        c += 28;
        if (!readBody(up, c, down, s, e.bodyLength, e.body))
            break;
        if (s + 28 <= down.size()) {
            const qint64 length = qFromLittleEndian<qint64>(down.constData() + s + 8);
            const qint32 count = le32(down, s + 16);
            e.answerStatus = qFromLittleEndian<quint16>(down.constData() + s + 22);
            s += 28;
            e.answered = length == 0 || (count == 1 && readBody(down, s, up, c, length, e.answer));
        }
        out.append(e);
        if (!e.answered)
            break;
    }
    return out;
}

// Forwards every connection to 127.0.0.1:upstream and records both directions per connection.
class CRecordingProxy : public QObject
{
public:
    explicit CRecordingProxy(quint16 upstream) : m_upstream(upstream)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    quint16 port() const { return m_server.serverPort(); }

    // The exchanges of every connection so far, in connection order.
    QList<SExchange> exchanges() const
    {
        QList<SExchange> all;
        for (const auto& link : m_links)
            all += splitExchanges(link->up, link->down);
        return all;
    }
    QList<SExchange> exchanges(quint16 mode) const
    {
        QList<SExchange> out;
        for (const SExchange& e : exchanges())
            if (e.mode == mode)
                out.append(e);
        return out;
    }
    int connectionCount() const { return int(m_links.size()); }

private:
    struct Link
    {
        QPointer<QTcpSocket> client;
        QTcpSocket upstream;
        QByteArray up;
        QByteArray down;
    };

    void accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            auto link = std::make_unique<Link>();
            Link* l = link.get();
            l->client = client;
            l->upstream.connectToHost(QHostAddress::LocalHost, m_upstream);
            QObject::connect(client, &QTcpSocket::readyRead, this, [l] {
                const QByteArray bytes = l->client->readAll();
                l->up += bytes;
                l->upstream.write(bytes);
            });
            QObject::connect(&l->upstream, &QTcpSocket::readyRead, this, [l] {
                const QByteArray bytes = l->upstream.readAll();
                l->down += bytes;
                if (l->client)
                    l->client->write(bytes);
            });
            QObject::connect(client, &QTcpSocket::disconnected, this, [l] { l->upstream.disconnectFromHost(); });
            QObject::connect(&l->upstream, &QTcpSocket::disconnected, this, [l] {
                if (l->client)
                    l->client->disconnectFromHost();
            });
            m_links.push_back(std::move(link));
        }
    }

    QTcpServer m_server;
    quint16 m_upstream;
    std::vector<std::unique_ptr<Link>> m_links;
};

// view-host as a child process: a directory with "Ini/pluginViewer.ini", the command port, the answer socket.
class CViewHostProcess
{
public:
    // servers: (key, port) lines of the view configuration file; extraArgs go to view-host.
    CViewHostProcess(const QList<QPair<QString, quint16>>& servers, const QStringList& extraArgs = {})
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("Ini"));
        QFile ini(root.filePath(QStringLiteral("Ini/pluginViewer.ini")));
        ini.open(QIODevice::WriteOnly);
        for (const auto& server : servers)
            ini.write(QStringLiteral("%1=%2\n").arg(server.first).arg(server.second).toUtf8());
        ini.close();

        m_answers.bind(QHostAddress(QHostAddress::LocalHost), 0);
        QStringList args{"--listen",  "0",
                         "--answer",  QStringLiteral("127.0.0.1:%1").arg(m_answers.localPort()),
                         "--app-dir", root.filePath(QStringLiteral("bin"))};
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(VIEWER_BIN_DIR "/view-host"), args + extraArgs);
        m_ready = waitForLine(QRegularExpression("^ready$"));
        const QRegularExpression listening("^listening (\\d+)$");
        for (const QString& line : m_lines) {
            const auto match = listening.match(line);
            if (match.hasMatch())
                m_port = quint16(match.captured(1).toUInt());
        }
    }
    ~CViewHostProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kProcessWaitMs);
        }
    }

    bool ready() const { return m_ready; }
    QProcess& process() { return m_process; }
    const QStringList& lines() const { return m_lines; }

    // One command block as one datagram.
    void send(const QByteArray& block)
    {
        QUdpSocket out;
        out.writeDatagram(block, QHostAddress::LocalHost, m_port);
    }
    void input(const QByteArray& line) { m_process.write(line + '\n'); }

    bool waitForLine(const QRegularExpression& pattern, int ms = kProcessWaitMs)
    {
        return waitUntil(
                   [&] {
                       pump();
                       for (const QString& line : m_lines)
                           if (pattern.match(line).hasMatch())
                               return true;
                       return m_process.state() == QProcess::NotRunning && !m_process.canReadLine();
                   },
                   ms)
               && std::any_of(m_lines.begin(), m_lines.end(),
                              [&](const QString& line) { return pattern.match(line).hasMatch(); });
    }

    // The next answer datagram, or an empty array after ms.
    QByteArray nextAnswer(int ms = kProcessWaitMs)
    {
        if (!waitUntil([&] { return m_answers.hasPendingDatagrams(); }, ms))
            return {};
        return m_answers.receiveDatagram().data();
    }
    bool noAnswerWithin(int ms)
    {
        return !waitUntil([&] { return m_answers.hasPendingDatagrams(); }, ms);
    }

private:
    void pump()
    {
        while (m_process.canReadLine())
            m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QUdpSocket m_answers;
    QStringList m_lines;
    quint16 m_port = 0;
    bool m_ready = false;
};
