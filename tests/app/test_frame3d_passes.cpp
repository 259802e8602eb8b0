// The 3D frame as it runs in the view its factory builds, fed by the map-server simulator: for a table of scene
// states the passes a frame ran are the passes its inputs plan, with every input filled; and read back from the
// running view, what those passes show: a lamp at night lights the ground under it and its glow follows it from
// frame to frame, a still object's velocity stays finite, the screen value disturbs consecutive frames of a still
// camera (and 0 does not), and fog turns the far ground to its colour the more the less its visibility, 0 m
// included. A pass whose program has not come yet is left out, and holds the scene's readiness back, until it comes.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimTerrain.h"
#include "app/GLCurrent.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "scene3d/core/CFramePassRunner.h"
#include "scene3d/core/FramePassPlan.h"

#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>
#include <QVector3D>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using namespace host3d;
using P = EFramePass;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "160");

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kEarthRadius = 6371000.0;

// The place: the simulator's land at 44 N 44 E.
constexpr double kLatitude = 44.0, kLongitude = 44.0;
// The simulator's model types (by the type modulo 3): 12 a box of 10 x 10 x 8 m, 14 a 20 m mast whose lamp at
// 20.3 m, 1.5 m off its top along the model's x axis (north at heading 0), shines down in a cone of 120 degrees.
constexpr quint16 kBoxType = 12, kMastType = 14;
constexpr double kLampHeight = 20.3, kLampArm = 1.5;
// What the read-back pictures leave out, so that the ground is bare.
constexpr quint32 kBareGround = FrameModeBits::kBuildingsOff | FrameModeBits::kBridgesOff
                                | FrameModeBits::kTreeGenerationOff | FrameModeBits::kForestGatheringOff
                                | FrameModeBits::kGrassOff;

double ground(double latitude, double longitude)
{
    return sim::terrainHeight(latitude * kDeg, longitude * kDeg);
}

// A point north and east of (kLatitude, kLongitude), in metres.
void offset(double north, double east, double& latitude, double& longitude)
{
    latitude = kLatitude + north / kEarthRadius / kDeg;
    longitude = kLongitude + east / (kEarthRadius * std::cos(kLatitude * kDeg)) / kDeg;
}

double luminance(const QImage& image, const QRect& r)
{
    double sum = 0.0;
    int n = 0;
    const QRect c = r.intersected(image.rect());
    for (int y = c.top(); y <= c.bottom(); ++y)
        for (int x = c.left(); x <= c.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            sum += 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
            ++n;
        }
    return n ? sum / n : 0.0;
}

std::string names(const std::vector<P>& passes)
{
    std::string s;
    for (P p : passes)
        s += std::string(framePassName(p)) + ", ";
    return s;
}

class Frame3DPasses : public SimFedView3DTest
{
protected:
    const SFrameRunReport& report() const { return scene->lastFrameReport(); }
    bool ran(P pass) const
    {
        const std::vector<P>& r = report().ran;
        return std::find(r.begin(), r.end(), pass) != r.end();
    }
    // Frames go on until the condition holds (false when it never does).
    bool until(const std::function<bool()>& condition, int ms = 60000)
    {
        // Once met, it stays met: waitUntil asks once more at its end, and a frame later the state may be another.
        bool met = false;
        waitUntil(
            [&] {
                if (!met) {
                    const quint64 drawn = scene->framesDrawn();
                    met = waitUntil([&] { return scene->framesDrawn() > drawn; }, 20000) && condition();
                }
                return met;
            },
            ms);
        return met;
    }
    // The last frames ran exactly what their inputs planned, with every input filled in time.
    void expectRanAsPlanned(const char* state)
    {
        for (int i = 0; i < 3; ++i) {
            frames(1);
            const SFrameRunReport& r = report();
            EXPECT_TRUE(r.complete()) << state << ": " << r.describe().toStdString();
            EXPECT_EQ(names(r.ran), names(r.plan.passes)) << state;
        }
    }
    // A float copy of a texture of the deferred renderer (RGB or RG), read with the view's context current.
    std::vector<float> readTexture(GLuint texture, GLenum format, int channels)
    {
        frame->viewer()->makeCurrent();
        const QSize size = scene->deferredRenderer()->renderSize();
        std::vector<float> texels(size_t(size.width() * size.height() * channels));
        currentGLFunctions()->glGetTextureImage(texture, 0, format, GL_FLOAT, GLsizei(texels.size() * 4),
                                                texels.data());
        frame->viewer()->doneCurrent();
        return texels;
    }
    static int notFinite(const std::vector<float>& texels)
    {
        return int(std::count_if(texels.begin(), texels.end(), [](float v) { return !std::isfinite(v); }));
    }
    void pose(double latitude, double longitude, double height, float heading, float pitch,
              const QVector<SHostObject>& objects = {})
    {
        send(poseCommand(latitude, longitude, ground(latitude, longitude) + height, heading, pitch, objects));
    }
    // The camera with objects whose models may still have to come: the pose is sent again every few seconds
    // until the condition holds.
    bool place(double height, float pitch, const QVector<SHostObject>& objects, const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        qint64 sentAt = -10000;
        return until(
            [&] {
                if (clock.elapsed() - sentAt > 5000) {
                    sentAt = clock.elapsed();
                    pose(kLatitude, kLongitude, height, 0.0f, pitch, objects);
                }
                return done();
            },
            180000);
    }
    void statesRunTheirPlans();
    void whatTheFrameShows();
    SHostObject object(quint64 id, quint16 type, double north, double east) const
    {
        SHostObject o;
        o.id = id;
        o.type = type;
        offset(north, east, o.latitude, o.longitude);
        o.altitude = float(ground(o.latitude, o.longitude));
        return o;
    }
};

