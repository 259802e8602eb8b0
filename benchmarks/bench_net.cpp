// Map-server answers: parsing throughput of the tile answers, and a 64 MiB answer through the worker beside a raw
// loopback copy of the same bytes (blocking sockets, one blocking send() of the whole prepared answer, one blocking
// recv() of the whole answer into a buffer touched before: what the loopback carries when nothing but the system is
// in the way), against a server that streams its prepared answer with plain send() and against one that waits for
// each echo. The ratios at the end are the worker's throughput as a share of the raw copy's,
// from the medians of this run's repetitions: the share of the limit the worker reaches.
#include "BenchmarkRatios.h"

#include "net/CDataManagerExt.h"
#include "net/TileCodec.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
void put16(QDataStream& s, quint16 id, int blobBytes)
{
    s << id << QByteArray(blobBytes, 'x');
}

// A 2D vector answer: one layer of 16 tiles, each with 48 KiB of vertices, a description and 20 label groups.
QByteArray vectorAnswer2D()
{
    QByteArray body;
    QDataStream s(&body, QIODevice::WriteOnly);
    mapstream::prepare(s);
    s << quint8(1) << quint8(12) << quint16(16);
    for (int t = 0; t < 16; ++t) {
        s << qint64(t);
        s << qint32(48 * 1024);
        s.writeRawData(QByteArray(48 * 1024, 'v').constData(), 48 * 1024);
        s << qint32(256);
        s.writeRawData(QByteArray(256, 'd').constData(), 256);
        s << qint32(20);
        s.setFloatingPointPrecision(QDataStream::SinglePrecision);
        for (int g = 0; g < 20; ++g) {
            s << qint32(g) << qint32(0x0101) << QColor(10, 20, 30) << qint32(3);
            s << quint8(2) << QStringLiteral("Town") << 0.5f << 0.5f;
            s << quint8(0) << QStringLiteral("Lake") << 0.1f << 0.2f << 0.0f << 0.0f << 0.1f << 0.1f;
            s << quint8(1) << QStringLiteral("River") << 100.0f << qint32(1) << qint32(8);
            for (int p = 0; p < 8; ++p)
                s << float(p) / 8 << 0.5f;
            s << qint32(2) << 0.25f << 0.75f;
        }
        s.setFloatingPointPrecision(QDataStream::DoublePrecision);
        s << qint32(12);
    }
    return body;
}

// A 3D vector answer: one layer of 8 tiles with populated pair lists, instances and value lists, then the time.
QByteArray vectorAnswer3D()
{
    QByteArray body;
    QDataStream s(&body, QIODevice::WriteOnly);
    mapstream::prepare(s);
    s << quint8(1) << quint8(14) << quint16(8);
    for (int t = 0; t < 8; ++t) {
        s << qint64(t);
        for (int item = 2; item <= 30; ++item) {
            switch (item) {
            case 6: // instances by type
                s << qint32(4);
                for (int k = 0; k < 4; ++k) {
                    s << quint16(k) << qint32(50);
                    for (int i = 0; i < 50; ++i) {
                        s << quint8(1) << quint8(0) << quint8(1);
                        s.writeRawData(QByteArray(48, '\0').constData(), 48);
                        s << qint32(i) << quint8(0) << qint16(0) << qint16(0) << quint8(2);
                        s.writeRawData("abcdefgh", 8);
                    }
                }
                break;
            case 7:
                s << qint32(100);
                s.writeRawData(QByteArray(3300, 'r').constData(), 3300);
                break;
            case 9:
                s << qint32(100);
                for (int i = 0; i < 100; ++i)
                    s << qint16(i) << qint16(-i);
                break;
            case 8:
            case 12:
            case 22:
            case 23:
                s << qint32(10);
                for (int i = 0; i < 10; ++i)
                    s << quint8(i) << QByteArray(2048, 'b');
                break;
            case 21:
                s << QByteArray(16384, 'z');
                break;
            case 24:
            case 25:
            case 26:
                s << qint32(256);
                for (int i = 0; i < 256; ++i)
                    s << float(i);
                break;
            case 27:
                s << qint32(256);
                for (int i = 0; i < 256; ++i)
                    s << quint8(i);
                break;
            case 28:
            case 29:
            case 30:
                s << qint32(64);
                s.writeRawData(QByteArray(64 * 32, 'q').constData(), 64 * 32);
                break;
            default:
                s << qint32(10);
                for (int i = 0; i < 10; ++i)
                    put16(s, quint16(i), 4096);
            }
        }
        const float f = 12.0f;
        s.writeRawData(reinterpret_cast<const char*>(&f), 4);
        s.writeRawData(QByteArray(24, '\0').constData(), 24);
        for (int l = 0; l < 3; ++l) {
            s << qint32(128);
            for (int i = 0; i < 128; ++i)
                s << qint16(i);
        }
    }
    s << 123.0;
    return body;
}

