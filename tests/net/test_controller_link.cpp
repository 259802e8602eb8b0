// The controller link against a controlling host on 127.0.0.1 (a peer on its own thread): start request,
// initial package, host messages, tile requests, and the link inside the visual controller (reconnection,
// bytes that come with the package). Payloads are laid out by hand from the message tables.

#include "ControllerPeer.h"

#include "net/CControllerLink.h"
#include "net/CControllerTileService.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace
{

// The message number is big-endian, as in the other host messages, while the float after it is
// little-endian. The result is the bare payload of 8 bytes, so a caller that sends it over the
// socket must still wrap it in hostbytes::frame().
QByteArray exposureMessage(float v)
{
    return ByteBuilder().be32(3).leF32(v);
}

// Runs the link on the test thread and calls its read functions directly, so a test decides when
// received bytes are handled. Results show up in two places: in the camera, channel and key sets,
// which the link and the tile service reach through pointers, and in the signals recorded by the
// spies.
class ControllerLink : public ::testing::Test
{
protected:
    // The spies attach to signals of link and tiles, so both objects must exist first; the
    // declaration order of the members ensures that. Model data is watched on the tile service
    // because it is the service that emits it.
    ControllerLink()
        : tiles(&delivered, &requested, &outstanding), link(&socket, &state, &camera, &channel, &tiles),
          warp(&link, &CControllerLink::warpChanged), xml(&link, &CControllerLink::objectXmlChanged),
          astro(&link, &CControllerLink::astroChanged), updated(&link, &CControllerLink::tilesUpdated),
          hdr(&link, &CControllerLink::hdrChanged), models(&tiles, &CControllerTileService::sendObjectData)
    {
        link.setHost(QStringLiteral("127.0.0.1"), peer.port());
    }
    // Unpacks the first argument of the i-th tilesUpdated signal. The index must exist, so tests
    // assert updated.size() before they call this.
    TileAnswer answer(int i) const { return updated.at(i).at(0).value<TileAnswer>(); }
    // Waits until the socket holds n bytes.
    bool buffered(qint64 n)
    {
        // bytesAvailable() grows only when the socket gets to read from the network, and
        // waitForReadyRead does that without an event loop. The short 5 ms step lets the condition
        // be checked again often.
        return ControllerPeer::waitFor([&] {
            socket.waitForReadyRead(5);
            return socket.bytesAvailable() >= n;
        });
    }

    // Members are destroyed in reverse order, so the spies go first, then the link, then the
    // service, and only then the socket, camera and sets they point to. Keep that order when
    // adding members.
    ControllerPeer peer;
    QTcpSocket socket;
    SSharedCameraState state;
    CManagedCamera camera;
    SWarpChannel channel;
    CModelKeySet delivered;
    QSet<SModelKey> requested;
    QSet<SModelKey> outstanding;
    CControllerTileService tiles;
    CControllerLink link;
    QSignalSpy warp, xml, astro, updated, hdr, models;
};

TEST_F(ControllerLink, StartRequestAndInitialPackage)
{
    peer.setGreeting(hostbytes::frame(hostbytes::package(2, QByteArray("a"), QByteArray("b"))));
    // The port has to be set before connecting, because the start request that connectAndLoad()
    // sends carries it.
    link.setUdpPort(7031);
    ASSERT_TRUE(link.connectAndLoad());
    ASSERT_TRUE(peer.waitForBytes(6));
    // Four bytes of little-endian length (2), then the port in big-endian order: 7031 is 0x1B77.
    EXPECT_EQ(peer.received().toHex(), QByteArray("020000001b77"));

    ASSERT_EQ(warp.size(), 1);
    EXPECT_TRUE(channel.answering);
    EXPECT_EQ(channel.controlPoints.size(), 9);
    // Index 8 is the last of the nine points, so the whole list was read. The opposite signs would
    // reveal swapped x and y values.
    EXPECT_EQ(channel.controlPoints[8], QPointF(8.0, -8.0));
    // Pitch, roll and yaw have the distinct values 1, 2 and 3, so an offset stored in the wrong
    // place fails here.
    EXPECT_FLOAT_EQ(camera.channelPitchOffset(), 1.0f);
    EXPECT_FLOAT_EQ(camera.channelRollOffset(), 2.0f);
    EXPECT_FLOAT_EQ(camera.channelYawOffset(), 3.0f);
    EXPECT_FLOAT_EQ(camera.frustumRight(), 41.0f);

    ASSERT_EQ(xml.size(), 1);
    EXPECT_EQ(xml.at(0).at(0).value<ushort>(), 12);
    EXPECT_EQ(xml.at(0).at(1).toString(), QStringLiteral("<object/>"));
    ASSERT_EQ(astro.size(), 1);
    const auto stars = astro.at(0).at(0).value<QList<SStarData>>();
    ASSERT_EQ(stars.size(), 2);
    EXPECT_FLOAT_EQ(stars[1].rightAscension, 20.0f);
    EXPECT_FLOAT_EQ(stars[1].declination, -5.0f);
    EXPECT_FLOAT_EQ(stars[1].magnitude, 1.5f);

    // The two base records become one tile of layer 255 holding the objects of both.
    ASSERT_EQ(updated.size(), 1);
    ASSERT_EQ(answer(0).size(), 1);
    EXPECT_EQ(answer(0)[0].first, 255);
    const SVector3DTile& base = answer(0)[0].second.at(0).vector;
    ASSERT_EQ(base.field2.size(), 2);
    EXPECT_EQ(base.field2[0].second, QByteArray("a"));
    EXPECT_EQ(base.field2[1].second, QByteArray("b"));
    // The base tile is passed on but not cached, unlike the tiles of a later host message.
    EXPECT_EQ(tiles.cachedTiles(), 0);
}

// Packages go straight into processPackage() here, without a connection, so they carry no length
// prefix.
TEST_F(ControllerLink, PackageVariants)
{
    // No stars and empty base records: neither stars nor tiles are emitted.
    ASSERT_TRUE(link.processPackage(hostbytes::package(0)));
    EXPECT_EQ(warp.size(), 1);
    EXPECT_EQ(xml.size(), 1);
    EXPECT_EQ(astro.size(), 0);
    EXPECT_EQ(updated.size(), 0);

    // Warp grids that do not describe a grid are refused; the channel stays, the rest of the package counts.
    struct Grid
    {
        qint32 columns, rows;
        int points, directions;
    };
    // Each entry breaks one rule. 3 x 3 needs nine points and nine directions, so eight of either
    // is too few. 1 x 4 and 4 x 1 have matching counts, but a side below 2. -3 x -3 multiplies to
    // the matching count 9, so the sign itself must be checked. 65536 x 65536 is 2^32, which wraps
    // to 0 in 32 bits and would then match the zero points.
    const Grid bad[] = {{3, 3, 8, 8}, {3, 3, 9, 8},   {1, 4, 4, 4},        {4, 1, 4, 4},
                        {0, 0, 0, 0}, {-3, -3, 9, 9}, {65536, 65536, 0, 0}};
    // The package above has already filled the channel. Starting from a default one, with 3
    // columns and answering false, lets the loop see whether a refused grid changed it.
    channel = SWarpChannel();
    for (const Grid& g : bad) {
        const QByteArray package = ByteBuilder()
                                       .raw(hostbytes::channel(g.columns, g.rows, g.points, g.directions))
                                       .raw(hostbytes::descriptionsAndStars({{1, QStringLiteral("x")}}, 1))
                                       .raw(hostbytes::vectorTile(0))
                                       .raw(hostbytes::vectorTile(0));
        // Cleared on each pass so that the counts below belong to this package alone.
        warp.clear();
        xml.clear();
        EXPECT_TRUE(link.processPackage(package)) << g.columns << "x" << g.rows;
        EXPECT_EQ(warp.size(), 0) << g.columns << "x" << g.rows;
        // The description lies behind the grid in the package, so one signal shows that the reader
        // got past the refused grid to the right position.
        EXPECT_EQ(xml.size(), 1);
        EXPECT_EQ(channel.columns, 3);
        EXPECT_FALSE(channel.answering);
    }

    // A 2 x 4 grid is fine.
    EXPECT_TRUE(link.processPackage(ByteBuilder()
                                        .raw(hostbytes::channel(2, 4, 8, 8))
                                        .raw(hostbytes::descriptionsAndStars({}, 0))
                                        .raw(hostbytes::vectorTile(0))
                                        .raw(hostbytes::vectorTile(0))));
    // Two is the smallest side accepted, and the sides may differ: 2 x 4 needs eight points and
    // eight directions.
    EXPECT_EQ(channel.columns, 2);

    // Cut short anywhere, or with counts beyond the data: malformed, no crash.
    const QByteArray whole = hostbytes::package(2, QByteArray("a"));
    // Zero is an empty payload, and the last cut removes just one byte, so even the final byte of
    // the package is required.
    for (int cut : {0, 10, 200, whole.size() - 150, whole.size() - 1})
        EXPECT_FALSE(link.processPackage(whole.left(cut))) << cut;
    // The huge number stands where the count of descriptions is expected and nothing follows it.
    // The count has to be compared with the bytes left before it is used for a loop or an
    // allocation.
    EXPECT_FALSE(link.processPackage(ByteBuilder().raw(hostbytes::channel(3, 3, 9, 9)).be32(0x7FFFFFFF)));
}

TEST_F(ControllerLink, RefusedPackages)
{
    // Longer than any package may be, and a package that never comes whole: the link is dropped.
    peer.setGreeting(ByteBuilder().le32(0xFFFFFFF0u));
    // Read as a signed 32-bit number this length is -16, which would slip under a plain upper
    // limit.
    EXPECT_FALSE(link.connectAndLoad());
    // The peer notices the closed connection on its own thread, a little after connectAndLoad()
    // returns, hence the wait.
    EXPECT_TRUE(ControllerPeer::waitFor([&] { return !peer.open(); }));

    // The host closes after part of the package: the wait for the rest ends at once.
    socket.abort();
    // The length promises 100 bytes, but only 10 are sent before the peer closes.
    peer.setGreeting(ByteBuilder().le32(100).raw(QByteArray(10, 'x')), true);
    EXPECT_FALSE(link.connectAndLoad());
    // Covers both attempts so far: nothing is taken from a package that did not arrive whole.
    EXPECT_EQ(warp.size(), 0);

    // Nobody listening: no connection, the socket is left unconnected for the next try.
    peer.stopListening();
    socket.abort();
    EXPECT_FALSE(link.connectAndLoad());
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
}

TEST_F(ControllerLink, HostMessages)
{
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)));
    ASSERT_TRUE(link.connectAndLoad());
    // Puts the model in the state of one already asked for, so that its removal on delivery can be
    // seen below.
    outstanding << SModelKey{5, 6};
    requested << SModelKey{5, 6};

    // Several messages in one segment are all handled by one call.
    const QByteArray batch =
        hostbytes::frame(hostbytes::tilesMessage(3, {40, 41})) + hostbytes::frame(exposureMessage(0.75f))
        + hostbytes::frame(ByteBuilder().be32(1).raw(hostbytes::descriptionsAndStars({{9, QStringLiteral("<n/>")}}, 0)))
        + hostbytes::frame(ByteBuilder().be32(1).raw(hostbytes::descriptionsAndStars({}, 3)))
        + hostbytes::frame(hostbytes::modelMessage(5, 6, true)) + hostbytes::frame(hostbytes::modelMessage(5, 6, true))
        + hostbytes::frame(ByteBuilder().be32(99).be32(1)) + hostbytes::frame(QByteArray());
    // The initial package has already emitted one description, which must not be counted with
    // those of the batch.
    xml.clear();
    peer.write(batch);
    // With the whole batch buffered, one readMessages() call has to handle all of it, and the
    // counts below do not depend on how TCP split the data.
    ASSERT_TRUE(buffered(batch.size()));
    link.readMessages();
    // The batch ends with an unknown message number, 99, and an empty payload. Both are consumed
    // and skipped without costing the connection.
    EXPECT_EQ(socket.bytesAvailable(), 0);
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);

    ASSERT_EQ(updated.size(), 1);
    const TileAnswer got = answer(0);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].first, 3);
    ASSERT_EQ(got[0].second.size(), 2);
    EXPECT_EQ(got[0].second[1].key, 41);
    EXPECT_EQ(got[0].second[1].reliefData, QByteArray("relief"));
    EXPECT_EQ(got[0].second[1].raster[0].image, QByteArray("img"));
    EXPECT_EQ(got[0].second[1].raster[5].value, 5);
    EXPECT_TRUE(got[0].second[1].vector.hasObjects());
    EXPECT_EQ(tiles.cachedTiles(), 2);
    EXPECT_TRUE(tiles.isCached(3, 41));

    ASSERT_EQ(hdr.size(), 1);
    EXPECT_FLOAT_EQ(hdr.at(0).at(0).toFloat(), 0.75f);
    // Two messages of number 1 were sent, one with a description and no stars, one with three
    // stars and no description. Each emits just the signal it has content for, so both counts are
    // 1.
    ASSERT_EQ(xml.size(), 1);
    EXPECT_EQ(xml.at(0).at(1).toString(), QStringLiteral("<n/>"));
    ASSERT_EQ(astro.size(), 1);
    EXPECT_EQ(astro.at(0).at(0).value<QList<SStarData>>().size(), 3);
    // The same model came twice in the batch, but is passed on once.
    EXPECT_EQ(models.size(), 1);
    EXPECT_FALSE(outstanding.contains(SModelKey{5, 6}));

    // A tile message with counts beyond its data is dropped whole.
    EXPECT_NO_FATAL_FAILURE(link.processMessage(ByteBuilder().be32(0).u8(1).u8(3).be16(500).be64(1)));
    // The message announced 500 records with eight bytes behind them, so the count is still the
    // one from the batch.
    EXPECT_EQ(updated.size(), 1);
}

