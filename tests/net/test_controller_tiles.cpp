// The visual controller's tile service: cache pass, one request body for the three map servers, joining the
// three answers of a request in request order, model and start answers. Answer bodies are laid out by hand.

#include "ControllerPeer.h"

#include "net/CControllerTileService.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Relief answer: uint8 L, per layer (uint8 id, uint16 r, r x (int64 key, int32 n, n bytes)), double time.
QByteArray reliefBody(quint8 layer, const QList<qint64>& keys, double t)
{
    ByteBuilder b;
    b.u8(1).u8(layer).be16(quint16(keys.size()));
    for (qint64 k : keys)
        b.be64(quint64(k)).be32(2).raw(QByteArray("R") + char('0' + k % 10));
    return b.beF64(t);
}

// Raster answer: six layer lists of (int64 key, QByteArray image, int32 value), then the time.
QByteArray rasterBody(quint8 layer, const QList<qint64>& keys, double t)
{
    ByteBuilder b;
    for (int g = 0; g < 6; ++g) {
        b.u8(1).u8(layer).be16(quint16(keys.size()));
        for (qint64 k : keys)
            b.be64(quint64(k)).qbytes(QByteArray("G") + char('0' + g)).be32(quint32(100 + g));
    }
    return b.beF64(t);
}

QByteArray vectorBody(quint8 layer, const QList<qint64>& keys, double t)
{
    ByteBuilder b;
    b.u8(1).u8(layer).be16(quint16(keys.size()));
    for (qint64 k : keys)
        b.raw(hostbytes::vectorTile(k, QByteArray("obj")));
    return b.beF64(t);
}

double bodyTime(const QByteArray& body)
{
    quint64 bits = qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(body.constData() + body.size() - 8));
    double t;
    std::memcpy(&t, &bits, 8);
    return t;
}

TileRequestData request(quint8 layer, const QList<qint64>& keys)
{
    return TileRequestData{qMakePair(layer, keys)};
}

class TileService : public ::testing::Test
{
protected:
    TileService()
        : service(&delivered, &requested, &outstanding), relief(&service, &CControllerTileService::execRequestRelief),
          raster(&service, &CControllerTileService::execRequestRaster),
          vector(&service, &CControllerTileService::execRequestVector),
          tiles(&service, &CControllerTileService::tilesUpdated)
    {}
    // Sends a request to the servers and returns its time stamp.
    double send(quint8 layer, const QList<qint64>& keys)
    {
        service.requestFromServers(request(layer, keys));
        return bodyTime(relief.last().at(1).toByteArray());
    }
    TileAnswer answer(int i) const { return tiles.at(i).at(0).value<TileAnswer>(); }

    CModelKeySet delivered;
    QSet<SModelKey> requested;
    QSet<SModelKey> outstanding;
    CControllerTileService service;
    QSignalSpy relief, raster, vector, tiles;
};

TEST_F(TileService, OneBodyGoesToTheThreeServersWithModes6_5_51)
{
    QList<QVariant> order;
    QObject::connect(&service, &CControllerTileService::execRequestRelief,
                     [&](uchar m, QByteArray) { order << int(m); });
    QObject::connect(&service, &CControllerTileService::execRequestVector,
                     [&](uchar m, QByteArray) { order << int(m); });
    QObject::connect(&service, &CControllerTileService::execRequestRaster,
                     [&](uchar m, QByteArray) { order << int(m); });

    service.requestFromServers(TileRequestData{qMakePair(quint8(3), QList<qint64>{5, -2}),
                                               qMakePair(quint8(9), QList<qint64>{0x0102030405060708})});
    ASSERT_EQ(relief.size(), 1);
    ASSERT_EQ(vector.size(), 1);
    ASSERT_EQ(raster.size(), 1);
    EXPECT_EQ(order, (QList<QVariant>{6, 5, 51}));
    const QByteArray body = relief.at(0).at(1).toByteArray();
    EXPECT_EQ(vector.at(0).at(1).toByteArray(), body);
    EXPECT_EQ(raster.at(0).at(1).toByteArray(), body);

    const QByteArray expected = ByteBuilder()
                                    .u8(2)
                                    .u8(3)
                                    .be32(2)
                                    .be64(5)
                                    .be64(quint64(-2))
                                    .u8(9)
                                    .be32(1)
                                    .be64(0x0102030405060708)
                                    .beF64(bodyTime(body));
    EXPECT_EQ(body.toHex(), expected.toHex());
    EXPECT_EQ(service.pendingRequests(), 1);

    // Two requests at once still get time stamps of their own.
    const double a = send(1, {1});
    const double b = send(1, {2});
    EXPECT_LT(a, b);
}

