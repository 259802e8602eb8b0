#include "net/MapServerSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace
{
qint32 readInt32(QTcpSocket& socket)
{
    uchar bytes[4] = {0, 0, 0, 0};
    socket.read(reinterpret_cast<char*>(bytes), 4);
    return qFromLittleEndian<qint32>(bytes);
}

bool writeInt32(QTcpSocket& socket, qint32 value, const std::atomic<bool>* stop)
{
    uchar bytes[4];
    qToLittleEndian<qint32>(value, bytes);
    return writeAll(socket, QByteArray(reinterpret_cast<const char*>(bytes), 4), kMapServerPieceTimeoutMs, stop);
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

// Reads length bytes that are already buffered in the socket onto the end of out.
void appendBuffered(QTcpSocket& socket, QByteArray& out, qint64 length)
{
    const int at = out.size();
    out.resize(at + int(length));
    socket.read(out.data() + at, length);
}
} // namespace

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
    out.clear();
    if (bytes < 0 || bytes > qint64(std::numeric_limits<int>::max()) - 1)
        return SocketWait::Malformed;
    if (bytes <= kMapServerChunkBytes) {
        const SocketWait wait = waitForBytes(socket, bytes, kMapServerPieceTimeoutMs, stop);
        if (wait == SocketWait::Ready)
            appendBuffered(socket, out, bytes);
        return wait;
    }
    // Reserved up to 64 MiB at once (address space; pages are touched only as data arrives); beyond that the
    // buffer grows with what actually arrives.
    out.reserve(int(qMin<qint64>(bytes, 1024 * kMapServerChunkBytes)));
    while (out.size() < bytes) {
        SocketWait wait = waitForBytes(socket, 4, kMapServerPieceTimeoutMs, stop);
        if (wait != SocketWait::Ready)
            return wait;
        const qint32 length = readInt32(socket);
        if (length <= 0 || length > bytes - out.size())
            return SocketWait::Malformed;
        wait = waitForBytes(socket, length, kMapServerPieceTimeoutMs, stop);
        if (wait != SocketWait::Ready)
            return wait;
        // The chunk is here: acknowledge it first, so that the next one travels while this one is copied.
        if (!writeInt32(socket, length, stop))
            return failureOf(socket);
        appendBuffered(socket, out, length);
    }
    return SocketWait::Ready;
}

SocketWait readBlockList(QTcpSocket& socket, qint64 total, QList<QByteArray>& out, const std::atomic<bool>* stop)
{
    out.clear();
    QByteArray current;
    qint32 currentIndex = 0;
    qint64 received = 0;
    while (received < total) {
        SocketWait wait = waitForBytes(socket, 8, kMapServerPieceTimeoutMs, stop);
        if (wait != SocketWait::Ready)
            return wait;
        const qint32 index = readInt32(socket);
        const qint32 length = readInt32(socket);
        if (index < 0 || length <= 0 || length > total - received
            || qint64(current.size()) + length > qint64(std::numeric_limits<int>::max()) - 1)
            return SocketWait::Malformed;
        if (index != currentIndex) {
            out.append(current);
            current = QByteArray();
            currentIndex = index;
        }
        wait = waitForBytes(socket, length, kMapServerPieceTimeoutMs, stop);
        if (wait != SocketWait::Ready)
            return wait;
        if (!writeInt32(socket, length, stop))
            return failureOf(socket);
        appendBuffered(socket, current, length);
        received += length;
    }
    if (!current.isEmpty())
        out.append(current);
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
