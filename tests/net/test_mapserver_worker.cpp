// The map-server worker against a peer on 127.0.0.1: request framing byte for byte, chunked bodies with echoes,
// single and list answers, failures, pacing of resends and the quit status.
#include "MapServerTestPeer.h"

#include "net/CDataManagerExt.h"
#include "net/MapServerSocket.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace
{
struct Event
{
    bool ok;
    uchar mode;
    QByteArray buffer;
};

// Collects updated/failed from the worker's thread.
class Recorder : public QObject
{
public:
    void add(bool ok, uchar mode, const QByteArray& buffer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Digest mode lets go of the buffer at once, as an owner that has used an answer does.
        m_events.push_back({ok, mode, digestOnly ? digest(buffer) : buffer});
        m_changed.notify_all();
    }
    // Waits until at least n events were recorded (time-out 5 s) and returns a copy of them.
    std::vector<Event> waitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_events.size() >= n; });
        return m_events;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    // requestDone: how many events had been recorded when each request was reported done.
    void markDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_doneAt.push_back(m_events.size());
    }
    std::vector<size_t> doneAt()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_doneAt;
    }

    static QByteArray digest(const QByteArray& buffer)
    {
        return QByteArray::number(buffer.size()) + ':' + QCryptographicHash::hash(buffer, QCryptographicHash::Sha1);
    }
    std::atomic<bool> digestOnly{false};

private:
    std::vector<size_t> m_doneAt;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

class WorkerTest : public ::testing::Test
{
protected:
    void start(quint16 port, int tag = 3)
    {
        worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), port, 0x1234567887654321LL, tag);
        worker->setFailurePacingMs(pacingMs);
        QObject::connect(
            worker, &CDataManagerExt::updated, &recorder, [this](uchar m, QByteArray b) { recorder.add(true, m, b); },
            Qt::DirectConnection);
        QObject::connect(
            worker, &CDataManagerExt::failed, &recorder, [this](uchar m, QByteArray b) { recorder.add(false, m, b); },
            Qt::DirectConnection);
        QObject::connect(
            worker, &CDataManagerExt::requestDone, &recorder, [this](uchar) { recorder.markDone(); },
            Qt::DirectConnection);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
    }
    void request(uchar mode, const QByteArray& body)
    {
        QMetaObject::invokeMethod(worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, mode),
                                  Q_ARG(QByteArray, body));
    }
    void TearDown() override
    {
        peer.drop();
        thread.quit();
        thread.wait(10000);
    }

    int pacingMs = 0;
    TestPeer peer;
    Recorder recorder;
    QThread thread;
    CDataManagerExt* worker = nullptr;
};

QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

qint32 le32At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<qint32>(b.constData() + offset);
}
} // namespace

TEST_F(WorkerTest, RequestHeaderIsLittleEndianWithOpaqueClientWords)
{
    start(peer.port(), 7);
    const QByteArray body = pattern(10);
    request(51, body);
    ASSERT_TRUE(peer.accept());
    const QByteArray head = peer.read(28);
    ASSERT_EQ(head.size(), 28);
    const QByteArray expected = ByteBuilder().header(worker->clientWord0(), worker->clientWord1(), 10, 1, 51, 0, 7);
    EXPECT_EQ(head.toHex(), expected.toHex());
    // Word 1 carries the process identifier in bits 18-31; neither word carries the owner's key.
    EXPECT_EQ(quint32(le32At(head, 4)) >> 18, quint32(QCoreApplication::applicationPid()) & 0x3FFFu);
    EXPECT_NE(quint32(le32At(head, 0)), 0x87654321u);
    EXPECT_EQ(peer.read(10), body);

    peer.write(answerHeader(5, 1) + QByteArray("hello"));
    const auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ok);
    EXPECT_EQ(events[0].mode, 51);
    EXPECT_EQ(events[0].buffer, QByteArray("hello"));
}

