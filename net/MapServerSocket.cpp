#include "net/MapServerSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace
{
qint32 readInt32(QTcpSocket& socket)
{
    uchar bytes[4] = {0, 0, 0, 0};
    socket.read(reinterpret_cast<char*>(bytes), 4);
    return qFromLittleEndian<qint32>(bytes);
}

bool stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

qint64 elapsedMs(const QElapsedTimer& clock)
{
    return std::llround(double(clock.nsecsElapsed()) / 1.0e6);
}

// Why a wait or a write on the socket failed: the peer closed it, or the time ran out.
SocketWait failureOf(const QTcpSocket& socket)
{
    return socket.state() == QAbstractSocket::UnconnectedState ? SocketWait::Unconnected : SocketWait::TimedOut;
}

// Makes room for length more bytes after the first filled bytes of out, growing it by doubling (up to at most
// limit bytes in all): address space is taken ahead of the data, its pages are touched only as data arrives. The
// capacity is reserved, so that cutting out to its filled bytes at the end does not copy it.
char* roomFor(QByteArray& out, int filled, qint64 length, qint64 limit)
{
    const qint64 needed = qint64(filled) + length;
    if (needed > out.size()) {
        const int grown = int(qBound<qint64>(needed, 2 * qint64(out.size()), limit));
        out.reserve(grown);
        out.resize(grown);
    }
    return out.data() + filled;
}

// Chunk echoes not yet handed to the socket. While the next chunk is already in, its echo waits: the echoes of a
// server that streams its chunks leave together in one write, instead of one small segment per chunk (each of them
// costs the sender's and the receiver's network stack a whole round). They all leave before the reader would wait
// for more bytes, so a server that sends each chunk only after the echo of the one before gets it as promptly as
// before; the bytes on the wire are the same.
class EchoQueue
{
public:
    explicit EchoQueue(QTcpSocket& socket) : m_socket(socket) {}

    void add(qint32 length)
    {
        qToLittleEndian<qint32>(length, m_bytes + 4 * m_count);
        if (++m_count == kMaxHeld)
            send();
    }
    // Queues the held echoes on the socket and hands on as much as the system takes now.
    void send()
    {
        if (m_count > 0) {
            const char* bytes = reinterpret_cast<const char*>(m_bytes);
            qint64 length = 4 * m_count;
            m_count = 0;
            // Straight to the system while the socket holds nothing older; what it does not take now is queued.
            if (m_socket.bytesToWrite() == 0) {
                const ssize_t sent = ::send(int(m_socket.socketDescriptor()), bytes, size_t(length),
                                            MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    bytes += sent;
                    length -= sent;
                }
            }
            if (length > 0)
                m_socket.write(bytes, length);
        }
        if (m_socket.bytesToWrite() > 0)
            m_socket.flush();
    }
    // Sends the held echoes and waits until the system has taken them all.
    bool finish(const std::atomic<bool>* stop)
    {
        send();
        return m_socket.bytesToWrite() == 0 || writeAll(m_socket, QByteArray(), kMapServerPieceTimeoutMs, stop);
    }

private:
    // At most this many echoes are held back (1 MiB of chunks of 65536 bytes): the server hears of the progress
    // of a long answer at least that often.
    static constexpr int kMaxHeld = 16;
    QTcpSocket& m_socket;
    uchar m_bytes[4 * kMaxHeld];
    int m_count = 0;
};

// readExactly; with echoes, the held ones are sent before every wait for more bytes.
SocketWait readExactlyEchoing(QTcpSocket& socket, char* out, qint64 length, int timeoutMs,
                              const std::atomic<bool>* stop, EchoQueue* echoes)
{
    qint64 got = 0;
    if (socket.bytesAvailable() > 0)
        got = qMax<qint64>(0, socket.read(out, qMin(length, socket.bytesAvailable())));
    if (got >= length)
        return SocketWait::Ready;
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || socket.state() != QAbstractSocket::ConnectedState)
        return SocketWait::Unconnected;
    QElapsedTimer clock;
    clock.start();
    while (got < length) {
        const ssize_t n = ::recv(fd, out + got, size_t(length - got), MSG_DONTWAIT);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n == 0)
            return SocketWait::Unconnected; // the peer closed the connection
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SocketWait::Unconnected;
        if (echoes)
            echoes->send();
        if (stopped(stop))
            return SocketWait::Stopped;
        const qint64 left = timeoutMs - elapsedMs(clock);
        if (left < 0)
            return SocketWait::TimedOut;
        pollfd wanted{fd, POLLIN, 0};
        ::poll(&wanted, 1,
               int(qBound<qint64>(1, left, stop ? kMapServerStopSliceMs : std::numeric_limits<int>::max())));
    }
    return SocketWait::Ready;
}
} // namespace

