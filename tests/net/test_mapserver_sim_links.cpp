// The worker, the codecs and the tile clients against the map-server simulator process: two independent
// readings of the protocol meet on 127.0.0.1.
#include "net/CDataManagerExt.h"
#include "net/CSceneClient.h"
#include "net/ReliefTileCodec.h"
#include "net/SObject3DResources.h"
#include "net/TileCodec.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QThread>

#include <functional>
#include <memory>

namespace
{
// Upper bound in milliseconds for each wait below: simulator start and exit, joining a worker
// thread, and waitUntil. The waits return as soon as their condition holds, so a passing run does
// not spend this time.
constexpr int kWaitMs = 10000;

// The simulator on free loopback ports.
class SimProcess
{
public:
    // Blocks until the simulator prints "ready", its process ends, or kWaitMs has passed. It
    // reports no error itself, so a test must check ready() before using a port.
    explicit SimProcess(const QStringList& extra = {})
    {
        m_process.start(QStringLiteral(VIEWER_BIN_DIR "/map-server-sim"),
                        QStringList{"--topographic", "0", "--relief", "0", "--raster", "0", "--visual", "0"} + extra);
        QElapsedTimer clock;
        clock.start();
        // The state check ends the loop early when the program cannot start or exits. Only whole
        // lines are taken, so a line that arrives in two pieces stays buffered until its end is
        // there.
        while (clock.elapsed() < kWaitMs && m_process.state() != QProcess::NotRunning && !m_ready) {
            m_process.waitForReadyRead(100);
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                // A line such as "listening relief 40123" stores 40123 under "relief". The ports
                // are passed as 0 on the command line, so these lines are the only source of the
                // real numbers.
                if (line.startsWith("listening "))
                    m_ports[line.section(' ', 1, 1)] = quint16(line.section(' ', 2, 2).toUInt());
                // Once set, the flag stays set, even if further lines are read in the same pass.
                m_ready = m_ready || line == "ready";
            }
        }
    }
    ~SimProcess()
    {
        // Asks for a normal exit first and kills only after the bound. The last wait lets the
        // process end before the QProcess member is destroyed.
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }
    bool ready() const { return m_ready; }
    // A role that was not announced gives 0, the default value of the map.
    quint16 port(const QString& role) const { return m_ports.value(role); }

private:
    QProcess m_process;
    QMap<QString, quint16> m_ports;
    bool m_ready = false;
};

// One worker on its own thread; its answers arrive on the test thread (queued) through the given handlers.
class WorkerLink
{
public:
    WorkerLink(quint16 port, int tag)
    {
        worker = new CDataManagerExt(QStringLiteral("127.0.0.1"), port, 0, tag);
        worker->setFailurePacingMs(50);
        worker->moveToThread(&m_thread);
        // The worker lives on m_thread, so it must be deleted there. Deferred deletions are still
        // carried out when the thread finishes, which is why this is tied to finished and not done
        // in the destructor.
        QObject::connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
        // m_context belongs to the test thread, so this lambda is queued there and runs only while
        // that thread processes events. The counters therefore need no lock. The count goes up
        // before the handler runs, and also when no handler is set.
        QObject::connect(worker, &CDataManagerExt::updated, &m_context, [this](uchar mode, QByteArray buffer) {
            ++updates;
            if (onUpdated)
                onUpdated(mode, buffer);
        });
        // A fault that never ends would make this resend without end, so tests with faults limit
        // their number. The buffer that comes with the signal is sent as the request body again.
        QObject::connect(worker, &CDataManagerExt::failed, &m_context, [this](uchar mode, QByteArray buffer) {
            ++failures;
            if (resendOnFailure)
                send(mode, buffer); // the owners' rule: send a failed request again at once
        });
        m_thread.start();
    }
    ~WorkerLink()
    {
        // The thread must have stopped before the members go, since a QThread may not be destroyed
        // while it runs.
        m_thread.quit();
        m_thread.wait(kWaitMs);
    }
    void send(uchar mode, const QByteArray& body)
    {
        // The call is posted to the worker's thread and returns at once, and posted calls run in
        // the order they were sent. The slot is found by its name and argument types at run time,
        // so renaming it would not fail the build.
        QMetaObject::invokeMethod(worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, mode),
                                  Q_ARG(QByteArray, body));
    }

    CDataManagerExt* worker = nullptr;
    // Usually holds references to locals of a test, so those must live as long as events are still
    // processed.
    std::function<void(uchar, QByteArray)> onUpdated;
    bool resendOnFailure = true;
    int updates = 0;
    int failures = 0;

