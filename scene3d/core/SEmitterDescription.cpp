/*
 * Decodes a serialised particle emitter into SEmitterDescription and flattens that into the
 * fixed-size Emitter record for the GPU. fromBytes sets up the stream and readEmitterDescription
 * pulls the fields from it in wire order, with helpers for vectors, colours and curves. The order
 * of the reads is the format: moving, adding or dropping one shifts everything after it. The
 * Emitter constructor does no reading; it widens small integers, packs vectors into four floats
 * and cuts long curves.
 */
#include "scene3d/core/SEmitterDescription.h"

#include <QIODevice>

#include <algorithm>

namespace
{
// QDataStream writes float values as 8-byte doubles when its precision is double, which is its
// default in current stream versions, so the size of a float member says nothing about its size in
// the stream.
qint64 floatBytes(const QDataStream& s)
{
    return s.floatingPointPrecision() == QDataStream::DoublePrecision ? 8 : 4;
}

bool readVector(QDataStream& s, QVector3D& v)
{
    // A stream's error status stays set once raised, so one check after the three reads covers
    // them all.
    float x = 0.0f, y = 0.0f, z = 0.0f;
    s >> x >> y >> z;
    v = QVector3D(x, y, z);
    return s.status() == QDataStream::Ok;
}

// An int8 kind and five uint16 (alpha, red, green, blue, padding), the colour form of the stream; the kind is
// checked before the colour is built.
bool readColour(QDataStream& s, QColor& colour)
{
    char bytes[11];
    if (s.readRawData(bytes, int(sizeof(bytes))) != int(sizeof(bytes)))
        return false;
    const qint8 spec = qint8(bytes[0]);
    // Invalid is the lower bound and is itself accepted, so a colour that was never set passes.
    if (spec < QColor::Invalid || spec > QColor::ExtendedRgb)
        return false;
    QByteArray raw(bytes, int(sizeof(bytes)));
    QDataStream colourStream(raw);
    // A new QDataStream starts with its own default version and byte order; without these two
    // lines the copied bytes could be read differently from the stream they came from.
    colourStream.setVersion(s.version());
    colourStream.setByteOrder(s.byteOrder());
    colourStream >> colour;
    return colourStream.status() == QDataStream::Ok;
}

// A uint32 count and that many points; a count beyond the bytes left is refused before anything is allocated.
template <typename Point, typename ReadPoint>
bool readCurve(QDataStream& s, QVector<Point>& curve, int floatsPerPoint, ReadPoint readPoint)
{
    quint32 count = 0;
    s >> count;
    if (s.status() != QDataStream::Ok)
        return false;
    const QIODevice* device = s.device();
    // A missing or sequential device counts as having no bytes left, so only an empty curve can be
    // read from it.
    const qint64 available = device && !device->isSequential() ? device->bytesAvailable() : 0;
    // Three vector points in double precision need 3 * 4 * 8 = 96 bytes. The product is formed in
    // 64 bits, so a huge count cannot wrap round and slip past the check.
    if (qint64(count) * floatsPerPoint * floatBytes(s) > available)
        return false;
    curve.resize(int(count));
    for (Point& p : curve) {
        if (!readPoint(s, p))
            return false;
    }
    return true;
}

void copyVector(float out[4], const QVector3D& v, float w)
{
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
    out[3] = w;
}

void copyColour(float out[4], const QColor& c)
{
    out[0] = float(c.redF());
    out[1] = float(c.greenF());
    out[2] = float(c.blueF());
    out[3] = float(c.alphaF());
}
} // namespace