void BM_ParseVectorAnswer2D(benchmark::State& state)
{
    const QByteArray body = vectorAnswer2D();
    for (auto _ : state) {
        QDataStream s(body);
        mapstream::prepare(s);
        TileLayerList<SVectorAnswer> layers;
        if (!readTileLayerList(s, layers))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(layers);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
}
BENCHMARK(BM_ParseVectorAnswer2D);

void BM_ParseVectorAnswer3D(benchmark::State& state)
{
    const QByteArray body = vectorAnswer3D();
    for (auto _ : state) {
        QDataStream s(body);
        mapstream::prepare(s);
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        if (!readTileLayerListWithTime(s, layers, stamp))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(layers);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
}
BENCHMARK(BM_ParseVectorAnswer3D);

constexpr qint64 kBigAnswer = 64 * 1024 * 1024;
constexpr int kChunk = 65536;
constexpr int kChunks = int(kBigAnswer / kChunk);
constexpr int kRounds = 5;
constexpr int kSocketTimeoutMs = 30000;

// ---- plain POSIX sockets on 127.0.0.1 (non-blocking, every wait bounded by poll)

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            n -= size_t(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, kSocketTimeoutMs))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool recvAll(int fd, char* data, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got > 0) {
            data += got;
            n -= size_t(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, kSocketTimeoutMs))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void makeNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on a free port of 127.0.0.1.
struct SListener
{
    int fd = -1;
    quint16 port = 0;
    SListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            close();
            return;
        }
        port = ntohs(a.sin_port);
        makeNonBlocking(fd);
    }
    ~SListener() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // The first connection, or -1 after the time-out.
    int accept() const
    {
        if (fd < 0 || !waitFor(fd, POLLIN, kSocketTimeoutMs))
            return -1;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0)
            makeNonBlocking(c);
        return c;
    }
};

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    makeNonBlocking(fd);
    return fd;
}

// ---- the limit: plain blocking sockets, every call bounded by the sockets' time-outs