private:
    QObject m_context;
    QThread m_thread;
};

// Runs the event loop while it waits. This is needed because the queued worker signals reach the
// test thread only inside processEvents; a plain sleep would never see an answer. The condition is
// checked once more after the time is up, and that result is returned.
bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Collects delivered tiles in flat lists, dropping the layer grouping. The lists grow over all
// calls, so a tile delivered twice counts twice and an exact size check would notice it.
class RecordingScene : public IUpdatableScene
{
public:
    void updateVectorTiles(QList<QPair<uchar, QList<SVectorAnswer>>> tiles) override
    {
        for (const auto& l : tiles)
            vector += l.second;
    }
    void updateRasterTiles(QList<QPair<uchar, QList<SRasterAnswer>>> tiles) override
    {
        for (const auto& l : tiles)
            raster += l.second;
    }
    void updateReliefTiles(QList<QPair<uchar, QList<SReliefAnswer>>> tiles) override
    {
        for (const auto& l : tiles)
            relief += l.second;
    }
    QList<SVectorAnswer> vector;
    QList<SRasterAnswer> raster;
    QList<SReliefAnswer> relief;
};

// Wires a 2D client to a worker as the 2D viewer does.
template <typename Client>
void wire(Client& client, WorkerLink& link, uchar mode, bool* wellFormed)
{
    // Joins both directions: requests the client emits go to the worker, and answers of the given
    // mode go back to the client. It replaces the link's onUpdated, so one link serves one client.
    QObject::connect(&client, &ISceneClient::execRequest, &client, [&link](uchar m, QByteArray b) { link.send(m, b); });
    link.onUpdated = [&client, mode, wellFormed](uchar m, QByteArray buffer) {
        // processAnswer stands on the left of && so that it runs even after an earlier answer was
        // malformed. The flag stays false once it has become false, until the test resets it.
        if (m == mode)
            *wellFormed = client.processAnswer(buffer) && *wellFormed;
    };
}
} // namespace