// Fills a local description and hands it over only at the end, so no failure leaves a half-read
// record with the caller. Bytes after the last field stay in the stream and are no error.
bool readEmitterDescription(QDataStream& s, SEmitterDescription& out)
{
    SEmitterDescription d;
    qint8 loops = 0, burstCount = 0, burstCountLow = 0, flipUVMode = 0, spawnerType = 0;
    bool flag = false, surfaceOnly = false, velocity = false;
    s >> d.startTime >> d.spawnRate >> d.duration >> loops >> flag >> burstCount >> burstCountLow >> d.burstTime
        >> d.burstScale >> d.lifetimeMax >> d.lifetimeMin >> d.rotationMax >> d.rotationMin >> d.rotationRateMax
        >> d.rotationRateMin >> flipUVMode;
    // The || chain stops at the first failed read, so nothing further is decoded from a broken
    // stream.
    if (s.status() != QDataStream::Ok || !readVector(s, d.sizeMax) || !readVector(s, d.sizeMin)
        || !readColour(s, d.colorMax) || !readColour(s, d.colorMin))
        return false;
    s >> d.dragMax >> d.dragMin >> spawnerType >> surfaceOnly >> velocity >> d.spawnerRadiusMax >> d.spawnerRadiusMin
        >> d.spawnerVelocityScaleMax >> d.spawnerVelocityScaleMin;
    if (s.status() != QDataStream::Ok)
        return false;
    // The status check inside readVector also covers the tp read before it.
    const auto vectorPoint = [](QDataStream& st, SVectorCurvePoint& p) {
        st >> p.tp;
        return readVector(st, p.value);
    };
    const auto floatPoint = [](QDataStream& st, SFloatCurvePoint& p) {
        st >> p.tp >> p.value;
        return st.status() == QDataStream::Ok;
    };
    // The numbers are the floats per point, tp included: 4 for a vector point, 2 for a float
    // point. They must match what the lambdas read, or the size check in readCurve goes wrong.
    if (!readCurve(s, d.sizeLifeCurve, 4, vectorPoint) || !readCurve(s, d.colorLifeCurve, 4, vectorPoint)
        || !readCurve(s, d.alphaLifeCurve, 2, floatPoint) || !readCurve(s, d.rotRateLifeCurve, 2, floatPoint))
        return false;
    if (!readVector(s, d.velocityMax) || !readVector(s, d.velocityMin) || !readVector(s, d.accelMax)
        || !readVector(s, d.accelMin))
        return false;
    s >> d.speedScale[0] >> d.speedScale[1] >> d.speedScale[2] >> d.speedScale[3];
    if (s.status() != QDataStream::Ok)
        return false;

    d.loops = loops;
    d.flag = flag;
    d.burstCount = burstCount;
    d.burstCountLow = burstCountLow;
    d.flipUVMode = flipUVMode;
    d.spawnerType = spawnerType;
    d.spawnerSurfaceOnly = surfaceOnly;
    d.spawnerVelocity = velocity;
    d.loaded = 1;
    out = d;
    return true;
}

SEmitterDescription SEmitterDescription::fromBytes(const QByteArray& bytes)
{
    SEmitterDescription d;
    if (bytes.isEmpty())
        return d;
    QDataStream s(bytes);
    s.setByteOrder(QDataStream::BigEndian);
    s.setVersion(QDataStream::Qt_5_12);
    // The result can be ignored because a failed read leaves d at its defaults. Those have loaded
    // at 1 too, so callers cannot use it to tell a failed read from a good one.
    readEmitterDescription(s, d);
    return d;
}

