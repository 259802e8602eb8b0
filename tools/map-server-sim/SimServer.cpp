#include "SimServer.h"

#include "net/MapServerModes.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QtEndian>

#include <cstdio>

namespace sim
{
namespace
{
constexpr int kHeaderSize = 28;
constexpr int kChunkSize = 65536;
constexpr qint64 kMaxRequestBody = 64 << 20;
constexpr int kTransferTimeoutMs = 30000;

struct Header
{
    qint32 word0 = 0;
    qint32 word1 = 0;
    qint64 bodyLength = 0;
    qint32 bufferCount = 0;
    quint16 mode = 0;
    quint16 status = 0;
    qint32 tag = 0;
};

// The 28-byte header, every field little-endian: words 0 and 1 at 0 and 4, body length at 8 (64 bits), buffer
// count at 16, mode at 20 and status at 22 (16 bits each), client tag at 24.
QByteArray encodeHeader(const Header& header)
{
    uchar p[kHeaderSize];
    qToLittleEndian<qint32>(header.word0, p);
    qToLittleEndian<qint32>(header.word1, p + 4);
    qToLittleEndian<qint64>(header.bodyLength, p + 8);
    qToLittleEndian<qint32>(header.bufferCount, p + 16);
    qToLittleEndian<quint16>(header.mode, p + 20);
    qToLittleEndian<quint16>(header.status, p + 22);
    qToLittleEndian<qint32>(header.tag, p + 24);
    return QByteArray(reinterpret_cast<const char*>(p), kHeaderSize);
}

Header decodeHeader(const QByteArray& bytes)
{
    const uchar* p = reinterpret_cast<const uchar*>(bytes.constData());
    Header header;
    header.word0 = qFromLittleEndian<qint32>(p);
    header.word1 = qFromLittleEndian<qint32>(p + 4);
    header.bodyLength = qFromLittleEndian<qint64>(p + 8);
    header.bufferCount = qFromLittleEndian<qint32>(p + 16);
    header.mode = qFromLittleEndian<quint16>(p + 20);
    header.status = qFromLittleEndian<quint16>(p + 22);
    header.tag = qFromLittleEndian<qint32>(p + 24);
    return header;
}

QByteArray int32Bytes(qint32 value)
{
    char bytes[4];
    qToLittleEndian<qint32>(value, bytes);
    return QByteArray(bytes, 4);
}

// Blocking reads and writes on the connection's thread; every wait is bounded and ends early when the
// simulator stops.
class Link
{
public:
    Link(QTcpSocket* socket, const std::atomic<bool>* stop) : m_socket(socket), m_stop(stop) {}

    bool alive() const { return !m_stop->load() && m_socket->state() == QAbstractSocket::ConnectedState; }

    // n bytes within timeoutMs (negative: no limit while the peer stays connected).
    bool read(qint64 n, QByteArray* out, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_socket->bytesAvailable() < n) {
            if (m_stop->load() || (timeoutMs >= 0 && timer.elapsed() > timeoutMs))
                return false;
            if (!m_socket->waitForReadyRead(100) && m_socket->state() != QAbstractSocket::ConnectedState)
                return false;
        }
        *out = m_socket->read(n);
        return out->size() == n;
    }

    bool write(const QByteArray& bytes)
    {
        qint64 written = 0;
        while (written < bytes.size()) {
            const qint64 n = m_socket->write(bytes.constData() + written, bytes.size() - written);
            if (n < 0)
                return false;
            written += n;
        }
        QElapsedTimer timer;
        timer.start();
        while (m_socket->bytesToWrite() > 0) {
            if (m_stop->load() || timer.elapsed() > kTransferTimeoutMs)
                return false;
            if (!m_socket->waitForBytesWritten(100) && m_socket->state() != QAbstractSocket::ConnectedState)
                return false;
        }
        return true;
    }

    // The receiver's 4-byte acknowledgement of a chunk: the chunk length echoed.
    bool readEcho(qint32 expected)
    {
        QByteArray echo;
        return read(4, &echo, kTransferTimeoutMs) && qFromLittleEndian<qint32>(echo.constData()) == expected;
    }

