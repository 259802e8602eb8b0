// The resource thread as the scene runs it: the manager on a thread of its own, its context made there from a shared
// context and a surface made on this thread, answers sent and results received through queued signals.
#include "GLTestFixture.h"
#include "WaitUntil.h"
#include "app/GLObject.h"
#include "net/ModelRecordBytes.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/TileObjectResources.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <functional>

namespace
{
// A part record (151 bytes, little-endian) with a translation as local transform.
QByteArray partRecord(float x, qint32 parent, qint16 animation)
{
    char r[151] = {};
    const float local[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
        qToLittleEndian(local[i], r + 4 * i);
        qToLittleEndian(i % 5 == 0 ? 1.0f : 0.0f, r + 68 + 4 * i);
    }
    qToLittleEndian<qint32>(1, r + 64);
    r[136] = 1;
    qToLittleEndian(parent, r + 139);
    qToLittleEndian<quint16>(5, r + 143);
    qToLittleEndian(animation, r + 145);
    return QByteArray(r, sizeof r);
}

QByteArray oneMaterialModel(int red)
{
    return modelBytes({materialBytes(0, {{20, colourProperty(red, 0, 0, 255)}})});
}

// A mesh record of n vertices whose single triangle uses the last three, placed at the given corners.
QByteArray meshRecord(quint32 n, const float corners[3][3])
{
    RecordBytes m;
    m.vec3(-1, -1, 0).vec3(1, 1, 0);
    QByteArray positions(int(n) * 12, '\0');
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c)
            qToLittleEndian(corners[i][c], positions.data() + (qint64(n) - 3 + i) * 12 + 4 * c);
    m.u32(n).raw(positions);
    m.u32(n).raw(QByteArray(int(n) * 8, '\0'));
    m.u32(n).raw(QByteArray(int(n) * 12, '\0'));
    m.u32(1).rawU16({quint16(n - 3), quint16(n - 2), quint16(n - 1)});
    m.u32(1).rawU32({0, 1});
    return m.bytes;
}

STileServerData tileItem(qint64 key)
{
    STileServerData item;
    item.key = key;
    item.reliefData = QByteArray("relief") + QByteArray::number(key);
    for (int r = 0; r < 6; ++r)
        item.raster[size_t(r)].image = QByteArray("raster") + QByteArray::number(r);
    return item;
}
} // namespace

class ResourceManager : public GLTest
{
protected:
    void SetUp() override
    {
        CGeoScene3D_2::registerSignalTypes();
        tables = std::make_unique<CResourceTables>();
        surface = std::make_unique<QOffscreenSurface>();
        surface->setFormat(glContext()->context()->format());
        surface->create();
        manager = new CResourceManager(nullptr, *tables);
        thread = new QThread;
        QObject::connect(thread, &QThread::finished, manager, &QObject::deleteLater);
        manager->moveToThread(thread);
        QObject::connect(manager, &CResourceManager::ready, &receiver, [this](int n) { readyValue = n; });
        QObject::connect(manager, &CResourceManager::updateTileCache, &receiver,
                         [this](PreparedTileData* d) { tiles.append(d); });
        QObject::connect(manager, &CResourceManager::updateObjectCache, &receiver,
                         [this](Object3DAnswerData a, void* sync) { objects.append(qMakePair(a, sync)); });
        thread->start();
        QMetaObject::invokeMethod(manager, "onMainContextInitialized", Qt::QueuedConnection,
                                  Q_ARG(QOpenGLContext*, glContext()->context()),
                                  Q_ARG(QOffscreenSurface*, surface.get()));
        ASSERT_TRUE(waitUntil([this] { return readyValue == 1; }));
        // The buffers are made right after ready(1): a round trip through the thread's queue waits for them.
        ASSERT_TRUE(runOnThread([] {}));
    }

    void TearDown() override
    {
        for (PreparedTileData* d : qAsConst(tiles))
            releasePreparedTile(d); // fences and buffers of the share group, freed with this thread's context
        for (auto& o : objects)
            GLFence::adopt(o.second).reset();
        thread->quit();
        EXPECT_TRUE(thread->wait(20000));
        delete thread;
    }