Emitter::Emitter(const SEmitterDescription& d)
{
    startTime = d.startTime;
    spawnRate = d.spawnRate;
    duration = d.duration;
    // Widening through qint32 keeps the sign bits: a loops value of -1 arrives as 0xFFFFFFFF.
    loops = quint32(qint32(d.loops));
    texIndex = -1;
    frameCount = -1;
    burstCount = d.burstCount;
    burstCountLow = d.burstCountLow; // signed: -1 stays -1
    burstTime = d.burstTime;
    burstScale = d.burstScale;
    lifetimeMax = d.lifetimeMax;
    lifetimeMin = d.lifetimeMin;
    rotationMax = d.rotationMax;
    rotationMin = d.rotationMin;
    // The fourth component carries the rotation rate, so the record has no separate member for it.
    copyVector(sizeMax, d.sizeMax, d.rotationRateMax);
    copyVector(sizeMin, d.sizeMin, d.rotationRateMin);
    copyColour(colorMax, d.colorMax);
    copyColour(colorMin, d.colorMin);
    dragMax = d.dragMax;
    dragMin = d.dragMin;
    // The block holds 32-bit words, so the bools are written as 1 or 0.
    spawnerSurfaceOnly = d.spawnerSurfaceOnly ? 1 : 0;
    spawnerVelocity = d.spawnerVelocity ? 1 : 0;
    spawnerRadiusMax = d.spawnerRadiusMax;
    spawnerRadiusMin = d.spawnerRadiusMin;
    spawnerVelocityScaleMax = d.spawnerVelocityScaleMax;
    spawnerVelocityScaleMin = d.spawnerVelocityScaleMin;

    // The shaders hold MAX_POINTS_IN_CURVE points: longer curves are cut there, count included.
    sizeLifeCurvePoints = std::min(d.sizeLifeCurve.size(), MAX_POINTS_IN_CURVE);
    colorLifeCurvePoints = std::min(d.colorLifeCurve.size(), MAX_POINTS_IN_CURVE);
    alphaLifeCurvePoints = std::min(d.alphaLifeCurve.size(), MAX_POINTS_IN_CURVE);
    rotRateLifeCurvePoints = std::min(d.rotRateLifeCurve.size(), MAX_POINTS_IN_CURVE);
    // A curve of 7 points gives a count of 5 and loses its last two. With fewer than 5 points the
    // remaining entries keep their zeros, and only the count tells them from real points.
    for (int i = 0; i < sizeLifeCurvePoints; ++i) {
        copyVector(sizeLifeCurve[i].outval, d.sizeLifeCurve[i].value, 0.0f);
        sizeLifeCurve[i].tp = d.sizeLifeCurve[i].tp;
    }
    for (int i = 0; i < colorLifeCurvePoints; ++i) {
        copyVector(colorLifeCurve[i].outval, d.colorLifeCurve[i].value, 0.0f);
        colorLifeCurve[i].tp = d.colorLifeCurve[i].tp;
    }
    for (int i = 0; i < alphaLifeCurvePoints; ++i) {
        alphaLifeCurve[i].outval = d.alphaLifeCurve[i].value;
        alphaLifeCurve[i].tp = d.alphaLifeCurve[i].tp;
    }
    for (int i = 0; i < rotRateLifeCurvePoints; ++i) {
        rotRateLifeCurve[i].outval = d.rotRateLifeCurve[i].value;
        rotRateLifeCurve[i].tp = d.rotRateLifeCurve[i].tp;
    }

    copyVector(velocityMax, d.velocityMax, 0.0f);
    copyVector(velocityMin, d.velocityMin, 0.0f);
    copyVector(accelMax, d.accelMax, 0.0f);
    copyVector(accelMin, d.accelMin, 0.0f);
    // The order changes on the way: speedScale {1, 2, 3, 4} becomes scaleBySpeed {3, 1, 4, 2}. A
    // plain copy would mix up the factors.
    scaleBySpeed[0] = d.speedScale[2];
    scaleBySpeed[1] = d.speedScale[0];
    scaleBySpeed[2] = d.speedScale[3];
    scaleBySpeed[3] = d.speedScale[1];
    spawnerType = quint32(qint32(d.spawnerType));
    flipUVMode = quint32(qint32(d.flipUVMode));
    // Building a record starts the emitter afresh: no live particles, 256 dead ones, and the burst
    // and spawn-time fields at their zero initialisers. Writing a new record over a running
    // emitter's would discard its counts.
    aliveParticles = 0;
    deadParticles = 256;
}