TEST_F(WorkerTest, BodiesUpTo65536GoWholeLongerOnesInEchoedChunks)
{
    start(peer.port());
    // (body size, chunk lengths expected on the wire; none: the body follows the header directly)
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {0, {}}, {1, {}}, {65536, {}}, {65537, {65536, 1}}, {3 * 65536 + 5, {65536, 65536, 65536, 5}}};
    size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const QByteArray body = pattern(c.first, c.first);
        request(5, body);
        if (!peer.connected()) {
            ASSERT_TRUE(peer.accept());
        }
        const QByteArray head = peer.read(28);
        ASSERT_EQ(head.size(), 28);
        EXPECT_EQ(qFromLittleEndian<qint64>(head.constData() + 8), c.first);
        QByteArray received;
        if (c.second.empty()) {
            received = peer.read(c.first);
        } else {
            for (int length : c.second) {
                EXPECT_EQ(le32At(peer.read(4), 0), length);
                received += peer.read(length);
                peer.write(le32Bytes(length)); // echo
            }
        }
        EXPECT_EQ(received, body);
        EXPECT_TRUE(peer.quiet(50)); // nothing beyond the body
        peer.write(answerHeader(0, 1));
        EXPECT_EQ(recorder.waitFor(++answered).size(), answered);
    }
}

TEST_F(WorkerTest, WrongEchoStopsSendingButTheAnswerIsStillRead)
{
    start(peer.port());
    const QByteArray body = pattern(3 * 65536);
    request(6, body);
    ASSERT_TRUE(peer.accept());
    peer.read(28);
    EXPECT_EQ(le32At(peer.read(4), 0), 65536);
    peer.read(65536);
    peer.write(le32Bytes(12)); // wrong echo
    EXPECT_TRUE(peer.quiet(100));
    peer.write(answerHeader(2, 1) + QByteArray("ok"));
    const auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ok);
    EXPECT_EQ(events[0].buffer, QByteArray("ok"));
}

TEST_F(WorkerTest, SingleAndListAnswers)
{
    start(peer.port());
    request(6, QByteArray("r"));
    ASSERT_TRUE(peer.accept());
    peer.read(29);

    // A single buffer longer than 65536 comes in echoed chunks (the server's chunk lengths are its own).
    const QByteArray big = pattern(65536 + 70000 + 3, 9);
    peer.write(answerHeader(big.size(), 1));
    EXPECT_EQ(peer.writeChunk(le32Bytes(100000), big.left(100000)), le32Bytes(100000));
    EXPECT_EQ(peer.writeChunk(le32Bytes(big.size() - 100000), big.mid(100000)), le32Bytes(big.size() - 100000));
    auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].buffer, big);

    // A list whose chunks carry indices 0, 0, 1, 2: three buffers in order, every chunk echoed.
    request(6, QByteArray("s"));
    peer.read(29);
    const QList<QPair<qint32, QByteArray>> chunks = {{0, "ab"}, {0, "cd"}, {1, "e"}, {2, "fgh"}};
    peer.write(answerHeader(8, 3));
    for (const auto& chunk : chunks)
        EXPECT_EQ(
            peer.writeChunk(ByteBuilder().le32(quint32(chunk.first)).le32(quint32(chunk.second.size())), chunk.second),
            le32Bytes(chunk.second.size()));
    events = recorder.waitFor(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].buffer, QByteArray("abcd"));
    EXPECT_EQ(events[2].buffer, QByteArray("e"));
    EXPECT_EQ(events[3].buffer, QByteArray("fgh"));

    // A first chunk with index 1 puts an empty buffer at the head of the list.
    request(6, QByteArray("t"));
    peer.read(29);
    peer.write(answerHeader(2, 2));
    peer.writeChunk(ByteBuilder().le32(1).le32(2), "xy");
    events = recorder.waitFor(6);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_TRUE(events[4].buffer.isEmpty());
    EXPECT_EQ(events[5].buffer, QByteArray("xy"));
    // Each request is reported done once, after the last buffer of its answer.
    for (int i = 0; i < 500 && recorder.doneAt().size() < 3; ++i)
        QThread::msleep(10);
    EXPECT_EQ(recorder.doneAt(), (std::vector<size_t>{1, 4, 6}));
}