TEST_F(TileService, AnswersAreJoinedAndEmittedInRequestOrder)
{
    const double a = send(4, {10, 11});
    const double b = send(4, {12});

    // Everything of B and all but the raster answer of A: nothing may leave yet.
    service.reliefAnswer(6, reliefBody(4, {10, 11}, a));
    service.vectorAnswer(5, vectorBody(4, {10, 11}, a));
    service.reliefAnswer(6, reliefBody(4, {12}, b));
    service.vectorAnswer(5, vectorBody(4, {12}, b));
    service.rasterAnswer(51, rasterBody(4, {12}, b));
    EXPECT_EQ(tiles.size(), 0);

    service.rasterAnswer(51, rasterBody(4, {10, 11}, a));
    ASSERT_EQ(tiles.size(), 2);
    EXPECT_EQ(keysOfAnswer(answer(0)), (QList<qint64>{10, 11}));
    EXPECT_EQ(keysOfAnswer(answer(1)), (QList<qint64>{12}));
    EXPECT_EQ(service.pendingRequests(), 0);

    const STileServerData t = answer(0).at(0).second.at(1);
    EXPECT_EQ(answer(0).at(0).first, 4);
    EXPECT_EQ(t.reliefData, QByteArray("R1"));
    for (int g = 0; g < 6; ++g) {
        EXPECT_EQ(t.raster[g].image, QByteArray("G") + char('0' + g));
        EXPECT_EQ(t.raster[g].value, 100 + g);
    }
    EXPECT_EQ(t.vector.key, 11);
    EXPECT_EQ(t.vector.field2.size(), 1); // objects travel with the first delivery

    // A late duplicate of an answered request is not used.
    service.rasterAnswer(51, rasterBody(4, {12}, b));
    EXPECT_EQ(tiles.size(), 2);
}

TEST_F(TileService, CachedRequestAnswersAtOnceWithoutTrafficAndWithoutObjects)
{
    const double a = send(2, {1, 2});
    service.reliefAnswer(6, reliefBody(2, {1, 2}, a));
    service.rasterAnswer(51, rasterBody(2, {1, 2}, a));
    service.vectorAnswer(5, vectorBody(2, {1, 2}, a));
    ASSERT_EQ(tiles.size(), 1);
    EXPECT_EQ(service.cachedTiles(), 2);
    relief.clear();
    tiles.clear();

    // Fully cached: one answer, nothing left to ask.
    EXPECT_TRUE(service.answerFromCache(request(2, {2, 1})).isEmpty());
    ASSERT_EQ(tiles.size(), 1);
    EXPECT_EQ(keysOfAnswer(answer(0)), (QList<qint64>{2, 1}));
    const STileServerData cached = answer(0).at(0).second.at(0);
    EXPECT_EQ(cached.reliefData, QByteArray("R2"));
    EXPECT_FALSE(cached.vector.hasObjects());
    EXPECT_EQ(relief.size(), 0);

    // Partly cached: the cached part at once, the rest returned; a layer with nothing cached stays whole.
    const TileRequestData rest = service.answerFromCache(
        TileRequestData{qMakePair(quint8(2), QList<qint64>{1, 7}), qMakePair(quint8(3), QList<qint64>{1})});
    EXPECT_EQ(rest, (TileRequestData{qMakePair(quint8(2), QList<qint64>{7}), qMakePair(quint8(3), QList<qint64>{1})}));
    ASSERT_EQ(tiles.size(), 2);
    EXPECT_EQ(keysOfAnswer(answer(1)), (QList<qint64>{1}));
}