TEST(MapServerSim, TwoDimensionalClientsReceiveWhatTheyAskFor)
{
    for (const bool lists : {false, true}) {
        SCOPED_TRACE(lists ? "list answers" : "single answers");
        SimProcess sim(lists ? QStringList{"--list-answers"} : QStringList{});
        ASSERT_TRUE(sim.ready());
        RecordingScene scene;
        WorkerLink topographic(sim.port("topographic"), 1), relief(sim.port("relief"), 1),
            raster(sim.port("raster"), 2);
        CVectorClient vectorClient(&scene, 25);
        CReliefClient reliefClient(&scene, 18);
        CRasterClient<51> rasterClient(&scene, 21);
        bool vectorOk = true, reliefOk = true, rasterOk = true;
        wire(vectorClient, topographic, 4, &vectorOk);
        wire(reliefClient, relief, 6, &reliefOk);
        wire(rasterClient, raster, 51, &rasterOk);

        vectorClient.requestTiles(QList<QPair<uchar, QSet<quint64>>>{{2, {0, 5, 15}}, {3, {9}}});
        reliefClient.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {0, 1}}, {1, {2}}});
        rasterClient.requestTiles(QList<QPair<uchar, QList<quint64>>>{{1, {3, 7}}, {2, {12}}});
        // The sizes are the requested keys summed over the layers: 3 + 1 vector tiles, 2 + 1
        // relief tiles and 2 + 1 raster tiles.
        ASSERT_TRUE(waitUntil(
            [&] { return scene.vector.size() == 4 && scene.relief.size() == 3 && scene.raster.size() == 3; }));
        EXPECT_TRUE(vectorOk);
        EXPECT_TRUE(reliefOk);
        EXPECT_TRUE(rasterOk);
        // Needed besides the sizes, because a failed request is sent again and could still fill
        // the scene in the end.
        EXPECT_EQ(topographic.failures + relief.failures + raster.failures, 0);

        for (const SVectorAnswer& tile : scene.vector) {
            EXPECT_FALSE(tile.vertices.isEmpty()) << tile.key;
            EXPECT_FALSE(tile.description.isEmpty()) << tile.key;
            const int level = tile.level & 31; // bits 0-4 of the level word
            EXPECT_TRUE(level == 2 || level == 3) << tile.level;
        }
        // Level-0 relief tiles are whole grids; deeper ones decode as complete residual streams.
        for (const SReliefAnswer& tile : scene.relief) {
            // The key alone tells the level here only because of the request above: keys 0 and 1
            // are asked for at level 0 and key 2 at level 1. Asking for key 0 or 1 at a deeper
            // level would need another test.
            if (tile.key <= 1) {
                EXPECT_EQ(reliefGridFromLevel0Data(tile.data).size(), relief::kGridSize) << tile.key;
            } else {
                bool complete = false;
                decodeReliefResidualGrid(tile.data, &complete);
                EXPECT_TRUE(complete);
            }
        }
        for (const SRasterAnswer& tile : scene.raster) {
            const QImage image = decodeRasterImage(tile.image);
            EXPECT_FALSE(image.isNull()) << tile.key;
        }
        // Every answered key may be asked for again; nothing is left pending.
        for (const auto* client : {static_cast<ISceneClient*>(&vectorClient), static_cast<ISceneClient*>(&reliefClient),
                                   static_cast<ISceneClient*>(&rasterClient)})
            for (const auto& keys : client->requestedKeys())
                EXPECT_TRUE(keys.isEmpty());
    }
}

TEST(MapServerSim, ThreeDimensionalAnswersLineUp)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    WorkerLink relief(sim.port("relief"), 1), raster(sim.port("raster"), 2), vector(sim.port("visual"), 3);
    QByteArray reliefBody, rasterBody, vectorBody, modelBody, startBody;
    relief.onUpdated = [&](uchar m, QByteArray b) {
        if (m == 6)
            reliefBody = b;
    };
    raster.onUpdated = [&](uchar m, QByteArray b) {
        if (m == 51)
            rasterBody = b;
    };
    // This link carries three modes, so the mode decides which body is filled. An empty body means
    // "not yet arrived" in the wait below.
    vector.onUpdated = [&](uchar m, QByteArray b) {
        if (m == 5)
            vectorBody = b;
        if (m == 66)
            modelBody = b;
        if (m == 0)
            startBody = b;
    };
    // One request body goes to all three servers.
    const TileKeyRequest request = {{1, {0, 3}}, {2, {17}}};
    // 1234.5 has an exact binary form, so the stamps read back can be compared for equality.
    const QByteArray body = makeTileRequestBody(request, 1234.5);
    vector.send(0, QByteArray());
    relief.send(6, body);
    vector.send(5, body);
    raster.send(51, body);
    vector.send(66, writeModelRequest(1, 2));
    ASSERT_TRUE(waitUntil([&] {
        return !reliefBody.isEmpty() && !rasterBody.isEmpty() && !vectorBody.isEmpty() && !modelBody.isEmpty()
               && !startBody.isEmpty();
    }));

    double stamp = 0;
    QDataStream rs(reliefBody);
    mapstream::prepare(rs);
    TileLayerList<SReliefAnswer> reliefLayers;
    ASSERT_TRUE(readTileLayerListWithTime(rs, reliefLayers, stamp));
    // Being at the end shows that the reader used up the whole body, with no bytes left over after
    // the time stamp.
    EXPECT_TRUE(rs.atEnd());
    EXPECT_EQ(stamp, 1234.5);

    QDataStream vs(vectorBody);
    mapstream::prepare(vs);
    TileLayerList<SVector3DTile> vectorLayers;
    ASSERT_TRUE(readTileLayerListWithTime(vs, vectorLayers, stamp));
    EXPECT_TRUE(vs.atEnd());
    EXPECT_EQ(stamp, 1234.5);

    QDataStream gs(rasterBody);
    mapstream::prepare(gs);
    RasterGroups groups;
    ASSERT_TRUE(readRasterGroups(gs, groups, stamp));
    EXPECT_TRUE(gs.atEnd());
    EXPECT_EQ(stamp, 1234.5);

    // The three answers carry the requested keys in request order, position by position.
    ASSERT_EQ(vectorLayers.size(), request.size());
    // For this request, layer 1 must hold keys 0 and 3 and layer 2 key 17, at the same positions
    // in the vector, relief and every raster group.
    for (int l = 0; l < request.size(); ++l) {
        EXPECT_EQ(vectorLayers[l].first, request[l].first);
        ASSERT_EQ(vectorLayers[l].second.size(), request[l].second.size());
        ASSERT_EQ(reliefLayers[l].second.size(), request[l].second.size());
        for (int r = 0; r < request[l].second.size(); ++r) {
            const qint64 key = qint64(request[l].second[r]);
            EXPECT_EQ(vectorLayers[l].second[r].key, key);
            EXPECT_EQ(reliefLayers[l].second[r].key, key);
            for (const auto& group : groups)
                EXPECT_EQ(group[l].second[r].key, key);
        }
    }

    SModelAnswer model;
    ASSERT_TRUE(readModelAnswer(modelBody, model));
    EXPECT_EQ(model.type, 1);
    EXPECT_EQ(model.subtype, 2);
}

