// The 3D scene's state from the controller's commands: date and time, the screen word, the wind texture from wind
// layers, clouds and fog as object-table entries, the plain-colour switch, video frames, lidar sensors and the star
// buffer.

#include "GLTestFixture.h"
#include "SceneTestView.h"

#include "app/IContextProvider.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "scene3d/core/STileExchange.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
SSceneSizes smallSizes()
{
    return smallSceneSizes(4, 16);
}

SVisualWind wind(float altitude, float speed, float direction)
{
    SVisualWind w;
    w.altitude = altitude;
    w.speed = speed;
    w.direction = direction;
    return w;
}

SVisualCloud cloud(double latitude, double longitude, quint32 type)
{
    SVisualCloud c;
    c.latitude = latitude;
    c.longitude = longitude;
    c.typeWord = type | (3u << 17);
    return c;
}

TEST(SceneState, TimeIsSetInUtcAndMovedBySeconds)
{
    CGeoScene3D_2 scene(nullptr, smallSizes());
    SVisualTime t;
    t.year = 2020;
    t.month = 6;
    t.day = 1;
    t.hour = 12;
    t.minute = 0;
    t.seconds = 0.5f;
    scene.setTime(t);
    EXPECT_EQ(scene.dateTime(), QDateTime(QDate(2020, 6, 1), QTime(12, 0, 0, 500), Qt::UTC));
    EXPECT_EQ(scene.dateTime().timeSpec(), Qt::UTC);
    scene.addTime(-3600);
    EXPECT_EQ(scene.dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
              QStringLiteral("2020-06-01 11:00:00.500"));
    // Back over a month's end: the tile threads take the season from the scene's month.
    scene.addTime(-12 * 3600);
    EXPECT_EQ(scene.dateTime().date(), QDate(2020, 5, 31));
    EXPECT_EQ(scene.tileExchange()->sceneMonth.load(), 5);

    // A date that does not exist is refused and the time stays; one log line for however many.
    LogCapture log;
    SVisualTime bad = t;
    bad.month = 13;
    const QDateTime before = scene.dateTime();
    scene.setTime(bad);
    bad.month = 6;
    bad.seconds = std::nanf("");
    scene.setTime(bad);
    EXPECT_EQ(scene.dateTime(), before);
    EXPECT_EQ(log.count(QStringLiteral("no such date and time")), 1);
}

TEST(SceneState, ScreenWordBits)
{
    CGeoScene3D_2 scene(nullptr, smallSizes());
    EXPECT_FALSE(scene.depthOfFieldOn());
    EXPECT_EQ(scene.depthOfFieldA(), 47.0f);
    EXPECT_EQ(scene.depthOfFieldB(), 53.0f);
    struct Case
    {
        quint32 word;
        bool on;
        float a;
        float b;
        bool post;
    };
    const Case cases[] = {
        {0x40000000u | (200u << 15) | 100u, true, 100.0f, 200.0f, false},
        {0x80000000u | 0x7FFFu, false, 32767.0f, 0.0f, true},
        {0x3FFF8000u, false, 0.0f, 32767.0f, false},
        {0xFFFFFFFFu, true, 32767.0f, 32767.0f, true},
    };
    for (const Case& c : cases) {
        SVisualScreen screen;
        screen.screenValue = 0.25f;
        screen.flags = c.word;
        scene.setScreenSettings(screen);
        EXPECT_EQ(scene.depthOfFieldOn(), c.on) << std::hex << c.word;
        EXPECT_EQ(scene.depthOfFieldA(), c.a) << std::hex << c.word;
        EXPECT_EQ(scene.depthOfFieldB(), c.b) << std::hex << c.word;
        EXPECT_EQ(scene.postProcessingFlag(), c.post) << std::hex << c.word;
        EXPECT_EQ(scene.screenValue(), 0.25f);
    }
}

