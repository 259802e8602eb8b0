/*
 * Moves datagrams from a UDP socket into a bounded queue on a dedicated thread, and hands them out
 * in batches to another one. bind() opens the socket and starts run(), which passes what it reads
 * to admit(); admit() queues it and calls the callback, and the receiver answers with take(). The
 * mutex guards the queue, its byte count and the announced flag, which keeps a burst down to one
 * callback. The destructor stops the thread before it closes the descriptors.
 */
#include "net/CCommandPortReader.h"

#include "net/VisualCommands.h"
#include "net/WorkerShutdown.h"

#include <QDebug>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace
{
// Datagrams read by one system call, and the largest a datagram can be.
constexpr int kBatch = 32;
constexpr int kDatagramBytes = 65536;
} // namespace

CCommandPortReader::CCommandPortReader(std::function<void()> arrived) : m_arrived(std::move(arrived))
{}

CCommandPortReader::~CCommandPortReader()
{
    // The thread exists only after a successful bind(). The eventfd write ends its poll(), and the
    // join comes before the closes because run() uses both descriptors until it returns.
    if (m_thread.joinable()) {
        const quint64 one = 1;
        if (::write(m_stopEvent, &one, sizeof one) < 0)
            qWarning() << "UDP command port: the reading thread could not be woken:" << std::strerror(errno);
        m_thread.join();
    }
    if (m_socket >= 0)
        ::close(m_socket);
    if (m_stopEvent >= 0)
        ::close(m_stopEvent);
}

bool CCommandPortReader::bind(quint16 port, QString* error)
{
    if (m_socket >= 0) {
        *error = QStringLiteral("the command port is bound already");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A large buffer carries the socket over the moments the reading thread does not run (a loaded machine).
    const int buffer = kReceiveBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    // For port 0 the system picks the port at bind; getsockname() writes it back into address,
    // from which m_port is taken.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (m_stopEvent < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Set after the last step that can fail, so a failed bind() leaves m_socket at -1 and may be
    // repeated. The thread starts last because run() reads both descriptors.
    m_socket = fd;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void CCommandPortReader::run()
{
    std::vector<char> buffers(size_t(kBatch) * kDatagramBytes);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    for (int i = 0; i < kBatch; ++i) {
        // Message i owns the slice from i * 65536, so message 2 starts at byte 131072 and a
        // datagram of the largest size stays clear of its neighbours.
        vectors[size_t(i)].iov_base = buffers.data() + size_t(i) * kDatagramBytes;
        vectors[size_t(i)].iov_len = kDatagramBytes;
        messages[size_t(i)].msg_hdr.msg_iov = &vectors[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
    }
    pollfd watched[2] = {{m_socket, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    for (;;) {
        // A wait interrupted by a signal goes on to the read below, which does not block and so
        // does no harm when the socket is empty.
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            break;
        if (watched[1].revents != 0)
            break;
        // Everything the socket holds, a batch a call, before the thread waits again.
        for (;;) {
            const int n = ::recvmmsg(m_socket, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            for (int i = 0; i < n; ++i) {
                const mmsghdr& m = messages[size_t(i)];
                admit(static_cast<const char*>(vectors[size_t(i)].iov_base), int(m.msg_len));
            }
            // A batch that is not full means the socket was drained: 40 waiting datagrams come as
            // 32 and then 8, without a further call.
            if (n < kBatch)
                break;
        }
    }
}

void CCommandPortReader::admit(const char* bytes, int size)
{
    if (size <= 0)
        return;
    // Looked for before the lock and the size limit, so the deadline is armed even when the
    // datagram itself is dropped.
    const bool quit = visualcmd::holdsQuit(reinterpret_cast<const uchar*>(bytes), size);
    if (quit)
        armQuitDeadline();
    bool announce = false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waitingBytes + size <= kMaxWaitingBytes || m_waiting.empty()) {
            m_waiting.emplace_back(bytes, size);
            m_waitingBytes += size;
        } else {
            dropped = true;
            m_dropped.fetch_add(1);
            if (quit) {
                // Four zero bytes are code 0 as a big-endian word. They are queued past the limit
                // but still counted, because take() subtracts the size of whatever it removes.
                static const QByteArray kQuit(4, '\0');
                m_waiting.push_back(kQuit);
                m_waitingBytes += kQuit.size();
            }
        }
        if (!m_announced) {
            m_announced = true;
            announce = true;
        }
    }
    if (dropped)
        m_droppedLog.count();
    // Called after the lock is released, so the callback may call take() without a deadlock.
    if (announce && m_arrived)
        m_arrived();
}

QList<QByteArray> CCommandPortReader::take(qint64 maxBytes, bool* more)
{
    QList<QByteArray> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    qint64 bytes = 0;
    // The first datagram goes out whatever its size, so a small maxBytes cannot stall the queue.
    // With maxBytes 100 and 60, 30 and 20 bytes waiting, the first two are taken.
    while (!m_waiting.empty() && (out.isEmpty() || bytes + m_waiting.front().size() <= maxBytes)) {
        bytes += m_waiting.front().size();
        out.append(std::move(m_waiting.front()));
        m_waiting.pop_front();
    }
    m_waitingBytes -= bytes;
    *more = !m_waiting.empty();
    // While datagrams are left the flag stays set and admit() stays silent; once the queue is
    // empty the next arrival announces again.
    m_announced = *more;
    return out;
}

bool CCommandPortReader::send(const QByteArray& datagram, quint32 ipv4, quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    // Without a bound command port the answer goes out from a port of the system's choosing.
    const bool own = m_socket >= 0;
    const int fd = own ? m_socket : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent =
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!own)
        ::close(fd);
    return sent == datagram.size();
}