    bool runOnThread(const std::function<void()>& work)
    {
        bool done = false;
        QMetaObject::invokeMethod(
            manager,
            [&] {
                work();
                done = true;
            },
            Qt::BlockingQueuedConnection);
        return done;
    }

    void sendTiles(const TileAnswer& answer)
    {
        QMetaObject::invokeMethod(manager, "setTileResources", Qt::QueuedConnection, Q_ARG(TileAnswer, answer));
    }

    std::unique_ptr<CResourceTables> tables;
    std::unique_ptr<QOffscreenSurface> surface;
    CResourceManager* manager = nullptr;
    QThread* thread = nullptr;
    QObject receiver;
    int readyValue = 0;
    QList<PreparedTileData*> tiles;
    QList<QPair<Object3DAnswerData, void*>> objects;
};

TEST_F(ResourceManager, MakesTheTableBuffersOnceReadyAndReleasesThemAtTheEnd)
{
    EXPECT_EQ(tables->materialBuffer().capacity(), 65536);
    EXPECT_EQ(tables->stochasticBuffer().capacity(), 16384);
    EXPECT_EQ(tables->lightBuffer().capacity(), 65520);
    EXPECT_TRUE(tables->waitForMeshPool(0));
    thread->quit();
    ASSERT_TRUE(thread->wait(20000));
    EXPECT_EQ(tables->materialBuffer().capacity(), 0);
    EXPECT_EQ(tables->stochasticBuffer().capacity(), 0);
    EXPECT_EQ(tables->lightBuffer().capacity(), 0);
    EXPECT_EQ(tables->boxBuffer().capacity(), 0);
}