// Day, night, lights, hidden objects, the screen value, clouds, fog and the labels mode: each frame runs the passes
// its inputs plan, no pass is left out for want of a function or a ready program, and each state switches the
// passes it is for. Then, in the same view, what the passes show, read back.
TEST_F(Frame3DPasses, EachSceneStateRunsThePassesItPlansAndShowsWhatTheyDraw)
{
    start();
    if (HasFatalFailure())
        return;
    statesRunTheirPlans();
    if (HasFatalFailure())
        return;
    send(modeCommand(0));
    whatTheFrameShows();
}

// The frame leaves out a pass whose program has not come from the preparation's workers (held back here), draws
// the rest, and the scene does not say it is ready while it does, even with every tile it wants; once the program
// comes the pass runs, nothing is left out and the scene says it is ready.
TEST_F(Frame3DPasses, APassWhoseProgramIsHeldBackIsLeftOutUntilItComes)
{
    const auto hold = std::make_shared<std::atomic<bool>>(true);
    // Set for the scene before it is built: the view sets itself up as it is shown.
    CGeoScene3D_2::setNewSceneProgramHoldBack(
        [hold](const QString& name) { return *hold && name == QLatin1String("aerial scattering"); });
    start();
    CGeoScene3D_2::setNewSceneProgramHoldBack({});
    if (HasFatalFailure())
        return;
    const auto heldOnly = [&] {
        return report().notReady == std::vector<P>{P::Scattering} && ran(P::Terrain) && !ran(P::Scattering);
    };
    ASSERT_TRUE(place(300.0, -20.0f, {}, [&] { return scene->tileThreadReady() && heldOnly(); }))
        << report().describe().constData();
    EXPECT_TRUE(scene->lastFrameLeftOut());
    EXPECT_FALSE(scene->sceneReady());
    // More frames, each without the pass: the scene does not say it is ready.
    QSignalSpy readiness(scene, &IVisualScene::readyChanged);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(until([&] { return true; }));
    EXPECT_TRUE(heldOnly()) << report().describe().constData();
    EXPECT_FALSE(scene->sceneReady());
    for (const QList<QVariant>& args : readiness)
        EXPECT_FALSE(args.value(0).toBool()) << "ready while a pass was left out";

    *hold = false;
    frames(1);
    EXPECT_TRUE(ran(P::Scattering)) << report().describe().constData();
    EXPECT_FALSE(scene->lastFrameLeftOut());
    EXPECT_TRUE(waitUntil([&] { return scene->sceneReady(); }, kTilesMs));
    EXPECT_TRUE(waitUntil([&] { return !readiness.isEmpty() && readiness.last().value(0).toBool(); }, 20000));
}

