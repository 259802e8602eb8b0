#pragma once

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"

#include <QList>
#include <QSize>
#include <QString>

class IViewer;
struct SVisualCloud;

// The cloud layer of the 3D view: the first cloud of type 14 in the controller's cloud list, drawn as a
// tessellated spherical cap (half-width = the cloud's range, at its height plus the frame's altitude offset) with a
// cellular-noise coverage into a two-layer half-size target: the far shell in layer 0, the near shell in layer 1
// (reverse depth in a DEPTH_COMPONENT32F array, coverage in an R16F array). The aerial scattering pass reads both
// layers (units 28 and 31). It also holds the cloud and cirrus image arrays and the cloud noise buffer.
// Everything runs on the GUI thread with the view's context current; the camera block is bound at uniform 0.
class CCloudLayerRenderer
{
public:
    struct SParameters
    {
        QString imagePrefix = QStringLiteral(":/"); // ":/Clouds_N.png", ":/Cirrus_N.png", ":/cloudNoise.dat"
        int cloudImages = 16;
        int cirrusImages = 4;
    };
    static constexpr int kDepthUnit = 28;
    static constexpr int kCoverageUnit = 31;

    CCloudLayerRenderer();
    explicit CCloudLayerRenderer(const SParameters& parameters);
    ~CCloudLayerRenderer();
    CCloudLayerRenderer(const CCloudLayerRenderer&) = delete;
    CCloudLayerRenderer& operator=(const CCloudLayerRenderer&) = delete;

    // Builds the shell program and loads the image arrays and the noise buffer in the view's context (made current
    // first) or the current one. False when the context lacks tessellation or the program does not build (logged).
    bool initialize(IViewer* view = nullptr);
    void releaseGL();
    bool isInitialized() const { return m_program.isValid(); }

    // (Re)creates the two-layer target for the renderer's half render size; nothing when the size is unchanged.
    void resizeTarget(const QSize& halfSize);
    QSize targetSize() const { return m_size; }

    // Draws the cloud layer of the list for the frame (the camera's view matrix, metres added to the layer's
    // height). Returns whether a layer was drawn; without one (no type-14 cloud, an empty or invalid range, no
    // target) the target is cleared and the scattering pass must not use the shells.
    bool render(const QList<SVisualCloud>& clouds, const Matrix4x4D& view, float altitudeOffset);
    // The shells' depth and coverage arrays at units 28 and 31 for the scattering pass.
    void bindForScattering() const;

    GLuint depthArray() const { return m_depth; }
    GLuint coverageArray() const { return m_coverage; }
    GLuint framebuffer() const { return m_framebuffer; }
    const Matrix4x4D& localToCamera() const { return m_localToCamera; }
    GLuint cloudImageArray() const { return m_cloudImages; }
    GLuint cirrusImageArray() const { return m_cirrusImages; }
    int loadedCloudImages() const { return m_loadedCloudImages; }
    int loadedCirrusImages() const { return m_loadedCirrusImages; }
    GLuint noiseBuffer() const { return m_noise; }
    int noiseVectors() const { return m_noiseVectors; }

private:
    GLTexture loadImageArray(const QString& pattern, int count, int& loaded);
    void loadNoise();
    void clearTarget();

    SParameters m_parameters;
    GLProgram m_program;
    GLVertexArray m_vertexArray;
    GLTexture m_cloudImages, m_cirrusImages;
    int m_loadedCloudImages = 0;
    int m_loadedCirrusImages = 0;
    GLBuffer m_noise;
    int m_noiseVectors = 0;
    GLTexture m_depth, m_coverage;
    GLFramebuffer m_framebuffer;
    QSize m_size;
    Matrix4x4D m_localToCamera;
};