TEST(SceneState, WindLayersToTexels)
{
    // One layer at 3000 m, 10 m/s from 90 degrees: every texel (10, 0).
    QVector<QPointF> texels = CGeoScene3D_2::windTexels({wind(3000, 10, 90)});
    ASSERT_EQ(texels.size(), 40);
    for (const QPointF& t : texels) {
        EXPECT_NEAR(t.x(), 10.0, 1e-6);
        EXPECT_NEAR(t.y(), 0.0, 1e-6);
    }
    // Layers at 0 m (calm) and 1000 m (10 m/s from 0 degrees): (0, 5) at 500 m, the top layer's wind above it.
    texels = CGeoScene3D_2::windTexels({wind(0, 0, 0), wind(1000, 10, 0)});
    EXPECT_NEAR(texels[0].y(), 0.0, 1e-9);
    EXPECT_NEAR(texels[1].x(), 0.0, 1e-9);
    EXPECT_NEAR(texels[1].y(), 5.0, 1e-9);
    EXPECT_NEAR(texels[2].y(), 10.0, 1e-9);
    EXPECT_NEAR(texels[39].y(), 10.0, 1e-9);
    // No layers, or altitudes that are not numbers: all zero.
    for (const QList<SVisualWind>& layers : {QList<SVisualWind>{}, QList<SVisualWind>{wind(std::nanf(""), 5, 0)}})
        for (const QPointF& t : CGeoScene3D_2::windTexels(layers))
            EXPECT_EQ(t, QPointF(0, 0));
}

TEST(SceneState, CloudsAndFogStandInTheObjectTable)
{
    SSharedCameraState state;
    CGeoScene3D_2 scene(&state, smallSizes());
    {
        QWriteLocker lock(&state.lock);
        state.objects[7].state.latitude = 1.0; // a host object stays
    }
    scene.setClouds({cloud(10, 20, 3), cloud(11, 21, 14), cloud(12, 22, 14)});
    EXPECT_EQ(scene.specialCloudIndex(), 1);
    {
        QReadLocker lock(&state.lock);
        ASSERT_TRUE(state.objects.contains(-100) && state.objects.contains(-99) && state.objects.contains(-98));
        const SVisualObjectEntry& e = state.objects[-99];
        EXPECT_EQ(e.state.latitude, 11.0);
        EXPECT_EQ(e.state.longitude, 21.0);
        EXPECT_TRUE(std::isinf(e.expiryTime));
        EXPECT_EQ(e.terrainHeight, 0.0f);
        EXPECT_TRUE(e.state.flags & SVisualObjectState::GroundContact);
    }
    // A shorter list removes the surplus entries.
    scene.setClouds({cloud(30, 40, 1)});
    EXPECT_EQ(scene.specialCloudIndex(), -1);
    {
        QReadLocker lock(&state.lock);
        EXPECT_EQ(state.objects[-100].state.latitude, 30.0);
        EXPECT_FALSE(state.objects.contains(-99));
        EXPECT_FALSE(state.objects.contains(-98));
        EXPECT_TRUE(state.objects.contains(7));
    }
    scene.setFogs({SVisualFog{5.0, 6.0, {}}});
    EXPECT_TRUE(scene.fogChanged());
    {
        QReadLocker lock(&state.lock);
        ASSERT_TRUE(state.objects.contains(-1));
        EXPECT_EQ(state.objects[-1].state.longitude, 6.0);
    }
    scene.setFogs({});
    {
        QReadLocker lock(&state.lock);
        EXPECT_FALSE(state.objects.contains(-1));
    }

    // A list longer than the ids below the fog's: never the fog, the camera or host objects.
    LogCapture log;
    QList<SVisualCloud> many;
    for (int i = 0; i < 120; ++i)
        many.append(cloud(i, 0, 1));
    scene.setFogs({SVisualFog{5.0, 6.0, {}}});
    scene.setClouds(many);
    {
        QReadLocker lock(&state.lock);
        EXPECT_EQ(state.objects[-2].state.latitude, 98.0);
        EXPECT_EQ(state.objects[-1].state.latitude, 5.0);
        EXPECT_FALSE(state.objects.contains(0));
        EXPECT_EQ(state.objects[7].state.latitude, 1.0);
    }
    EXPECT_EQ(scene.clouds().size(), 120);
    EXPECT_EQ(log.count(QStringLiteral("only the first 99")), 1);
    scene.setClouds({});
    QReadLocker lock(&state.lock);
    EXPECT_EQ(state.objects.size(), 2); // the fog and the host object
}

