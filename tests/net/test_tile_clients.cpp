// The 2D tile clients' "ask each key once" bookkeeping, the 3D request tracker, and one tile round trip from a
// client through the worker to a server on 127.0.0.1 and back into the scene.
#include "MapServerTestPeer.h"

#include "net/CDataManagerExt.h"
#include "net/CSceneClient.h"
#include "net/CTileRequestTracker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace
{
class FakeScene : public IUpdatableScene
{
public:
    void updateVectorTiles(QList<QPair<uchar, QList<SVectorAnswer>>> tiles) override { vector.append(tiles); }
    void updateRasterTiles(QList<QPair<uchar, QList<SRasterAnswer>>> tiles) override { raster.append(tiles); }
    void updateReliefTiles(QList<QPair<uchar, QList<SReliefAnswer>>> tiles) override { relief.append(tiles); }

    QList<QList<QPair<uchar, QList<SVectorAnswer>>>> vector;
    QList<QList<QPair<uchar, QList<SRasterAnswer>>>> raster;
    QList<QList<QPair<uchar, QList<SReliefAnswer>>>> relief;
};

struct SentRequests
{
    QList<QPair<uchar, QByteArray>> bodies;
    TileKeyRequest request(int i) const
    {
        TileKeyRequest r;
        readTileRequest(bodies.at(i).second, r);
        for (auto& layer : r)
            std::sort(layer.second.begin(), layer.second.end());
        return r;
    }
};

void capture(ISceneClient& client, SentRequests& sent)
{
    QObject::connect(&client, &ISceneClient::execRequest,
                     [&sent](uchar mode, QByteArray body) { sent.bodies.append(qMakePair(mode, body)); });
}

QByteArray reliefAnswer(const QList<QPair<uchar, QList<qint64>>>& layers)
{
    ByteBuilder b;
    b.u8(quint8(layers.size()));
    for (const auto& layer : layers) {
        b.u8(layer.first).be16(quint16(layer.second.size()));
        for (qint64 key : layer.second)
            b.be64(quint64(key)).be32(1).raw(QByteArray(1, char(key)));
    }
    return b.beF64(1.0);
}
} // namespace

