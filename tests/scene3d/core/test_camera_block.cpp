// The frame camera block on the CPU: its bytes at the offsets the programs read, the reversed infinite projection,
// the local frame, the clock, the fog, night and the light frame; and the sun, moon and star positions against
// known dates.
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/SHaltonJitter.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/SkyPositions.h"

#include "geo/CGeoCamera3D.h"
#include "net/VisualTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>

namespace
{
constexpr double kPi = 3.14159265358979323846;

// The camera block's layout, byte by byte.
enum Offset
{
    ProjectionMatrix = 0,
    InverseProjection = 64,
    ProjectionRow = 128,
    NearPlane = 144,
    FarPlane = 148,
    UnitsToMeters = 152,
    MetersToUnits = 156,
    Viewport = 160,
    Fovx = 176,
    Fovy = 180,
    LodFactor = 184,
    TimeStamp = 188,
    SunDirection = 192,
    MoonDirection = 208,
    EarthCenter = 224,
    UseFog = 240,
    UseClouds = 244,
    ShadowMapResolution = 248,
    FogCharacteristicHeight = 256,
    FogExtinction = 260,
    FogRadius = 264,
    FogAlbedo = 268,
    FogCenter = 272,
    FogHeight = 288,
    LogFarNear = 292,
    JitterOffset = 296,
    CameraToLocal = 304,
    LocalToCamera = 368,
    LightToCamera = 432,
    CameraToLight = 496,
    ProjectionUnjittered = 560,
    PrevFrameMVP = 624,
};

float f32(const SCameraBlock& b, int offset)
{
    float v;
    std::memcpy(&v, reinterpret_cast<const char*>(&b) + offset, 4);
    return v;
}
qint32 i32(const SCameraBlock& b, int offset)
{
    qint32 v;
    std::memcpy(&v, reinterpret_cast<const char*>(&b) + offset, 4);
    return v;
}
// Element (row, column) of the column-major matrix at an offset.
float element(const SCameraBlock& b, int offset, int row, int column)
{
    return f32(b, offset + 4 * (4 * column + row));
}
void expectMatrix(const SCameraBlock& b, int offset, const Matrix4x4D& m, double tolerance, const char* what)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(element(b, offset, r, c), m(r, c), tolerance + 1e-6 * std::fabs(m(r, c)))
                << what << " (" << r << ", " << c << ")";
}

Vector3D mapPoint(const Matrix4x4D& m, const Vector3D& p)
{
    const double in[4] = {p.x, p.y, p.z, 1.0};
    double out[4];
    m.mapVector4(in, out);
    return {out[0], out[1], out[2]};
}

double angleDeg(const Vector3D& a, const Vector3D& b)
{
    return std::acos(std::clamp(dotProduct(a.normalized(), b.normalized()), -1.0, 1.0)) * 180.0 / kPi;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

struct Frame
{
    CGeoCamera3D camera;
    SFrameCameraState state;
    SCameraBlockInput input;
    SCameraBlock block{};

    Frame()
    {
        camera.resize(320, 256);
        camera.setPosition(55.75, 37.62, 1000.0);
        camera.setOrientation(30.0, -10.0, 0.0);
        input.camera = &camera;
        input.renderSize = QSize(320, 256);
        input.requestedSize = QSize(320, 256);
        state.dateTime = utc(2024, 3, 20, 12, 0);
        state.start(1000.0);
        input.nowMs = 1000.0;
    }
    void step(double ms = 16.0)
    {
        input.nowMs += ms;
        updateCameraBlock(state, input, block);
    }
};
} // namespace