void Frame3DPasses::statesRunTheirPlans()
{
    QElapsedTimer clock;
    clock.start();
    send(timeCommand(2024, 6, 21, 9, 0));
    pose(kLatitude, kLongitude, 60.0, 0.0f, -30.0f);
    settle();
    std::printf("settled after %lld ms\n", qint64(clock.elapsed()));
    EXPECT_EQ(log.count(QStringLiteral("failed to link")), 0) << log.lines().join("\n").toStdString();

    // Day: the sun's cascades.
    ASSERT_TRUE(until([&] { return ran(P::ShadowPartitions); })) << report().describe().toStdString();
    expectRanAsPlanned("day");
    for (P p : {P::ShadowPartitions, P::TerrainShadows, P::ShadowResolve, P::Terrain, P::Lighting, P::Scattering})
        EXPECT_TRUE(ran(p)) << framePassName(p);
    EXPECT_FALSE(ran(P::ShadowClear));

    // Night (new moon, 2 am local time): no sun shadows; the cascades are cleared instead.
    send(timeCommand(2024, 7, 5, 22, 0));
    ASSERT_TRUE(until([&] { return scene->frameState().night; }));
    expectRanAsPlanned("night");
    EXPECT_TRUE(ran(P::ShadowClear));
    EXPECT_FALSE(ran(P::ShadowPartitions));

    // A mast with its lamp 60 m ahead: the lights' passes.
    ASSERT_TRUE(place(60.0, -30.0f, {object(21, kMastType, 60.0, 0.0)},
                      [&] { return scene->lastFrameInputs().lightCount > 0; }))
        << "the lamp never came\n"
        << log.lines().join("\n").toStdString();
    expectRanAsPlanned("lights");
    for (P p : {P::GatherObjects, P::Objects, P::LightImposters, P::LightCulling, P::VolumetricLights,
                P::LocalShadows})
        EXPECT_TRUE(ran(p)) << framePassName(p);

    // Objects hidden: still prepared (their labels and symbols), not drawn, and no light of theirs.
    send(modeCommand(FrameModeBits::kObjectsOff));
    ASSERT_TRUE(until([&] { return scene->visualMode().flags == FrameModeBits::kObjectsOff; }));
    expectRanAsPlanned("objects hidden");
    EXPECT_TRUE(ran(P::ObjectPreparation));
    EXPECT_EQ(scene->lastFrameInputs().preparedObjects, 1);
    for (P p : {P::GatherObjects, P::Objects, P::LightImposters, P::LightCulling})
        EXPECT_FALSE(ran(p)) << framePassName(p);
    send(modeCommand(0));

    // The screen value: signal noise.
    const CGeoCamera3D& camera = scene->eyeCamera(0);
    const float left = float(camera.frustumLeft()), right = float(camera.frustumRight());
    const float top = float(camera.frustumTop()), bottom = float(camera.frustumBottom());
    send(screenCommand(left, right, top, bottom, 0.8f));
    ASSERT_TRUE(until([&] { return ran(P::ScreenEffect); }));
    expectRanAsPlanned("screen value");
    send(screenCommand(left, right, top, bottom, 0.0f));
    ASSERT_TRUE(until([&] { return !ran(P::ScreenEffect); }));

    // A raining cloud 1.5 km above the place: cloud records, the cloud layer and the precipitation.
    send(cloudCommand(true, kLatitude, kLongitude, 1500.0f, 800.0f, 20000.0f, 1u | (1u << 17)));
    ASSERT_TRUE(until([&] { return ran(P::Precipitation); }));
    expectRanAsPlanned("clouds");
    for (P p : {P::CloudInstances, P::VolumetricClouds, P::CloudLayers, P::Precipitation})
        EXPECT_TRUE(ran(p)) << framePassName(p);
    send(cloudCommand(false));
    ASSERT_TRUE(until([&] { return !ran(P::Precipitation); }));

    // Fog around the place.
    send(fogCommand(true, kLatitude, kLongitude, 300.0f, 20000.0f, 2000.0f));
    ASSERT_TRUE(until([&] { return !scene->fogs().isEmpty(); }));
    expectRanAsPlanned("fog");
    send(fogCommand(false));

    // The labels mode: the depth copy and the 3D overlays.
    send(modeCommand(7));
    ASSERT_TRUE(until([&] { return ran(P::DepthCopy); }))
        << report().describe().toStdString() << "\n"
        << log.lines().join("\n").toStdString();
    expectRanAsPlanned("labels mode");
    std::printf("states done after %lld ms\n", qint64(clock.elapsed()));
    for (P p : {P::UpdateTracks, P::DepthCopy, P::SymbolGraphics})
        EXPECT_TRUE(ran(p)) << framePassName(p);
    EXPECT_EQ(ran(P::Tracks), scene->lastFrameInputs().trackManagerReady);
}

