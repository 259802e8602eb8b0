// Map-server answers: parsing throughput of the tile answers, and a 64 MiB answer through the worker beside a
// plain loopback copy of the same bytes into a buffer that is already touched (ratio_to_plain), against a server
// that streams its chunks and against one that waits for each echo.
#include "net/CDataManagerExt.h"
#include "net/TileCodec.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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
constexpr int kRounds = 5;

bool readExactly(QTcpSocket& socket, char* out, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return false;
        got += socket.read(out + got, n - got);
    }
    return true;
}

void writeAllBlocking(QTcpSocket& socket, const char* data, qint64 n)
{
    socket.write(data, n);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(10000)) {
    }
}

// Bytes per second of the plain loopback copy in this run, the yardstick of the worker's figures.
double g_plainBytesPerSecond = 0.0;

void reportBytes(benchmark::State& state, qint64 bytes, qint64 nanoseconds)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    if (nanoseconds <= 0)
        return;
    const double perSecond = double(bytes) * double(state.iterations()) / (double(nanoseconds) / 1e9);
    if (g_plainBytesPerSecond > 0.0)
        state.counters["ratio_to_plain"] = perSecond / g_plainBytesPerSecond;
}

// The same 64 MiB written as one stream (in 1 MiB writes) over a loopback socket and read into one buffer that
// was touched before: what the system's loopback carries when nothing else is in the way.
void BM_PlainLoopbackCopy64MiB(benchmark::State& state)
{
    const QByteArray payload(int(kBigAnswer), 'p');
    std::atomic<quint16> port{0};
    std::thread sender([&] {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        if (!server.waitForNewConnection(10000))
            return;
        QTcpSocket* socket = server.nextPendingConnection();
        for (int r = 0; r < kRounds; ++r) {
            char go;
            if (!readExactly(*socket, &go, 1))
                return;
            for (qint64 at = 0; at < kBigAnswer; at += 1024 * 1024)
                writeAllBlocking(*socket, payload.constData() + at, 1024 * 1024);
        }
        socket->waitForDisconnected(2000);
    });
    while (port == 0)
        std::this_thread::yield();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    client.waitForConnected(5000);
    QByteArray buffer(int(kBigAnswer), '\0'); // touched once, reused by every round
    int served = 0;
    QElapsedTimer clock;
    qint64 nanoseconds = 0;
    for (auto _ : state) {
        if (served++ == kRounds)
            break;
        clock.start();
        writeAllBlocking(client, "g", 1);
        if (!readExactly(client, buffer.data(), kBigAnswer))
            state.SkipWithError("copy failed");
        nanoseconds += clock.nsecsElapsed();
        benchmark::DoNotOptimize(buffer.data());
    }
    if (nanoseconds > 0)
        g_plainBytesPerSecond = double(kBigAnswer) * double(state.iterations()) / (double(nanoseconds) / 1e9);
    reportBytes(state, kBigAnswer, 0);
    for (; served < kRounds; ++served) {
        writeAllBlocking(client, "g", 1);
        readExactly(client, buffer.data(), kBigAnswer);
    }
    client.disconnectFromHost();
    sender.join();
}
BENCHMARK(BM_PlainLoopbackCopy64MiB)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// A map server that answers every request with one buffer of kBigAnswer bytes in echoed 65536-byte chunks. The
// stop-and-wait server sends each chunk after the echo of the one before; the streaming server sends the chunks
// back to back and takes the echoes as they come (checking each of them).
class BigAnswerServer
{
public:
    BigAnswerServer(int requests, bool stopAndWait) : m_payload(int(kBigAnswer), 'p'), m_stopAndWait(stopAndWait)
    {
        m_thread = std::thread([this, requests] { run(requests); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_port != 0; });
    }
    ~BigAnswerServer() { m_thread.join(); }
    quint16 port() const { return m_port; }
    bool echoesRight() const { return m_echoesRight; }

private:
    void run(int requests)
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_port = server.serverPort();
        }
        m_ready.notify_all();
        if (!server.waitForNewConnection(10000))
            return;
        QTcpSocket* socket = server.nextPendingConnection();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        for (int r = 0; r < requests; ++r) {
            char head[28];
            if (!readExactly(*socket, head, 28))
                return;
            const qint64 bodyLength = qFromLittleEndian<qint64>(head + 8);
            QByteArray body(int(bodyLength), '\0');
            readExactly(*socket, body.data(), bodyLength);
            uchar answer[28] = {};
            qToLittleEndian<qint64>(kBigAnswer, answer + 8);
            qToLittleEndian<qint32>(1, answer + 16);
            writeAllBlocking(*socket, reinterpret_cast<const char*>(answer), 28);
            int echoes = 0;
            const int chunks = int(kBigAnswer / 65536);
            for (qint64 at = 0; at < kBigAnswer; at += 65536) {
                uchar len[4];
                qToLittleEndian<qint32>(65536, len);
                socket->write(reinterpret_cast<const char*>(len), 4);
                if (m_stopAndWait) {
                    writeAllBlocking(*socket, m_payload.constData() + at, 65536);
                    if (!takeEcho(*socket, true))
                        return;
                    ++echoes;
                    continue;
                }
                socket->write(m_payload.constData() + at, 65536);
                // Writes go out as the socket takes them; the echoes that have arrived meanwhile are checked.
                while (socket->bytesToWrite() > 4 * 65536)
                    socket->waitForBytesWritten(10000);
                while (socket->bytesAvailable() >= 4 && echoes < chunks) {
                    if (!takeEcho(*socket, false))
                        return;
                    ++echoes;
                }
            }
            while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(10000)) {
            }
            for (; echoes < chunks; ++echoes)
                if (!takeEcho(*socket, true))
                    return;
        }
        socket->waitForDisconnected(2000);
    }
    bool takeEcho(QTcpSocket& socket, bool wait)
    {
        char echo[4];
        if (wait ? !readExactly(socket, echo, 4) : socket.read(echo, 4) != 4)
            return false;
        if (qFromLittleEndian<qint32>(echo) != 65536)
            m_echoesRight = false;
        return true;
    }

    QByteArray m_payload;
    bool m_stopAndWait = true;
    std::atomic<bool> m_echoesRight{true};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    quint16 m_port = 0;
};

// One answer first, untimed, so that the worker's answer memory is warm as the plain copy's buffer is.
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
    QElapsedTimer clock;
    qint64 nanoseconds = 0;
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
        clock.start();
        const bool ok = ask();
        nanoseconds += clock.nsecsElapsed();
        if (!ok) {
            state.SkipWithError("answer failed");
            break;
        }
    }
    reportBytes(state, kBigAnswer, nanoseconds);
    // Serve the remaining requests so that the server thread ends.
    while (expected < requests && answers >= 0)
        ask();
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
BENCHMARK(BM_WorkerAnswer64MiB_StreamingServer)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker against a server that sends each chunk after the echo of the one before: one round trip per chunk.
void BM_WorkerAnswer64MiB_StopAndWaitServer(benchmark::State& state)
{
    workerAnswers(state, true);
}
BENCHMARK(BM_WorkerAnswer64MiB_StopAndWaitServer)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