TEST_F(TileService, CacheDropsTheLeastRecentlyUsedTile)
{
    STileServerData tile;
    for (int k = 0; k < CControllerTileService::kCacheTiles; ++k) {
        tile.vector.key = k;
        service.cacheTile(1, tile);
    }
    EXPECT_EQ(service.cachedTiles(), CControllerTileService::kCacheTiles);
    service.answerFromCache(request(1, {0})); // tile 0 becomes the most recently used
    tile.vector.key = -1;
    service.cacheTile(1, tile);
    EXPECT_EQ(service.cachedTiles(), CControllerTileService::kCacheTiles);
    EXPECT_TRUE(service.isCached(1, 0));
    EXPECT_FALSE(service.isCached(1, 1));
    EXPECT_TRUE(service.isCached(1, -1));
}

TEST_F(TileService, RequestWhoseAnswerNeverComesStopsHoldingBackLaterOnes)
{
    // Long enough that B is still held back when checked below, even on a loaded machine.
    service.setHoldBackMs(1000);
    const double a = send(1, {1});
    const double b = send(1, {2});
    service.reliefAnswer(6, reliefBody(1, {1}, a));
    service.vectorAnswer(5, vectorBody(1, {1}, a));
    // A's raster answer is lost (for instance a malformed body); B comes complete.
    service.rasterAnswer(51, QByteArray("\x01\x01", 2));
    service.reliefAnswer(6, reliefBody(1, {2}, b));
    service.vectorAnswer(5, vectorBody(1, {2}, b));
    service.rasterAnswer(51, rasterBody(1, {2}, b));
    EXPECT_EQ(tiles.size(), 0);

    ASSERT_TRUE(ControllerPeer::waitFor([&] { return tiles.size() == 1; }, 5000));
    EXPECT_EQ(keysOfAnswer(answer(0)), (QList<qint64>{2}));
    EXPECT_EQ(service.pendingRequests(), 1);

    // When A's answer does come after all, it is still delivered.
    service.rasterAnswer(51, rasterBody(1, {1}, a));
    ASSERT_EQ(tiles.size(), 2);
    EXPECT_EQ(keysOfAnswer(answer(1)), (QList<qint64>{1}));
    EXPECT_EQ(service.pendingRequests(), 0);
}

TEST_F(TileService, MalformedAnswerIsAskedAgainThenGivenUp)
{
    QSignalSpy givenUp(&service, &CControllerTileService::requestGivenUp);
    const QByteArray bad("\x01\x01", 2);
    // A malformed relief answer sends the same body to the relief server again; the good answer then completes A.
    const double a = send(1, {1});
    const QByteArray bodyA = relief.last().at(1).toByteArray();
    service.reliefAnswer(6, bad);
    ASSERT_EQ(relief.size(), 2);
    EXPECT_EQ(relief.last().at(0).value<uchar>(), 6);
    EXPECT_EQ(relief.last().at(1).toByteArray(), bodyA);
    EXPECT_EQ(vector.size(), 1);
    EXPECT_EQ(raster.size(), 1);
    service.vectorAnswer(5, vectorBody(1, {1}, a));
    service.rasterAnswer(51, rasterBody(1, {1}, a));
    service.reliefAnswer(6, reliefBody(1, {1}, a));
    ASSERT_EQ(tiles.size(), 1);
    EXPECT_FALSE(answer(0)[0].second[0].reliefData.isEmpty());

    EXPECT_EQ(givenUp.count(), 0);

    // B's vector answers stay malformed: asked twice more, then B is given up (its tiles will not come).
    const double b = send(1, {2});
    const QByteArray bodyB = vector.last().at(1).toByteArray();
    service.reliefAnswer(6, reliefBody(1, {2}, b));
    service.rasterAnswer(51, rasterBody(1, {2}, b));
    for (int i = 0; i <= CControllerTileService::kMaxResends; ++i)
        service.vectorAnswer(5, bad);
    EXPECT_EQ(vector.size(), 2 + CControllerTileService::kMaxResends);
    EXPECT_EQ(vector.last().at(1).toByteArray(), bodyB);
    EXPECT_EQ(tiles.size(), 2);
    EXPECT_TRUE(answer(1).isEmpty());
    EXPECT_EQ(service.pendingRequests(), 0);
    EXPECT_EQ(givenUp.count(), 1);

    // C's raster answers stay malformed: C comes without raster data, and nothing is given up.
    const double c = send(1, {3});
    service.reliefAnswer(6, reliefBody(1, {3}, c));
    service.vectorAnswer(5, vectorBody(1, {3}, c));
    for (int i = 0; i <= CControllerTileService::kMaxResends; ++i)
        service.rasterAnswer(51, bad);
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(keysOfAnswer(answer(2)), QList<qint64>{3});
    EXPECT_EQ(givenUp.count(), 1);
    // A malformed answer with nothing waiting asks for nothing.
    const int rasterRequests = raster.size();
    service.rasterAnswer(51, bad);
    EXPECT_EQ(raster.size(), rasterRequests);
}