    void close()
    {
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(1000);
    }

private:
    QTcpSocket* m_socket;
    const std::atomic<bool>* m_stop;
};

// A request body: up to 65536 bytes as they are; longer ones as chunks (int32 length, bytes), each echoed.
bool readBody(Link& link, qint64 length, QByteArray* body)
{
    if (length <= kChunkSize)
        return link.read(length, body, kTransferTimeoutMs);
    body->clear();
    body->reserve(static_cast<int>(length));
    while (body->size() < length) {
        QByteArray head, chunk;
        if (!link.read(4, &head, kTransferTimeoutMs))
            return false;
        const qint32 size = qFromLittleEndian<qint32>(head.constData());
        if (size <= 0 || size > kChunkSize || size > length - body->size())
            return false;
        if (!link.read(size, &chunk, kTransferTimeoutMs) || !link.write(head))
            return false;
        body->append(chunk);
    }
    return true;
}

// A single-buffer answer body: up to 65536 bytes in one write, longer ones in acknowledged chunks.
bool writeSingle(Link& link, const QByteArray& body)
{
    if (body.size() <= kChunkSize)
        return body.isEmpty() || link.write(body);
    for (int offset = 0; offset < body.size(); offset += kChunkSize) {
        const qint32 size = qMin(kChunkSize, body.size() - offset);
        if (!link.write(int32Bytes(size) + body.mid(offset, size)) || !link.readEcho(size))
            return false;
    }
    return true;
}

// A list answer body: each buffer's chunks with an 8-byte head (buffer index, chunk length), each acknowledged.
bool writeList(Link& link, const QList<QByteArray>& buffers)
{
    for (int index = 0; index < buffers.size(); ++index)
        for (int offset = 0; offset < buffers[index].size(); offset += kChunkSize) {
            const qint32 size = qMin(kChunkSize, buffers[index].size() - offset);
            if (!link.write(int32Bytes(index) + int32Bytes(size) + buffers[index].mid(offset, size))
                || !link.readEcho(size))
                return false;
        }
    return true;
}

// A malformed answer of the given kind. Returns false when the connection must be closed afterwards.
bool writeMalformed(Link& link, const QString& kind, quint16 mode)
{
    Header header;
    header.mode = mode;
    if (kind == "truncated") {
        // Promises 1000 bytes, sends 10, hangs up.
        header.bodyLength = 1000;
        header.bufferCount = 1;
        link.write(encodeHeader(header) + QByteArray(10, '\x01'));
        return false;
    }
    if (kind == "chunk") {
        // A chunked body whose first chunk claims 2 GiB.
        header.bodyLength = 200000;
        header.bufferCount = 1;
        link.write(encodeHeader(header) + int32Bytes(0x7fffffff) + QByteArray(16, '\x02'));
        return false;
    }
    if (kind == "length") {
        // A body length no client can hold.
        header.bodyLength = qint64(1) << 40;
        header.bufferCount = 1;
        link.write(encodeHeader(header) + QByteArray(16, '\x03'));
        return false;
    }
    if (kind == "list") {
        // A list answer whose chunk names a negative buffer and claims 1 GiB.
        header.bodyLength = 100;
        header.bufferCount = 2;
        link.write(encodeHeader(header) + int32Bytes(-1) + int32Bytes(0x40000000) + QByteArray(16, '\x04'));
        return false;
    }
    // "garbage": well framed, but the layer list claims 65535 records of 2 GiB each.
    QByteArray body;
    body.append('\x01').append('\x05').append("\xff\xff", 2);
    body.append(QByteArray::fromHex("0000000000000001"
                                    "7ffffff0"));
    body.append(QByteArray(32, '\x05'));
    header.bodyLength = body.size();
    header.bufferCount = 1;
    return link.write(encodeHeader(header) + body);
}
} // namespace

std::atomic<bool> stopping{false};

bool FaultPlan::select(quint16 mode)
{
    const bool inScope = m_faults.mode >= 0
                             ? mode == m_faults.mode
                             : (mode != mapserver::kStart && mode != mapserver::kStop && mode != mapserver::kKeepAlive);
    if (!inScope)
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_skipped < m_faults.skip) {
        ++m_skipped;
        return false;
    }
    if (m_faults.count > 0 && m_used >= m_faults.count)
        return false;
    ++m_used;
    return true;
}

void printLine(const QString& line)
{
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
}

