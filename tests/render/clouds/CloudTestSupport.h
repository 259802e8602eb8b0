#pragma once

// Inputs of the cloud tests and benchmark: the lit-frame camera block with the cloud switch and cloud point records
// written byte by byte (208 bytes, std140: three mat4, depth, radius, altitude, type).

#include "../DeferredFixture.h"
#include "../LitFrameScene.h"

#include <QByteArray>
#include <QSize>
#include <QVector3D>
#include <QVector4D>

#include <cstring>

namespace cloudtest
{
constexpr double kR = 6371000.0;

inline void put(QByteArray& b, int offset, const void* data, int bytes)
{
    std::memcpy(b.data() + offset, data, size_t(bytes));
}

// The lit-frame camera (2 m above the ground, looking level along -z, the zenith along +y) with the sun, the
// moon below the horizon and the cloud switch.
inline QByteArray litCamera(const QSize& size, const QVector3D& sun, bool useClouds)
{
    deferredtest::SCamera cam;
    cam.aspect = float(size.width()) / float(size.height());
    QByteArray block = deferredtest::cameraBlock(cam);
    const QVector4D sun4(sun, 1.0f), moon4(litframe::directionAt(-40.0, 0.0), 1.0f);
    const QVector4D centre(0.0f, float(-(1.0 + 2.0 / kR)), 0.0f, 1.0f);
    put(block, 192, &sun4, 16);
    put(block, 208, &moon4, 16);
    put(block, 224, &centre, 16);
    const int viewport[4] = {0, 0, size.width(), size.height()};
    put(block, 160, viewport, 16);
    const quint32 clouds = useClouds ? 1u : 0u;
    put(block, 244, &clouds, 4);
    return block;
}

// One cloud point record (208 bytes, std140: three mat4, depth, radius, altitude, type) for a cloud whose centre
// lies `east` and `north` km from the camera's ground point: local x east (+x), y north (-z), z up (+y).
inline QByteArray cloudRecord(double eastKm, double northKm, float depthMeters, float radiusKm, float altitudeMeters,
                       qint32 type)
{
    const float ox = float(eastKm * 1000.0 / kR), oz = float(-northKm * 1000.0 / kR), oy = float(-2.0 / kR);
    const float localToCamera[16] = {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, ox, oy, oz, 1};
    // Inverse: camera x -> local x, camera y -> local z, camera z -> local -y; translation -R^T t.
    const float cameraToLocal[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, -ox, oz, -oy, 1};
    QByteArray r(208, '\0');
    put(r, 0, localToCamera, 64);
    put(r, 64, cameraToLocal, 64);
    put(r, 128, localToCamera, 64);
    put(r, 192, &depthMeters, 4);
    put(r, 196, &radiusKm, 4);
    put(r, 200, &altitudeMeters, 4);
    put(r, 204, &type, 4);
    return r;
}

} // namespace cloudtest