// A host closes its 3D view and opens another, each view with a share group of its own: the tables' GL objects end
// with the first group, so the second scene's resource thread makes them anew and loads its meshes into them (it
// used to write through the first group's mapping, which was gone, and crashed).
TEST_F(ResourceManager, ASceneAfterAnEndedOneLoadsItsMeshesIntoTablesOfItsOwnShareGroup)
{
    CResourceTables shared;
    const float corners[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (int scene = 0; scene < 2; ++scene) {
        SCOPED_TRACE(scene);
        auto context = std::make_unique<QOpenGLContext>(); // shares with no other context
        context->setFormat(glContext()->context()->format());
        ASSERT_TRUE(context->create());
        QOffscreenSurface sceneSurface;
        sceneSurface.setFormat(context->format());
        sceneSurface.create();
        auto* worker = new CResourceManager(nullptr, shared);
        QThread workerThread;
        QObject::connect(&workerThread, &QThread::finished, worker, &QObject::deleteLater);
        worker->moveToThread(&workerThread);
        QObject sceneReceiver;
        bool ready = false;
        int answers = 0;
        QObject::connect(worker, &CResourceManager::ready, &sceneReceiver, [&](int) { ready = true; });
        // The answer's fence belongs to the scene's group and ends with it.
        QObject::connect(worker, &CResourceManager::updateObjectCache, &sceneReceiver,
                         [&](Object3DAnswerData, void*) { ++answers; });
        workerThread.start();
        QMetaObject::invokeMethod(worker, "onMainContextInitialized", Qt::QueuedConnection,
                                  Q_ARG(QOpenGLContext*, context.get()), Q_ARG(QOffscreenSurface*, &sceneSurface));
        ASSERT_TRUE(waitUntil([&] { return ready; }));

        Object3DAnswerData answer;
        answer.resources.meshes = {{quint16(5), meshRecord(3, corners)}};
        QMetaObject::invokeMethod(worker, "setObjectResources", Qt::QueuedConnection,
                                  Q_ARG(Object3DAnswerData, answer));
        ASSERT_TRUE(waitUntil([&] { return answers == 1; }));
        EXPECT_TRUE(shared.waitForMeshPool(0));
        EXPECT_EQ(shared.readMeshEntry(5).loaded, 1);
        EXPECT_EQ(shared.readMeshEntry(5).baseVertex, 0);
        EXPECT_EQ(shared.poolVerticesUsed(), 3);

        workerThread.quit();
        ASSERT_TRUE(workerThread.wait(20000));
        context.reset(); // the view and its share group are gone
        EXPECT_EQ(shared.readMeshEntry(5).loaded, 0);
        EXPECT_EQ(shared.poolVerticesUsed(), 0);
        EXPECT_EQ(shared.boxBuffer().capacity(), 0);
        EXPECT_EQ(shared.lightBuffer().capacity(), 0);
    }
}

// Every tile item becomes one prepared tile with its own fence; the flag byte 0xFF finishes the queue once per
// answer however many elements carry it; models and object types reach the tables, a bad record drops only itself.
TEST_F(ResourceManager, TileItemsBecomePreparedTilesWithOneFenceEachAndOneFinishPerAnswer)
{
    STileServerData first = tileItem(101);
    first.vector.field9 = {{3, oneMaterialModel(200)}, {4, QByteArray("\x00\x00\x00\x05 no model", 14)}};
    // The list's entry 0xFFFF holds the tile's animation descriptions (one pair here), not a type.
    QByteArray animations("\x00\x00\x00\x01\x00\x02\x00\x00\x00\x03xyz", 13);
    first.vector.field12 = {{900, partRecord(10, -1, 2) + partRecord(12, 0, -1)},
                            {kTileAnimationEntry, animations},
                            {901, partRecord(1, 7, -1)}};
    STileServerData second = tileItem(102);
    // Types as part instances carry each mesh part's material list (slot low, linked light part high).
    SObjectInstance mesh;
    mesh.kind = 1;
    mesh.id = -1;
    mesh.param1 = 7;
    mesh.param2 = -1;
    mesh.matrixA[14] = 2.5f;
    mesh.refs = {0xFFFF0000u | 440u, 0x00010000u | 441u};
    SObjectInstance light = mesh;
    light.kind = 3;
    light.refs.clear();
    SObjectInstance orphan = light;
    orphan.id = 4;
    second.vector.field6 = {{902, {mesh, light}}, {903, {orphan}}};
    STileServerData third = tileItem(103);
    // The same types again with other parts: the first delivery stays.
    third.vector.field12 = {{900, partRecord(50, -1, -1)}};
    third.vector.field6 = {{902, {light}}};
    ASSERT_EQ(&tileModelList(first.vector), &first.vector.field9);

    LogCapture log;
    sendTiles({{quint8(3), {first, second}}, {quint8(0xFF), {third}}});
    ASSERT_TRUE(waitUntil([this] { return tiles.size() == 3; }));
    ASSERT_TRUE(runOnThread([] {}));
    EXPECT_EQ(manager->finishCount(), 1);

    const qint64 keys[3] = {101, 102, 103};
    const quint8 levels[3] = {3, 3, 0xFF};
    QSet<void*> fences;
    for (int i = 0; i < 3; ++i) {
        const PreparedTileData* d = tiles[i];
        EXPECT_EQ(d->key(), quint64(keys[i]));
        EXPECT_EQ(d->level, levels[i]);
        EXPECT_EQ(d->reliefData, QByteArray("relief") + QByteArray::number(keys[i]));
        EXPECT_EQ(d->blockA, QByteArray("raster0"));
        EXPECT_EQ(d->blockB, QByteArray("raster1"));
        EXPECT_EQ(d->seasonBlocks[3], QByteArray("raster5"));
        ASSERT_NE(d->uploadFence, nullptr);
        EXPECT_TRUE(gl()->glIsSync(GLsync(d->uploadFence)));
        fences.insert(d->uploadFence);
    }
    EXPECT_EQ(fences.size(), 3);

    EXPECT_EQ(tables->readModelEntry(3).loaded, 1);
    EXPECT_EQ(tables->readModelEntry(4).loaded, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("model at material slot 4 dropped")));
    const STileResourceEntry type = tables->readTileResourceEntry(900);
    ASSERT_EQ(type.loaded, 1);
    ASSERT_EQ(type.parts.size(), 2);
    EXPECT_FLOAT_EQ(type.parts[0].localTransform(0, 3), 10.0f);
    EXPECT_FLOAT_EQ(type.parts[0].pivotTransform(0, 3), 10.0f); // root with an animation: its own transform
    EXPECT_FLOAT_EQ(type.parts[1].pivotTransform(0, 3), 2.0f);  // inverse(parent) x own
    EXPECT_EQ(tables->readTileResourceEntry(901).loaded, 0);    // its parent poses no part
    EXPECT_TRUE(log.contains(QStringLiteral("object type 901 dropped")));
    EXPECT_EQ(tables->readTileResourceEntry(kTileAnimationEntry).loaded, 0);
    EXPECT_FALSE(log.contains(QStringLiteral("object type 65535"))) << log.lines().join("\n").toStdString();
    const STileResourceEntry instanced = tables->readTileResourceEntry(902);
    ASSERT_EQ(instanced.loaded, 1);
    ASSERT_EQ(instanced.parts.size(), 2);
    EXPECT_EQ(instanced.parts[0].partKind, 1);
    EXPECT_EQ(instanced.parts[0].resourceId, 7);
    EXPECT_FALSE(instanced.parts[0].isAnimated());
    EXPECT_FLOAT_EQ(instanced.parts[0].localTransform(2, 3), 2.5f);
    ASSERT_EQ(instanced.parts[0].materials.size(), 2);
    EXPECT_EQ(instanced.parts[0].materials[0].materialId, 440);
    EXPECT_EQ(instanced.parts[0].materials[0].linkedLightPart, -1);
    EXPECT_EQ(instanced.parts[0].materials[1].materialId, 441);
    EXPECT_EQ(instanced.parts[0].materials[1].linkedLightPart, 1);
    EXPECT_EQ(instanced.parts[1].partKind, 3);
    EXPECT_EQ(tables->readTileResourceEntry(903).loaded, 0); // its parent poses no part
    EXPECT_TRUE(log.contains(QStringLiteral("object type 903 dropped")));

    // Two elements asking for a finish still finish once.
    sendTiles({{quint8(0xFF), {tileItem(104)}}, {quint8(0xFF), {tileItem(105)}}});
    ASSERT_TRUE(waitUntil([this] { return tiles.size() == 5; }));
    ASSERT_TRUE(runOnThread([] {}));
    EXPECT_EQ(manager->finishCount(), 2);
}