TEST(CameraBlock, FieldsAtTheirOffsets)
{
    Frame f;
    SHaltonJitter jitter;
    jitter.pending[0] = 0.25f;
    jitter.pending[1] = -0.5f;
    f.input.jitter = &jitter;
    f.step();
    const SCameraBlock& b = f.block;
    const Matrix4x4D view = f.camera.viewMatrix();

    // The reversed infinite projection: clip depth = near / distance.
    const double nearPlane = f.camera.nearPlane();
    EXPECT_EQ(element(b, ProjectionMatrix, 2, 2), 0.0f);
    EXPECT_EQ(element(b, ProjectionMatrix, 3, 2), -1.0f);
    EXPECT_FLOAT_EQ(element(b, ProjectionMatrix, 2, 3), float(nearPlane));
    EXPECT_EQ(std::memcmp(&b, reinterpret_cast<const char*>(&b) + ProjectionUnjittered, 64), 0);
    EXPECT_FLOAT_EQ(f32(b, ProjectionRow), element(b, 0, 0, 0));
    EXPECT_FLOAT_EQ(f32(b, ProjectionRow + 4), element(b, 0, 0, 2));
    EXPECT_FLOAT_EQ(f32(b, ProjectionRow + 8), element(b, 0, 1, 1));
    EXPECT_FLOAT_EQ(f32(b, ProjectionRow + 12), element(b, 0, 1, 2));
    expectMatrix(b, InverseProjection, f.state.projection.inverted(), 1e-3, "inverse projection");
    EXPECT_FLOAT_EQ(f32(b, NearPlane), float(nearPlane));
    EXPECT_FLOAT_EQ(f32(b, FarPlane), float(f.camera.farPlane()));
    EXPECT_FLOAT_EQ(f32(b, LogFarNear), float(2.0 / std::log2(f.camera.farPlane() / nearPlane)));
    EXPECT_EQ(f32(b, UnitsToMeters), 6371000.0f);
    EXPECT_EQ(f32(b, MetersToUnits), 1.5696123e-07f);
    EXPECT_EQ(i32(b, Viewport), 0);
    EXPECT_EQ(i32(b, Viewport + 4), 0);
    EXPECT_EQ(i32(b, Viewport + 8), 320);
    EXPECT_EQ(i32(b, Viewport + 12), 256);
    EXPECT_FLOAT_EQ(f32(b, Fovx), float(f.camera.frustumRight() - f.camera.frustumLeft()));
    EXPECT_FLOAT_EQ(f32(b, Fovy), float(f.camera.frustumTop() - f.camera.frustumBottom()));
    EXPECT_EQ(f32(b, LodFactor), tile3d::lodBias());
    EXPECT_FLOAT_EQ(f32(b, TimeStamp), 16.0f);

    const Vector3D centre = mapPoint(view, Vector3D());
    EXPECT_NEAR(f32(b, EarthCenter), centre.x, 1e-6);
    EXPECT_NEAR(f32(b, EarthCenter + 4), centre.y, 1e-6);
    EXPECT_NEAR(f32(b, EarthCenter + 8), centre.z, 1e-6);
    EXPECT_EQ(f32(b, EarthCenter + 12), 1.0f);
    EXPECT_EQ(i32(b, ShadowMapResolution), 1536);
    EXPECT_EQ(i32(b, ShadowMapResolution + 4), 1536);
    EXPECT_EQ(i32(b, UseFog), 0);
    EXPECT_EQ(i32(b, UseClouds), 0);
    EXPECT_EQ(f32(b, JitterOffset), -0.25f);
    EXPECT_EQ(f32(b, JitterOffset + 4), 0.5f);
    EXPECT_EQ(jitter.pending[0], 0.0f);
    EXPECT_EQ(jitter.applied[1], 0.5f);

    // The sun and the moon: unit eye-space directions with their distances.
    const Vector3D sunEye(f32(b, SunDirection), f32(b, SunDirection + 4), f32(b, SunDirection + 8));
    EXPECT_NEAR(sunEye.length(), 1.0, 1e-6);
    EXPECT_NEAR(f32(b, SunDirection + 12), 23481.4, 2.0);
    const Vector3D moonFromEye = mapPoint(view, sky::moonDirectionAt(f.state.dateTime) * 60.346413435881338);
    EXPECT_NEAR(f32(b, MoonDirection + 12), moonFromEye.length(), 1e-4);
    EXPECT_LT(angleDeg(sunEye, mapPoint(view, sky::sunDirectionAt(f.state.dateTime) * 23481.4) - centre), 0.01);

    // Local frame under the camera (it was set up on this frame): the camera at its origin, z up.
    expectMatrix(b, CameraToLocal, f.state.cameraToLocal, 1e-6, "camera to local");
    expectMatrix(b, LocalToCamera, f.state.localToCamera, 1e-6, "local to camera");
    const Vector3D atOrigin = mapPoint(f.state.cameraToLocal, Vector3D());
    EXPECT_NEAR(atOrigin.x, 0.0, 1e-9);
    EXPECT_NEAR(atOrigin.y, 0.0, 1e-9);
    EXPECT_NEAR(atOrigin.z * 6371000.0, 1000.0, 0.01);

    // Light frame: its z axis is the sun's direction; camera to light is its inverse.
    EXPECT_NEAR(element(b, LightToCamera, 0, 2), sunEye.x, 1e-5);
    EXPECT_NEAR(element(b, LightToCamera, 1, 2), sunEye.y, 1e-5);
    EXPECT_NEAR(element(b, LightToCamera, 2, 2), sunEye.z, 1e-5);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double product = 0.0;
            for (int k = 0; k < 4; ++k)
                product += double(element(b, CameraToLight, r, k)) * element(b, LightToCamera, k, c);
            EXPECT_NEAR(product, r == c ? 1.0 : 0.0, 1e-5) << r << ", " << c;
        }

    // The previous frame's projection and view with this frame's inverse view.
    const Matrix4x4D previousClip = f.state.projection * view;
    f.camera.setOrientation(35.0, -12.0, 0.0);
    f.step();
    expectMatrix(f.block, PrevFrameMVP, previousClip * f.camera.inverseViewMatrix(), 1e-4, "previous frame MVP");
    expectMatrix(f.block, ProjectionUnjittered, f.state.projection, 1e-4, "unjittered projection");
}

