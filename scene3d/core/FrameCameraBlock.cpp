/*
 * Turns the camera and the state kept between frames into the values the 3D programs read. Each
 * call saves the last frame's matrices, then works out projection, local frame, level of detail,
 * clock, sun and moon, light frame, fog and night, in an order where later steps read what earlier
 * ones stored. start() sets the clocks before the first call, and every call moves the counter and
 * the previous matrices on by one. Positions are in Earth radii, but the fog is in kilometres.
 */
#include "scene3d/core/FrameCameraBlock.h"

#include "geo/CGeoCamera3D.h"
#include "net/VisualTypes.h"
#include "scene3d/core/SHaltonJitter.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/SkyPositions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kEarthRadiusM = 6371000.0;
constexpr double kQuarterMeridianM = 10007543.398010286;
constexpr double kZenithOffset = 0.0047088369172814315; // 30 km in Earth radii

void toFloats(const Matrix4x4D& m, float* out)
{
    m.copyToFloats(out);
}

Vector3D mapPoint(const Matrix4x4D& m, const Vector3D& p)
{
    const double in[4] = {p.x, p.y, p.z, 1.0};
    double out[4];
    m.mapVector4(in, out);
    return {out[0], out[1], out[2]};
}

Vector3D mapDirection(const Matrix4x4D& m, const Vector3D& d)
{
    const double in[4] = {d.x, d.y, d.z, 0.0};
    double out[4];
    m.mapVector4(in, out);
    return {out[0], out[1], out[2]};
}

Matrix4x4D fromColumns(const Vector3D& c0, const Vector3D& c1, const Vector3D& c2, const Vector3D& c3, double w3)
{
    const double columns[16] = {c0.x, c0.y, c0.z, 0.0, c1.x, c1.y, c1.z, 0.0,
                                c2.x, c2.y, c2.z, 0.0, c3.x, c3.y, c3.z, w3};
    return Matrix4x4D(columns);
}

// East and north at the direction up (world axes).
void horizonAxes(const Vector3D& up, Vector3D& east, Vector3D& north)
{
    east = crossProduct(Vector3D(0.0, 1.0, 0.0), up).normalized();
    north = crossProduct(up, east).normalized();
}

float fogBits(quint32 bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void setVec4(float* out, const Vector3D& v, double w)
{
    out[0] = float(v.x);
    out[1] = float(v.y);
    out[2] = float(v.z);
    out[3] = float(w);
}
} // namespace

// Without this call the first update would take dateStamp as 0 and push the scene date forward by
// the whole clock value. The date and the matrices are left as they are.
void SFrameCameraState::start(double nowMs)
{
    frameCounter = 0;
    dateStamp = nowMs;
    dateRemainder = 0.0;
    timeBase = nowMs;
    frameTime = 0.0;
    previousFrameTime = 0.0;
}

bool fogParameters(const SVisualFog& fog, float terrainHeight, SFogParameters& out)
{
    const double height = fogBits(fog.values[0]);
    const double radius = fogBits(fog.values[1]);
    double visibility = fogBits(fog.values[2]);
    if (!std::isfinite(height) || !(height > 0.0) || !std::isfinite(radius) || std::isnan(visibility))
        return false;
    // A visibility of 0 becomes 1 m, so k is at most 3910 per km. At 19550 m k is 0.2, where the
    // logarithm below would reach 0, hence the refusal.
    visibility = std::max(visibility, kMinFogVisibilityMeters);
    // Extinction near the ground (per km) and the fog's top, where the density has fallen to 0.2 per km.
    const double k = double(float(3.91 / (0.001 * visibility)));
    if (!(k > 0.2 * (1.0 + 1e-6)))
        return false;
    const double hT = std::isfinite(terrainHeight) ? 0.001 * double(terrainHeight) : 0.0;
    // For a 100 m fog with 1000 m visibility over terrain at sea level, k is 3.91 and H is 0.1 /
    // ln(19.55), about 0.0336 km. Over terrain at 3000 m the top is 3.1 km and the second term
    // wins with about 0.0517 km.
    const double top = 0.001 * height + hT;
    // The shaders take exp(-h / H) in single precision for heights up to the top: the scale height keeps that above
    // e^-60, so that neither it nor the extinction scaled to it leaves the float range.
    const double H = std::max((0.001 * height) / std::log(k / 0.2), std::abs(top) / 60.0);
    // The falloff 2 m above the terrain less the falloff at the top. In the sea-level example this
    // is 0.942 - 0.051 = 0.891, which makes the extinction about 4.39 per km.
    const double below = std::exp(-(hT + 0.002) / H) - std::exp(-top / H);
    const double extinction = k / below;
    // A fog less than 2 m high makes below negative and ends here as no fog. The result is written
    // only after this test, so a refusal leaves it untouched.
    if (!(below > 0.0) || !std::isfinite(extinction) || extinction > 1e30)
        return false;
    out.characteristicHeight = H;
    out.top = top;
    out.extinction = extinction;
    out.radius = float(radius);
    return true;
}

