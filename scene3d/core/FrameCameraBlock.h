// The frame camera block: the record every 3D program reads at uniform block 0, built on the CPU once per drawn eye
// from the frame camera, and the frame state it carries from one frame to the next (matrices of the last frame, the
// local frame near the camera, the scene clock, the sun and moon of the frame).
#pragma once

#include "geo/CGeoProjection.h"
#include "geo/Matrix4x4D.h"
#include "geo/Vector3D.h"

#include <QDateTime>
#include <QSize>
#include <QtGlobal>

class CGeoCamera3D;
struct SHaltonJitter;
struct SVisualFog;

// The camera block as the programs see it (std140, column-major matrices, 688 bytes).
struct SCameraBlock
{
    float projectionMatrix[16];
    float inverseProjectionMatrix[16];
    float projectionRow[4];
    float nearPlane;
    float farPlane;
    float unitsToMeters;
    float metersToUnits;
    qint32 viewport[4];
    float fovx;
    float fovy;
    float lodFactor;
    float timeStamp;
    float sunDirection[4];
    float moonDirection[4];
    float earthCenter[4];
    quint32 useFog;
    quint32 useClouds;
    qint32 shadowMapResolution[2];
    float fogCharacteristicHeight;
    float fogExtinctionCoefficient;
    float fogRadius;
    float fogAlbedo;
    float fogCenter[4];
    float fogHeight;
    float logFarNear;
    float jitterOffset[2];
    float cameraToLocal[16];
    float localToCamera[16];
    float lightToCamera[16];
    float cameraToLight[16];
    float projectionMatrixUnjittered[16];
    float prevFrameMVP[16];
};
static_assert(sizeof(SCameraBlock) == 688, "the camera block is 688 bytes");

// What a frame's camera block is made from besides the frame state.
struct SCameraBlockInput
{
    const CGeoCamera3D* camera = nullptr;
    QSize renderSize;                // the deferred renderer's render size
    QSize requestedSize;             // the view size rounded up to multiples of 32, before the render-size limit
    quint32 visualMode = 0;          // the visual-mode flag word
    const SVisualFog* fog = nullptr; // the first fog record, null when the fog list is empty
    float fogTerrainHeight = 0.0f;   // metres: terrain height of the fog's object entry (id -1), 0 without one
    int cloudLayerCount = 0;
    double nowMs = 0.0;              // the clock of this frame (visualClockMs)
    SHaltonJitter* jitter = nullptr; // pending and applied jitter; none: no jitter
};

// The state a frame keeps for the next one. Construct it with the scene; start() at GL initialisation.
struct SFrameCameraState
{
    static constexpr double kLocalFrameRadius = 0.007848061528802385; // 50 km in Earth radii
    static constexpr double kSunDistance = 23481.400094176737;        // mean, Earth radii
    static constexpr double kMoonDistance = 60.346413435881338;
    static constexpr float kWrapMs = 8388608.0f; // 2^23 ms: the time stamp starts again near 0 beyond it

    quint64 frameCounter = 0;
    Matrix4x4D projection, previousProjection, inverseProjection;
    Matrix4x4D view, previousView, inverseView;
    Matrix4x4D worldToLocal, localToWorld, localToCamera, cameraToLocal;
    float localDistance = 6371000.0f; // forces a local frame on the first frame
    QDateTime dateTime = QDateTime::currentDateTimeUtc();
    double dateStamp = 0.0;     // clock of the last date-time update, ms
    double dateRemainder = 0.0; // sub-millisecond part not yet added to the date-time
    double timeBase = 0.0;
    double frameTime = 0.0;
    double previousFrameTime = 0.0;
    Vector3D sunWorld, moonWorld; // directions from the Earth's centre
    Vector3D sunEye, moonEye;     // unit eye-space directions
    bool useLiSPSM = true;
    bool night = false;
    float lodFactor = 0.0f;
    Matrix4x4D starModelView; // view x the sky's rotation: the star program's "modelViewMatrix"
    CGeoProjection faceProjection{1.0, CGeoProjection::Octahedral, QPointF(), QPointF()};

    // Frame counter 0 and the clocks at now.
    void start(double nowMs);
};

// The exponential fog of a fog record (height above the terrain, radius and visibility in metres, as float bits):
// its density falls from the visibility's extinction near the ground to 0.2 per km at the fog's top.
struct SFogParameters
{
    double characteristicHeight = 0.0; // km
    double top = 0.0;                  // km above sea level
    double extinction = 0.0;           // per km
    float radius = 0.0f;               // metres
};
// The densest fog the model shows: visibilities below it (0 m included) count as this one.
constexpr double kMinFogVisibilityMeters = 1.0;
// The fog of a record over terrain at terrainHeight metres; false (no fog) for a record the model cannot show: a
// height, radius or visibility that is not a finite number, a height of 0 m or less, or a visibility of 19.55 km or
// more (then no height of the fog thins it to 0.2 per km). Every value given back is finite, and so is the
// extinction the shaders take at every height up to the top.
bool fogParameters(const SVisualFog& fog, float terrainHeight, SFogParameters& out);

// Advances the frame state by one frame and writes the frame's camera block. Also sets the process-wide LOD bias.
// The fog fields of block keep their earlier values when the fog is off.
void updateCameraBlock(SFrameCameraState& state, const SCameraBlockInput& input, SCameraBlock& block);