TEST_F(ControllerLink, MessageThatDoesNotComeDropsTheLink)
{
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)));
    ASSERT_TRUE(link.connectAndLoad());

    // An impossible length drops the link at once; two bytes of a length drop it after a second.
    peer.write(ByteBuilder().le32(0xFFFFFFFFu));
    ASSERT_TRUE(buffered(4));
    link.readMessages();
    EXPECT_TRUE(ControllerPeer::waitFor([&] { return !peer.open(); }));

    // abort() returns the socket to the unconnected state at once and discards what it had
    // buffered, so the next attempt starts clean of the bad length.
    socket.abort();
    ASSERT_TRUE(link.connectAndLoad());
    // The explicit size is needed because the second byte is zero, where a plain C string would
    // end.
    peer.write(QByteArray("\x05\x00", 2));
    ASSERT_TRUE(buffered(2));
    link.readMessages();
    EXPECT_TRUE(ControllerPeer::waitFor([&] { return !peer.open(); }));
}

TEST_F(ControllerLink, TileRequestMessage)
{
    // Down: nothing is sent (and nothing fails).
    link.sendTileRequest(TileRequestData{qMakePair(quint8(1), QList<qint64>{1})});

    peer.setGreeting(hostbytes::frame(hostbytes::package(0)));
    ASSERT_TRUE(link.connectAndLoad());
    // The start request must have arrived before the record is cleared; otherwise its six bytes
    // could land among those compared below.
    ASSERT_TRUE(peer.waitForBytes(6));
    peer.clearReceived();
    link.sendTileRequest(
        TileRequestData{qMakePair(quint8(2), QList<qint64>{7, -1}), qMakePair(quint8(17), QList<qint64>{})});
    // Message number 0, the layer count, then for each layer its id in one byte, a 32-bit key
    // count and 64-bit keys. That makes 4 + 4 + (1 + 4 + 16) + (1 + 4) = 34 bytes. Key -1 travels
    // as eight 0xFF bytes, and a layer without keys is still written, with count 0.
    const QByteArray payload = ByteBuilder().be32(0).be32(2).u8(2).be32(2).be64(7).be64(quint64(-1)).u8(17).be32(0);
    const QByteArray expected = hostbytes::frame(payload);
    ASSERT_TRUE(peer.waitForBytes(expected.size()));
    EXPECT_EQ(peer.received().toHex(), expected.toHex());
}

