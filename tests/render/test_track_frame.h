#pragma once

// A 64 x 64 frame for the track and figure tests: a camera block (uniform block 0) for a camera looking at a
// geocentric point from eye with a 90-degree reversed infinite projection (lengths in Earth radii), a scene depth
// texture at unit 9 holding one value, and zero-to-one clip control while it lives.

#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "geo/Geocentric.h"
#include "geo/Matrix4x4D.h"
#include "scene3d/core/FrameCameraBlock.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstring>
#include <vector>

namespace tracktest
{
constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kEarth = 6371000.0;

class Provider : public IContextProvider
{};

inline Vector3D geo(double latDeg, double lonDeg, double altitudeM)
{
    return geoToUnitSphere(latDeg * kDeg, lonDeg * kDeg, altitudeM / kEarth);
}

class Frame
{
public:
    static constexpr int kSize = 64;

    // A camera above (lat, lon) at altitude metres looking straight down, north up.
    Frame(double latDeg, double lonDeg, double altitudeM, float sceneDepth = 0.0f, const float* sun = nullptr)
        : target(kSize, kSize)
    {
        view.lookAt(geo(latDeg, lonDeg, altitudeM), geo(latDeg, lonDeg, 0.0), Vector3D(0, 1, 0));
        SCameraBlock c;
        std::memset(&c, 0, sizeof(c));
        const float n = 1e-7f;
        const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, n, 0};
        std::memcpy(c.projectionMatrix, projection, sizeof(projection));
        std::memcpy(c.projectionMatrixUnjittered, projection, sizeof(projection));
        c.nearPlane = n;
        c.unitsToMeters = float(kEarth);
        c.metersToUnits = float(1.0 / kEarth);
        c.viewport[2] = kSize;
        c.viewport[3] = kSize;
        c.sunDirection[2] = 1.0f; // towards the camera
        if (sun)
            std::memcpy(c.sunDirection, sun, 3 * sizeof(float));
        auto* g = currentGLFunctions();
        cameraBuffer = GLBuffer::create();
        g->glNamedBufferStorage(cameraBuffer, sizeof(c), &c, 0);
        g->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        depth = GLTexture::create(GL_TEXTURE_2D);
        g->glTextureStorage2D(depth, 1, GL_R32F, kSize, kSize);
        const std::vector<float> values(size_t(kSize * kSize), sceneDepth);
        g->glTextureSubImage2D(depth, 0, 0, 0, kSize, kSize, GL_RED, GL_FLOAT, values.data());
        g->glBindTextureUnit(9, depth);
        g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        g->glClearColor(0, 0, 0, 1);
        g->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    ~Frame()
    {
        auto* g = currentGLFunctions();
        g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g->glBindTextureUnit(9, 0);
        g->glDisable(GL_BLEND);
    }

    // Red, green and blue of a pixel (GL order: y = 0 is the bottom row).
    int red(int x, int y) const { return qRed(target.pixel(x, y)); }
    int green(int x, int y) const { return qGreen(target.pixel(x, y)); }
    int blue(int x, int y) const { return qBlue(target.pixel(x, y)); }
    // The brightest value of one channel (0 red, 1 green, 2 blue) in a column between rows y0 and y1.
    int columnMax(const QImage& image, int x, int y0, int y1, int channel) const
    {
        int best = 0;
        for (int y = y0; y <= y1; ++y) {
            const QRgb p = image.pixel(x, kSize - 1 - y);
            const int v = channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : qBlue(p);
            best = std::max(best, v);
        }
        return best;
    }

    GLOffscreenTarget target;
    Matrix4x4D view;
    GLBuffer cameraBuffer;
    GLTexture depth;
};
} // namespace tracktest