TEST(TileClients, EachKeyIsAskedForOnceUntilItsAnswerArrives)
{
    FakeScene scene;
    CReliefClient client(&scene, 18);
    EXPECT_EQ(client.requestedKeys().size(), 19);
    SentRequests sent;
    capture(client, sent);

    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{3, {1, 2}}});
    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{3, {2, 1}}});              // the same keys: no request
    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{3, {1, 2, 3}}, {4, {9}}}); // a superset: the difference
    ASSERT_EQ(sent.bodies.size(), 2);
    EXPECT_EQ(sent.bodies[0].first, 6);
    EXPECT_EQ(sent.request(0), (TileKeyRequest{{3, {1, 2}}}));
    EXPECT_EQ(sent.request(1), (TileKeyRequest{{3, {3}}, {4, {9}}}));
    // The body of a one-key request, byte for byte (the time stamp is the last 8 bytes).
    CVectorClient vectors(&scene, 25);
    SentRequests vectorSent;
    capture(vectors, vectorSent);
    vectors.requestTiles(5, QSet<quint64>{0x0102});
    ASSERT_EQ(vectorSent.bodies.size(), 1);
    EXPECT_EQ(vectorSent.bodies[0].first, 4);
    EXPECT_EQ(vectorSent.bodies[0].second.left(14).toHex(),
              ByteBuilder().u8(1).u8(5).be32(1).be64(0x0102).bytes().toHex());
    EXPECT_EQ(vectorSent.bodies[0].second.size(), 22);

    // The answer repeats key 1, carries unrequested key 7 and a layer beyond the client's sets: key 1 is
    // delivered once, the rest is dropped, and the answered keys may be asked for again.
    EXPECT_TRUE(client.processAnswer(reliefAnswer({{3, {1, 1, 7}}, {200, {5}}})));
    ASSERT_EQ(scene.relief.size(), 1);
    ASSERT_EQ(scene.relief[0].size(), 1);
    EXPECT_EQ(scene.relief[0][0].first, 3);
    ASSERT_EQ(scene.relief[0][0].second.size(), 1);
    EXPECT_EQ(scene.relief[0][0].second[0].key, 1);
    EXPECT_EQ(scene.relief[0][0].second[0].data, QByteArray(1, char(1)));
    EXPECT_EQ(client.requestedKeys()[3], (QSet<quint64>{2, 3}));

    // Only unrequested keys: nothing reaches the scene.
    EXPECT_TRUE(client.processAnswer(reliefAnswer({{3, {8}}, {4, {10}}})));
    EXPECT_EQ(scene.relief.size(), 1);

    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{3, {1, 2}}});
    ASSERT_EQ(sent.bodies.size(), 3);
    EXPECT_EQ(sent.request(2), (TileKeyRequest{{3, {1}}}));

    // A malformed answer is reported; its complete records before the fault still count, and the keys still
    // outstanding are forgotten so that the next request asks for them again.
    QByteArray broken = reliefAnswer({{3, {2, 3}}});
    broken.chop(8 + 1);
    EXPECT_FALSE(client.processAnswer(broken));
    ASSERT_EQ(scene.relief.size(), 2);
    EXPECT_EQ(scene.relief[1][0].second.size(), 1);
    EXPECT_EQ(scene.relief[1][0].second[0].key, 2);
    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{3, {1, 3}}, {4, {9}}});
    ASSERT_EQ(sent.bodies.size(), 4);
    EXPECT_EQ(sent.request(3), (TileKeyRequest{{3, {1, 3}}, {4, {9}}}));

    // setScene forgets every key; requests with layer ids beyond the sets are ignored.
    client.setScene(&scene);
    for (const auto& keys : client.requestedKeys())
        EXPECT_TRUE(keys.isEmpty());
    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{19, {1}}});
    EXPECT_EQ(sent.bodies.size(), 4);
}

// Keys do not stay asked-for with no answer to come: a finished request forgets the keys its answer left out,
// a failed one all of its keys (except keys a later open request asks for again), so that they are asked for
// again and the sets hold only what is really outstanding.
TEST(TileClients, KeysOfFailedRequestsAndLeftOutKeysAreAskedForAgain)
{
    FakeScene scene;
    CReliefClient client(&scene, 18);
    SentRequests sent;
    capture(client, sent);
    const auto ask = [&client](const QList<QPair<uchar, QList<quint64>>>& keys) { client.requestTiles(keys); };

    ask({{3, {1, 2}}});
    ask({{3, {3}}, {4, {9}}});
    ASSERT_EQ(sent.bodies.size(), 2);
    EXPECT_EQ(client.openRequests(), 2);

    // The first request's answer carries key 1 only: key 2 is forgotten when the request is done.
    EXPECT_TRUE(client.processAnswer(reliefAnswer({{3, {1}}})));
    EXPECT_EQ(client.requestFinished(), 1);
    EXPECT_EQ(client.requestedKeys()[3], (QSet<quint64>{3}));
    // The second request fails: its keys go.
    EXPECT_TRUE(client.requestFailed(sent.bodies[1].second));
    EXPECT_TRUE(client.requestedKeys()[3].isEmpty());
    EXPECT_TRUE(client.requestedKeys()[4].isEmpty());
    EXPECT_EQ(client.openRequests(), 0);
    EXPECT_FALSE(client.requestFailed(sent.bodies[1].second)); // not open any more
    EXPECT_EQ(client.requestFinished(), 0);

    // Asked again, all three go out in one request.
    ask({{3, {1, 2, 3}}, {4, {9}}});
    ASSERT_EQ(sent.bodies.size(), 3);
    EXPECT_EQ(sent.request(2), (TileKeyRequest{{3, {1, 2, 3}}, {4, {9}}}));

    // A key that a later open request asks for again (after the sets were cleared) stays asked-for.
    client.clear();
    ask({{3, {2}}});
    ASSERT_EQ(sent.bodies.size(), 4);
    EXPECT_TRUE(client.requestFailed(sent.bodies[2].second));
    EXPECT_EQ(client.requestedKeys()[3], (QSet<quint64>{2}));
}