// The link inside the visual controller, as the 3D view runs it (on the test thread here).
class ControllerMode : public ::testing::Test
{
protected:
    // Mode and host are set before start() connects, and the spies are attached before it too,
    // because loading the package already emits signals.
    void SetUp() override
    {
        controller.reset(new CVisualController(QSize(640, 480), &state, QStringLiteral("."), false));
        controller->setControllerMode(true);
        controller->setControllerHost(QStringLiteral("127.0.0.1"), peer.port());
        tiles.reset(new QSignalSpy(controller.get(), &CVisualController::tilesUpdated));
        canceled.reset(new QSignalSpy(controller.get(), &CVisualController::requestCanceled));
        relief.reset(new QSignalSpy(controller.get(), &CVisualController::execRequestRelief));
    }
    // The slot is invoked by name and, being a direct call, has finished when this returns. Tests
    // can therefore check the effects of the first connection right away.
    void start() { QMetaObject::invokeMethod(controller.get(), "onStartWork", Qt::DirectConnection); }
    void requestTiles(const TileRequestData& r)
    {
        QMetaObject::invokeMethod(controller.get(), "onTileDataRequested", Qt::DirectConnection,
                                  Q_ARG(TileRequestData, r));
    }

    // The controller holds the address of state, so state is declared first and outlives it.
    ControllerPeer peer;
    SSharedCameraState state;
    std::unique_ptr<CVisualController> controller;
    std::unique_ptr<QSignalSpy> tiles, canceled, relief;
};