SocketWait readExactly(QTcpSocket& socket, char* out, qint64 length, int timeoutMs, const std::atomic<bool>* stop)
{
    return readExactlyEchoing(socket, out, length, timeoutMs, stop, nullptr);
}

bool connectSocket(QTcpSocket& socket, const QString& host, quint16 port, int timeoutMs)
{
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // Chunks are acknowledged one by one: small echoes must not wait for the Nagle timer.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

SocketWait waitForBytes(QTcpSocket& socket, qint64 bytes, int timeoutMs, const std::atomic<bool>* stop)
{
    if (socket.bytesAvailable() >= bytes)
        return SocketWait::Ready;
    if (stopped(stop))
        return SocketWait::Stopped;
    QElapsedTimer clock;
    clock.start();
    if (!stop) {
        if (!socket.waitForReadyRead(timeoutMs))
            return failureOf(socket);
    }
    for (;;) {
        if (socket.bytesAvailable() >= bytes)
            return SocketWait::Ready;
        // Without a stop flag the first wait above took the whole time-out; then 10 ms slices gather the rest.
        const qint64 left = timeoutMs - elapsedMs(clock);
        const int slice = stop ? int(qBound<qint64>(1, left, kMapServerStopSliceMs)) : 10;
        socket.waitForReadyRead(slice);
        if (socket.bytesAvailable() >= bytes)
            return SocketWait::Ready;
        if (socket.state() == QAbstractSocket::UnconnectedState)
            return SocketWait::Unconnected;
        if (stopped(stop))
            return SocketWait::Stopped;
        if (elapsedMs(clock) > timeoutMs)
            return SocketWait::TimedOut;
    }
}

SocketWait readBlock(QTcpSocket& socket, qint64 bytes, QByteArray& out, const std::atomic<bool>* stop)
{
    if (bytes < 0 || bytes > qint64(std::numeric_limits<int>::max()) - 1) {
        out.clear();
        return SocketWait::Malformed;
    }
    if (bytes <= kMapServerChunkBytes) {
        out.resize(int(bytes));
        const SocketWait wait = readExactly(socket, out.data(), bytes, kMapServerPieceTimeoutMs, stop);
        if (wait != SocketWait::Ready)
            out.clear();
        return wait;
    }
    // Room for up to 64 MiB at once, more as the chunks arrive.
    const qint64 ahead = qMin<qint64>(bytes, 1024 * kMapServerChunkBytes);
    if (!out.isDetached() || out.capacity() < ahead || out.capacity() > 2 * bytes)
        out = QByteArray();
    out.reserve(int(ahead));
    out.resize(int(ahead));
    int filled = 0;
    EchoQueue echoes(socket);
    SocketWait result = SocketWait::Ready;
    while (filled < bytes) {
        char head[4];
        result = readExactlyEchoing(socket, head, 4, kMapServerPieceTimeoutMs, stop, &echoes);
        if (result != SocketWait::Ready)
            break;
        const qint32 length = qFromLittleEndian<qint32>(head);
        if (length <= 0 || length > bytes - filled) {
            result = SocketWait::Malformed;
            break;
        }
        result = readExactlyEchoing(socket, roomFor(out, filled, length, bytes), length, kMapServerPieceTimeoutMs,
                                    stop, &echoes);
        if (result != SocketWait::Ready)
            break;
        filled += length;
        echoes.add(length);
    }
    if (result == SocketWait::Ready && !echoes.finish(stop))
        result = failureOf(socket);
    if (result != SocketWait::Ready) {
        out.clear();
        return result;
    }
    out.resize(filled);
    return SocketWait::Ready;
}

SocketWait readBlockList(QTcpSocket& socket, qint64 total, QList<QByteArray>& out, const std::atomic<bool>* stop)
{
    out.clear();
    QByteArray current;
    int filled = 0; // bytes of current that hold data
    qint32 currentIndex = 0;
    qint64 received = 0;
    EchoQueue echoes(socket);
    SocketWait result = SocketWait::Ready;
    while (received < total) {
        char head[8];
        result = readExactlyEchoing(socket, head, 8, kMapServerPieceTimeoutMs, stop, &echoes);
        if (result != SocketWait::Ready)
            break;
        const qint32 index = qFromLittleEndian<qint32>(head);
        const qint32 length = qFromLittleEndian<qint32>(head + 4);
        if (index < 0 || length <= 0 || length > total - received
            || qint64(filled) + length > qint64(std::numeric_limits<int>::max()) - 1) {
            result = SocketWait::Malformed;
            break;
        }
        if (index != currentIndex) {
            current.resize(filled);
            out.append(current);
            current = QByteArray();
            filled = 0;
            currentIndex = index;
        }
        result = readExactlyEchoing(socket, roomFor(current, filled, length, std::numeric_limits<int>::max() - 1),
                                    length, kMapServerPieceTimeoutMs, stop, &echoes);
        if (result != SocketWait::Ready)
            break;
        filled += length;
        received += length;
        echoes.add(length);
    }
    if (result == SocketWait::Ready && !echoes.finish(stop))
        result = failureOf(socket);
    if (result != SocketWait::Ready) {
        out.clear();
        return result;
    }
    if (filled > 0) {
        current.resize(filled);
        out.append(current);
    }
    return SocketWait::Ready;
}

bool writeAll(QTcpSocket& socket, const QByteArray& bytes, int timeoutMs, const std::atomic<bool>* stop)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    socket.flush();
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0) {
        if (!stop) {
            if (!socket.waitForBytesWritten(timeoutMs))
                return false;
            continue;
        }
        const qint64 left = timeoutMs - elapsedMs(clock);
        if (left <= 0 || stopped(stop))
            return false;
        if (!socket.waitForBytesWritten(int(qMin<qint64>(left, kMapServerStopSliceMs)))
            && socket.state() != QAbstractSocket::ConnectedState)
            return false;
    }
    return true;
}

bool writeChunkedBody(QTcpSocket& socket, const QByteArray& body, const std::atomic<bool>* stop)
{
    for (int offset = 0; offset < body.size();) {
        const int length = qMin(body.size() - offset, kMapServerChunkBytes);
        uchar head[4];
        qToLittleEndian<qint32>(length, head);
        QByteArray chunk;
        chunk.reserve(4 + length);
        chunk.append(reinterpret_cast<const char*>(head), 4);
        chunk.append(body.constData() + offset, length);
        if (!writeAll(socket, chunk, kMapServerPieceTimeoutMs, stop))
            return false;
        if (waitForBytes(socket, 4, kMapServerPieceTimeoutMs, stop) != SocketWait::Ready)
            return false;
        if (readInt32(socket) != length)
            return false;
        offset += length;
    }
    return true;
}

bool resolveHostAddress(QString& out, const QString& host)
{
    QHostAddress numeric;
    if (numeric.setAddress(host)) {
        out = host;
        return true;
    }
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return false;
    for (const QHostAddress& address : info.addresses()) {
        bool isIPv4 = false;
        const quint32 value = address.toIPv4Address(&isIPv4);
        if (isIPv4 && value != 0) {
            out = address.toString();
            break;
        }
    }
    return true;
}