TEST(TileClients, RasterNewTilesAddsKeysWithoutSending)
{
    FakeScene scene;
    CRasterClient<51> client(&scene, 21);
    SentRequests sent;
    capture(client, sent);
    const auto fresh = client.newTiles({{2, {4, 5}}});
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0].second.size(), 2);
    EXPECT_TRUE(sent.bodies.isEmpty());
    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{2, {4, 5, 6}}});
    ASSERT_EQ(sent.bodies.size(), 1);
    EXPECT_EQ(sent.bodies[0].first, 51);
    EXPECT_EQ(sent.request(0), (TileKeyRequest{{2, {6}}}));
}

TEST(TileRequestTracker, BudgetPendingKeysAndRoundTrips)
{
    CTileRequestTracker tracker(4);
    QVector<QList<quint64>> wanted(4);
    wanted[0] = {1, 2};
    wanted[1] = {10, 11, 12, 13, 14};
    auto taken = tracker.takeRequests(wanted, 3, 3, 100.0);
    ASSERT_EQ(taken.size(), 2);
    EXPECT_EQ(taken[0], (QPair<uchar, QList<quint64>>(0, {1, 2})));
    EXPECT_EQ(taken[1], (QPair<uchar, QList<quint64>>(1, {10})));
    EXPECT_EQ(tracker.pendingCount(), 3);

    // Pending keys are skipped without using the budget; layers above the highest one are left alone.
    wanted[2] = {20};
    taken = tracker.takeRequests(wanted, 1, 2, 150.0);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken[0], (QPair<uchar, QList<quint64>>(1, {11, 12})));

    tracker.completeRequest(1, 99, 400.0); // not pending: nothing changes
    EXPECT_EQ(tracker.pendingCount(), 5);
    EXPECT_EQ(tracker.ringPosition(), 0);
    tracker.completeRequest(1, 11, 400.0);
    EXPECT_EQ(tracker.pendingCount(), 4);
    EXPECT_EQ(tracker.ringPosition(), 1);
    EXPECT_EQ(tracker.roundTrips()[0], 250.0);
    EXPECT_FALSE(tracker.isPending(1, 11));
    for (int i = 0; i < 16; ++i) {
        tracker.takeRequests(QVector<QList<quint64>>{{quint64(1000 + i)}}, 0, 1, 0.0);
        tracker.completeRequest(0, quint64(1000 + i), 1.0);
    }
    EXPECT_EQ(tracker.ringPosition(), 1); // wrapped around the 16 slots
}