TEST_F(ControllerMode, MessagesThatCameWithThePackageAreHandled)
{
    // Package and tile message arrive back to back, so the tile bytes may already be in the socket
    // when the package has been read. No further readyRead has to come for them, so the controller
    // must look for them itself after loading.
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)) + hostbytes::frame(hostbytes::tilesMessage(5, {8})));
    start();
    EXPECT_EQ(canceled->size(), 1);
    ASSERT_EQ(tiles->size(), 1);
    EXPECT_EQ(keysOfAnswer(tiles->at(0).at(0).value<TileAnswer>()), QList<qint64>{8});

    // Cached keys are answered at once, only the rest goes to the host.
    ASSERT_TRUE(peer.waitForBytes(6));
    peer.clearReceived();
    requestTiles(TileRequestData{qMakePair(quint8(5), QList<qint64>{8})});
    ASSERT_EQ(tiles->size(), 2);
    // Key 8 was cached from the host's unasked message, so this request needs no traffic.
    EXPECT_TRUE(peer.received().isEmpty());
    requestTiles(TileRequestData{qMakePair(quint8(5), QList<qint64>{8, 9})});
    ASSERT_EQ(tiles->size(), 3);
    // Key 8 is left out of the message; the layer goes out with the single key 9.
    const QByteArray expected = hostbytes::frame(ByteBuilder().be32(0).be32(1).u8(5).be32(1).be64(9));
    ASSERT_TRUE(peer.waitForBytes(expected.size()));
    EXPECT_EQ(peer.received().toHex(), expected.toHex());
    // In controller mode the map servers are not asked, even for tiles the cache lacks.
    EXPECT_EQ(relief->size(), 0);
}