TEST(SceneState, VisualModeSwitchesPlainColourOnItsBitsAndVideoFramesAreChecked)
{
    CGeoScene3D_2 scene(nullptr, smallSizes());
    SVisualMode mode;
    mode.flags = 1u << 28;
    scene.setVisualMode(mode);
    EXPECT_TRUE(CGeoScene3D_2::plainColorSwitch());
    mode.flags = 1u << 19;
    scene.setVisualMode(mode);
    EXPECT_FALSE(CGeoScene3D_2::plainColorSwitch());
    mode.flags = (1u << 19) | 0x4000000u;
    scene.setVisualMode(mode);
    EXPECT_EQ(scene.visualMode().flags, mode.flags);

    // Hidden, no size: stored hidden with an empty image.
    SVisualObjectVideoFrameSettings settings;
    settings.colour = 0x00FF8000u;
    settings.flags = 1;
    scene.setObjectVideoFrame(5, settings, QByteArray());
    ASSERT_TRUE(scene.videoFrames().contains(5));
    EXPECT_FALSE(scene.videoFrames()[5].shown);
    EXPECT_TRUE(scene.videoFrames()[5].frame.isNull());
    EXPECT_EQ(scene.videoFrames()[5].colour, QColor(255, 128, 0));
    // 2 x 3 pixels: the image; too few bytes for them: no image, a log line.
    settings.flags = (2u << 1) | (3u << 11);
    QByteArray pixels(2 * 3 * 4, '\0');
    const quint32 red = 0xFFFF0000u;
    std::memcpy(pixels.data() + 4, &red, 4);
    scene.setObjectVideoFrame(5, settings, pixels);
    EXPECT_TRUE(scene.videoFrames()[5].shown);
    EXPECT_EQ(scene.videoFrames()[5].frame.size(), QSize(2, 3));
    EXPECT_EQ(scene.videoFrames()[5].frame.toImage().pixel(1, 0), 0xFFFF0000u);
    LogCapture log;
    scene.setObjectVideoFrame(6, settings, pixels.left(23));
    EXPECT_TRUE(scene.videoFrames()[6].frame.isNull());
    EXPECT_EQ(log.count(QStringLiteral("stored without an image")), 1);

    // Symbol graphics of types 2 and 3 make lidar sensors; a sensor stays one.
    SVisualObjectSymbolGraphicsSettings graphics;
    graphics.flags = 2 | (5u << 3);
    scene.setObjectSymbolGraphics(9, graphics);
    graphics.flags = 3;
    scene.setObjectSymbolGraphics(9, graphics);
    graphics.flags = 1;
    scene.setObjectSymbolGraphics(9, graphics);
    scene.setObjectSymbolGraphics(10, graphics);
    EXPECT_EQ(scene.lidarSensors(), (QHash<qint64, int>{{9, 3}}));
    // Sensors of distinct ids: the one set longest ago makes room for one more.
    graphics.flags = 2;
    for (int id = 100; id < 100 + CGeoScene3D_2::kMaxLidarSensors; ++id)
        scene.setObjectSymbolGraphics(quint64(id), graphics);
    EXPECT_EQ(scene.lidarSensors().size(), CGeoScene3D_2::kMaxLidarSensors);
    EXPECT_FALSE(scene.lidarSensors().contains(9));
    EXPECT_TRUE(scene.lidarSensors().contains(100));

    // Track settings: the word at byte 8 and bit 0 of byte 4.
    SVisualObjectTrackSettings track;
    track.style = 0x23;
    track.minAngularSize = 2.5f;
    scene.setObjectTrack(4, {}, track);
    quint32 bits = 0;
    std::memcpy(&bits, &track.minAngularSize, 4);
    EXPECT_EQ(scene.trackSettings()[4].word, bits);
    EXPECT_TRUE(scene.trackSettings()[4].flag);
}