TEST_F(ResourceManager, ObjectAnswersFillTheTablesAndComeBackWithTheirFenceOrNull)
{
    Object3DAnswerData answer;
    answer.modelType = 12;
    answer.modelSubtype = 34;
    answer.resources.models = {{20, oneMaterialModel(10)}};
    QMetaObject::invokeMethod(manager, "setObjectResources", Qt::QueuedConnection, Q_ARG(Object3DAnswerData, answer));
    ASSERT_TRUE(waitUntil([this] { return objects.size() == 1; }));
    EXPECT_EQ(objects[0].first.modelType, 12);
    EXPECT_EQ(objects[0].first.modelSubtype, 34u);
    EXPECT_EQ(tables->readModelEntry(20).loaded, 1);
    // A fence handed over is one that had not passed when polled; it passes.
    if (void* sync = objects[0].second) {
        EXPECT_TRUE(gl()->glIsSync(GLsync(sync)));
        EXPECT_NE(gl()->glClientWaitSync(GLsync(sync), GL_SYNC_FLUSH_COMMANDS_BIT, 2000000000ull),
                  GLenum(GL_TIMEOUT_EXPIRED));
    }
}

// Material maps come with tile and object answers and are made on this thread's context: they get bindless handles
// there as on the view's (on the substitute, from the share group's pools), or the grass and ground they texture stay
// blank.
TEST_F(ResourceManager, MaterialMapsMadeOnTheResourceThreadHaveHandles)
{
    LogCapture log;
    const QByteArray albedo =
        colourProperty(0, 0, 0, 255, textureRecord({QByteArray(16, '\x7F')}, textureFlags(10, 8), 2, 2));
    Object3DAnswerData answer;
    answer.modelType = 1;
    answer.resources.models = {{30, modelBytes({materialBytes(0, {{20, albedo}})})}};
    QMetaObject::invokeMethod(manager, "setObjectResources", Qt::QueuedConnection, Q_ARG(Object3DAnswerData, answer));
    ASSERT_TRUE(waitUntil([this] { return objects.size() == 1; }));
    const SModelEntry entry = tables->readModelEntry(30);
    EXPECT_EQ(entry.loaded, 1);
    ASSERT_EQ(entry.textures.size(), 1);
    EXPECT_NE(entry.textures[0].handle, 0u);
    EXPECT_EQ(log.count(QStringLiteral("create bindless Texture error")), 0);
}

VIEWER_GL_TEST_MAIN()
