// A particle emitter as delivered with an object model, and the GPU records built from it: the emitter block and
// the per-instance multipliers of the particle shaders (field names are the shaders').
#pragma once

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QVector3D>
#include <QVector>
#include <QtGlobal>

#include <array>
#include <cstddef>

// Points per curve that the shaders hold.
constexpr int MAX_POINTS_IN_CURVE = 5;

struct SVectorCurvePoint
{
    float tp = 0.0f;
    QVector3D value;
};

struct SFloatCurvePoint
{
    float tp = 0.0f;
    float value = 0.0f;
};

struct SEmitterDescription
{
    float startTime = 0.0f;
    float spawnRate = 0.0f;
    float duration = 0.0f;
    qint8 loops = 1;
    bool flag = false; // not carried into the GPU record
    qint8 burstCount = 0;
    qint8 burstCountLow = 0;
    float burstTime = 0.0f;
    float burstScale = 1.0f;
    float lifetimeMax = 2.0f;
    float lifetimeMin = 1.0f;
    float rotationMax = 1.0f;
    float rotationMin = -1.0f;
    float rotationRateMax = 0.0f;
    float rotationRateMin = 0.0f;
    qint8 flipUVMode = 0;
    QVector3D sizeMax;
    QVector3D sizeMin;
    QColor colorMax; // invalid colour
    QColor colorMin;
    float dragMax = 0.0f;
    float dragMin = 0.0f;
    qint8 spawnerType = 0;
    bool spawnerSurfaceOnly = true;
    bool spawnerVelocity = true;
    float spawnerRadiusMax = 0.0f;
    float spawnerRadiusMin = 0.0f;
    float spawnerVelocityScaleMax = 0.0f;
    float spawnerVelocityScaleMin = 0.0f;
    QVector<SVectorCurvePoint> sizeLifeCurve;
    QVector<SVectorCurvePoint> colorLifeCurve;
    QVector<SFloatCurvePoint> alphaLifeCurve;
    QVector<SFloatCurvePoint> rotRateLifeCurve;
    QVector3D velocityMax;
    QVector3D velocityMin;
    QVector3D accelMax;
    QVector3D accelMin;
    std::array<float, 4> speedScale{1.0f, 1.0f, 1.0f, 1.0f}; // s0 to s3
    quint8 loaded = 1;

    // The description of an emitter's byte array (big-endian, stream version Qt_5_12, floats as doubles); an
    // empty, short or malformed array gives the defaults.
    static SEmitterDescription fromBytes(const QByteArray& bytes);
};

// Reads the fields in order from the stream (its byte order, version and float precision as set). On a short or
// malformed stream (a curve longer than the bytes left, a colour of unknown kind) the record is left unchanged and
// false is returned.
bool readEmitterDescription(QDataStream& stream, SEmitterDescription& description);

struct CurvePointVector
{
    float outval[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float tp = 0.0f;
    float padding[3] = {0.0f, 0.0f, 0.0f};
};

struct CurvePointFloat
{
    float outval = 0.0f;
    float tp = 0.0f;
    float padding[2] = {0.0f, 0.0f};
};

// The shader block Emitter (std430): 760 bytes of fields and the shader's two final padding words.
struct Emitter
{
    float startTime = 0.0f;
    float spawnRate = 0.0f;
    float duration = 0.0f;
    quint32 loops = 0;
    qint32 aliveParticles = 0;
    qint32 deadParticles = 256;
    qint32 texIndex = -1;
    qint32 frameCount = -1;
    qint32 burstCount = 0;
    qint32 burstCountLow = 0;
    float burstTime = 0.0f;
    float burstScale = 1.0f;
    float lifetimeMax = 1.0f;
    float lifetimeMin = 1.0f;
    float rotationMax = 1.0f;
    float rotationMin = -1.0f;
    float sizeMax[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // size and, in w, the initial rotation rate
    float sizeMin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float colorMax[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float colorMin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float dragMax = 0.0f;
    float dragMin = 0.0f;
    quint32 spawnerSurfaceOnly = 1;
    quint32 spawnerVelocity = 1;
    float spawnerRadiusMax = 0.0f;
    float spawnerRadiusMin = 0.0f;
    float spawnerVelocityScaleMax = 0.0f;
    float spawnerVelocityScaleMin = 0.0f;
    qint32 sizeLifeCurvePoints = 0;
    qint32 colorLifeCurvePoints = 0;
    qint32 alphaLifeCurvePoints = 0;
    qint32 rotRateLifeCurvePoints = 0;
    CurvePointVector sizeLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointVector colorLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointFloat alphaLifeCurve[MAX_POINTS_IN_CURVE];
    CurvePointFloat rotRateLifeCurve[MAX_POINTS_IN_CURVE];
    float velocityMax[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float velocityMin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float accelMax[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float accelMin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    qint32 aliveParticles_next = 0;
    quint32 burstDone = 0;
    qint32 particlesToEmit = 0;
    float lastSpawnTime = 0.0f;
    float scaleBySpeed[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    quint32 spawnerType = 1;
    quint32 flipUVMode = 0;
    quint32 padding[2] = {0, 0};

    Emitter() = default;
    // The GPU record of a description. A curve longer than the shaders hold gives its first
    // MAX_POINTS_IN_CURVE points and that many as its point count.
    explicit Emitter(const SEmitterDescription& d);
};

// The shader block EmitterParam: per-instance multipliers, 1.0 each, and one padding float.
struct EmitterParam
{
    float spawnRateMult = 1.0f;
    float burstCountMult = 1.0f;
    float lifetimeMaxMult = 1.0f;
    float lifetimeMinMult = 1.0f;
    float rotationMaxMult = 1.0f;
    float rotationMinMult = 1.0f;
    float sizeMaxMult = 1.0f;
    float sizeMinMult = 1.0f;
    float dragMaxMult = 1.0f;
    float dragMinMult = 1.0f;
    float spawnerRadiusMaxMult = 1.0f;
    float spawnerRadiusMinMult = 1.0f;
    float spawnerVelocityScaleMaxMult = 1.0f;
    float spawnerVelocityScaleMinMult = 1.0f;
    float velocityMaxMult = 1.0f;
    float velocityMinMult = 1.0f;
    float accelMaxMult = 1.0f;
    float accelMinMult = 1.0f;
    float alphaMult = 1.0f;
    float padding = 0.0f;
};

static_assert(sizeof(CurvePointVector) == 32, "std430 CurvePointVector");
static_assert(sizeof(CurvePointFloat) == 16, "std430 CurvePointFloat");
static_assert(offsetof(Emitter, sizeMax) == 64, "std430 Emitter");
static_assert(offsetof(Emitter, sizeLifeCurve) == 176, "std430 Emitter");
static_assert(offsetof(Emitter, alphaLifeCurve) == 496, "std430 Emitter");
static_assert(offsetof(Emitter, velocityMax) == 656, "std430 Emitter");
static_assert(offsetof(Emitter, scaleBySpeed) == 736, "std430 Emitter");
static_assert(offsetof(Emitter, padding) == 760 && sizeof(Emitter) == 768, "std430 Emitter");
static_assert(sizeof(EmitterParam) == 80, "std430 EmitterParam");