TEST_F(WorkerTest, LargeAnswersArriveWholeWhetherTheLastOneIsStillHeldOrNot)
{
    // Answers of a few MiB one after the other, longer and shorter, streamed without waiting for the echoes: each
    // arrives whole with its own size, and one still held by its receiver is never written over.
    start(peer.port());
    const int sizes[] = {3 << 20, 2 << 20, 5 << 19, 1 << 20, (3 << 20) + 5};
    size_t n = 0;
    for (const bool held : {true, false}) {
        recorder.digestOnly = !held;
        for (size_t k = 0; k < std::size(sizes); ++k) {
            const int size = sizes[k];
            SCOPED_TRACE(testing::Message() << (held ? "held " : "let go ") << size);
            request(51, QByteArray("big"));
            if (!peer.connected()) {
                ASSERT_TRUE(peer.accept());
            }
            peer.read(28 + 3);
            QByteArray stream = answerHeader(size, 1);
            QByteArray echoes;
            const QByteArray body = pattern(size, int(k) + 1);
            for (int at = 0; at < size; at += 65536) {
                const int length = qMin(65536, size - at);
                stream += le32Bytes(length) + body.mid(at, length);
                echoes += le32Bytes(length);
            }
            peer.write(stream);
            EXPECT_EQ(peer.read(echoes.size()), echoes);
            const auto events = recorder.waitFor(++n);
            ASSERT_EQ(events.size(), n);
            for (size_t i = n - k - 1; i < n; ++i) {
                const QByteArray expected = pattern(sizes[i - (n - k - 1)], int(i - (n - k - 1)) + 1);
                EXPECT_EQ(events[i].buffer, held ? expected : Recorder::digest(expected)) << "answer " << i;
            }
        }
    }
}

TEST_F(WorkerTest, ChunkedAnswersArriveWholeHoweverTheStreamIsCut)
{
    // Chunks of changing lengths (longer and shorter than the one before, 1 byte, longer than 65536) and list
    // indices that stay, change, skip one, start at 1 and go back, as one stream written at once and as pieces cut
    // at every byte around every chunk head. Each answer arrives whole and every chunk is echoed, in order.
    struct SChunk
    {
        qint32 index;
        qint32 length;
    };
    struct SCase
    {
        const char* name;
        bool list;
        std::vector<SChunk> chunks;
    };
    const std::vector<SCase> cases = {
        {"single", false, {{0, 65536}, {0, 65536}, {0, 100000}, {0, 1}, {0, 65536}, {0, 3000}, {0, 70000}}},
        {"single, short first", false, {{0, 7}, {0, 65536}, {0, 65536}, {0, 2}}},
        {"list", true, {{0, 65536}, {0, 65536}, {1, 65536}, {1, 10}, {3, 70000}, {3, 65536}, {4, 1}}},
        {"list, one chunk each", true, {{1, 65536}, {2, 65536}, {0, 65536}, {3, 5}}},
    };
    start(peer.port());
    size_t n = 0;
    int seed = 0;
    for (const bool cut : {false, true}) {
        for (const SCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (cut ? ", cut" : ", whole"));
            const int headBytes = c.list ? 8 : 4;
            QByteArray stream;
            QByteArray echoes;
            std::vector<int> heads; // stream offsets of the chunk heads
            // The layout's rule: a chunk whose index differs from the one before starts the next buffer.
            std::vector<QByteArray> expected(1);
            qint32 index = 0;
            for (const SChunk& chunk : c.chunks) {
                const QByteArray bytes = pattern(chunk.length, ++seed);
                if (chunk.index != index)
                    expected.emplace_back();
                index = chunk.index;
                expected.back() += bytes;
                heads.push_back(stream.size());
                if (c.list)
                    stream += ByteBuilder().le32(quint32(chunk.index)).le32(quint32(chunk.length)).bytes();
                else
                    stream += le32Bytes(chunk.length);
                stream += bytes;
                echoes += le32Bytes(chunk.length);
            }
            const qint64 total = stream.size() - qint64(heads.size()) * headBytes;
            ASSERT_FALSE(expected.back().isEmpty());
            request(c.list ? 6 : 51, QByteArray("cut"));
            if (!peer.connected()) {
                ASSERT_TRUE(peer.accept());
            }
            ASSERT_EQ(peer.read(28 + 3).size(), 31);
            peer.write(answerHeader(total, c.list ? 2 : 1));
            if (!cut) {
                peer.write(stream);
            } else {
                // Pieces ending at every offset from one byte before each head to one byte after it.
                std::vector<int> ends;
                for (const int head : heads)
                    for (int at = head - 1; at <= head + headBytes + 1; ++at)
                        if (at > 0 && at < stream.size() && (ends.empty() || at > ends.back()))
                            ends.push_back(at);
                ends.push_back(stream.size());
                int from = 0;
                for (const int end : ends) {
                    peer.write(stream.mid(from, end - from));
                    from = end;
                    QThread::msleep(1); // lets the worker see most pieces on their own; any timing is correct
                }
            }
            EXPECT_EQ(peer.read(echoes.size()), echoes);
            n += expected.size();
            const auto events = recorder.waitFor(n);
            ASSERT_EQ(events.size(), n);
            for (size_t i = 0; i < expected.size(); ++i) {
                const Event& e = events[n - expected.size() + i];
                EXPECT_TRUE(e.ok);
                EXPECT_EQ(e.buffer.size(), expected[i].size()) << "buffer " << i;
                EXPECT_TRUE(e.buffer == expected[i]) << "buffer " << i;
            }
        }
    }
    // A chunked answer followed at once by bytes that answer nothing: the answer is whole, the stray bytes are
    // not taken for it, and the next request starts a new connection.
    request(51, QByteArray("end"));
    peer.read(28 + 3);
    const QByteArray body = pattern(65536 + 9, 77);
    peer.write(answerHeader(body.size(), 1) + le32Bytes(65536) + body.left(65536) + le32Bytes(9) + body.mid(65536)
               + QByteArray("stray"));
    EXPECT_EQ(peer.read(8), le32Bytes(65536) + le32Bytes(9));
    auto events = recorder.waitFor(n + 1);
    ASSERT_EQ(events.size(), n + 1);
    EXPECT_TRUE(events.back().buffer == body);
    request(51, QByteArray("new"));
    EXPECT_TRUE(peer.waitDisconnected());
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.read(28 + 3).mid(28), QByteArray("new"));
    peer.write(answerHeader(1, 1) + QByteArray("z"));
    events = recorder.waitFor(n + 2);
    ASSERT_EQ(events.size(), n + 2);
    EXPECT_EQ(events.back().buffer, QByteArray("z"));
}

