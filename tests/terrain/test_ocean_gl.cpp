// The FFT ocean on llvmpipe at a lowered size: the spectrum transform and the FFT passes against a CPU transform
// (a plain DFT of the stated sign) of the same amplitudes at the same time, the slope-variance table against its
// formula, and what plain-colour mode and unusable parameters leave alone.
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "terrain/water/CWaterRenderer.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"

#include <QFloat16>
#include <QVector3D>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

ocean::SWaterParameters testParameters(int size = 32, int passes = 5)
{
    ocean::SWaterParameters p;
    p.fftSize = size;
    p.fftPasses = passes;
    return p;
}

double half(float v)
{
    return double(float(qfloat16(v)));
}

float halfBits(quint16 bits)
{
    float out = 0.0f;
    qFloatFromFloat16(&out, reinterpret_cast<const qfloat16*>(&bits), 1);
    return out;
}

// The layers of FFT array A as the GPU computes them, on the CPU: the spectrum transform at time t (seconds) from
// the half-float amplitudes, then a DFT with e^{-2 pi i m n / N} along x and then along y. [layer][texel][pair].
std::vector<std::vector<std::array<Complex, 2>>> cpuSimulation(const ocean::SWaterParameters& p,
                                                               const ocean::SSpectrumData& d, double t)
{
    const int n = p.fftSize;
    std::vector<std::vector<std::array<Complex, 2>>> layers(5, std::vector<std::array<Complex, 2>>(size_t(n * n)));
    auto amplitude = [&](int g, int x, int y) { return Complex(half(d.re(g, x, y)), half(d.im(g, x, y))) * std::sqrt(2.0); };
    const Complex i1(0.0, 1.0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int qx = (n - x) % n;
            const int qy = (n - y) % n;
            Complex h[4], slope[4], displacement[4];
            for (int g = 0; g < 4; ++g) {
                const double dk = 2.0 * kPi / p.gridSizes[size_t(g)];
                const double kx = ocean::signedIndex(x, n) * dk;
                const double ky = ocean::signedIndex(y, n) * dk;
                const double k = std::sqrt(kx * kx + ky * ky);
                const double w = std::sqrt(9.81 * k * (1.0 + k * k / (370.0 * 370.0)));
                h[g] = amplitude(g, x, y) * std::exp(i1 * (w * t)) + std::conj(amplitude(g, qx, qy)) * std::exp(-i1 * (w * t));
                slope[g] = i1 * kx * h[g] + i1 * (i1 * ky * h[g]);
                displacement[g] = k > 0.0 ? i1 * (kx / k) * h[g] + i1 * (i1 * (ky / k) * h[g]) : Complex();
            }
            const size_t at = size_t(y * n + x);
            layers[0][at] = {h[0] + i1 * h[1], h[2] + i1 * h[3]};
            layers[1][at] = {slope[0], slope[1]};
            layers[2][at] = {slope[2], slope[3]};
            layers[3][at] = {displacement[0], displacement[1]};
            layers[4][at] = {displacement[2], displacement[3]};
        }
    for (auto& layer : layers) {
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::array<Complex, 2>> out(layer.size());
            for (int y = 0; y < n; ++y)
                for (int m = 0; m < n; ++m)
                    for (int c = 0; c < 2; ++c) {
                        Complex sum;
                        for (int k = 0; k < n; ++k) {
                            const Complex v = pass == 0 ? layer[size_t(y * n + k)][size_t(c)] : layer[size_t(k * n + y)][size_t(c)];
                            sum += v * std::exp(Complex(0.0, -2.0 * kPi * m * k / n));
                        }
                        if (pass == 0)
                            out[size_t(y * n + m)][size_t(c)] = sum;
                        else
                            out[size_t(m * n + y)][size_t(c)] = sum;
                    }
            layer = out;
        }
    }
    return layers;
}

std::vector<float> readArray(QOpenGLFunctions_4_5_Compatibility* f, GLuint texture, int n, int layers)
{
    std::vector<float> out(size_t(n * n * layers * 4));
    f->glGetTextureImage(texture, 0, GL_RGBA, GL_FLOAT, GLsizei(out.size() * sizeof(float)), out.data());
    return out;
}

