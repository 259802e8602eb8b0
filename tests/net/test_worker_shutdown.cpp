// The stop policy of map-server workers: workers in the middle of an exchange with slow or silent servers on
// 127.0.0.1 stop together within one deadline, an idle connection still gets its stop request, and a thread that
// misses the deadline is left to finish and then deleted with its worker.
#include "MapServerTestPeer.h"

#include "net/CDataManagerExt.h"
#include "net/WorkerShutdown.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace
{

struct Owned
{
    CDataManagerExt* worker = nullptr;
    QThread* thread = nullptr;
};

// A worker on its own thread as owners start it; failed() and updated() are counted.
Owned startWorker(quint16 port, std::atomic<int>& reports)
{
    Owned o;
    o.worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), port, 1, 1);
    QObject::connect(
        o.worker, &CDataManagerExt::failed, o.worker, [&reports](uchar, QByteArray) { ++reports; },
        Qt::DirectConnection);
    QObject::connect(
        o.worker, &CDataManagerExt::updated, o.worker, [&reports](uchar, QByteArray) { ++reports; },
        Qt::DirectConnection);
    o.thread = new QThread;
    QObject::connect(o.thread, &QThread::finished, o.worker, &QObject::deleteLater);
    o.worker->moveToThread(o.thread);
    o.thread->start();
    return o;
}

void request(CDataManagerExt* worker, uchar mode, const QByteArray& body = QByteArray())
{
    QMetaObject::invokeMethod(worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, mode), Q_ARG(QByteArray, body));
}

bool spinUntil(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST(WorkerShutdown, WorkersStuckWithSlowServersStopTogetherWithinTheDeadline)
{
    // A silent server, one trickling a single-buffer answer and one half-way through a list answer.
    TestPeer silent, trickling, listing;
    std::atomic<int> reports{0};
    std::vector<Owned> owned;
    for (TestPeer* peer : {&silent, &trickling, &listing}) {
        owned.push_back(startWorker(peer->port(), reports));
        request(owned.back().worker, 6, QByteArray("body"));
        ASSERT_TRUE(peer->accept());
        ASSERT_EQ(peer->read(28 + 4).size(), 32);
    }
    trickling.write(answerHeader(1000, 1) + QByteArray(10, 'x'));
    listing.write(answerHeader(200000, 2) + ByteBuilder().le32(0).le32(100000).raw(QByteArray(10, 'y')).bytes());
    QThread::msleep(200); // every worker is inside its wait now

    QVector<SWorkerThread> workers;
    QVector<QPointer<CDataManagerExt>> alive;
    for (const Owned& o : owned) {
        workers.append({o.worker, o.thread});
        alive.append(o.worker);
    }
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(stopWorkersTogether(workers, "test"), 0);
    EXPECT_LT(clock.elapsed(), kWorkerStopDeadlineMs);
    EXPECT_EQ(reports.load(), 0); // a stopped exchange is neither an answer nor a failure
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& w : alive)
        EXPECT_TRUE(w.isNull());
}

TEST(WorkerShutdown, AnIdleConnectionStillGetsTheStopRequest)
{
    TestPeer peer;
    std::atomic<int> reports{0};
    Owned o = startWorker(peer.port(), reports);
    request(o.worker, 101);
    ASSERT_TRUE(peer.accept());
    ASSERT_EQ(peer.read(28).size(), 28);
    peer.write(answerHeader(0, 0));
    ASSERT_TRUE(peer.quiet(200));

    request(o.worker, 1); // the owner's stop request, queued just before the stop
    EXPECT_EQ(stopWorkersTogether({{o.worker, o.thread}}, "test"), 0);
    const QByteArray stop = peer.read(28);
    ASSERT_EQ(stop.size(), 28);
    EXPECT_EQ(stop.mid(8, 8).toHex(), QByteArray("0000000000000000")); // no body
    EXPECT_EQ(stop.mid(16, 4).toHex(), QByteArray("01000000"));        // one buffer
    EXPECT_EQ(stop.mid(20, 2).toHex(), QByteArray("0100"));            // mode 1
}

TEST(WorkerShutdown, AThreadThatMissesTheDeadlineIsAbandonedAndDeletedWhenItEnds)
{
    TestPeer peer;
    std::atomic<int> reports{0};
    Owned o = startWorker(peer.port(), reports);
    // Work on the worker's thread that no stop flag reaches.
    QMetaObject::invokeMethod(
        o.worker, [] { QThread::msleep(600); }, Qt::QueuedConnection);
    QThread::msleep(50);
    QPointer<QThread> thread(o.thread);
    QPointer<CDataManagerExt> worker(o.worker);
    EXPECT_EQ(stopWorkersTogether({{o.worker, o.thread}}, "test", 100), 1);
    ASSERT_FALSE(thread.isNull()); // still running: not destroyed under its feet
    EXPECT_TRUE(spinUntil([&] { return thread.isNull() && worker.isNull(); }));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