TEST(SceneState, LabelsAndTheirCleaning)
{
    CGeoScene3D_2 scene(nullptr, smallSizes());
    SVisualObjectLabelSettings settings;
    settings.colour = 0x00102030u;
    settings.flags = 1;
    scene.setObjectLabel(3, {QStringLiteral("A"), QStringLiteral("B")}, settings);
    scene.setObjectLabel(4, {QStringLiteral("C")}, SVisualObjectLabelSettings());
    ASSERT_EQ(scene.objectLabels().size(), 2);
    EXPECT_EQ(scene.objectLabels()[3].text, QStringLiteral("A\nB"));
    EXPECT_FALSE(scene.objectLabels()[3].shown);
    EXPECT_EQ(scene.objectLabels()[3].colour, QColor(0x10, 0x20, 0x30));
    EXPECT_TRUE(scene.objectLabels()[4].shown);
    scene.setObjectLabel(4, {}, settings); // an empty list removes the label
    EXPECT_FALSE(scene.objectLabels().contains(4));
    scene.setEventLabel(SVisualPoint{1.0, 2.0, 3.0f}, {QStringLiteral("E")}, Qt::red);
    scene.setEventLabel(SVisualPoint{4.0, 5.0, 6.0f}, {QStringLiteral("F")}, Qt::blue);
    EXPECT_EQ(scene.eventLabels().size(), 2);

    // 0x140: only the object labels go (the object id does not matter); 0x100 alone: the event labels.
    SVisualClean clean;
    clean.flags = 0x140;
    clean.objectId = 99;
    scene.clean(clean);
    EXPECT_TRUE(scene.objectLabels().isEmpty());
    EXPECT_EQ(scene.eventLabels().size(), 2);
    clean.flags = 0x100;
    scene.clean(clean);
    EXPECT_TRUE(scene.eventLabels().isEmpty());
}