TEST(CameraBlock, LocalFrameKeptWithin50KmAndRecentredBeyond)
{
    const struct
    {
        double km;
        bool recentred;
    } cases[] = {{49.0, false}, {51.0, true}};
    for (const auto& c : cases) {
        Frame f;
        f.camera.setPosition(0.0, 0.0, 500.0);
        f.step();
        const Matrix4x4D first = f.state.localToWorld;
        // Move east along the equator.
        f.camera.setPosition(0.0, c.km / 6371.0 * 180.0 / kPi, 500.0);
        f.step(); // measures the distance: the frame is kept on this one
        EXPECT_EQ(f.state.localToWorld, first) << c.km;
        EXPECT_NEAR(f.state.localDistance * 6371.0, c.km, 0.05) << c.km;
        f.step(); // re-centres when the distance measured last frame is beyond 50 km
        EXPECT_EQ(f.state.localToWorld != first, c.recentred) << c.km;
        EXPECT_NEAR(f.state.localDistance * 6371.0, c.recentred ? 0.0 : c.km, 0.05) << c.km;
    }
}

TEST(CameraBlock, ClockCarriesItsRemainderAndTheTimeStampWraps)
{
    Frame f;
    const QDateTime start = f.state.dateTime;
    for (int i = 0; i < 600; ++i)
        f.step(1000.0 / 60.0);
    // Ten seconds of frames at 60 fps move the scene's clock ten seconds, not 600 x 16 ms.
    EXPECT_NEAR(double(start.msecsTo(f.state.dateTime)), 10000.0, 1.0);
    EXPECT_NEAR(f.block.timeStamp, 10000.0f, 0.5f);
    EXPECT_NEAR(f.state.previousFrameTime, 10000.0 - 1000.0 / 60.0, 0.5);

    // Past 2^23 ms the stamp keeps its value once, and the next frame starts again near 0.
    f.state.timeBase = f.input.nowMs - 8388600.0;
    f.step(16.0);
    EXPECT_FLOAT_EQ(f.block.timeStamp, 8388616.0f);
    f.step(16.0);
    EXPECT_FLOAT_EQ(f.block.timeStamp, 16.0f);
}