void updateCameraBlock(SFrameCameraState& s, const SCameraBlockInput& in, SCameraBlock& B)
{
    const CGeoCamera3D& cam = *in.camera;
    const quint32 vm = in.visualMode;

    // 1-2: counter and jitter.
    ++s.frameCounter;
    B.jitterOffset[0] = B.jitterOffset[1] = 0.0f;
    if (in.jitter) {
        in.jitter->applied[0] = -in.jitter->pending[0];
        in.jitter->applied[1] = -in.jitter->pending[1];
        in.jitter->pending[0] = in.jitter->pending[1] = 0.0f;
        B.jitterOffset[0] = in.jitter->applied[0];
        B.jitterOffset[1] = in.jitter->applied[1];
    }

    // 3-7: matrices, the projection reversed with an infinite far plane (depth = near / distance).
    s.previousProjection = s.projection;
    s.previousView = s.view;
    s.inverseView = cam.inverseViewMatrix();
    s.view = cam.viewMatrix();
    s.projection = cam.projectionMatrix();
    // Elements are addressed as 4 * column + row. Clip z becomes the near distance and clip w the
    // distance ahead, so a point on the near plane gets depth 1 and one ten times as far 0.1.
    const double nearPlane = cam.nearPlane();
    double* P = s.projection.data();
    P[4 * 2 + 2] = 0.0;
    P[4 * 2 + 3] = -1.0;
    P[4 * 3 + 2] = nearPlane;
    s.projection.setFlags(Matrix4x4D::General);
    toFloats(s.projection, B.projectionMatrixUnjittered);
    toFloats(s.projection, B.projectionMatrix);
    s.inverseProjection = s.projection.inverted();
    toFloats(s.inverseProjection, B.inverseProjectionMatrix);
    toFloats(s.previousProjection * s.previousView * s.inverseView, B.prevFrameMVP);
    B.projectionRow[0] = float(s.projection(0, 0));
    B.projectionRow[1] = float(s.projection(0, 2));
    B.projectionRow[2] = float(s.projection(1, 1));
    B.projectionRow[3] = float(s.projection(1, 2));

    // 8: the local frame, re-centred under the camera beyond 50 km.
    const Vector3D cameraPosition = mapPoint(s.inverseView, Vector3D());
    // The distance was measured by the previous call, so the frame moves one call after the camera
    // has passed the limit. The new origin is up itself, the point of the unit sphere under the
    // camera.
    if (double(s.localDistance) > SFrameCameraState::kLocalFrameRadius) {
        const Vector3D up = cameraPosition.normalized();
        Vector3D east, north;
        horizonAxes(up, east, north);
        s.localToWorld = fromColumns(east, north, up, up, 1.0);
        s.localToWorld.setFlags(Matrix4x4D::General);
        s.worldToLocal = s.localToWorld.inverted();
    }
    s.localToCamera = s.view * s.localToWorld;
    s.cameraToLocal = s.worldToLocal * s.inverseView;
    const Vector3D local = mapPoint(s.cameraToLocal, Vector3D());
    const float lx = float(local.x), ly = float(local.y);
    s.localDistance = std::sqrt(lx * lx + ly * ly);
    toFloats(s.cameraToLocal, B.cameraToLocal);
    toFloats(s.localToCamera, B.localToCamera);

    // 9: fields of view.
    const double left = cam.frustumLeft(), right = cam.frustumRight();
    const double top = cam.frustumTop(), bottom = cam.frustumBottom();
    B.fovy = float(top - bottom);
    B.fovx = float(right - left);

    // 10: level of detail from the size of a metre on the tile faces.
    s.faceProjection.setZone(octantQuadrant(cam.latitude(), cam.longitude()));
    // Latitude and longitude are in radians. Point b lies one metre east of a (at 60 degrees
    // latitude the longitude step is 2 / Earth radius), so their distance is the length of a metre
    // in face coordinates.
    const QPointF ground = s.faceProjection.inverse(s.faceProjection.forward(QPointF(cam.latitude(), cam.longitude())));
    const QPointF a = s.faceProjection.forward(ground);
    const QPointF b =
        s.faceProjection.forward(QPointF(ground.x(), ground.y() + 1.0 / (kEarthRadiusM * std::cos(ground.x()))));
    const double metre = std::hypot(b.x() - a.x(), b.y() - a.y());
    const double base = std::log2((1.0 / metre) / kQuarterMeridianM * 2.0 * kPi / 1016.0);
    const double W = std::max(1, in.requestedSize.width()), H = std::max(1, in.requestedSize.height());
    // Each axis subtracts the logarithm of the tangent per pixel: a 90 degree view adds 9 to base
    // at 1024 pixels and 10 at 2048. The larger result is used, so the finer axis decides.
    const double lodX = base - std::log2(std::tan(0.5 * (right - left) * kDegToRad) / (0.5 * W));
    const double lodY = base - std::log2(std::tan(0.5 * (top - bottom) * kDegToRad) / (0.5 * H));
    s.lodFactor = float(lodY > lodX ? lodY : lodX);
    B.lodFactor = s.lodFactor;
    tile3d::setLodBias(s.lodFactor);
    B.viewport[0] = 0;
    B.viewport[1] = 0;
    B.viewport[2] = in.renderSize.width();
    B.viewport[3] = in.renderSize.height();
    B.unitsToMeters = 6371000.0f;
    B.metersToUnits = 1.5696123e-07f;

    // 11-12.
    B.nearPlane = float(nearPlane);
    B.farPlane = float(cam.farPlane());
    B.logFarNear = float(2.0 / std::log2(cam.farPlane() / nearPlane));
    double centre[4];
    const double origin[4] = {0.0, 0.0, 0.0, 1.0};
    s.view.mapVector4(origin, centre);
    for (int i = 0; i < 4; ++i)
        B.earthCenter[i] = float(centre[i]);

    // 13: the scene clock runs with real time, keeping the part below a millisecond for the next frame.
    const double now = in.nowMs;
    // With frames 16.7 ms apart, the first adds 16 ms and keeps 0.7, the second adds 17 and keeps
    // 0.4. Without the remainder the scene clock would fall behind.
    s.dateRemainder += now - s.dateStamp;
    const double whole = std::trunc(s.dateRemainder);
    s.dateTime = s.dateTime.addMSecs(qint64(whole));
    s.dateRemainder -= whole;
    s.dateStamp = now;
    // The frame that passes the limit still sends the large value; the new base takes effect from
    // the next call.
    const float t = float(now - s.timeBase);
    if (t > SFrameCameraState::kWrapMs)
        s.timeBase = now;
    s.previousFrameTime = s.frameTime;
    s.frameTime = t;
    B.timeStamp = t;

    // 14: sun and moon.
    Vector3D sun = sky::sunDirectionAt(s.dateTime);
    Vector3D moon = sky::moonDirectionAt(s.dateTime);
    // An eye-space offset of 30 km along each axis, seen from the Earth's centre, puts the sun
    // almost straight above the camera whatever the date, with the moon opposite.
    if ((vm & 0x7u) == 0x7u) {
        sun = mapPoint(s.inverseView, Vector3D(kZenithOffset, kZenithOffset, kZenithOffset)).normalized();
        moon = -sun;
    }
    s.sunWorld = sun;
    s.moonWorld = moon;
    // Mapped as points, not directions, so that the camera's distance from the Earth's centre
    // counts: near the ground it shifts the moon by up to about one degree.
    const Vector3D sunEye = mapPoint(s.view, sun * SFrameCameraState::kSunDistance);
    const Vector3D moonEye = mapPoint(s.view, moon * SFrameCameraState::kMoonDistance);
    s.sunEye = sunEye.normalized();
    s.moonEye = moonEye.normalized();
    setVec4(B.sunDirection, s.sunEye, sunEye.length());
    setVec4(B.moonDirection, s.moonEye, moonEye.length());

    // 15: the light frame of the sun's shadows.
    Matrix4x4D lightToCamera;
    if (vm & 0x80000000u) {
        const Vector3D up = cameraPosition.normalized();
        Vector3D east, north;
        horizonAxes(up, east, north);
        // A view without rotation leaves directions unchanged, so the eye-space sun already is the
        // world one.
        const quint32 kind = s.inverseView.flags();
        const Vector3D sunW = kind == Matrix4x4D::Identity || kind == Matrix4x4D::Translation
                                  ? s.sunEye
                                  : mapDirection(s.inverseView, s.sunEye);
        lightToCamera = s.view * fromColumns(east, north, sunW, cameraPosition, 1.0);
    } else {
        // The angles are in degrees. With a widest angle of 45 the limit is 0.707: a sun 60
        // degrees off the view axis has d = 0.5 and takes the first branch, one 30 degrees off has
        // 0.866 and takes the second. The first branch thus never sees a sun parallel to the view
        // axis, where its cross product would vanish.
        const double widest = std::max({left, right, top, bottom});
        const double d = std::fabs(dotProduct(s.sunEye, Vector3D(0.0, 0.0, -1.0)));
        Vector3D x, y;
        if (float(std::cos(widest * kDegToRad)) > d) {
            s.useLiSPSM = true;
            x = crossProduct(Vector3D(0.0, 0.0, -1.0), s.sunEye).normalized();
            y = crossProduct(s.sunEye, x);
        } else {
            s.useLiSPSM = false;
            const Vector3D u = -Vector3D(B.earthCenter[0], B.earthCenter[1], B.earthCenter[2]).normalized();
            // The helper axis is the one further from up, which keeps the cross product below from
            // vanishing.
            const Vector3D r = std::fabs(u.y) > std::fabs(u.z) ? Vector3D(0.0, 0.0, -1.0) : Vector3D(0.0, 1.0, 0.0);
            x = crossProduct(r, u).normalized();
            y = crossProduct(u, x);
        }
        lightToCamera = fromColumns(x, y, s.sunEye, Vector3D(), 1.0);
        lightToCamera.optimize();
    }
    toFloats(lightToCamera, B.lightToCamera);
    toFloats(lightToCamera.inverted(), B.cameraToLight);

    // 16.
    B.shadowMapResolution[0] = B.shadowMapResolution[1] = 1536;
    SFogParameters fog;
    const bool useFog = in.fog && !(vm & 0x800u) && fogParameters(*in.fog, in.fogTerrainHeight, fog);
    B.useFog = useFog ? 1u : 0u;
    B.useClouds = in.cloudLayerCount != 0 && !(vm & 0x400u) ? 1u : 0u;

    // 17: fog from the first fog record (height above the terrain, radius, visibility; metres as floats).
    if (useFog) {
        // Heights and extinction are in kilometres, but the radius stays in metres. The centre is
        // an eye-space position, scaled from Earth radii to kilometres.
        const SVisualFog& f = *in.fog;
        B.fogCharacteristicHeight = float(fog.characteristicHeight);
        B.fogHeight = float(fog.top);
        B.fogExtinctionCoefficient = float(fog.extinction);
        B.fogRadius = fog.radius;
        B.fogAlbedo = 0.9f;
        const Vector3D point = sky::geoPointFrame(f.latitude, f.longitude).translation();
        setVec4(B.fogCenter, mapPoint(s.view, point) * 6371.0, 1.0);
    }

    // 19-20: the stars' rotation and night.
    s.starModelView = s.view * sky::celestialRotationAt(s.dateTime);
    const Vector3D towardsCentre = Vector3D(B.earthCenter[0], B.earthCenter[1], B.earthCenter[2]).normalized();
    // 0.10453 is the sine of 6 degrees, so night begins once the sun is more than 6 degrees below
    // the horizon: at 10 degrees the product is 0.174, at 3 degrees only 0.052.
    s.night = float(dotProduct(s.sunEye, towardsCentre)) > 0.10453f;
}