class CameraBlock
{
public:
    explicit CameraBlock(float timeStampMs)
    {
        SCameraBlock block{};
        block.timeStamp = timeStampMs;
        auto* f = currentGLFunctions();
        f->glCreateBuffers(1, &buffer);
        f->glNamedBufferStorage(buffer, sizeof block, &block, 0);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffer);
    }
    ~CameraBlock() { currentGLFunctions()->glDeleteBuffers(1, &buffer); }

private:
    GLuint buffer = 0;
};
} // namespace

class OceanGL : public GLTest
{
};

// The GPU's heights, slopes and displacements equal a CPU transform of the same amplitudes at the same time within
// half-float precision, and the result ends in array A.
TEST_F(OceanGL, SimulationEqualsTheCpuTransform)
{
    CWaterRenderer water(testParameters());
    ASSERT_TRUE(water.initialize());
    const float timeStampMs = 2345.0f;
    const CameraBlock camera(timeStampMs);
    water.simulateWaves();
    expectNoGLError("simulation");
    const int n = water.parameters().fftSize;
    const std::vector<float> gpu = readArray(gl(), water.fftArray(), n, 5);
    const auto cpu = cpuSimulation(water.parameters(), water.spectrum(), double(timeStampMs) * 0.001);
    for (int layer = 0; layer < 5; ++layer) {
        double largest = 0.0;
        for (const auto& texel : cpu[size_t(layer)])
            for (const Complex& c : texel)
                largest = std::max({largest, std::abs(c.real()), std::abs(c.imag())});
        ASSERT_GT(largest, 0.0) << "layer " << layer;
        // Half floats: every one of the 11 stores rounds to 11 bits, and sums of 32 x 32 terms carry it.
        const double tolerance = 1e-2 * largest;
        int wrong = 0;
        for (int texel = 0; texel < n * n; ++texel) {
            const float* g = &gpu[size_t((layer * n * n + texel) * 4)];
            const auto& c = cpu[size_t(layer)][size_t(texel)];
            const double expected[4] = {c[0].real(), c[0].imag(), c[1].real(), c[1].imag()};
            for (int k = 0; k < 4; ++k)
                if (std::abs(double(g[k]) - expected[k]) > tolerance && wrong++ < 5) {
                    ADD_FAILURE() << "layer " << layer << " texel " << texel % n << ", " << texel / n << " component "
                                  << k << ": " << g[k] << " instead of " << expected[k];
                }
        }
        EXPECT_EQ(wrong, 0) << "layer " << layer;
    }
    water.releaseGL();
}

// Four and two FFT steps per dispatch give the bits of one step per dispatch, with step counts that need four only
// (4, 8), four then one (5), four then two (6) and two then one (3), and the result still ends in array A.
TEST_F(OceanGL, GroupedFftStepsGiveTheSameBits)
{
    const float timeStampMs = 2345.0f;
    const CameraBlock camera(timeStampMs);
    using P = std::pair<int, int>;
    for (const auto& [size, passes] : {P{8, 3}, P{16, 4}, P{32, 5}, P{64, 6}, P{256, 8}}) {
        // One renderer for both: each one draws its own random phases.
        CWaterRenderer water(testParameters(size, passes));
        ASSERT_TRUE(water.initialize());
        std::vector<float> results[2];
        for (const bool fused : {false, true}) {
            water.setFusedFftSteps(fused);
            water.simulateWaves();
            expectNoGLError("simulation");
            results[fused ? 1 : 0] = readArray(gl(), water.fftArray(), size, 5);
        }
        water.releaseGL();
        ASSERT_EQ(results[0].size(), results[1].size());
        int differing = 0;
        for (size_t i = 0; i < results[0].size(); ++i)
            if (std::memcmp(&results[0][i], &results[1][i], sizeof(float)) != 0 && differing++ < 5)
                ADD_FAILURE() << "size " << size << " value " << i << ": " << results[1][i] << " instead of "
                              << results[0][i];
        EXPECT_EQ(differing, 0) << "size " << size;
        // Not a trivial pass: the waves are there.
        EXPECT_GT(*std::max_element(results[1].begin(), results[1].end()), 0.0f) << "size " << size;
    }
}