TEST_F(WorkerTest, AnswersWithoutBodyCompleteTheRequestWithAnEmptyBuffer)
{
    start(peer.port());
    // bodyLength 0 with one buffer, with a list, and buffer count 0: each gives one updated with an empty buffer.
    const qint32 counts[] = {1, 5, 0};
    size_t n = 0;
    for (qint32 count : counts) {
        request(101, QByteArray());
        if (!peer.connected()) {
            ASSERT_TRUE(peer.accept());
        }
        peer.read(28);
        peer.write(answerHeader(0, count));
        const auto events = recorder.waitFor(++n);
        ASSERT_EQ(events.size(), n) << count;
        EXPECT_TRUE(events.back().ok);
        EXPECT_EQ(events.back().mode, 101);
        EXPECT_TRUE(events.back().buffer.isEmpty());
    }
}

TEST_F(WorkerTest, BadAnswersFailWithTheRequestBodyAndReconnect)
{
    start(peer.port());
    const QByteArray body = pattern(40, 3);
    // Each answer is unusable; the worker reports failed(mode, request body) and closes the connection.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"status 5", answerHeader(4, 1, 5) + QByteArray("abcd")},
        {"negative length", answerHeader(-1, 1)},
        {"length beyond the limit", answerHeader(qint64(1) << 40, 1)},
        {"body with buffer count 0", answerHeader(4, 0) + QByteArray("abcd")},
        {"chunk longer than the body", answerHeader(70000, 1) + le32Bytes(70001) + pattern(100)},
        {"empty chunk", answerHeader(70000, 1) + le32Bytes(0)},
        {"negative list index", answerHeader(10, 2) + ByteBuilder().le32(quint32(-1)).le32(10).bytes()},
        {"list chunk beyond the total", answerHeader(10, 2) + ByteBuilder().le32(0).le32(11).bytes()},
        {"dropped before the body", answerHeader(10, 1) + QByteArray("abc")},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        request(17, body);
        ASSERT_TRUE(peer.accept()); // every case starts on a new connection
        EXPECT_EQ(peer.read(28 + body.size()).mid(28), body);
        peer.write(c.second);
        if (std::string(c.first) == "dropped before the body")
            peer.drop();
        const auto events = recorder.waitFor(++n);
        ASSERT_EQ(events.size(), n);
        EXPECT_FALSE(events.back().ok);
        EXPECT_EQ(events.back().mode, 17);
        EXPECT_EQ(events.back().buffer, body);
        EXPECT_TRUE(peer.waitDisconnected());
    }
}

