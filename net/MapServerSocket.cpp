#include "net/MapServerSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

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

// What a non-blocking receive that returned no bytes means: try again at once (a signal), wait for bytes, or the
// connection is gone (closed by the peer or failed).
enum class EReceiveGap { Retry, Wait, Gone };
EReceiveGap receiveGap(ssize_t received)
{
    if (received == 0)
        return EReceiveGap::Gone;
    if (errno == EINTR)
        return EReceiveGap::Retry;
    return errno == EAGAIN || errno == EWOULDBLOCK ? EReceiveGap::Wait : EReceiveGap::Gone;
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
char* roomFor(QByteArray& out, qint64 filled, qint64 length, qint64 limit)
{
    const qint64 needed = filled + length;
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

} // namespace

bool bytesWaiting(QTcpSocket& socket)
{
    if (socket.bytesAvailable() > 0)
        return true;
    const int fd = int(socket.socketDescriptor());
    char byte = 0;
    return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

SocketWait readExactly(QTcpSocket& socket, char* out, qint64 length, int timeoutMs, const std::atomic<bool>* stop)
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
        const EReceiveGap gap = receiveGap(n);
        if (gap == EReceiveGap::Retry)
            continue;
        if (gap == EReceiveGap::Gone)
            return SocketWait::Unconnected;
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

namespace
{
// Reads the chunks of one answer body (int32 length and bytes, or int32 buffer index, int32 length and bytes),
// echoing each, into one buffer or a list of buffers.
//
// Each receive asks the system for as much of the stream as it may hold, up to kPlanBytes: the rest of the
// current chunk, the next chunk's head, and further heads and chunk bytes, guessing that every later chunk has the
// length of the one before (and, in a list, the same index). The bytes land straight where they belong; a receive
// then costs one system call for many chunks, as a plain copy of the stream does. Where the guess was wrong, the
// bytes after the wrong head are copied once more to their place. A receive never asks for more than the smallest
// stream that can still come (the bytes missing and one head), so it never takes bytes past the body.
class ChunkReader
{
public:
    // limit: the most bytes one buffer may hold.
    ChunkReader(QTcpSocket& socket, qint64 total, QList<QByteArray>* list, qint64 limit,
                const std::atomic<bool>* stop)
        : m_socket(socket), m_echoes(socket), m_stop(stop), m_headBytes(list ? 8 : 4), m_total(total),
          m_limit(limit), m_list(list)
    {
    }

    // The buffer being filled: the single answer's or the current one of a list.
    QByteArray& current() { return m_current; }
    qint64 filled() const { return m_filled; }

    // Cuts a list's buffer to its bytes and lets go of the room taken ahead for guessed chunks.
    void closeBuffer()
    {
        m_current.resize(int(m_filled));
        m_current.squeeze();
    }

    SocketWait run()
    {
        // Bytes the socket holds already come first.
        if (m_socket.bytesAvailable() > 0) {
            const qint64 take = qMin(m_socket.bytesAvailable(), minimalStream());
            m_carry.resize(int(take));
            const qint64 got = qMax<qint64>(0, m_socket.read(m_carry.data(), take));
            if (!feed(m_carry.constData(), got))
                return SocketWait::Malformed;
        }
        if (m_received == m_total)
            return finish();
        const int fd = int(m_socket.socketDescriptor());
        if (fd < 0 || m_socket.state() != QAbstractSocket::ConnectedState)
            return SocketWait::Unconnected;
        QElapsedTimer clock; // since the last piece (a head or a chunk's bytes) was complete
        clock.start();
        while (m_received < m_total) {
            const int segments = plan();
            msghdr message{};
            message.msg_iov = m_iov;
            message.msg_iovlen = size_t(segments);
            const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
            if (n > 0) {
                m_pieceDone = false;
                if (!take(segments, n))
                    return SocketWait::Malformed;
                if (m_pieceDone)
                    clock.restart();
                continue;
            }
            const EReceiveGap gap = receiveGap(n);
            if (gap == EReceiveGap::Retry)
                continue;
            if (gap == EReceiveGap::Gone)
                return SocketWait::Unconnected;
            m_echoes.send();
            if (stopped(m_stop))
                return SocketWait::Stopped;
            const qint64 left = kMapServerPieceTimeoutMs - elapsedMs(clock);
            if (left < 0)
                return SocketWait::TimedOut;
            pollfd wanted{fd, POLLIN, 0};
            ::poll(&wanted, 1, int(qBound<qint64>(1, left, m_stop ? kMapServerStopSliceMs : kMapServerPieceTimeoutMs)));
        }
        return finish();
    }

private:
    struct SSegment
    {
        char* at = nullptr;
        qint64 length = 0;
        bool body = false;
    };

    static constexpr qint64 kPlanBytes = qint64(2) << 20;
    static constexpr int kMaxSegments = 80;

    bool inBody() const { return m_bodyLeft > 0; }

    SocketWait finish()
    {
        return m_echoes.finish(m_stop) ? SocketWait::Ready : failureOf(m_socket);
    }

    // The fewest stream bytes still to come: the rest of the current head or chunk, the bytes missing after it,
    // and the head of the next chunk when there are such bytes.
    qint64 minimalStream() const
    {
        const qint64 missing = m_total - m_received;
        if (inBody())
            return missing + (missing > m_bodyLeft ? m_headBytes : 0);
        return missing == 0 ? 0 : (m_headBytes - m_headGot) + missing;
    }

    // Lays out the next receive in m_iov and m_segments; returns the number of segments.
    int plan()
    {
        const qint64 missing = m_total - m_received;
        qint64 reach = qMin(minimalStream(), kPlanBytes);
        // Speculative chunk bytes need room in the buffer; where it cannot grow that far, only the current piece.
        if (m_filled + qMin(reach, missing) > m_limit)
            reach = inBody() ? m_bodyLeft : m_headBytes - m_headGot;
        char* base = roomFor(m_current, m_filled, qMin(reach, missing), m_limit);
        qint64 bodyAt = 0;
        int count = 0;
        bool body = inBody();
        for (qint64 left = reach; left > 0 && count < kMaxSegments; ++count, body = !body) {
            SSegment& segment = m_segments[count];
            segment.body = body;
            if (body) {
                segment.length = qMin(count == 0 ? m_bodyLeft : qint64(m_guess), left);
                segment.at = base + bodyAt;
                bodyAt += segment.length;
            } else {
                segment.length = qMin<qint64>(count == 0 ? m_headBytes - m_headGot : m_headBytes, left);
                segment.at = count == 0 ? m_head + m_headGot : m_guessedHeads[count];
            }
            left -= segment.length;
            m_iov[count].iov_base = segment.at;
            m_iov[count].iov_len = size_t(segment.length);
        }
        return count;
    }

    // Takes n received bytes laid out as planned: in place while the stream matches the plan, the rest copied.
    bool take(int segments, qint64 n)
    {
        int i = 0;
        qint64 offset = 0;
        while (n > 0) {
            const SSegment& segment = m_segments[i];
            const qint64 got = qMin(segment.length - offset, n);
            qint64 used = 0;
            if (!takeInPlace(segment, offset, got, used))
                return false;
            offset += used;
            n -= used;
            if (used < got)
                break;
            if (offset == segment.length) {
                ++i;
                offset = 0;
            }
        }
        if (n == 0)
            return true;
        // The plan's guess was wrong from here on: gather what is left in stream order, then put it in place.
        m_carry.resize(0);
        for (; n > 0 && i < segments; ++i, offset = 0) {
            const qint64 got = qMin(m_segments[i].length - offset, n);
            m_carry.append(m_segments[i].at + offset, int(got));
            n -= got;
        }
        return feed(m_carry.constData(), m_carry.size());
    }

    // Consumes bytes of a segment where they lie if the stream expects them there; used tells how many.
    bool takeInPlace(const SSegment& segment, qint64 offset, qint64 got, qint64& used)
    {
        const char* at = segment.at + offset;
        if (segment.body) {
            if (!inBody() || m_current.constData() + m_filled != at)
                return true;
            used = qMin(got, m_bodyLeft);
            bodyIn(used);
            return true;
        }
        if (inBody())
            return true;
        const qint64 part = qMin<qint64>(got, m_headBytes - m_headGot);
        if (m_list && m_headGot + part == m_headBytes) {
            // A new buffer index moves the rest of the stream to another buffer: copied, not in place.
            char head[8];
            std::memcpy(head, m_head, size_t(m_headGot));
            std::memcpy(head + m_headGot, at, size_t(part));
            if (qFromLittleEndian<qint32>(head) != m_index)
                return true;
        }
        used = part;
        return headIn(at, part);
    }

    // Consumes n stream bytes from anywhere, copying chunk bytes to their place.
    bool feed(const char* from, qint64 n)
    {
        while (n > 0) {
            if (!inBody()) {
                const qint64 part = qMin<qint64>(n, m_headBytes - m_headGot);
                if (!headIn(from, part))
                    return false;
                from += part;
                n -= part;
                continue;
            }
            const qint64 part = qMin(n, m_bodyLeft);
            char* to = roomFor(m_current, m_filled, part, m_limit);
            if (to != from)
                std::memmove(to, from, size_t(part));
            bodyIn(part);
            from += part;
            n -= part;
        }
        return true;
    }

    bool headIn(const char* from, qint64 n)
    {
        if (m_head + m_headGot != from)
            std::memmove(m_head + m_headGot, from, size_t(n));
        m_headGot += int(n);
        if (m_headGot < m_headBytes)
            return true;
        m_headGot = 0;
        m_pieceDone = true;
        const qint32 index = m_list ? qFromLittleEndian<qint32>(m_head) : 0;
        const qint32 length = qFromLittleEndian<qint32>(m_head + m_headBytes - 4);
        if (index < 0 || length <= 0 || length > m_total - m_received || m_filled + length > m_limit)
            return false;
        if (index != m_index) {
            closeBuffer();
            m_list->append(m_current);
            m_current = QByteArray();
            m_filled = 0;
            m_index = index;
        }
        m_length = length;
        m_bodyLeft = length;
        m_guess = length;
        return true;
    }

    void bodyIn(qint64 n)
    {
        m_filled += n;
        m_received += n;
        m_bodyLeft -= n;
        if (m_bodyLeft == 0) {
            m_echoes.add(m_length);
            m_pieceDone = true;
        }
    }

    QTcpSocket& m_socket;
    EchoQueue m_echoes;
    const std::atomic<bool>* m_stop;
    const int m_headBytes;
    const qint64 m_total;
    const qint64 m_limit;
    QList<QByteArray>* m_list;
    QByteArray m_current;
    qint64 m_filled = 0;   // bytes of m_current that hold data
    qint64 m_received = 0; // chunk bytes received, all buffers together
    qint32 m_index = 0;
    char m_head[8] = {};
    int m_headGot = 0;
    qint32 m_length = 0;   // of the current chunk
    qint64 m_bodyLeft = 0; // bytes of the current chunk still to come
    qint32 m_guess = kMapServerChunkBytes;
    bool m_pieceDone = false;
    SSegment m_segments[kMaxSegments];
    iovec m_iov[kMaxSegments];
    char m_guessedHeads[kMaxSegments][8];
    QByteArray m_carry;
};
} // namespace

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
    ChunkReader reader(socket, bytes, nullptr, bytes, stop);
    reader.current().swap(out);
    const SocketWait result = reader.run();
    out.swap(reader.current());
    if (result != SocketWait::Ready) {
        out.clear();
        return result;
    }
    out.resize(int(reader.filled()));
    return SocketWait::Ready;
}

SocketWait readBlockList(QTcpSocket& socket, qint64 total, QList<QByteArray>& out, const std::atomic<bool>* stop)
{
    out.clear();
    ChunkReader reader(socket, total, &out, std::numeric_limits<int>::max() - 1, stop);
    const SocketWait result = reader.run();
    if (result != SocketWait::Ready) {
        out.clear();
        return result;
    }
    if (reader.filled() > 0) {
        reader.closeBuffer();
        out.append(reader.current());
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