// The table holds the delta plus the filtered slope variance of the stored amplitudes; with a zero filter width
// (a = c = 0) only the delta. The delta is half the theoretic minus the resolved variance.
TEST_F(OceanGL, SlopeVarianceTableFollowsItsFormula)
{
    const ocean::SWaterParameters p = testParameters(16, 4);
    CWaterRenderer water(p);
    ASSERT_TRUE(water.initialize());
    const ocean::COceanSpectrum spectrum(p);
    EXPECT_NEAR(water.varianceDelta(),
                0.5 * (spectrum.theoreticSlopeVariance() - ocean::resolvedSlopeVariance(p, water.spectrum())), 1e-9);
    const int v = p.slopeVarianceSize;
    std::vector<float> table(size_t(v * v * v));
    gl()->glGetTextureImage(water.slopeVarianceTexture(), 0, GL_RED, GL_FLOAT, GLsizei(table.size() * sizeof(float)),
                            table.data());
    const ocean::SSpectrumData& d = water.spectrum();
    const int n = p.fftSize;
    for (int c = 0; c < v; ++c)
        for (int b = 0; b < v; ++b)
            for (int a = 0; a < v; ++a) {
                const double fa = std::pow(double(a) / (v - 1), 4.0) * 10.0;
                const double fc = std::pow(double(c) / (v - 1), 4.0) * 10.0;
                const double fb = (2.0 * b / (v - 1) - 1.0) * std::sqrt(fa * fc);
                double sum = water.varianceDelta();
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x)
                        for (int g = 0; g < 4; ++g) {
                            const double dk = 2.0 * kPi / p.gridSizes[size_t(g)];
                            const double kx = ocean::signedIndex(x, n) * dk;
                            const double ky = ocean::signedIndex(y, n) * dk;
                            const double w = 1.0 - std::exp(-0.5 * fa * kx * kx - fb * kx * ky - 0.5 * fc * ky * ky);
                            const double re = half(d.re(g, x, y));
                            const double im = half(d.im(g, x, y));
                            sum += kx * kx * w * w * (re * re + im * im) * 2.0;
                        }
                const float got = table[size_t((c * v + b) * v + a)];
                EXPECT_NEAR(got, sum, std::abs(sum) * 2e-3 + 1e-6) << a << ", " << b << ", " << c;
                if (a == 0 && c == 0) {
                    EXPECT_NEAR(got, half(float(water.varianceDelta())), 1e-6);
                }
            }
    expectNoGLError("slope variances");
    water.releaseGL();
}

// Plain colour: no simulation runs and the arrays keep what they hold. Unusable sizes: nothing is built, nothing
// runs, no GL error. A second initialize continues the phase generator (new phases).
TEST_F(OceanGL, PlainColourBadSizesAndReinitialisation)
{
    CWaterRenderer water(testParameters(16, 4));
    ASSERT_TRUE(water.initialize());
    const std::vector<float> firstSpectrum = water.spectrum().grids12;
    const float marker[4] = {0.25f, -0.5f, 1.0f, 2.0f};
    gl()->glClearTexImage(water.fftArray(), 0, GL_RGBA, GL_FLOAT, marker);
    water.setPlainColor(true);
    const CameraBlock camera(1000.0f);
    water.simulateWaves();
    const std::vector<float> kept = readArray(gl(), water.fftArray(), 16, 5);
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], marker[i % 4]) << i;

    ASSERT_TRUE(water.initialize());
    EXPECT_NE(water.spectrum().grids12, firstSpectrum);
    water.releaseGL();

    LogCapture log;
    CWaterRenderer wrong(testParameters(16, 3));
    EXPECT_FALSE(wrong.initialize());
    wrong.simulateWaves();
    EXPECT_EQ(wrong.fftArray(), 0u);
    EXPECT_EQ(log.count(QStringLiteral("not usable")), 1);
    expectNoGLError("plain colour and bad sizes");
}