namespace
{
// " tiles=<level>:<key>,..." for a tile request, an empty text for other modes.
QString tileList(quint16 mode, const QByteArray& body)
{
    if (mode != mapserver::kVector2D && mode != mapserver::kVector3D && mode != mapserver::kRelief
        && mode != mapserver::kRaster)
        return QString();
    TileRequest tiles;
    if (!parseTileRequest(body, &tiles))
        return QString();
    QStringList list;
    for (const auto& layer : tiles.layers)
        for (quint64 key : layer.second)
            list.append(QStringLiteral("%1:%2").arg(layer.first).arg(key));
    return QStringLiteral(" tiles=") + list.join(',');
}

bool isTileMode(quint16 mode)
{
    return mode == mapserver::kVector2D || mode == mapserver::kVector3D || mode == mapserver::kRelief
           || mode == mapserver::kRaster;
}

// The same tile request without its layers (its time stamp kept): its answer is well-formed and holds no tile.
QByteArray withoutTiles(const QByteArray& body)
{
    TileRequest request;
    if (!parseTileRequest(body, &request))
        return body;
    QByteArray empty;
    QDataStream out(&empty, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << quint8(0) << request.stamp;
    return empty;
}
} // namespace

void Connection::run()
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(m_descriptor))
        return;
    const QString role = roleName(m_role);
    const QString peer = QStringLiteral("%1:%2").arg(socket.peerAddress().toString()).arg(socket.peerPort());
    printLine(QStringLiteral("connected %1 %2").arg(role, peer));
    const Faults& faults = m_plan->faults();
    Content content(m_role, faults.listAnswers);
    Link link(&socket, &stopping);

    while (link.alive()) {
        QByteArray bytes;
        if (!link.read(kHeaderSize, &bytes, -1))
            break;
        const Header request = decodeHeader(bytes);
        if (request.bodyLength < 0 || request.bodyLength > kMaxRequestBody) {
            printLine(
                QStringLiteral("rejected %1 mode=%2 body=%3").arg(role).arg(request.mode).arg(request.bodyLength));
            break;
        }
        QByteArray body;
        if (!readBody(link, request.bodyLength, &body)) {
            printLine(QStringLiteral("rejected %1 mode=%2 incomplete body").arg(role).arg(request.mode));
            break;
        }

        if (faults.logRequests) {
            const QString tiles = tileList(request.mode, body);
            if (!tiles.isEmpty())
                printLine(QStringLiteral("request %1 mode=%2%3").arg(role).arg(request.mode).arg(tiles));
        }
        const bool faulty = m_plan->select(request.mode);
        if (faulty && faults.silent) {
            printLine(QStringLiteral("unanswered %1 mode=%2%3").arg(role).arg(request.mode).arg(tileList(request.mode, body)));
            continue;
        }
        if (faulty && faults.delayMs > 0) {
            QElapsedTimer timer;
            timer.start();
            while (!stopping.load() && timer.elapsed() < faults.delayMs)
                QThread::msleep(qMin<qint64>(20, faults.delayMs - timer.elapsed()));
        }
        const bool emptied = faulty && faults.noTiles && isTileMode(request.mode);
        if (emptied)
            printLine(QStringLiteral("emptied %1 mode=%2%3").arg(role).arg(request.mode).arg(tileList(request.mode, body)));
        Answer answer = content.answer(request.mode, emptied ? withoutTiles(body) : body);
        const QString what = QStringLiteral("%1 mode=%2 type=%3 layers=%4 keys=%5")
                                 .arg(role)
                                 .arg(request.mode)
                                 .arg(answer.type)
                                 .arg(answer.layers)
                                 .arg(answer.keys);
        if (faulty && faults.drop) {
            printLine(QStringLiteral("dropped %1").arg(what));
            break;
        }
        if (faulty && !faults.malformed.isEmpty()) {
            printLine(QStringLiteral("malformed %1 kind=%2").arg(what, faults.malformed));
            if (!writeMalformed(link, faults.malformed, request.mode))
                break;
            continue;
        }
        if (faulty && faults.status != 0) {
            answer.status = static_cast<quint16>(faults.status);
            answer.hasBody = false;
            answer.buffers.clear();
        }

        Header header;
        header.mode = request.mode;
        header.status = answer.status;
        qint64 total = 0;
        for (const QByteArray& buffer : answer.buffers)
            total += buffer.size();
        header.bodyLength = answer.hasBody ? total : 0;
        // A buffer count of 1 announces a single answer, so a one-layer list goes out in single framing.
        const bool asList = answer.list && answer.buffers.size() > 1;
        header.bufferCount = !answer.hasBody ? 0 : asList ? answer.buffers.size() : 1;
        // The line goes out before the answer, so a client holding the answer always finds its line.
        printLine(QStringLiteral("served %1 status=%2 buffers=%3 bytes=%4")
                      .arg(what)
                      .arg(header.status)
                      .arg(header.bufferCount)
                      .arg(header.bodyLength));
        bool sent = link.write(encodeHeader(header));
        if (sent && answer.hasBody && total > 0)
            sent = asList ? writeList(link, answer.buffers) : writeSingle(link, answer.buffers.first());
        if (!sent)
            printLine(QStringLiteral("send-failed %1").arg(what));
        if (!sent)
            break;
    }
    link.close();
    printLine(QStringLiteral("closed %1 %2").arg(role, peer));
}

Server::~Server()
{
    stopAll();
}

void Server::incomingConnection(qintptr descriptor)
{
    // Finished connections are reaped here so that a long run does not collect threads.
    for (int i = m_connections.size() - 1; i >= 0; --i)
        if (m_connections[i]->isFinished())
            delete m_connections.takeAt(i);
    auto* connection = new Connection(descriptor, m_role, m_plan);
    m_connections.append(connection);
    connection->start();
}

bool Server::stopAll()
{
    stopping = true;
    close();
    bool finished = true;
    for (Connection* connection : m_connections) {
        connection->wait(5000);
        if (connection->isFinished())
            delete connection;
        else
            finished = false; // still building a large answer: left to the process exit
    }
    m_connections.clear();
    return finished;
}
} // namespace sim