// Blocking, with the time-outs; fd itself. The kernel buffers are left to the system, which grows them with the
// stream (here to 32 MiB for receiving): a fixed size is capped lower (net.core.rmem_max) and made the copy slower.
int makeBlocking(int fd)
{
    if (fd < 0)
        return fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    timeval timeout{kSocketTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The size of a socket's kernel buffer (SO_SNDBUF or SO_RCVBUF) in bytes; 0 where it cannot be read.
int socketBuffer(int fd, int which)
{
    int size = 0;
    socklen_t length = sizeof size;
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, which, &size, &length) == 0 ? size : 0;
}

// One blocking send() of everything (the system loops inside it); false on an error or the time-out.
bool blockingSendAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            n -= size_t(sent);
        } else if (!(sent < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// One blocking recv() of everything (MSG_WAITALL: the system waits for all of it); false on an error, the end of
// the stream or the time-out.
bool blockingRecvAll(int fd, char* data, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, MSG_WAITALL);
        if (got > 0) {
            data += got;
            n -= size_t(got);
        } else if (!(got < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// The raw copy: a server that sends kBigAnswer prepared bytes with one blocking send() for every one-byte request,
// and a client that reads them with one blocking recv() of the whole answer into a buffer it filled before (every
// page touched, none left to the zero page). What the loopback carries when nothing but the system is in the way:
// the limit of the worker. Like the worker's, the first answer
// on the connection is not timed: a fresh connection starts with small windows, and that first answer took several
// times as long as the later ones.
void BM_RawSocketCopy64MiB(benchmark::State& state)
{
    SListener listener;
    const std::vector<char> payload(size_t(kBigAnswer), 'p');
    const int rounds = kRounds + 1; // the untimed first answer, then one per iteration
    std::atomic<bool> serverOk{true};
    std::atomic<int> sendBuffer{0};
    std::thread server([&] {
        const int c = makeBlocking(listener.accept());
        char go = 0;
        for (int r = 0; c >= 0 && r < rounds; ++r) {
            if (!blockingRecvAll(c, &go, 1) || !blockingSendAll(c, payload.data(), payload.size()))
                break;
            sendBuffer = socketBuffer(c, SO_SNDBUF);
        }
        if (c < 0)
            serverOk = false;
        else
            ::close(c);
    });
    const int client = makeBlocking(connectLoopback(listener.port));
    std::vector<char> buffer(size_t(kBigAnswer), 'x'); // touched once, reused by every round
    // One answer; its ends are reset first so that a copy that stopped short shows.
    const auto copy = [&] {
        buffer.front() = buffer.back() = 'x';
        return blockingSendAll(client, "g", 1) && blockingRecvAll(client, buffer.data(), buffer.size());
    };
    const auto copied = [&] { return buffer.front() == 'p' && buffer.back() == 'p'; };
    int served = 0;
    if (client < 0 || !copy() || !copied())
        state.SkipWithError("no connection, or the first answer failed");
    ++served;
    for (auto _ : state) {
        if (client < 0 || served++ == rounds) {
            state.SkipWithError("no connection, or more iterations than the server serves");
            break;
        }
        buffer.front() = buffer.back() = 'x';
        const auto start = std::chrono::steady_clock::now();
        const bool ok = blockingSendAll(client, "g", 1) && blockingRecvAll(client, buffer.data(), buffer.size());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok || !copied()) {
            state.SkipWithError("copy failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigAnswer);
    // The kernel buffers the copy ran with, as the system grew them.
    state.counters["rcvbuf_kib"] = socketBuffer(client, SO_RCVBUF) / 1024.0;
    if (client >= 0)
        ::close(client); // the server's next recv ends
    server.join();
    state.counters["sndbuf_kib"] = sendBuffer / 1024.0;
    if (!serverOk)
        state.SkipWithError("the client did not connect");
}
BENCHMARK(BM_RawSocketCopy64MiB)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

// A map server that answers every request with one buffer of kBigAnswer bytes in echoed 65536-byte chunks, the
// whole answer (header, chunk lengths and chunks) prepared in one buffer and written with plain send(). The
// streaming server sends it at once and checks the echoes afterwards (they are small: the socket keeps them); the
// stop-and-wait server sends each chunk after the echo of the one before.
class BigAnswerServer
{
public:
    BigAnswerServer(int requests, bool stopAndWait) : m_stopAndWait(stopAndWait)
    {
        m_answer.resize(28 + size_t(kChunks) * (4 + kChunk), 'p');
        uchar* a = reinterpret_cast<uchar*>(m_answer.data());
        std::memset(a, 0, 28);
        qToLittleEndian<qint64>(kBigAnswer, a + 8);
        qToLittleEndian<qint32>(1, a + 16);
        for (int i = 0; i < kChunks; ++i)
            qToLittleEndian<qint32>(kChunk, a + 28 + size_t(i) * (4 + kChunk));
        m_thread = std::thread([this, requests] { run(requests); });
    }
    ~BigAnswerServer()
    {
        m_listener.close();
        m_thread.join();
    }
    quint16 port() const { return m_listener.port; }
    bool echoesRight() const { return m_echoesRight; }

private:
    void run(int requests)
    {
        const int c = m_listener.accept();
        if (c < 0)
            return;
        for (int r = 0; r < requests; ++r) {
            char head[28];
            if (!recvAll(c, head, 28))
                break;
            std::vector<char> body(size_t(qBound<qint64>(0, qFromLittleEndian<qint64>(head + 8), kChunk)));
            if (!recvAll(c, body.data(), body.size()) || !(m_stopAndWait ? answerStopAndWait(c) : answerStreaming(c)))
                break;
        }
        ::close(c);
    }
    bool answerStreaming(int c)
    {
        if (!sendAll(c, m_answer.data(), m_answer.size()))
            return false;
        std::vector<char> echoes(size_t(kChunks) * 4);
        if (!recvAll(c, echoes.data(), echoes.size()))
            return false;
        for (int i = 0; i < kChunks; ++i)
            checkEcho(echoes.data() + 4 * i);
        return true;
    }
    bool answerStopAndWait(int c)
    {
        if (!sendAll(c, m_answer.data(), 28))
            return false;
        for (int i = 0; i < kChunks; ++i) {
            char echo[4];
            if (!sendAll(c, m_answer.data() + 28 + size_t(i) * (4 + kChunk), 4 + kChunk) || !recvAll(c, echo, 4))
                return false;
            checkEcho(echo);
        }
        return true;
    }
    void checkEcho(const char* echo)
    {
        if (qFromLittleEndian<qint32>(echo) != kChunk)
            m_echoesRight = false;
    }

    SListener m_listener;
    std::vector<char> m_answer;
    bool m_stopAndWait = true;
    std::atomic<bool> m_echoesRight{true};
    std::thread m_thread;
};

// One answer first, untimed, so that the worker's answer memory is warm as the raw copy's buffer is; each timed
// iteration is one request from the call to execRequest to the worker's updated().
void workerAnswers(benchmark::State& state, bool stopAndWait)
{
    const int requests = kRounds + 1;
    BigAnswerServer server(requests, stopAndWait);
    QThread thread;
    auto* worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), server.port(), 0, 1);
    std::mutex mutex;
    std::condition_variable done;
    int answers = 0;
    QObject::connect(
        worker, &CDataManagerExt::updated, worker,
        [&](uchar, QByteArray buffer) {
            std::lock_guard<std::mutex> lock(mutex);
            if (buffer.size() == kBigAnswer && buffer.at(0) == 'p' && buffer.at(int(kBigAnswer) - 1) == 'p')
                ++answers;
            done.notify_all();
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &CDataManagerExt::failed, worker,
        [&](uchar, QByteArray) {
            std::lock_guard<std::mutex> lock(mutex);
            answers = -1000;
            done.notify_all();
        },
        Qt::DirectConnection);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    int expected = 0;
    const auto ask = [&] {
        ++expected;
        QMetaObject::invokeMethod(worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, 51),
                                  Q_ARG(QByteArray, QByteArray("req")));
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(60), [&] { return answers >= expected || answers < 0; })
               && answers >= 0;
    };
    if (!ask())
        state.SkipWithError("answer failed");
    for (auto _ : state) {
        if (expected == requests) {
            state.SkipWithError("more iterations than the server serves");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = ask();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("answer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBigAnswer);
    // Serve the remaining requests so that the server thread ends.
    while (expected < requests && answers >= 0)
        ask();
    worker->stop();
    thread.quit();
    thread.wait();
    if (!server.echoesRight())
        state.SkipWithError("an echo differed from its chunk length");
}

// The worker against a server that does not wait for the echoes: the worker's own speed.
void BM_WorkerAnswer64MiB_StreamingServer(benchmark::State& state)
{
    workerAnswers(state, false);
}
BENCHMARK(BM_WorkerAnswer64MiB_StreamingServer)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

// The worker against a server that sends each chunk after the echo of the one before: one round trip per chunk.
void BM_WorkerAnswer64MiB_StopAndWaitServer(benchmark::State& state)
{
    workerAnswers(state, true);
}
BENCHMARK(BM_WorkerAnswer64MiB_StopAndWaitServer)
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using benchratio::SRatio;
    // Throughput of the worker as a share of the raw copy's (time of the raw copy over the worker's time).
    SRatio streaming{"ratio_to_plain: worker / raw copy, streaming server", "BM_RawSocketCopy64MiB",
                     "BM_WorkerAnswer64MiB_StreamingServer", 0.8};
    streaming.atMost = false;
    SRatio stopAndWait{"ratio_to_plain: worker / raw copy, stop-and-wait server", "BM_RawSocketCopy64MiB",
                       "BM_WorkerAnswer64MiB_StopAndWaitServer"};
    return benchratio::runBenchmarks(argc, argv, {streaming, stopAndWait});
}