TEST_F(TileService, TheOldestOfTooManyRequestsIsGivenUp)
{
    QSignalSpy givenUp(&service, &CControllerTileService::requestGivenUp);
    for (int i = 0; i < CControllerTileService::kMaxPendingRequests; ++i)
        send(1, {i});
    EXPECT_EQ(givenUp.count(), 0);
    send(1, {5000});
    EXPECT_EQ(givenUp.count(), 1);
    EXPECT_EQ(service.pendingRequests(), CControllerTileService::kMaxPendingRequests);
}

// With a server that never answers, the other two servers' answers to every request asked again would pile up: the
// oldest incomplete requests are given up once the answers held pass the bound; a complete one waits its turn.
TEST_F(TileService, AnswersHeldByIncompleteRequestsAreBounded)
{
    QSignalSpy givenUp(&service, &CControllerTileService::requestGivenUp);
    const qint64 one = reliefBody(1, {1}, 0.0).size() + rasterBody(1, {1}, 0.0).size();
    service.setMaxPendingBytes(3 * one);
    QList<double> stamps;
    for (qint64 key = 1; key <= 3; ++key) {
        stamps.append(send(1, {key}));
        service.reliefAnswer(6, reliefBody(1, {key}, stamps.last()));
        service.rasterAnswer(51, rasterBody(1, {key}, stamps.last()));
    }
    EXPECT_EQ(service.pendingBytes(), 3 * one);
    EXPECT_EQ(givenUp.count(), 0);

    // The fourth request's answers go beyond the bound: the first request is given up.
    stamps.append(send(1, {4}));
    service.reliefAnswer(6, reliefBody(1, {4}, stamps.last()));
    EXPECT_EQ(givenUp.count(), 1);
    EXPECT_EQ(service.pendingRequests(), 3);
    service.vectorAnswer(5, vectorBody(1, {1}, stamps[0]));
    EXPECT_TRUE(tiles.isEmpty()) << "an answer to a request given up is not used";

    // The vector answers come: the rest is delivered in order and holds nothing any more.
    for (int i = 1; i < 4; ++i) {
        if (i == 3)
            service.rasterAnswer(51, rasterBody(1, {4}, stamps[3]));
        service.vectorAnswer(5, vectorBody(1, {qint64(i + 1)}, stamps[i]));
    }
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(keysOfAnswer(answer(0)), QList<qint64>{2});
    EXPECT_EQ(keysOfAnswer(answer(2)), QList<qint64>{4});
    EXPECT_EQ(service.pendingRequests(), 0);
    EXPECT_EQ(service.pendingBytes(), 0);
    EXPECT_EQ(givenUp.count(), 1);
}

