// Fuzz target for the map-server socket framing: the input arrives on a real TCP connection on 127.0.0.1 and is
// read as the map-server worker reads an answer: the 28-byte header, then its body in one piece, in echoed chunks
// or as a list of indexed chunks. The sending side closes after the input, so every wait ends.
#include "net/MapServerSocket.h"
#include "net/SMapServerHeader.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The bodies read here stay small: a header may announce any length, the reads allocate at most this.
constexpr qint64 kMaxBody = qint64(4) << 20;

int listener(quint16* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        std::abort();
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_map_server_framing";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static quint16 port = 0;
    static const int listening = listener(&port);

    QTcpSocket socket;
    if (!connectSocket(socket, QStringLiteral("127.0.0.1"), port, 2000))
        return 0;
    const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return 0;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(peer, SHUT_WR);

    QByteArray head(SMapServerHeader::kBytes, Qt::Uninitialized);
    if (readExactly(socket, head.data(), head.size(), 2000) == SocketWait::Ready) {
        SMapServerHeader header;
        header.fromBytes(head);
        if (header.bodyLength > 0 && header.bodyLength <= kMaxBody) {
            if (header.bufferCount == 1) {
                QByteArray body;
                if (readBlock(socket, header.bodyLength, body) == SocketWait::Ready && body.size() != header.bodyLength)
                    std::abort();
            } else if (header.bufferCount != 0) {
                QList<QByteArray> buffers;
                if (readBlockList(socket, header.bodyLength, buffers) == SocketWait::Ready) {
                    qint64 total = 0;
                    for (const QByteArray& b : buffers)
                        total += b.size();
                    if (total != header.bodyLength)
                        std::abort();
                }
            }
        }
    }
    socket.abort();
    ::close(peer);
    return 0;
}