namespace
{
// One tile of sea seen from straight above: terrain map arrays of one layer (flat ground 20 m under the sea level,
// the material map's water bit and full coverage everywhere), the tile's record, a camera 320 m above the tile's
// centre looking down (camera x and y along the tile's t.x and t.y, the local frame's axes) and a water G-buffer
// of 64 x 64.
class SeaTile
{
public:
    static constexpr int kSize = 64;
    static constexpr double kHalfExtent = 0.00004; // Earth radii: the tile spans 510 m, more than the view
    static constexpr double kAltitude = 0.00005;

    SeaTile()
    {
        auto* f = currentGLFunctions();
        surfaceMask = array(GL_RGBA8, 16);
        const std::vector<quint8> white(16 * 16 * 4, 255);
        f->glTextureSubImage3D(surfaceMask, 0, 0, 0, 0, 16, 16, 1, GL_RGBA, GL_UNSIGNED_BYTE, white.data());
        coordMap = array(GL_RGB32F, 13);
        std::vector<float> coords;
        for (int j = 0; j < 13; ++j)
            for (int i = 0; i < 13; ++i) {
                const double tx = (i + 0.5 - 1.5) / 10.0, ty = (j + 0.5 - 1.5) / 10.0;
                coords.insert(coords.end(), {float((2.0 * tx - 1.0) * kHalfExtent), float((2.0 * ty - 1.0) * kHalfExtent), 0.0f});
            }
        f->glTextureSubImage3D(coordMap, 0, 0, 0, 0, 13, 13, 1, GL_RGB, GL_FLOAT, coords.data());
        heightMap = array(GL_R32F, 16);
        const std::vector<float> ground(16 * 16, float(-20.0 / 6371000.0));
        f->glTextureSubImage3D(heightMap, 0, 0, 0, 0, 16, 16, 1, GL_RED, GL_FLOAT, ground.data());
        materialMap = array(GL_RGBA8UI, 16);
        std::vector<quint8> water(16 * 16 * 4, 0);
        for (size_t i = 0; i < water.size(); i += 4)
            water[i] = 128; // the water bit; body 0
        f->glTextureSubImage3D(materialMap, 0, 0, 0, 0, 16, 16, 1, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, water.data());
        waterHeightMap = array(GL_RG32F, 16);
        std::vector<float> level(16 * 16 * 2, 0.0f);
        for (size_t i = 1; i < level.size(); i += 2)
            level[i] = 1.0f; // level 0 with weight 1: the sea
        f->glTextureSubImage3D(waterHeightMap, 0, 0, 0, 0, 16, 16, 1, GL_RG, GL_FLOAT, level.data());

        SCameraBlock c{};
        const float fovy = float(kPi / 3.0);
        c.projectionRow[0] = c.projectionRow[2] = 1.0f / std::tan(0.5f * fovy);
        c.nearPlane = 1e-6f;
        c.unitsToMeters = 6371000.0f;
        c.metersToUnits = float(1.0 / 6371000.0);
        c.viewport[2] = c.viewport[3] = kSize;
        c.fovx = c.fovy = fovy;
        c.lodFactor = 10.0f;
        c.timeStamp = 1500.0f;
        for (int i = 0; i < 4; ++i)
            c.cameraToLocal[5 * i] = c.localToCamera[5 * i] = 1.0f;
        c.cameraToLocal[14] = float(kAltitude); // camera space sits kAltitude above the local frame's origin
        c.localToCamera[14] = float(-kAltitude);
        f->glCreateBuffers(1, &cameraBuffer);
        f->glNamedBufferStorage(cameraBuffer, sizeof c, &c, 0);

        const float waters[256 * 4] = {}; // body 0: the sea (mean depth 0)
        f->glCreateBuffers(1, &waterBuffer);
        f->glNamedBufferStorage(waterBuffer, sizeof waters, waters, 0);

        f->glCreateTextures(GL_TEXTURE_2D, 1, &packed);
        f->glTextureStorage2D(packed, 1, GL_RGBA32UI, kSize, kSize);
        f->glCreateFramebuffers(1, &fbo);
        f->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, packed, 0);
    }