TEST(MapServerSim, InjectedFaultsAreFailuresThatAResendRecovers)
{
    // (simulator options, whether the worker itself reports the fault)
    const std::vector<std::pair<QStringList, bool>> cases = {
        {{"--status", "9"}, true},           {{"--drop"}, true},
        {{"--malformed", "chunk"}, true},    {{"--malformed", "truncated"}, true},
        {{"--malformed", "length"}, true},   {{"--malformed", "list"}, true},
        {{"--malformed", "garbage"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.join(' ').toStdString());
        // The fault is limited to one request of mode 6, so the second request on the same
        // simulator gets a proper answer.
        SimProcess sim(c.first + QStringList{"--fault-mode", "6", "--fault-count", "1"});
        ASSERT_TRUE(sim.ready());
        RecordingScene scene;
        WorkerLink relief(sim.port("relief"), 1);
        CReliefClient client(&scene, 18);
        bool wellFormed = true;
        wire(client, relief, 6, &wellFormed);
        client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {2}}});
        // Garbage has correct framing, so the worker passes it on as an update and only the
        // client's decoding can reject it. The other faults already show in the status, the
        // framing or the connection.
        if (c.second) {
            // The worker fails the request, the owner sends it again, the second answer is good.
            ASSERT_TRUE(waitUntil([&] { return scene.relief.size() == 1; }));
            // Exactly one failure: the fault was reported once and the resend succeeded.
            EXPECT_EQ(relief.failures, 1);
            EXPECT_TRUE(wellFormed);
        } else {
            // The bytes arrive but do not decode: the client reports it, delivers nothing and forgets the key,
            // so the scene's next request asks for it again and gets it.
            ASSERT_TRUE(waitUntil([&] { return relief.updates >= 1; }));
            EXPECT_FALSE(wellFormed);
            EXPECT_TRUE(scene.relief.isEmpty());
            // wire() never sets the flag back to true, so it is reset here to judge the second
            // answer alone.
            wellFormed = true;
            client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {2}}});
            ASSERT_TRUE(waitUntil([&] { return scene.relief.size() == 1; }));
            EXPECT_EQ(scene.relief[0].key, 2);
            EXPECT_TRUE(wellFormed);
        }
    }
}

int main(int argc, char** argv)
{
    // The application object must exist before the tests start, since the queued signals,
    // processEvents and the simulator process rely on it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