TEST(CameraBlock, DayNumberIsAModifiedJulianDateInTerrestrialTime)
{
    EXPECT_NEAR(sky::dayNumber(utc(2000, 1, 1, 0, 0)), 51544.0 + 67.184 / 86400.0, 1e-9);
    EXPECT_NEAR(sky::dayNumber(utc(2024, 7, 21, 12, 0)), 60512.5 + 67.184 / 86400.0, 1e-9);
    EXPECT_NEAR(sky::dayNumber(utc(1999, 2, 28, 6, 0)), 51237.25 + 67.184 / 86400.0, 1e-9);
}

TEST(CameraBlock, SunAtTheZenithWhenTheModeAsksForIt)
{
    for (int hour : {0, 6, 12, 18}) {
        Frame f;
        f.state.dateTime = utc(2024, 12, 21, hour, 0);
        f.input.visualMode = 0x7u;
        f.step();
        const Vector3D zenith = f.camera.inverseViewMatrix().translation().normalized();
        EXPECT_LT(angleDeg(f.state.sunWorld, zenith), 0.5) << hour;
        EXPECT_NEAR(angleDeg(f.state.moonWorld, zenith), 180.0, 0.5) << hour;
        EXPECT_FALSE(f.state.night) << hour;
    }
}

TEST(CameraBlock, NightWhenTheSunIsMoreThanSixDegreesBelowTheHorizon)
{
    // Camera on the equator at longitude 0; the sun's depression below its horizon follows the hour.
    const struct
    {
        int hour, minute;
        bool night;
    } cases[] = {{12, 0, false}, {18, 10, false}, {18, 40, true}, {0, 0, true}, {5, 20, true}, {5, 50, false}};
    for (const auto& c : cases) {
        Frame f;
        f.camera.setPosition(0.0, 0.0, 10.0);
        f.state.dateTime = utc(2024, 3, 20, c.hour, c.minute);
        f.step(0.0);
        const Vector3D up = f.camera.inverseViewMatrix().translation().normalized();
        const double depression = angleDeg(f.state.sunWorld, up) - 90.0;
        EXPECT_EQ(f.state.night, c.night) << c.hour << ":" << c.minute << " depression " << depression;
        EXPECT_EQ(f.state.night, depression > 6.0 + 0.02) << depression;
    }
}

TEST(CameraBlock, FogFromTheFirstFogRecord)
{
    Frame f;
    SVisualFog fog;
    fog.latitude = 55.7;
    fog.longitude = 37.6;
    const float height = 300.0f, radius = 5000.0f, visibility = 3910.0f;
    std::memcpy(&fog.values[0], &height, 4);
    std::memcpy(&fog.values[1], &radius, 4);
    std::memcpy(&fog.values[2], &visibility, 4);
    f.input.fog = &fog;
    f.input.fogTerrainHeight = 150.0f;
    f.step();
    const SCameraBlock& b = f.block;
    EXPECT_EQ(i32(b, UseFog), 1);
    // Visibility 3910 m: k = 1.0 per km, so H = 0.3 km / ln(5).
    const double H = 0.3 / std::log(5.0);
    EXPECT_NEAR(f32(b, FogCharacteristicHeight), H, 1e-6);
    EXPECT_NEAR(f32(b, FogHeight), 0.45, 1e-6);
    EXPECT_NEAR(f32(b, FogExtinction), 1.0 / (std::exp(-0.152 / H) - std::exp(-0.45 / H)), 1e-3);
    EXPECT_EQ(f32(b, FogRadius), 5000.0f);
    EXPECT_FLOAT_EQ(f32(b, FogAlbedo), 0.9f);
    const Vector3D centre = mapPoint(f.camera.viewMatrix(), sky::geoPointFrame(55.7, 37.6).translation()) * 6371.0;
    EXPECT_NEAR(f32(b, FogCenter), centre.x, 1e-3);
    EXPECT_NEAR(f32(b, FogCenter + 8), centre.z, 1e-3);
    EXPECT_EQ(f32(b, FogCenter + 12), 1.0f);

    // Fog off by the mode: the flag falls, the fields keep the slot's values.
    f.input.visualMode = 0x800u;
    f.step();
    EXPECT_EQ(i32(f.block, UseFog), 0);
    EXPECT_NEAR(f32(f.block, FogHeight), 0.45, 1e-6);
}

