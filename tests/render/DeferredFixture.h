#pragma once

// A small deferred scene for tests and benchmarks: the camera and global-settings blocks a frame binds, a G-buffer
// of flat content drawn per sample, a water surface, and a lighting stand-in that walks the classified pixel records
// through the indirect dispatch and paints each class a colour of its own.
//
// The frame (y up, 64 x 64 at the default size; W, H in general):
//   left half       terrain (material 255) 2 m away, depth 0.5 with a 1 m near plane
//   upper right     sky
//   right, middle   material 7 at 4 m (depth 0.25) under a water surface at depth 0.6
//   lower right     sky under the same water surface
// and a few special pixels (in the 64 x 64 frame): (10, 10) four materials, (20, 20) two sky samples,
// (5, 40) a depth step, (6, 40) a normal step, (7, 40) material 0 with a depth step.

#include "app/GLObject.h"
#include "render/deferred/CDeferredRenderer.h"

#include <QByteArray>
#include <QMatrix4x4>
#include <QVector3D>

namespace deferredtest
{
constexpr double kNearMeters = 1.0;
constexpr double kMetersToUnits = 1.0 / 6371000.0;

// Camera at the origin looking down -z, reversed depth with an infinite far plane.
QMatrix4x4 reverseInfiniteProjection(float fovYDegrees, float aspect, float nearPlane);

struct SCamera
{
    float fovYDegrees = 90.0f;
    float aspect = 1.0f;
    QMatrix4x4 cameraToLight;      // identity: the light along +z of the camera
    QMatrix4x4 previousFromCamera; // camera motion since the last frame (identity: static)
    QVector3D sunDirection{0.0f, 0.0f, 1.0f};
    QVector3D moonDirection{0.0f, -1.0f, 0.0f};
    QVector3D earthCenter{0.0f, -float(1.0 + 1000.0 / 6371000.0), 0.0f}; // 1 km up, the zenith along +y
};

// The 688-byte camera block (std140 offsets of the shaders' Camera record).
QByteArray cameraBlock(const SCamera& camera);
// The 116-byte global settings (tone map index, exposure correction, pre-gamma; the rest 0), padded to 128.
QByteArray globalSettings(int toneMap, float exposure = 1.0f, float gamma = 1.0f);
// A float of the global settings by its field index (0 is the tone map index).
void setGlobalSetting(QByteArray& settings, int field, float value);

// Lit colours the stand-in lighting writes per class (linear HDR).
extern const QVector3D kObjectColor;
extern const QVector3D kWaterObjectColor;
extern const QVector3D kSkyColor;
extern const QVector3D kWaterSkyColor;

class CScene
{
public:
    CScene();
    ~CScene();
    bool build();
    // Camera block at uniform 0, global settings at uniform 7.
    void bindBlocks(const SCamera& camera = SCamera(), int toneMap = 0);
    // Draws into the bound G-buffer / water G-buffer (per sample, multisampling on).
    void drawGBuffer(const CDeferredRenderer& renderer);
    void drawWater(const CDeferredRenderer& renderer);
    // Paints each class's records in the lit colour through the renderer's indirect dispatch.
    void light(CDeferredRenderer& renderer);
    // A frame of this scene: G-buffer, water and the lighting stand-in as the renderer's steps.
    CDeferredRenderer::SFrameSteps frameSteps(CDeferredRenderer& renderer);

private:
    GLBuffer m_camera, m_settings;
    GLProgram m_gbufferProgram, m_waterProgram, m_lightingProgram;
    GLVertexArray m_vertexArray;
};
} // namespace deferredtest