TEST_F(ControllerMode, HostThatClosesBeforeAnyTileIsConnectedAgain)
{
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)), true);
    start();
    ASSERT_EQ(peer.connections(), 1);
    // The check timer (every second) connects again and loads the package again.
    EXPECT_TRUE(ControllerPeer::waitFor([&] { return peer.connections() >= 2 && canceled->size() >= 2; }, 5000));
}

TEST_F(ControllerMode, ModelsAreAskedForOverTheLinkAndAnAbsentOneNeverAgain)
{
    QMetaObject::invokeMethod(controller.get(), "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
    QSignalSpy models(controller.get(), &CVisualController::sendObjectData);

    // Builds a command block with one object: number 1019, the object count, then head and state
    // as raw bytes. writeRawData adds no length in front, so the structs follow each other
    // directly in their memory layout.
    auto update = [&](quint64 id, quint16 type, quint32 subtype) {
        SVisualObjectHead head;
        head.objectId = id;
        head.modelType = type;
        head.modelSubtype = subtype;
        SVisualObjectState objectState;
        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << qint32(1019) << qint32(1);
        out.writeRawData(reinterpret_cast<const char*>(&head), sizeof head);
        out.writeRawData(reinterpret_cast<const char*>(&objectState), sizeof objectState);
        controller->processCommands(block);
    };

    // Asked for before the link is up: the request goes out once it is.
    update(1, 300, 2);
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)));
    start();
    const QByteArray request = hostbytes::frame(ByteBuilder().be32(2).be16(300).be32(2));
    ASSERT_TRUE(peer.waitForBytes(6 + request.size()));
    // The first six bytes are the start request, which goes out ahead of the model request that
    // was waiting.
    EXPECT_EQ(peer.received().mid(6).toHex(), request.toHex());
    peer.clearReceived();

    // The host has no such model.
    peer.write(hostbytes::frame(hostbytes::modelMessage(300, 2, false)));
    ASSERT_TRUE(ControllerPeer::waitFor([&] { return controller->outstandingModels().isEmpty(); }));
    // Neither a new object nor a known one may cause another request for the absent model. The
    // comparison with the second request below proves it, since an extra message would show up
    // there.
    update(2, 300, 2);
    update(1, 300, 2);

    // Another model is delivered, once however often it comes.
    update(3, 301, 1);
    const QByteArray second = hostbytes::frame(ByteBuilder().be32(2).be16(301).be32(1));
    ASSERT_TRUE(peer.waitForBytes(second.size()));
    EXPECT_EQ(peer.received().toHex(), second.toHex());
    peer.write(hostbytes::frame(hostbytes::modelMessage(301, 1, true))
               + hostbytes::frame(hostbytes::modelMessage(301, 1, true)));
    ASSERT_TRUE(
        ControllerPeer::waitFor([&] { return models.size() == 1 && controller->outstandingModels().isEmpty(); }));
    update(4, 301, 1);
    // The condition is never true, so this simply waits 200 ms, giving an unwanted request or a
    // second delivery time to appear before the checks.
    ControllerPeer::waitFor([] { return false; }, 200);
    EXPECT_EQ(models.size(), 1);
    EXPECT_EQ(peer.received().toHex(), second.toHex());
    EXPECT_TRUE(controller->deliveredModels().contains(SModelKey{301, 1}));
}

