// Dynamic objects (aircraft, vehicles, ships the host places): what the object renderer reads of each queued object,
// the per-object state it keeps between frames, and the helpers of the frame preparation (pose, level of detail,
// terrain-following altitude). Free of GL.
#pragma once

#include "geo/Matrix4x4D.h"
#include "render/objects/SObjectModel.h"

#include <QHash>
#include <QMatrix4x4>
#include <QString>
#include <QVector>

#include <array>
#include <functional>

// One queued object as the scene hands it to the renderer.
struct SDynamicObject
{
    enum : quint32
    {
        TerrainFollowing = 1u << 30 // the altitude is above the terrain
    };

    quint64 id = 0;
    quint16 modelType = 0;
    quint32 modelVariant = 0;
    double latitude = 0.0; // degrees
    double longitude = 0.0;
    float altitude = 0.0f; // metres
    float heading = 0.0f;  // degrees
    float pitch = 0.0f;
    float roll = 0.0f;
    quint32 flags = 0;
    float blendAltitude = 0.0f; // terrain-blend altitude; 0: none
    float groundOffset = 0.0f;
    bool absolute = false;
    float absoluteAltitude = 0.0f;
    QHash<QString, float> parameters; // named values for the object's scripts
};

// One part of a prepared object.
struct SObjectPartState
{
    quint8 visible = 1;
    qint32 previousNode = -1; // the part's node in the last frame that drew it, -1: none
    QMatrix4x4 partToObject;
    QMatrix4x4 finalTransform;    // object-to-camera * size scale * part-to-object (* second)
    QMatrix4x4 previousTransform; // the final transform of the frame before
    std::array<float, 6> parameters{};
};

// Where an object stands on the terrain: the tile's slot, the position in it (0..1) and the relief height there.
struct SObjectTilePosition
{
    int slot = -1;
    float u = 0.0f;
    float v = 0.0f;
    float reliefHeight = 0.0f; // metres
};

// What the renderer keeps of one queued object.
struct SObjectFrameState
{
    quint64 id = 0;
    quint16 modelType = 0;
    quint32 modelVariant = 0;
    Matrix4x4D objectToCamera;
    SObjectTilePosition tile;
    int levelOfDetail = -1; // -1: not drawn this frame
    float projectedSize = 0.0f;
    float sizeScale = 0.0f; // 0: none
    QVector<SObjectPartState> parts;
    QList<SObjectPart> levelParts; // the parts of the chosen level (shared with the model)
};

// The camera of a frame as the preparation reads it.
struct SObjectFrameCamera
{
    Matrix4x4D view;       // world (Earth radii) -> camera
    Matrix4x4D projection; // camera -> clip
    double viewportWidth = 0.0;
    double viewportHeight = 0.0;
    double fieldOfView = 60.0; // degrees, horizontal
};

namespace objects
{
// Objects at or below this altitude (metres) sit on the terrain; the blend towards the terrain-blend altitude spans
// the next 15 m.
constexpr float kTerrainBlendStart = 2.5f;
constexpr float kTerrainBlendSpan = 15.0f;
// The apparent size (pixels) below which an object on its last level is drawn enlarged.
constexpr float kMinimumPixelSize = 10.0f;

// clamp((altitude - 2.5) / 15, 0, 1).
float terrainBlendFactor(float altitude);
} // namespace objects

// The pose of an object in the world frame (Earth radii): rotate(longitude about y), rotate(-latitude about x),
// translate(0, 0, 1), scale(1 / 6371000), translate(0, 0, h), rotate(90 - heading about z), rotate(-pitch about
// y), rotate(roll about x); angles in degrees.
Matrix4x4D composeObjectPose(double latitude, double longitude, double altitude, double heading, double pitch,
                             double roll);

// The level of detail of an object whose centre is the translation of objectToCamera: the first level whose
// projected height (pixels) exceeds its threshold; with angularSize > 0 (degrees) the object is drawn at least at
// that angular size (sizeScale). A last level of threshold 0 draws objects below 10 pixels enlarged to 10 (down to
// 0.5 pixel, below which they are not drawn). -1: not drawn.
int selectLevelOfDetail(const QVector<SObjectModelLevel>& levels, const Matrix4x4D& objectToCamera,
                        const SObjectFrameCamera& camera, float angularSize, float* projectedSize, float* sizeScale);
