#pragma once

// A lit frame for the lighting tests and benchmarks: the real deferred renderer with the lighting passes, the
// Earth's surface 2 m below a camera looking level (terrain material, a dark mark in the lower-left corner), the sky
// above, optionally a lake and a local light. A stand-in fills the scattering results (the aerial scattering pass's
// path without layers) from the atmosphere functions; the renderer's pre-exposure pass fixes the exposure.

#include "app/GLObject.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QVector3D>

#include <cstdint>
#include <functional>
#include <memory>

class AtmosphereGLModel;
class CDeferredRenderer;

namespace litframe
{
struct SContent
{
    uint32_t visualMode = 0;
    float lightIntensity = 0.0f; // a white sphere light 1.5 m above the ground, 6 m ahead (0: none)
    bool lake = false;           // a water surface over the lower-right part of the ground
    int frames = 4;              // the temporal resolve's history is valid from the second frame on
    // Another scene: its camera block (688 bytes) and its geometry drawn into the G-buffer instead of the ground.
    QByteArray cameraBlock;
    std::function<void()> geometry;
    // Replaces the scattering stand-in (the volumetrics step of the frame) when set.
    std::function<void()> volumetrics;
};

struct SResult
{
    QImage image; // the output at the renderer's render size (sRGB bytes with luma in alpha), top row first
    bool ok = false;
};

// Sun (or moon) direction in the camera frame: elevation above the horizon and azimuth to the right of the view.
QVector3D directionAt(double elevationDegrees, double azimuthDegrees);

class CScene
{
public:
    explicit CScene(AtmosphereGLModel& model);
    ~CScene();
    // Builds the renderer with the lighting passes, the stand-in programs and the blocks on the current context;
    // false when a program does not build.
    bool build();
    // Renders content.frames frames for a viewport of the given size and reads the last one back (at the render
    // size: the viewport rounded up to whole 32-pixel tiles).
    SResult render(const QSize& size, const QVector3D& sun, const QVector3D& moon,
                   const SContent& content = SContent());
    CDeferredRenderer& deferredRenderer() { return *renderer; }
    // Whether build() lets the lighting passes read the atmosphere tables through their slots' samplers (on the
    // bindless substitute; off: through the bindless functions).
    bool tableSlotSamplers = true;
    // Whether build() lets frames without local lights run the lighting programs built without the light loop.
    bool noLightPrograms = true;
    // The frame's camera (uniform 0), global settings (7), atmosphere (1, 2) and exposure (3) blocks, as render
    // binds them.
    void bindFrameBlocks(const QSize& size, const QVector3D& sun, const QVector3D& moon);
    // The same with a camera block of the caller's.
    void bindFrameBlocks(const QByteArray& cameraBlock);

private:
    void bindLight(float intensity);

    AtmosphereGLModel& model;
    std::unique_ptr<CDeferredRenderer> renderer;
    GLProgram ground, lake, scatteringFill;
    GLVertexArray vertexArray;
    GLBuffer cameraBuffer, settingsBuffer, preexposeBuffer, lightTable, lightInstances, lightCount;
};
} // namespace litframe