// Fog records the exponential model cannot hold: a visibility of 0 m is the densest fog it shows, one of 19.55 km
// (where the top's 0.2 per km is the ground's extinction) or more is no fog, as is a fog with no height; a fog over
// a high plateau keeps its extinction within the float range. What the shaders take from a fog that is on, the
// extinction at any height up to the top, is a finite number.
TEST(CameraBlock, FogRecordsGiveFiniteFogOrNone)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float height, radius, visibility, terrain;
        bool fog;
    };
    const Case cases[] = {
        {300.0f, 5000.0f, 3910.0f, 150.0f, true},
        {300.0f, 5000.0f, 0.0f, 150.0f, true},
        {300.0f, 5000.0f, -5.0f, 150.0f, true},
        {300.0f, 5000.0f, 19550.0f, 150.0f, false},
        {300.0f, 5000.0f, 30000.0f, 150.0f, false},
        {300.0f, 5000.0f, inf, 150.0f, false},
        {300.0f, 5000.0f, nan, 150.0f, false},
        {0.0f, 5000.0f, 1000.0f, 150.0f, false},
        {1.0f, 5000.0f, 1000.0f, 150.0f, false},
        {nan, 5000.0f, 1000.0f, 150.0f, false},
        {300.0f, inf, 1000.0f, 150.0f, false},
        {50.0f, 5000.0f, 200.0f, 3000.0f, true},
        {300.0f, 5000.0f, 1000.0f, nan, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " m high, " << c.visibility << " m visibility over " << c.terrain);
        SVisualFog record;
        std::memcpy(&record.values[0], &c.height, 4);
        std::memcpy(&record.values[1], &c.radius, 4);
        std::memcpy(&record.values[2], &c.visibility, 4);
        SFogParameters fog;
        ASSERT_EQ(fogParameters(record, c.terrain, fog), c.fog);
        if (!c.fog)
            continue;
        EXPECT_TRUE(std::isfinite(float(fog.characteristicHeight)) && fog.characteristicHeight > 0.0);
        EXPECT_TRUE(std::isfinite(float(fog.extinction)) && fog.extinction > 0.0);
        EXPECT_TRUE(std::isfinite(float(fog.top)));
        for (int i = 0; i <= 10; ++i) {
            const float h = float(fog.top) * float(i) / 10.0f;
            const float sigma = float(fog.extinction) * std::exp(-h / float(fog.characteristicHeight));
            EXPECT_TRUE(std::isfinite(sigma)) << h;
        }
    }

    // In the camera block: no fog for a record of 30 km visibility.
    Frame f;
    SVisualFog clear;
    const float height = 300.0f, radius = 5000.0f, visibility = 30000.0f;
    std::memcpy(&clear.values[0], &height, 4);
    std::memcpy(&clear.values[1], &radius, 4);
    std::memcpy(&clear.values[2], &visibility, 4);
    f.input.fog = &clear;
    f.step();
    EXPECT_EQ(i32(f.block, UseFog), 0);
}

TEST(CameraBlock, LiSPSMOnlyWhenTheSunIsAcrossTheView)
{
    Frame f;
    f.input.visualMode = 0x7u; // the sun at the zenith
    const struct
    {
        double pitch;
        bool lispsm;
    } cases[] = {{0.0, true}, {89.9, false}, {-89.9, false}};
    for (const auto& c : cases) {
        f.camera.setOrientation(0.0, c.pitch, 0.0);
        f.step();
        EXPECT_EQ(f.state.useLiSPSM, c.lispsm) << c.pitch;
    }
}

TEST(SkyPositions, SunAboveTheTropicAtTheSolstice)
{
    const Vector3D sun = sky::sunDirectionAt(utc(2021, 6, 21, 12, 0));
    EXPECT_NEAR(std::asin(sun.y) * 180.0 / kPi, 23.44, 0.05);
    // Near noon at Greenwich: longitude within a few degrees of 0.
    EXPECT_NEAR(std::atan2(sun.x, sun.z) * 180.0 / kPi, 0.0, 1.5);
}

