// Blocking helpers on a QTcpSocket for the map-server protocol and the controller link. They run on a worker
// thread without an event loop and every wait has a time-out.
//
// Bodies longer than 65536 bytes travel in chunks: int32 chunk length (little-endian) and the bytes; the
// receiver echoes every chunk length (4 bytes, little-endian). List answers number their buffers: every chunk
// has an 8-byte head (int32 buffer index, int32 chunk length).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>

class QTcpSocket;

enum class SocketWait
{
    Ready,
    Unconnected,
    TimedOut,
    Malformed, // the peer sent a length or index outside what the exchange allows
    Stopped    // the owner's stop flag was raised while waiting
};

// Largest body sent or received in one piece; longer ones go in chunks of this size.
constexpr int kMapServerChunkBytes = 65536;
// Time-out of every wait for a piece of a body or an echo.
constexpr int kMapServerPieceTimeoutMs = 30000;
// Longest a wait goes on after a stop flag given to the helpers below was raised.
constexpr int kMapServerStopSliceMs = 100;

// Every waiting helper below takes an optional stop flag: once it is raised the wait ends with Stopped (or false)
// within kMapServerStopSliceMs, whatever its time-out.

// connectToHost on any IP protocol, then waitForConnected(timeoutMs).
bool connectSocket(QTcpSocket& socket, const QString& host, quint16 port, int timeoutMs);

// True when bytes wait to be read: in the socket's buffer or still with the system (readExactly takes bytes straight
// from the system, so the socket's own count alone misses those that came after the last read).
bool bytesWaiting(QTcpSocket& socket);

// Waits until the socket holds at least bytes bytes, it drops, or timeoutMs pass.
SocketWait waitForBytes(QTcpSocket& socket, qint64 bytes, int timeoutMs, const std::atomic<bool>* stop = nullptr);

// Reads exactly length bytes into out: what the socket has buffered first, then straight from the system, so that
// the bytes are copied once. Waits as waitForBytes does (timeoutMs for all of them).
SocketWait readExactly(QTcpSocket& socket, char* out, qint64 length, int timeoutMs,
                       const std::atomic<bool>* stop = nullptr);

// Reads one body of bytes bytes: up to 65536 in one piece, longer ones as echoed chunks. A chunk's echo leaves at
// the latest when the reader would wait for more bytes: the echoes of chunks that are in already leave together
// (at least every 16 chunks), so a server that waits for each echo is answered at once and one that streams is not
// sent a segment per chunk. A chunk length outside 1 .. (bytes still missing) is Malformed. out holds the body on
// success and is empty otherwise; an allocation of out that nobody shares and that fits the body is reused.
SocketWait readBlock(QTcpSocket& socket, qint64 bytes, QByteArray& out, const std::atomic<bool>* stop = nullptr);

// Reads a list answer of total bytes in indexed chunks, acknowledged as readBlock does; a change of index closes
// the current buffer (an empty one too). A negative index or a chunk length outside 1 .. (bytes still missing) is
// Malformed.
SocketWait readBlockList(QTcpSocket& socket, qint64 total, QList<QByteArray>& out,
                         const std::atomic<bool>* stop = nullptr);

// Writes body as echoed chunks of at most 65536 bytes. Stops at the first echo that is missing or differs and
// returns false then.
bool writeChunkedBody(QTcpSocket& socket, const QByteArray& body, const std::atomic<bool>* stop = nullptr);

// Writes bytes and waits (up to timeoutMs) until the socket has handed them all to the system.
bool writeAll(QTcpSocket& socket, const QByteArray& bytes, int timeoutMs = kMapServerPieceTimeoutMs,
              const std::atomic<bool>* stop = nullptr);

// A numeric address is copied to out as it is. A name is looked up (blocking); the first address whose IPv4
// value is not zero goes to out. True when the address was numeric or the look-up found addresses (out is left
// unchanged when none of them is IPv4).
bool resolveHostAddress(QString& out, const QString& host);