TEST(SceneState, StarRecord)
{
    const std::array<float, 4> r = CGeoScene3D_2::starRecord(SStarData{90.0f, 0.0f, 0.0f});
    EXPECT_NEAR(r[0], 1.0f, 1e-6);
    EXPECT_NEAR(r[1], 0.0f, 1e-6);
    EXPECT_NEAR(r[2], 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(r[3], 108400.0f);
    const std::array<float, 4> s = CGeoScene3D_2::starRecord(SStarData{30.0f, 60.0f, 2.5f});
    EXPECT_NEAR(s[0], 0.5 * 0.5, 1e-6);
    EXPECT_NEAR(s[1], std::sqrt(3.0) / 2, 1e-6);
    EXPECT_NEAR(s[2], std::sqrt(3.0) / 2 * 0.5, 1e-6);
    EXPECT_FLOAT_EQ(s[3], 10840.0f);
}

// Height queries that finish when the test says so, with the height the test sets.
class FakeHeights : public IHeightQueryBackend
{
public:
    void dispatchHeightQuery(SHeightQuery& query, const STile3D_2&) override
    {
        if (query.fence)
            return;
        query.fence = reinterpret_cast<void*>(quintptr(++dispatched));
        query.slot = 0;
    }
    bool readHeightQuery(SHeightQuery& query) override
    {
        if (!query.fence || !ready)
            return false;
        query.fence = nullptr;
        query.slot = -1;
        query.height = height;
        query.surfaceFlag = surfaceFlag;
        return true;
    }
    void cancelHeightQuery(SHeightQuery& query) override
    {
        query.fence = nullptr;
        query.slot = -1;
    }

    int dispatched = 0;
    bool ready = true;
    float height = 50.0f;
    int surfaceFlag = 0;
};

// One root tile under every object and request named.
DrawQueue queueOver(const QList<qint64>& objects, const QList<qint64>& requests)
{
    DrawQueue q;
    q.objectTiles.append(STile3D_2::root(0));
    q.requestTiles.append(STile3D_2::root(1));
    STileLocation at;
    at.latitude = 0.5;
    at.longitude = 0.25;
    at.x = 0.3;
    at.y = 0.6;
    for (qint64 id : objects)
        q.objectLocations.insert(id, at);
    for (qint64 id : requests)
        q.requestLocations.insert(id, at);
    return q;
}

SVisualTerrainAltitudeRequest altitudeRequest(quint32 id, double latitude, double longitude)
{
    SVisualTerrainAltitudeRequest r;
    r.requestId = id;
    r.latitude = latitude;
    r.longitude = longitude;
    return r;
}

class SceneHeights : public ::testing::Test
{
protected:
    SceneHeights() : scene(&state, smallSizes()) { scene.setHeightQueryBackend(&heights); }

    void frame(const DrawQueue& q)
    {
        scene.processObjects(q);
        scene.processHeightRequests();
    }

    SSharedCameraState state;
    FakeHeights heights;
    CGeoScene3D_2 scene;
};

// Requests of distinct ids beyond the bound: the one waiting longest goes, unanswered; the others stay.
TEST_F(SceneHeights, PendingRequestsAreBounded)
{
    QSignalSpy answers(&scene, &IVisualScene::terrainRequestAnswered);
    for (int id = 1; id <= CGeoScene3D_2::kMaxPendingRequests + 2; ++id)
        scene.requestTerrainAltitude(altitudeRequest(quint32(id), 3.0, 4.0));
    EXPECT_EQ(scene.pendingTerrainRequests().size(), CGeoScene3D_2::kMaxPendingRequests);
    EXPECT_FALSE(scene.pendingTerrainRequests().contains(1));
    EXPECT_FALSE(scene.pendingTerrainRequests().contains(2));
    EXPECT_TRUE(scene.pendingTerrainRequests().contains(3));
    EXPECT_TRUE(scene.pendingTerrainRequests().contains(CGeoScene3D_2::kMaxPendingRequests + 2));
    scene.processHeightRequests();
    EXPECT_EQ(answers.count(), 0);
}

TEST_F(SceneHeights, RequestsAreAnsweredOnceAndTheCameraRequestRules)
{
    QSignalSpy answers(&scene, &IVisualScene::terrainRequestAnswered);
    // Id 0 before the camera has an entry: no answer.
    scene.requestTerrainAltitude(altitudeRequest(0, 10.0, 20.0));
    EXPECT_EQ(answers.count(), 0);
    EXPECT_FALSE(scene.cameraAnswerOn());
    EXPECT_TRUE(scene.pendingTerrainRequests().isEmpty());
    scene.requestTerrainAltitude(altitudeRequest(5, 55.5, 37.25));
    scene.requestTerrainAltitude(altitudeRequest(5, 1.0, 2.0)); // same id before the answer: ignored
    scene.requestTerrainAltitude(altitudeRequest(0xFFFFFFFF, 3.0, 4.0));
    EXPECT_EQ(scene.pendingTerrainRequests().size(), 2);
    EXPECT_TRUE(scene.pendingTerrainRequests().contains(-1)); // the id is sign-extended
    // The tile thread sees a copy of the pending requests.
    scene.processHeightRequests();
    {
        QReadLocker lock(&scene.tileExchange()->requestLock);
        EXPECT_EQ(scene.tileExchange()->pendingRequests.size(), 2);
        EXPECT_NEAR(scene.tileExchange()->pendingRequests.value(5).latitude, 55.5 * M_PI / 180, 1e-12);
    }
    EXPECT_EQ(answers.count(), 0);

    // Only request 5 lies on a tile; its query is started once while it is in flight.
    heights.ready = false;
    frame(queueOver({}, {5, 77}));
    frame(queueOver({}, {5}));
    EXPECT_EQ(heights.dispatched, 1);
    heights.ready = true;
    heights.height = 123.5f;
    heights.surfaceFlag = 1;
    scene.processHeightRequests();
    ASSERT_EQ(answers.count(), 1);
    const SVisualTerrainAnswer a = answers[0][0].value<SVisualTerrainAnswer>();
    EXPECT_EQ(a.requestId, 5u);
    EXPECT_NEAR(a.latitude, 0.5 * 180 / M_PI, 1e-9); // where the tile thread placed it
    EXPECT_EQ(a.height, 123.5f);
    EXPECT_EQ(a.surfaceFlag, 1);
    EXPECT_EQ(a.valid, 1);
    EXPECT_FALSE(scene.pendingTerrainRequests().contains(5));
    {
        QReadLocker lock(&scene.tileExchange()->requestLock);
        EXPECT_FALSE(scene.tileExchange()->pendingRequests.contains(5));
    }

    // Id 0 once the camera has an entry (the object processing made it): at once, and then on every change under
    // the camera.
    heights.height = 80.0f;
    frame(queueOver({0}, {}));
    scene.requestTerrainAltitude(altitudeRequest(0, 10.0, 20.0));
    ASSERT_EQ(answers.count(), 2);
    EXPECT_EQ(answers[1][0].value<SVisualTerrainAnswer>().height, 80.0f);
    EXPECT_EQ(answers[1][0].value<SVisualTerrainAnswer>().latitude, 10.0);
    EXPECT_TRUE(scene.cameraAnswerOn());
    frame(queueOver({0}, {}));
    EXPECT_EQ(answers.count(), 3); // differs from the last answered height
    frame(queueOver({0}, {}));
    EXPECT_EQ(answers.count(), 3); // unchanged
    heights.surfaceFlag = 0;
    frame(queueOver({0}, {}));
    EXPECT_EQ(answers.count(), 4);
    EXPECT_EQ(answers[3][0].value<SVisualTerrainAnswer>().requestId, 0u);

    // A request no tile ever covers is dropped after the time-out, with a log line.
    LogCapture log;
    scene.setRequestTimeout(0.0);
    QThread::msleep(2);
    scene.processHeightRequests();
    EXPECT_TRUE(scene.pendingTerrainRequests().isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("dropped: no terrain tile")), 1); // request -1
    EXPECT_EQ(answers.count(), 4);
}