TEST(SkyPositions, MoonOppositeTheSunAtFullMoonAndBesideItAtNewMoon)
{
    // At a new moon the two stand apart by the moon's ecliptic latitude, which reaches about 5.0 degrees on
    // 2024-01-11.
    const struct
    {
        QDateTime when;
        double lo, hi;
    } cases[] = {
        {utc(2024, 1, 25, 17, 54), 175.0, 180.0},
        {utc(2024, 7, 21, 10, 17), 175.0, 180.0},
        {utc(2024, 1, 11, 11, 57), 0.0, 5.1},
        {utc(2024, 7, 5, 22, 57), 0.0, 5.0},
    };
    for (const auto& c : cases) {
        const double angle = angleDeg(sky::moonDirectionAt(c.when), sky::sunDirectionAt(c.when));
        EXPECT_GE(angle, c.lo) << c.when.toString(Qt::ISODate).toStdString();
        EXPECT_LE(angle, c.hi) << c.when.toString(Qt::ISODate).toStdString();
    }
    // The moon stays within about 28.6 degrees of the equator.
    for (int day = 0; day < 28; ++day) {
        const Vector3D moon = sky::moonDirectionAt(utc(2024, 2, 1, 0, 0).addDays(day));
        EXPECT_LT(std::fabs(std::asin(moon.y)) * 180.0 / kPi, 28.8) << day;
    }
}

TEST(SkyPositions, StarsTurnOncePerSiderealDay)
{
    const QDateTime start = utc(2024, 5, 1, 3, 0);
    const Matrix4x4D first = sky::celestialRotationAt(start);
    const Matrix4x4D sidereal = sky::celestialRotationAt(start.addMSecs(86164091));
    const Matrix4x4D solar = sky::celestialRotationAt(start.addDays(1));
    const Vector3D equinox(0.0, 0.0, 1.0);
    EXPECT_LT(angleDeg(first.map(equinox), sidereal.map(equinox)), 0.01);
    EXPECT_NEAR(angleDeg(first.map(equinox), solar.map(equinox)), 0.9856, 0.01);
    // The celestial pole stays on the Earth's axis.
    EXPECT_LT(angleDeg(first.map(Vector3D(0.0, 1.0, 0.0)), Vector3D(0.0, 1.0, 0.0)), 1e-9);
    // At the sidereal angle's own right ascension a star stands over longitude 0.
    const double gmst = sky::siderealAngle(sky::dayNumber(start)) * kPi / 180.0;
    const Vector3D star(std::sin(gmst), 0.0, std::cos(gmst));
    EXPECT_LT(angleDeg(first.map(star), Vector3D(0.0, 0.0, 1.0)), 1e-6);
    // The sun's own direction agrees with the sky's rotation: the sun's right ascension at the March equinox is 0.
    const QDateTime equinoxTime = utc(2024, 3, 20, 3, 6);
    const Vector3D sunWorld = sky::sunDirectionAt(equinoxTime);
    EXPECT_LT(angleDeg(sunWorld, sky::celestialRotationAt(equinoxTime).map(equinox)), 0.1);
}

TEST(SkyPositions, GeoPointFrame)
{
    const Matrix4x4D m = sky::geoPointFrame(30.0, 90.0);
    const Vector3D p = m.translation();
    EXPECT_NEAR(p.x, std::cos(kPi / 6), 1e-12); // longitude 90 E on +X
    EXPECT_NEAR(p.y, 0.5, 1e-12);
    EXPECT_NEAR(p.z, 0.0, 1e-12);
    const Vector3D up(m(0, 2), m(1, 2), m(2, 2));
    const Vector3D north(m(0, 1), m(1, 1), m(2, 1));
    EXPECT_LT(angleDeg(up, p), 1e-9);
    EXPECT_GT(north.y, 0.0);
    EXPECT_NEAR(dotProduct(north, up), 0.0, 1e-12);
}