TEST_F(TileService, AnswersThatDoNotLineUpAreMatchedByKey)
{
    const double a = send(1, {1, 2, 3});
    // Relief lacks tile 2, raster has them in another order, and vector has an extra layer.
    service.reliefAnswer(6, reliefBody(1, {3, 1}, a));
    service.rasterAnswer(51, rasterBody(1, {3, 2, 1, 9}, a));
    ByteBuilder v;
    v.u8(2).u8(1).be16(3).raw(hostbytes::vectorTile(1)).raw(hostbytes::vectorTile(2)).raw(hostbytes::vectorTile(3));
    v.u8(8).be16(1).raw(hostbytes::vectorTile(4));
    service.vectorAnswer(5, v.raw(ByteBuilder().beF64(a)));
    ASSERT_EQ(tiles.size(), 1);
    const TileAnswer got = answer(0);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(keysOfAnswer(got), (QList<qint64>{1, 2, 3, 4}));
    EXPECT_EQ(got[0].second[0].reliefData, QByteArray("R1"));
    EXPECT_TRUE(got[0].second[1].reliefData.isEmpty());
    EXPECT_EQ(got[0].second[2].reliefData, QByteArray("R3"));
    EXPECT_EQ(got[0].second[1].raster[0].image, QByteArray("G0"));
    EXPECT_EQ(got[0].second[1].raster[0].key, 2);
    EXPECT_EQ(got[1].first, 8);
    EXPECT_TRUE(got[1].second[0].reliefData.isEmpty());
}

TEST_F(TileService, ModelAndStartAnswers)
{
    QSignalSpy models(&service, &CControllerTileService::sendObjectData);
    QSignalSpy xml(&service, &CControllerTileService::objectXmlChanged);
    QSignalSpy astro(&service, &CControllerTileService::astroChanged);
    const SModelKey present{7, 70000};
    const SModelKey absent{8, 1};
    requested << present << absent;
    outstanding << present << absent;

    const QByteArray model = hostbytes::modelMessage(7, 70000, true).mid(4);
    service.vectorAnswer(66, model);
    service.vectorAnswer(66, model); // delivered once
    ASSERT_EQ(models.size(), 1);
    const Object3DAnswerData data = models.at(0).at(0).value<Object3DAnswerData>();
    EXPECT_EQ(data.modelType, 7);
    EXPECT_EQ(data.modelSubtype, 70000u);
    ASSERT_EQ(data.resources.models.size(), 1);
    EXPECT_EQ(data.resources.models[0].second, QByteArray("mesh"));
    EXPECT_TRUE(delivered.contains(present));
    EXPECT_FALSE(requested.contains(present));
    EXPECT_FALSE(outstanding.contains(present));

    // Absent: no longer outstanding, still requested, so the command decoder never asks again.
    service.vectorAnswer(66, hostbytes::modelMessage(8, 1, false).mid(4));
    EXPECT_EQ(models.size(), 1);
    EXPECT_FALSE(outstanding.contains(absent));
    EXPECT_TRUE(requested.contains(absent));
    EXPECT_FALSE(delivered.contains(absent));

    service.vectorAnswer(
        0, hostbytes::descriptionsAndStars({{3, QStringLiteral("<a/>")}, {4, QStringLiteral("<b/>")}}, 0));
    ASSERT_EQ(xml.size(), 2);
    EXPECT_EQ(xml.at(1).at(0).value<ushort>(), 4);
    EXPECT_EQ(xml.at(1).at(1).toString(), QStringLiteral("<b/>"));
    ASSERT_EQ(astro.size(), 1); // also without stars
    EXPECT_TRUE(astro.at(0).at(0).value<QList<SStarData>>().isEmpty());

    // A star count beyond the data and unknown modes are ignored.
    service.vectorAnswer(0, ByteBuilder().be32(0).be32(1000));
    service.vectorAnswer(77, model);
    EXPECT_EQ(astro.size(), 1);
    EXPECT_EQ(models.size(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerControllerTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