TEST_F(SceneHeights, GoingBelowTheGroundReportsDamageAndLeavesOneMarker)
{
    QSignalSpy damaged(&scene, &IVisualScene::objectDamaged);
    QSignalSpy linked(&scene, &CGeoScene3D_2::linkedObjectHeightChanged);
    const auto setObject = [&](qint64 id, float altitude, bool linkedFlag = false) {
        QWriteLocker lock(&state.lock);
        SVisualObjectEntry& e = state.objects[id];
        e.state.latitude = 55.0;
        e.state.longitude = 37.0;
        e.state.altitude = altitude;
        e.state.flags = SVisualObjectState::GroundContact;
        e.linked = linkedFlag;
    };
    const auto markers = [&] {
        QReadLocker lock(&state.lock);
        QList<SVisualObjectEntry> found;
        for (const SVisualObjectEntry& e : state.objects)
            if (e.modelType == CGeoScene3D_2::kCrashMarkerType)
                found.append(e);
        return found;
    };
    setObject(9, 100.0f, true);
    setObject(10, 20.0f);
    frame(queueOver({9, 10}, {}));
    EXPECT_EQ(damaged.count(), 1); // object 10 is below at its first result: damage, no marker
    EXPECT_EQ(damaged[0][0].toULongLong(), 10u);
    EXPECT_TRUE(markers().isEmpty());
    EXPECT_EQ(linked.count(), 1);
    {
        QReadLocker lock(&state.lock);
        EXPECT_EQ(state.objects[9].terrainHeight, 50.0f);
    }

    setObject(9, 40.0f, true);
    const double now = visualClockSeconds();
    frame(queueOver({9}, {}));
    ASSERT_EQ(damaged.count(), 2);
    EXPECT_EQ(damaged[1][0].toULongLong(), 9u);
    QList<SVisualObjectEntry> found = markers();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].modelSubtype, 1u);
    EXPECT_NEAR(found[0].state.latitude, 0.5 * 180 / M_PI, 1e-9);
    EXPECT_EQ(found[0].state.altitude, 50.0f);
    EXPECT_NEAR(found[0].expiryTime, now + 60.0, 1.0);
    {
        QReadLocker lock(&state.lock);
        for (auto it = state.objects.cbegin(); it != state.objects.cend(); ++it) {
            if (it->modelType == CGeoScene3D_2::kCrashMarkerType) {
                EXPECT_GT(it.key(), 0);
            }
        }
    }
    // Still below: damage again, no second marker.
    frame(queueOver({9}, {}));
    EXPECT_EQ(damaged.count(), 3);
    EXPECT_EQ(markers().size(), 1);

    // Terrain-relative objects and the weather entries never report damage; the weather's heights are taken.
    setObject(11, 10.0f);
    {
        QWriteLocker lock(&state.lock);
        state.objects[11].state.flags |= SVisualObjectState::TerrainRelative;
    }
    scene.setClouds({cloud(1, 2, 1)});
    frame(queueOver({11, -100}, {}));
    EXPECT_EQ(damaged.count(), 3);
    // The query of an object that left the table goes with it.
    EXPECT_TRUE(scene.objectHeightQueries().contains(11));
    {
        QWriteLocker lock(&state.lock);
        state.objects.remove(11);
    }
    scene.processObjects(DrawQueue());
    EXPECT_FALSE(scene.objectHeightQueries().contains(11));
    {
        QReadLocker lock(&state.lock);
        EXPECT_EQ(state.objects[-100].terrainHeight, 50.0f);
    }

    // What the scene knew about an object that went away (above the ground) goes with it, whether its query had
    // finished or was still running: a new object under its id found below the ground at its first result is
    // damaged, but leaves no marker, as any object first found there.
    for (const bool running : {false, true}) {
        const qint64 id = running ? 13 : 12;
        setObject(id, 100.0f);
        frame(queueOver({id}, {}));
        heights.ready = !running;
        frame(queueOver({id}, {}));
        {
            QWriteLocker lock(&state.lock);
            state.objects.remove(id);
        }
        heights.ready = true;
        frame(DrawQueue());
        setObject(id, 20.0f);
        const int before = damaged.count();
        frame(queueOver({id}, {}));
        EXPECT_EQ(damaged.count(), before + 1) << id;
        EXPECT_EQ(markers().size(), 1) << id;
    }
}