TEST_F(ControllerMode, HostServesTilesAndModels)
{
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)));
    // The peer now answers requests by itself; model type 9 is the one it reports as absent.
    peer.serve({9});
    start();
    QMetaObject::invokeMethod(controller.get(), "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
    QSignalSpy models(controller.get(), &CVisualController::sendObjectData);

    // Key 1 is asked for in two layers, so tiles must be told apart by layer and key together.
    // Both layers come back in one answer.
    requestTiles(TileRequestData{qMakePair(quint8(6), QList<qint64>{1, 2}), qMakePair(quint8(7), QList<qint64>{1})});
    ASSERT_TRUE(ControllerPeer::waitFor([&] { return tiles->size() == 1; }));
    TileAnswer got = tiles->at(0).at(0).value<TileAnswer>();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[1].first, 7);
    EXPECT_EQ(keysOfAnswer(got), (QList<qint64>{1, 2, 1}));
    EXPECT_TRUE(got[0].second[0].vector.hasObjects());

    // Known tiles come from the cache at once and without objects; the new one from the host.
    requestTiles(TileRequestData{qMakePair(quint8(6), QList<qint64>{2, 3})});
    // No wait is needed, because the cached part is emitted during the request itself.
    ASSERT_EQ(tiles->size(), 2);
    got = tiles->at(1).at(0).value<TileAnswer>();
    EXPECT_EQ(keysOfAnswer(got), QList<qint64>{2});
    EXPECT_FALSE(got[0].second[0].vector.hasObjects());
    ASSERT_TRUE(ControllerPeer::waitFor([&] { return tiles->size() == 3; }));
    EXPECT_EQ(keysOfAnswer(tiles->at(2).at(0).value<TileAnswer>()), QList<qint64>{3});

    SVisualObjectHead head;
    SVisualObjectState objectState;
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(1019) << qint32(2);
    // One head is reused for both objects. Its subtype keeps the default 0, which gives the model
    // keys {8, 0} and {9, 0}.
    for (quint16 type : {8, 9}) {
        head.objectId = type;
        head.modelType = type;
        out.writeRawData(reinterpret_cast<const char*>(&head), sizeof head);
        out.writeRawData(reinterpret_cast<const char*>(&objectState), sizeof objectState);
    }
    controller->processCommands(block);
    // A model leaves the outstanding set both when it is delivered and when the host reports it
    // absent, so the set empties for the two together.
    ASSERT_TRUE(ControllerPeer::waitFor([&] { return controller->outstandingModels().isEmpty(); }));
    ASSERT_EQ(models.size(), 1);
    EXPECT_EQ(models.at(0).at(0).value<Object3DAnswerData>().modelType, 8);
    // The absent model stays in the requested set, which is what keeps it from being asked for
    // again.
    EXPECT_TRUE(controller->requestedModels().contains(SModelKey{9, 0}));
}

