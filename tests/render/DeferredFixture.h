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
#include "scene3d/core/CFramePassRunner.h"

#include <QByteArray>
#include <QMatrix4x4>
#include <QVector3D>

#include <functional>
#include <vector>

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

// One frame of a small scene through the 3D frame's plan (FramePassPlan.h) and its runner: the deferred renderer's
// passes as the view's frame calls them, the scene's own steps at the passes of the plan that draw their kind (the
// geometry at the terrain pass, the water at the water surface, the shadow casters at the terrain shadows, the local
// shadows at theirs, the volumetrics at the scattering, the forward draws at the afterburners, the steps after the
// resolve at the bloom), and nothing for the passes of other renderers. The frame's inputs follow from the steps: the
// plan decides what runs, as it does for the view.
struct SPlanFrame
{
    GLuint preexposeBuffer = 0;     // the frame's 16-byte pre-exposure block (0: not run)
    std::function<void()> geometry; // into the G-buffer (bound, cleared)
    std::function<void()> water;    // into the water G-buffer (bound, cleared)
    // Sun shadows of the scene, when the visual mode and night allow; else the cascades are cleared.
    bool sunShadows = false;
    bool useLiSPSM = false;
    std::function<void()> shadowCasters; // into the cascade target (bound, cleared)
    GLuint lightCount = 0;               // light instances bound at storage 7, their count at uniform 15
    GLuint emitterCount = 0;             // particle emitters whose fields the particle system bounds
    std::function<void()> localShadows;  // the local shadow maps of the lights (with lights only)
    std::function<void()> volumetrics;   // clouds, cloud layers and the scattering pass
    std::function<void()> lighting;      // instead of renderLighting(visualMode, night) when set
    uint32_t visualMode = 0;
    bool night = false;
    std::function<void()> forward;      // into the lit colour (bound)
    std::function<void()> afterResolve; // depth of field, bloom, signal noise on the resolved colour
    bool grayscale = false;
    int toneMap = 0;
    bool overlayDepth = false; // the labels mode: the output framebuffer gets the depth copy
};
// Runs the frame (the renderer's frame counter advanced first, as the view's frame does) and returns what ran.
SFrameRunReport runPlannedFrame(CDeferredRenderer& renderer, const SPlanFrame& frame);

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
    // Stand-in lights for the light culling: `count` sphere light instances of 1 m over the terrain (light table
    // entry 0, all zero) at storage 7, their count at uniform 15 and the table at uniform 8. Returns the instances'
    // camera-space centres (Earth radii).
    std::vector<QVector3D> bindLights(int count);
    // Paints each class's records in the lit colour through the renderer's indirect dispatch.
    void light(CDeferredRenderer& renderer);
    // A frame of this scene: G-buffer, water and the lighting stand-in as the frame's steps.
    SPlanFrame frameSteps(CDeferredRenderer& renderer);

private:
    GLBuffer m_camera, m_settings, m_lights, m_lightCount, m_lightTable;
    GLProgram m_gbufferProgram, m_waterProgram, m_lightingProgram;
    GLVertexArray m_vertexArray;
};
} // namespace deferredtest