    ~SeaTile()
    {
        auto* f = currentGLFunctions();
        for (GLuint* t : {&surfaceMask, &coordMap, &heightMap, &materialMap, &waterHeightMap, &packed})
            f->glDeleteTextures(1, t);
        for (GLuint* b : {&cameraBuffer, &waterBuffer, &tileBuffer})
            f->glDeleteBuffers(1, b);
        f->glDeleteFramebuffers(1, &fbo);
    }

    // Draws the tile with the visibility flag into a cleared G-buffer and returns the records, bottom row first.
    std::vector<quint32> draw(CWaterRenderer& water, quint32 visibilityFlag) { return draw(water, {visibilityFlag}, 0); }
    // The same with a record of the tile per visibility flag, tilesPerDraw records per draw (0: one draw of all).
    std::vector<quint32> draw(CWaterRenderer& water, const std::vector<quint32>& visibilityFlags, int tilesPerDraw)
    {
        auto* f = currentGLFunctions();
        std::vector<STileRecord> tiles(visibilityFlags.size());
        for (size_t r = 0; r < tiles.size(); ++r) {
            STileRecord& tile = tiles[r];
            tile.level = 10;
            tile.visibilityFlag = visibilityFlags[r];
            tile.lodCount = 1;
            tile.origin[2] = 1.0;
            for (int i = 0; i < 4; ++i)
                tile.tileToCamera[5 * i] = 1.0f;
            tile.tileToCamera[14] = float(-kAltitude);
        }
        f->glDeleteBuffers(1, &tileBuffer);
        f->glCreateBuffers(1, &tileBuffer);
        f->glNamedBufferStorage(tileBuffer, GLsizeiptr(tiles.size() * sizeof(STileRecord)), tiles.data(), 0);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 12, waterBuffer);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, tileBuffer);
        f->glBindTextureUnit(0, surfaceMask);
        f->glBindTextureUnit(2, coordMap);
        f->glBindTextureUnit(4, heightMap);
        f->glBindTextureUnit(5, materialMap);
        f->glBindTextureUnit(8, waterHeightMap);
        f->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f->glViewport(0, 0, kSize, kSize);
        const GLuint zero[4] = {0, 0, 0, 0};
        f->glClearNamedFramebufferuiv(fbo, GL_COLOR, 0, zero);
        f->glDisable(GL_DEPTH_TEST);
        water.simulateWaves();
        const int records = int(tiles.size());
        if (tilesPerDraw > 0)
            water.drawSurface(records, GLsizeiptr(sizeof(STileRecord)), tilesPerDraw);
        else
            water.drawSurface(records);
        std::vector<quint32> out(size_t(kSize * kSize * 4));
        f->glGetTextureImage(packed, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GLsizei(out.size() * 4), out.data());
        f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return out;
    }

    static const quint32* record(const std::vector<quint32>& image, int x, int y)
    {
        return &image[size_t((y * kSize + x) * 4)];
    }

private:
    static GLuint array(GLenum format, int size)
    {
        GLuint t = 0;
        auto* f = currentGLFunctions();
        f->glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
        f->glTextureStorage3D(t, 1, format, size, size, 1);
        const bool integer = format == GL_RGBA8UI;
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, integer ? GL_NEAREST : GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, integer ? GL_NEAREST : GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        return t;
    }

    GLuint surfaceMask = 0, coordMap = 0, heightMap = 0, materialMap = 0, waterHeightMap = 0;
    GLuint cameraBuffer = 0, waterBuffer = 0, tileBuffer = 0, packed = 0, fbo = 0;
};

QVector3D normalOf(const quint32* r)
{
    const float px = halfBits(quint16(r[1] & 0xFFFF)), py = halfBits(quint16(r[1] >> 16));
    const float p2 = px * px + py * py;
    return QVector3D(2.0f * px, 2.0f * py, 1.0f - p2) / (1.0f + p2);
}
} // namespace