TEST_F(ControllerMode, MapServerModeSendsOneBodyToTheThreeServers)
{
    // start() is not called in this test, so no link to the host is involved.
    controller->setControllerMode(false);
    QSignalSpy raster(controller.get(), &CVisualController::execRequestRaster);
    QSignalSpy vector(controller.get(), &CVisualController::execRequestVector);
    requestTiles(TileRequestData{qMakePair(quint8(1), QList<qint64>{3})});
    ASSERT_EQ(relief->size(), 1);
    ASSERT_EQ(raster.size(), 1);
    ASSERT_EQ(vector.size(), 1);
    EXPECT_EQ(relief->at(0).at(0).value<uchar>(), 6);
    EXPECT_EQ(vector.at(0).at(0).value<uchar>(), 5);
    EXPECT_EQ(raster.at(0).at(0).value<uchar>(), 51);
    const QByteArray body = relief->at(0).at(1).toByteArray();
    EXPECT_EQ(vector.at(0).at(1).toByteArray(), body);
    EXPECT_EQ(raster.at(0).at(1).toByteArray(), body);
    // Layer count, layer id, 32-bit key count and one 64-bit key make 1 + 1 + 4 + 8 = 14 bytes.
    // The time stamp behind them differs from run to run and is left out of the comparison.
    EXPECT_EQ(body.left(14).toHex(), ByteBuilder().u8(1).u8(1).be32(1).be64(3).bytes().toHex());
}

} // namespace

int main(int argc, char** argv)
{
    // Sockets, timers and queued signals need the application object, so it is created before the
    // tests run.
    QCoreApplication app(argc, argv);
    // The spies keep signal arguments as QVariant, so the link's own types must be registered
    // before the first spy is made.
    registerControllerTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
