#pragma once

// Shared pieces of the atmosphere tests: a context provider over the test context, the GL test fixture with the
// bindless substitute loaded, read-back of float textures and buffers, and CPU references written from the
// atmosphere's definitions (not from the shaders).

#include "GLTestFixture.h"
#include "StubViewer.h"
#include "app/IContextProvider.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <vector>

class TestContextProvider : public StubViewer, public IContextProvider
{};

class AtmosphereGLTest : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        loadSubstitutes();
    }

protected:
    // Level 0 of a texture as RGBA floats (row-major, x fastest, then y, then z).
    static std::vector<float> readTexture(GLuint texture, int texels)
    {
        std::vector<float> data(static_cast<size_t>(texels) * 4);
        gl()->glGetTextureImage(texture, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(data.size() * sizeof(float)),
                                data.data());
        return data;
    }
    static std::vector<unsigned char> readBuffer(GLuint buffer, int bytes)
    {
        std::vector<unsigned char> data(static_cast<size_t>(bytes));
        gl()->glGetNamedBufferSubData(buffer, 0, bytes, data.data());
        return data;
    }
};

// The suite shares one atmosphere model at the reduced precision, initialised on the test context.
class AtmosphereModelTest : public AtmosphereGLTest
{
public:
    static void SetUpTestSuite()
    {
        AtmosphereGLTest::SetUpTestSuite();
        provider = new TestContextProvider;
        model = new AtmosphereGLModel(SAtmospherePrecision::reduced());
        model->initialize(provider);
    }
    static void TearDownTestSuite()
    {
        model->releaseGL();
        delete model;
        delete provider;
        model = nullptr;
        provider = nullptr;
        AtmosphereGLTest::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        AtmosphereGLTest::SetUp();
        ASSERT_TRUE(model && model->isInitialized());
    }

    static inline TestContextProvider* provider = nullptr;
    static inline AtmosphereGLModel* model = nullptr;
};

namespace atmoref
{
constexpr double kBottom = 6371.0;
constexpr double kTop = 6451.0;
inline double horizon()
{
    return std::sqrt(kTop * kTop - kBottom * kBottom);
}
inline double uToX(double u, double n)
{
    return (u - 0.5 / n) / (1.0 - 1.0 / n);
}
inline double xToU(double x, double n)
{
    return x * (1.0 - 1.0 / n) + 0.5 / n;
}
inline double distanceToTop(double r, double mu)
{
    return std::max(0.0, -r * mu + std::sqrt(std::max(0.0, r * r * (mu * mu - 1.0) + kTop * kTop)));
}
// (r, mu) of transmittance table coordinates: x = (d - (top - r)) / (rho + H - (top - r)), y = rho / H.
inline void transmittanceRMu(double u, double v, int w, int h, double& r, double& mu)
{
    const double H = horizon();
    const double xMu = std::clamp(uToX(u, w), 0.0, 1.0);
    const double rho = H * std::clamp(uToX(v, h), 0.0, 1.0);
    r = std::sqrt(rho * rho + kBottom * kBottom);
    const double dMin = kTop - r;
    const double d = dMin + xMu * (rho + H - dMin);
    mu = d == 0.0 ? 1.0 : std::clamp((H * H - rho * rho - d * d) / (2.0 * r * d), -1.0, 1.0);
}
// Transmittance to the top of the atmosphere by the trapezoid rule (both ends weighted 0.5).
inline void transmittance(double r, double mu, double mieExtinction, int intervals, double out[3])
{
    const double ext[3] = {0.0064804, 0.0112628, 0.0256441};
    const double ozone[3] = {0.0017277, 0.0018809, 0.00012446};
    const double dx = distanceToTop(r, mu) / intervals;
    double dR = 0, dM = 0, dO = 0;
    for (int i = 0; i <= intervals; ++i) {
        const double t = i * dx;
        const double hgt = std::sqrt(t * t + 2 * r * mu * t + r * r) - kBottom;
        const double w = (i == 0 || i == intervals) ? 0.5 : 1.0;
        dR += w * std::exp(-hgt / 8.0);
        dM += w * std::exp(-hgt / 1.2);
        dO += w * (hgt < 10 || hgt > 40 ? 0.0 : hgt < 25 ? (hgt - 10) / 15 : (40 - hgt) / 15);
    }
    for (int c = 0; c < 3; ++c)
        out[c] = std::exp(-(ext[c] * dR + mieExtinction * dM + ozone[c] * dO) * dx);
}
} // namespace atmoref