// The sea seen from above: in plain-colour mode a flat surface facing the camera, covered, 20 m deep (the ground
// under the level) and smooth; with waves the normals vary and tilt; only the quadrants the tile's record asks for
// are drawn (quadrant 0 is the image's lower left), and a tile without the water bit draws nothing.
TEST_F(OceanGL, SurfaceWritesTheWaterGBuffer)
{
    // Grids of 400, 100, 25 and 6 m resolve waves at this size and distance.
    ocean::SWaterParameters p = testParameters(16, 4);
    p.gridSizes = {400.0f, 100.0f, 25.0f, 6.0f};
    CWaterRenderer water(p);
    ASSERT_TRUE(water.initialize());
    SeaTile sea;

    water.setPlainColor(true);
    const std::vector<quint32> flat = sea.draw(water, 0x80u | 0xFu);
    expectNoGLError("plain surface");
    const quint32* centre = SeaTile::record(flat, 32, 32);
    EXPECT_EQ(centre[0] & 0xFFu, 255u) << "coverage";
    const QVector3D n = normalOf(centre);
    EXPECT_NEAR(n.z(), 1.0f, 1e-3f);
    const float depth = halfBits(quint16(centre[3] & 0xFFFF));
    EXPECT_NEAR(depth, 20.0f, 0.1f);
    int covered = 0;
    for (int y = 0; y < SeaTile::kSize; ++y)
        for (int x = 0; x < SeaTile::kSize; ++x)
            covered += (SeaTile::record(flat, x, y)[0] & 0xFFu) != 0 ? 1 : 0;
    EXPECT_EQ(covered, SeaTile::kSize * SeaTile::kSize); // the tile spans more than the view

    water.setPlainColor(false);
    const std::vector<quint32> waves = sea.draw(water, 0x80u | 0xFu);
    expectNoGLError("wave surface");
    float lowest = 1.0f;
    QVector3D first = normalOf(SeaTile::record(waves, 5, 5));
    bool varies = false;
    for (int y = 4; y < SeaTile::kSize; y += 8)
        for (int x = 4; x < SeaTile::kSize; x += 8) {
            const quint32* r = SeaTile::record(waves, x, y);
            ASSERT_NE(r[0] & 0xFFu, 0u) << x << ", " << y;
            const QVector3D w = normalOf(r);
            lowest = std::min(lowest, w.z());
            varies = varies || (w - first).length() > 1e-3f;
            EXPECT_GT(((r[0] >> 8) & 0xFFu), 0u) << "roughness at " << x << ", " << y;
        }
    EXPECT_TRUE(varies);
    EXPECT_LT(lowest, 0.9999f);

    const std::vector<quint32> quadrant = sea.draw(water, 0x80u | 0x1u);
    EXPECT_NE(SeaTile::record(quadrant, 8, 8)[0], 0u);   // lower left: quadrant 0
    EXPECT_EQ(SeaTile::record(quadrant, 56, 8)[0], 0u);  // lower right: quadrant 1
    EXPECT_EQ(SeaTile::record(quadrant, 8, 56)[0], 0u);  // upper left: quadrant 2
    EXPECT_EQ(SeaTile::record(quadrant, 56, 56)[0], 0u); // upper right: quadrant 3

    const std::vector<quint32> dry = sea.draw(water, 0xFu);
    for (size_t i = 0; i < dry.size(); ++i)
        ASSERT_EQ(dry[i], 0u) << "a tile without the water bit drew at " << i / 4;
    expectNoGLError("surface");
    water.releaseGL();
}

// The surface is drawn a tile per draw: four records of the tile with a quadrant each give the G-buffer of one
// record with all four, in one draw, a record per draw and three per draw (a short last draw), with waves.
TEST_F(OceanGL, TilesDrawnOnePerDrawMatchOneDrawOfThemAll)
{
    ocean::SWaterParameters p = testParameters(16, 4);
    p.gridSizes = {400.0f, 100.0f, 25.0f, 6.0f};
    CWaterRenderer water(p);
    ASSERT_TRUE(water.initialize());
    SeaTile sea;
    const std::vector<quint32> whole = sea.draw(water, 0x80u | 0xFu);
    const std::vector<quint32> quarters = {0x81u, 0x82u, 0x84u, 0x88u};
    for (const int perDraw : {0, 1, 3})
        EXPECT_TRUE(sea.draw(water, quarters, perDraw) == whole) << perDraw << " records per draw";
    expectNoGLError("water a tile per draw");
}

VIEWER_GL_TEST_MAIN()