// What the passes show, read back from the running view.
void Frame3DPasses::whatTheFrameShows()
{
    // Night without a moon; 40 m above the ground looking north and down on bare ground.
    send(timeCommand(2024, 7, 5, 22, 0));
    send(modeCommand(kBareGround));
    // The mast of the states above still stands: an update with a short lifetime ends it.
    SHostObject mast = object(21, kMastType, 60.0, 0.0);
    mast.lifetimeMs = 1;
    pose(kLatitude, kLongitude, 40.0, 0.0f, -35.0f, {mast});
    mast.lifetimeMs = 0;
    // The same place as before, a little lower: the tiles are there or come quickly.
    ASSERT_TRUE(until([&] {
        return scene->pendingTiles().isEmpty() && scene->lastFrameInputs().preparedObjects == 0;
    }));
    frames(6);
    // The visible lights of the last frame, as the light culling counted them.
    const auto visibleLights = [&] {
        frame->viewer()->makeCurrent();
        quint32 visible = 0;
        currentGLFunctions()->glGetNamedBufferSubData(scene->objectRenderer()->lightDrawArguments(), 0, 4, &visible);
        frame->viewer()->doneCurrent();
        return visible;
    };
    // The street lamps the simulator's finest tiles bring stand in view too: the mast adds one light to theirs.
    const int lightsBefore = scene->lastFrameInputs().lightCount;
    const quint32 visibleBefore = visibleLights();
    std::printf("before the mast: %d lights, %u visible\n", lightsBefore, visibleBefore);
    ASSERT_TRUE(place(40.0, -35.0f, {mast}, [&] { return scene->lastFrameInputs().lightCount > lightsBefore; }))
        << "the lamp never came\n"
        << log.lines().join("\n").toStdString();
    frames(8);
    ASSERT_TRUE(scene->frameState().night);
    // Each frame counts its own visible lights: the street's and one lamp, frame after frame.
    for (int i = 0; i < 4; ++i) {
        frames(1);
        EXPECT_EQ(visibleLights(), visibleBefore + 1u) << "frame " << i;
    }

    // The lamp lights the ground under it: compared with its lights hidden, the ground around the mast's foot is
    // brighter, the ground 50 m to the side of it is not. The halo in the haze is off in both pictures (hiding the
    // lights hides it too): what differs is the light on the surface.
    QPointF foot, side;
    ASSERT_TRUE(project(mast.latitude, mast.longitude, mast.altitude, foot));
    double sideLatitude = 0.0, sideLongitude = 0.0;
    offset(60.0, -50.0, sideLatitude, sideLongitude);
    ASSERT_TRUE(project(sideLatitude, sideLongitude, ground(sideLatitude, sideLongitude), side));
    const QImage lit = withMode(kBareGround | FrameModeBits::kVolumetricLightsOff);
    EXPECT_FALSE(ran(P::VolumetricLights));
    EXPECT_TRUE(ran(P::LightCulling));
    const QImage dark = withMode(kBareGround | FrameModeBits::kVolumetricLightsOff | FrameModeBits::kLightsHidden);
    send(modeCommand(kBareGround));
    save(lit, "lamp");
    save(dark, "lamp_hidden");
    const QRect underLamp(int(foot.x()) - 6, int(foot.y()) - 2, 13, 9);
    const QRect aside(int(side.x()) - 3, int(side.y()) - 3, 7, 7);
    std::printf("under the lamp %.1f (lights hidden %.1f); aside %.1f (%.1f)\n", luminance(lit, underLamp),
                luminance(dark, underLamp), luminance(lit, aside), luminance(dark, aside));
    EXPECT_GT(luminance(lit, underLamp), luminance(dark, underLamp) + 20.0) << "the lamp does not light the ground";
    if (lit.rect().contains(aside)) {
        EXPECT_LT(std::abs(luminance(lit, aside) - luminance(dark, aside)), 6.0) << "the lamp lights far aside";
    }

    // The lamp's glow follows it: seen from 3 m above the ground 20 m south of it, inside its cone, and moved east
    // by 4 m four times, the brightest pixel of the lamp's rows is where the lamp now projects.
    frames(4);
    QPointF previous;
    for (int step = 0; step < 4; ++step) {
        mast = object(21, kMastType, 60.0, -8.0 + 4.0 * step);
        mast.heading = 180.0f; // the lamp's arm towards the camera, so that the mast does not hide the lamp
        double eyeLatitude = 0.0, eyeLongitude = 0.0;
        offset(40.0, 0.0, eyeLatitude, eyeLongitude);
        pose(eyeLatitude, eyeLongitude, 3.0, 0.0f, 35.0f, {mast});
        ASSERT_TRUE(until([&] {
            const auto it = scene->frameObjects().constFind(21);
            return it != scene->frameObjects().constEnd() && std::abs(it->state.longitude - mast.longitude) < 1e-9;
        }));
        frames(2);
        const QImage picture = grab();
        QPointF lamp;
        double lampLatitude = 0.0, lampLongitude = 0.0; // the lamp hangs 1.5 m off the mast's top, to the south
        offset(60.0 - kLampArm, -8.0 + 4.0 * step, lampLatitude, lampLongitude);
        ASSERT_TRUE(project(lampLatitude, lampLongitude, mast.altitude + kLampHeight, lamp));
        const auto glow = [&picture](const QPointF& p) {
            return luminance(picture, QRect(int(std::lround(p.x())) - 2, int(std::lround(p.y())) - 2, 5, 5));
        };
        save(picture, QStringLiteral("glow_%1").arg(step));
        std::printf("step %d: lamp at (%.1f, %.1f), glow %.0f there, %.0f where it was\n", step, lamp.x(), lamp.y(),
                    glow(lamp), step > 0 ? glow(previous) : 0.0);
        EXPECT_GT(glow(lamp), 40.0) << "no glow at the lamp, step " << step;
        if (step > 0) {
            EXPECT_LT(glow(previous), 0.5 * glow(lamp)) << "the glow stays where the lamp was, step " << step;
            EXPECT_GT(std::abs(lamp.x() - previous.x()), 8.0);
        }
        previous = lamp;
    }

    // A still object's velocity stays finite (the previous frame's transforms are this frame's).
    mast = object(21, kMastType, 60.0, 0.0);
    ASSERT_TRUE(place(40.0, -35.0f, {mast, object(22, kBoxType, 50.0, -15.0)},
                      [&] { return scene->lastFrameInputs().preparedObjects >= 2 && scene->lastFrameInputs().hasObjects; }));
    for (int i = 0; i < 4; ++i) {
        frames(1);
        const std::vector<float> velocity = readTexture(scene->deferredRenderer()->resolvedVelocity(), GL_RG, 2);
        EXPECT_EQ(notFinite(velocity), 0) << "frame " << i;
    }

    // The screen value: a still camera's consecutive frames differ with it, and do not without it. Tiles that still
    // come change a still camera's picture too: the comparison waits for the scene's readiness (on a machine so busy
    // that it does not come within the bound, the frames drawn between the grabs still make them consecutive).
    if (!until([&] { return scene->sceneReady(); }, kTilesMs))
        std::printf("the scene is not ready yet: comparing frames while tiles come\n");
    const CGeoCamera3D& camera = scene->eyeCamera(0);
    const float left = float(camera.frustumLeft()), right = float(camera.frustumRight());
    const float top = float(camera.frustumTop()), bottom = float(camera.frustumBottom());
    // A grab may show the last picture again (a paint that works on the tiles alone while the camera stands
    // still): a frame drawn between the two grabs makes them consecutive frames.
    const auto consecutive = [this](QImage& a, QImage& b) {
        a = grab();
        frames(1);
        b = grab();
    };
    frames(6);
    QImage a, b;
    consecutive(a, b);
    if (HasFatalFailure())
        return;
    const double still = fraction(differenceMask(a, b, 24), a.rect());
    send(screenCommand(left, right, top, bottom, 0.8f));
    ASSERT_TRUE(until([&] { return scene->screenValue() > 0.0f; }));
    frames(2);
    consecutive(a, b);
    if (HasFatalFailure())
        return;
    const double noisy = fraction(differenceMask(a, b, 24), a.rect());
    save(b, "noise");
    send(screenCommand(left, right, top, bottom, 0.0f));
    std::printf("consecutive frames differ in %.4f of the pixels, %.4f with noise\n", still, noisy);
    EXPECT_LT(still, 0.01);
    EXPECT_GT(noisy, 0.2);

    // Fog around the place, 300 m high, seen by day from 40 m above the ground looking north and a little down over
    // flat ground to the horizon: the ground about 150 m and 2.5 km ahead, and just above the horizon the air, which
    // in fog is the fog's own colour. As the visibility falls from 30 km to 6 km and 2 km the far ground loses its
    // detail and takes the colour of the fog above it; the weakest fog leaves the near ground's brightness as it is
    // without fog; and fog of 0 m still gives a picture, the fog's colour, not a black or empty one.
    send(timeCommand(2024, 6, 21, 9, 0));
    ASSERT_TRUE(until([&] { return !scene->frameState().night; }));
    pose(kLatitude, kLongitude, 40.0, 0.0f, -6.0f);
    ASSERT_TRUE(until([&] { return scene->pendingTiles().isEmpty(); }, kTilesMs));
    frames(6);
    const auto rowAhead = [&](double north) {
        double latitude = 0.0, longitude = 0.0;
        offset(north, 0.0, latitude, longitude);
        QPointF p;
        EXPECT_TRUE(project(latitude, longitude, ground(latitude, longitude), p)) << north;
        return int(p.y());
    };
    const int nearRow = rowAhead(150.0), farRow = rowAhead(2500.0);
    ASSERT_TRUE(nearRow < params.height - 1 && farRow > 8 && farRow + 4 < nearRow) << farRow << " " << nearRow;
    const QRect near(0, nearRow - 1, params.width, 3), far(0, farRow - 1, params.width, 3);
    const QRect air = far.translated(0, -5);
    const auto colourOf = [](const QImage& image, const QRect& r) {
        double red = 0.0, green = 0.0, blue = 0.0;
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                red += qRed(p);
                green += qGreen(p);
                blue += qBlue(p);
                ++n;
            }
        return QVector3D(float(red / n), float(green / n), float(blue / n));
    };
    // The detail: the mean difference of neighbouring pixels (levels, the three channels added).
    const auto detailOf = [](const QImage& image, const QRect& r) {
        double sum = 0.0;
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left() + 1; x <= r.right(); ++x) {
                const QRgb p = image.pixel(x, y), q = image.pixel(x - 1, y);
                sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
                ++n;
            }
        return n ? sum / n : 0.0;
    };
    const auto towardsFog = [&](const QImage& image) { return (colourOf(image, far) - colourOf(image, air)).length(); };
    const QImage clear = steady();
    save(clear, "fog_none");
    std::vector<std::pair<float, QImage>> fogged;
    for (float visibility : {30000.0f, 6000.0f, 2000.0f, 0.0f}) {
        send(fogCommand(true, kLatitude, kLongitude, 300.0f, 20000.0f, visibility));
        ASSERT_TRUE(until([&] {
            if (scene->fogs().isEmpty())
                return false;
            float v = 0.0f;
            std::memcpy(&v, &scene->fogs().first().values[2], 4);
            return v == visibility;
        }));
        frames(3);
        fogged.emplace_back(visibility, steady());
        save(fogged.back().second, QStringLiteral("fog_%1").arg(int(visibility)));
    }
    send(fogCommand(false));

    std::printf("rows: far ground %d, near ground %d\n", farRow, nearRow);
    std::printf("without fog: far ground detail %.1f, %.1f from the air above it; near ground %.1f\n",
                detailOf(clear, far), towardsFog(clear), luminance(clear, near));
    for (const auto& f : fogged)
        std::printf("fog of %.0f m: far ground detail %.1f, %.1f from the fog above it; near ground %.1f\n",
                    double(f.first), detailOf(f.second, far), towardsFog(f.second), luminance(f.second, near));
    const QImage &thin = fogged[0].second, &medium = fogged[1].second, &thick = fogged[2].second;
    const QImage& thickest = fogged[3].second;
    EXPECT_GT(detailOf(thin, far), 0.7 * detailOf(clear, far)) << "30 km";
    EXPECT_LT(detailOf(medium, far), 0.6 * detailOf(thin, far)) << "6 km against 30 km";
    EXPECT_LT(detailOf(thick, far), 0.8 * detailOf(medium, far)) << "2 km against 6 km";
    EXPECT_LT(detailOf(thick, far), 0.3 * detailOf(clear, far)) << "2 km";
    EXPECT_LT(towardsFog(medium), 0.7 * towardsFog(thin)) << "6 km against 30 km";
    EXPECT_LT(towardsFog(thick), 0.6 * towardsFog(clear)) << "2 km";
    EXPECT_GT(luminance(thin, near), 0.7 * luminance(clear, near)) << "30 km";
    // 0 m: the fog's colour everywhere, lit.
    EXPECT_GT(luminance(thickest, thickest.rect()), 20.0) << "fog of 0 m gives a dark picture";
    EXPECT_LT(detailOf(thickest, thickest.rect()), 0.3 * detailOf(clear, clear.rect())) << "0 m";
    EXPECT_GT(fraction(differenceMask(thickest, clear), thickest.rect()), 0.3) << "fog of 0 m does not show";
}
} // namespace

VIEWER_GL_TEST_MAIN()