TEST_F(SceneHeights, ObjectProcessingExpiresObjectsAndPublishesTheCamera)
{
    {
        QWriteLocker lock(&state.lock);
        state.camera.setPosition(0.5, 0.25, 1000.0);
        state.objects[3].expiryTime = visualClockSeconds() - 0.001;
        state.objects[4].expiryTime = visualClockSeconds() + 100.0;
        state.objects[4].modelType = 77;
        state.objects[0].expiryTime = 0.0; // the camera never expires
    }
    scene.setObjectXml(77, QStringLiteral("<P><Rpm type=\"float\" address=\"0\"/></P>"));
    // Nothing happens before the first tile is ready.
    ASSERT_FALSE(scene.tilesReady());
    scene.beginFrame(nullptr);
    {
        QReadLocker lock(&state.lock);
        EXPECT_TRUE(state.objects.contains(3));
        EXPECT_EQ(state.objects[0].state.altitude, 0.0f);
    }
    scene.processObjects(DrawQueue());
    QReadLocker lock(&state.lock);
    EXPECT_FALSE(state.objects.contains(3));
    ASSERT_TRUE(state.objects.contains(0));
    const SVisualObjectEntry& camera = state.objects[0];
    EXPECT_NEAR(camera.state.latitude, state.camera.latitude() * 180 / M_PI, 1e-9);
    EXPECT_NEAR(camera.state.altitude, 1000.0f, 0.01f);
    EXPECT_TRUE(camera.state.flags & SVisualObjectState::GroundContact);
    ASSERT_EQ(state.objects[4].valueFields.size(), 1);
    EXPECT_TRUE(state.objects[4].values.contains(QStringLiteral("Rpm")));
}