TEST_F(WorkerTest, RefusedConnectionsArePacedNotBusyLooped)
{
    pacingMs = 300;
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    start(closedPort);
    // The owner's rule: a failed request is sent again at once.
    QObject::connect(
        worker, &CDataManagerExt::failed, worker,
        [this](uchar m, QByteArray b) {
            if (recorder.count() < 50)
                request(m, b);
        },
        Qt::DirectConnection);
    QElapsedTimer clock;
    clock.start();
    request(4, QByteArray("keys"));
    const auto events = recorder.waitFor(4, 5000);
    ASSERT_GE(events.size(), 4u);
    for (const auto& e : events) {
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.buffer, QByteArray("keys"));
    }
    // The first failure is reported at once, every further one at least the pacing interval later.
    EXPECT_GE(clock.elapsed(), 3 * pacingMs - 30);
}

TEST_F(WorkerTest, BytesBetweenExchangesStartANewConnection)
{
    start(peer.port());
    request(6, QByteArray("a"));
    ASSERT_TRUE(peer.accept());
    peer.read(29);
    // The answer is followed by bytes that belong to no request.
    peer.write(answerHeader(1, 1) + QByteArray("x") + answerHeader(1, 1) + QByteArray("y"));
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);
    QThread::msleep(50);
    request(6, QByteArray("b"));
    ASSERT_TRUE(peer.waitDisconnected());
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.read(29).mid(28), QByteArray("b"));
    peer.write(answerHeader(1, 1) + QByteArray("z"));
    const auto events = recorder.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].buffer, QByteArray("x"));
    EXPECT_EQ(events[1].buffer, QByteArray("z"));
}

TEST_F(WorkerTest, CheckHostReportsTheConnection)
{
    start(peer.port());
    QMetaObject::invokeMethod(worker, "checkHost", Qt::QueuedConnection);
    auto events = recorder.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mode, 2);
    EXPECT_EQ(events[0].buffer, QByteArray(1, '\1'));
}

TEST(WorkerQuit, Status128EndsTheEventLoopWithoutSignals)
{
    TestPeer peer;
    Recorder recorder;
    QThread thread;
    auto* worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), peer.port(), 0, 1);
    QObject::connect(
        worker, &CDataManagerExt::updated, &recorder, [&](uchar m, QByteArray b) { recorder.add(true, m, b); },
        Qt::DirectConnection);
    QObject::connect(
        worker, &CDataManagerExt::failed, &recorder, [&](uchar m, QByteArray b) { recorder.add(false, m, b); },
        Qt::DirectConnection);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    QMetaObject::invokeMethod(worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, 0),
                              Q_ARG(QByteArray, QByteArray()));
    ASSERT_TRUE(peer.accept());
    peer.read(28);
    peer.write(answerHeader(0, 1, 128));
    QTimer failSafe; // ends with the test, so a repeated run never meets an earlier run's timer
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    failSafe.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(recorder.count(), 0u);
    thread.quit();
    thread.wait(5000);
}

TEST(ResolveHostAddress, NumericAddressesAreKeptAsWritten)
{
    for (const char* text : {"127.0.0.1", "::1", "10.1.2.3"}) {
        QString out = QStringLiteral("unchanged");
        EXPECT_TRUE(resolveHostAddress(out, QString::fromLatin1(text)));
        EXPECT_EQ(out, QString::fromLatin1(text));
    }
    QString out;
    EXPECT_TRUE(resolveHostAddress(out, QStringLiteral("localhost")));
    EXPECT_EQ(out, QStringLiteral("127.0.0.1"));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