// A key whose answer does not come stops being pending: after four times the longest recorded round trip (at least
// 20 s), or at once when the requests are cancelled. It is asked for again no sooner than 1 s after, 2 s after
// its second loss, 4 s after its third ..., at most 60 s after; its answer ends that, late or not.
TEST(TileRequestTracker, LostKeysAreAskedForAgainAtARisingInterval)
{
    CTileRequestTracker tracker(4);
    const auto ask = [&tracker](QList<quint64> keys, double now) {
        QVector<QList<quint64>> wanted(4);
        wanted[2] = keys;
        const auto taken = tracker.takeRequests(wanted, 3, 64, now);
        return taken.isEmpty() ? QList<quint64>() : taken[0].second;
    };
    EXPECT_EQ(tracker.expiryMs(), 20000.0);

    EXPECT_EQ(ask({1, 2}, 0.0), (QList<quint64>{1, 2}));
    EXPECT_EQ(tracker.expireRequests(20000.0), 0);
    EXPECT_EQ(ask({1, 2}, 20000.0), QList<quint64>()) << "still pending";
    EXPECT_EQ(tracker.expireRequests(20001.0), 2);
    EXPECT_EQ(tracker.pendingCount(), 0);
    EXPECT_EQ(tracker.lostCount(), 2);
    EXPECT_EQ(ask({1, 2}, 21000.0), QList<quint64>()) << "before the retry pacing";
    EXPECT_EQ(ask({1, 2}, 21001.0), (QList<quint64>{1, 2}));

    // Key 1's late answer ends its losses; key 2 is lost again and waits twice as long.
    tracker.completeRequest(2, 1, 21500.0);
    EXPECT_EQ(tracker.cancelRequests(22000.0), 1);
    EXPECT_EQ(tracker.retryTime(2, 1), 0.0);
    EXPECT_EQ(tracker.retryTime(2, 2), 24000.0);
    EXPECT_EQ(ask({2}, 23999.0), QList<quint64>());
    EXPECT_EQ(ask({2}, 24000.0), QList<quint64>{2});
    double now = 24000.0;
    double previous = 2000.0;
    for (int loss = 3; loss <= 10; ++loss) {
        tracker.cancelRequests(now);
        const double delay = tracker.retryTime(2, 2) - now;
        EXPECT_EQ(delay, std::min(2.0 * previous, 60000.0)) << loss;
        previous = delay;
        now += delay;
        EXPECT_EQ(ask({2}, now), QList<quint64>{2});
    }
    tracker.completeRequest(2, 2, now + 10.0);
    EXPECT_EQ(tracker.lostCount(), 0);
    EXPECT_EQ(tracker.pendingCount(), 0);

    // Longer round trips lengthen the time a key may be pending.
    EXPECT_EQ(ask({3}, now), QList<quint64>{3});
    tracker.completeRequest(2, 3, now + 7000.0);
    EXPECT_EQ(tracker.expiryMs(), 28000.0);
    EXPECT_EQ(ask({4}, now), QList<quint64>{4});
    EXPECT_EQ(tracker.expireRequests(now + 28000.0), 0);
    EXPECT_EQ(tracker.expireRequests(now + 28001.0), 1);

    // Losses of a key nobody asks for again are forgotten after ten minutes.
    EXPECT_EQ(tracker.lostCount(), 1);
    ask({}, now + 28001.0 + 1000.0 + 600001.0);
    EXPECT_EQ(tracker.lostCount(), 0);
}

TEST(TileClients, RoundTripThroughTheWorker)
{
    TestPeer peer;
    FakeScene scene;
    CReliefClient client(&scene, 18);
    QThread thread;
    auto* worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), peer.port(), 0, 1);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(&client, &ISceneClient::execRequest, worker, &CDataManagerExt::execRequest);
    QObject::connect(worker, &CDataManagerExt::updated, &client, [&client](uchar mode, QByteArray buffer) {
        if (mode == 6)
            client.processAnswer(buffer);
    });
    thread.start();

    client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{2, {40}}});
    ASSERT_TRUE(peer.accept());
    const QByteArray head = peer.read(28);
    ASSERT_EQ(head.size(), 28);
    const qint64 length = qFromLittleEndian<qint64>(head.constData() + 8);
    TileKeyRequest request;
    ASSERT_TRUE(readTileRequest(peer.read(length), request));
    EXPECT_EQ(request, (TileKeyRequest{{2, {40}}}));
    const QByteArray answer = reliefAnswer({{2, {40}}});
    peer.write(answerHeader(answer.size(), 1) + answer);

    QElapsedTimer clock;
    clock.start();
    while (scene.relief.isEmpty() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(scene.relief.size(), 1);
    EXPECT_EQ(scene.relief[0][0].second[0].key, 40);
    thread.quit();
    thread.wait(5000);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