TEST_F(SceneHeights, AnimationPacketsNeedTheirTypesDescription)
{
    SVisualObjectHead head;
    head.modelType = 12;
    head.objectId = 6;
    const QByteArray packet("\x00\x00\x20\x41", 4); // 10.0f
    scene.setObjectAnimation(head, packet);
    {
        QReadLocker lock(&state.lock);
        EXPECT_FALSE(state.objects.contains(6));
    }
    scene.setObjectXml(12, QString());
    EXPECT_TRUE(scene.objectXml().isEmpty());
    scene.setObjectXml(12, QStringLiteral("<P><G address=\"0\"><Flaps type=\"float\" address=\"0\"/></G></P>"));
    scene.setObjectAnimation(head, packet);
    head.objectId = 0;
    scene.setObjectAnimation(head, QByteArray("\x00\x00\x80\x3F", 4)); // 1.0f into the type template
    EXPECT_EQ(scene.typeTemplates()[12].values.value(QStringLiteral("Flaps")), 1.0f);
    // A later description changes the template, not the object's layout.
    scene.setObjectXml(12, QStringLiteral("<P><Gear type=\"short\" address=\"0\"/></P>"));
    head.objectId = 6;
    scene.setObjectAnimation(head, QByteArray("\x00\x00\xA0\x41", 4)); // 20.0f
    QReadLocker lock(&state.lock);
    ASSERT_TRUE(state.objects.contains(6));
    EXPECT_EQ(state.objects[6].values.value(QStringLiteral("Flaps")), 20.0f);
    EXPECT_FALSE(state.objects[6].values.contains(QStringLiteral("Gear")));
}

class SceneStateGL : public SceneGLTest
{
protected:
    std::vector<float> windTexture(const CGeoScene3D_2& scene)
    {
        std::vector<float> values(80, -1.0f);
        gl()->glGetTextureImage(scene.windTexture(), 0, GL_RG, GL_FLOAT, GLsizei(values.size() * 4), values.data());
        return values;
    }
};

TEST_F(SceneStateGL, WindTextureAndStarBuffer)
{
    LogCapture log;
    CGeoScene3D_2 scene(&state, smallSizes());
    // Stars before the GL objects: uploaded with them.
    scene.setStars({SStarData{90.0f, 0.0f, 0.0f}});
    EXPECT_TRUE(scene.starsReceived());
    scene.init(&view);
    ASSERT_TRUE(scene.waitForPrograms());
    glContext()->makeCurrent();
    EXPECT_EQ(scene.starCount(), 1);

    scene.setWinds({wind(3000, 10, 90)});
    glContext()->makeCurrent();
    std::vector<float> texels = windTexture(scene);
    for (int i = 0; i < 40; ++i) {
        EXPECT_NEAR(texels[size_t(2 * i)], 10.0f, 0.01f) << i; // half floats
        EXPECT_NEAR(texels[size_t(2 * i + 1)], 0.0f, 0.01f) << i;
    }
    EXPECT_EQ(scene.groundWindDirection(), QPointF(1, 0));
    EXPECT_NEAR(scene.groundWindSpeed(), 10.0f, 1e-5);
    scene.setWinds({wind(0, 4, 180), wind(1000, 10, 0)});
    EXPECT_NEAR(scene.groundWindDirection().y(), -1.0, 1e-9);
    EXPECT_NEAR(scene.groundWindSpeed(), 4.0f, 1e-5);
    scene.setWinds({});
    glContext()->makeCurrent();
    texels = windTexture(scene);
    for (float v : texels)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(scene.groundWindDirection(), QPointF(1, 0));
    EXPECT_EQ(scene.groundWindSpeed(), 0.0f);

    scene.setStars({SStarData{90.0f, 0.0f, 0.0f}, SStarData{30.0f, 60.0f, 2.5f}});
    glContext()->makeCurrent();
    ASSERT_EQ(scene.starCount(), 2);
    GLint size = 0;
    gl()->glGetNamedBufferParameteriv(scene.starBuffer(), GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 32);
    float records[8] = {};
    gl()->glGetNamedBufferSubData(scene.starBuffer(), 0, 32, records);
    const std::array<float, 4> second = CGeoScene3D_2::starRecord(SStarData{30.0f, 60.0f, 2.5f});
    EXPECT_EQ(std::memcmp(records + 4, second.data(), 16), 0);
    EXPECT_NEAR(records[0], 1.0f, 1e-6);
    // An empty list keeps the buffer and counts no stars.
    const GLuint buffer = scene.starBuffer();
    scene.setStars({});
    EXPECT_EQ(scene.starCount(), 0);
    EXPECT_EQ(scene.starBuffer(), buffer);
    expectNoGLError("after the scene state");
    scene.cleanup();
}

} // namespace

VIEWER_GL_TEST_MAIN()
