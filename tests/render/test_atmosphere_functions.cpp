// Atmosphere and colour shader functions, evaluated on the GPU by a compute harness and compared with CPU
// references written from their definitions.
#include "AtmosphereTestSupport.h"
#include "GLFunctionHarness.h"
#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <array>
#include <cstring>

namespace
{
using Args = glharness::Args;
using Result = glharness::Result;

// Camera block bytes (std140, 688 bytes) with the fields the library reads.
struct CameraBytes
{
    unsigned char bytes[688] = {};
    void setFloat(int offset, float v) { std::memcpy(bytes + offset, &v, 4); }
    void setVec4(int offset, float x, float y, float z, float w)
    {
        const float v[4] = {x, y, z, w};
        std::memcpy(bytes + offset, v, 16);
    }
};

// The camera 1 km above the ground with the zenith along +y; a fog of k = 2/km, H = 0.5 km up to 0.3 km around a
// centre 5 km ahead (-z) within 3 km.
CameraBytes defaultCamera(double altitudeKm = 1.0)
{
    CameraBytes c;
    c.setVec4(192, 0.0f, 0.7071068f, -0.7071068f, 1.0f); // sun direction
    c.setVec4(224, 0.0f, static_cast<float>(-(1.0 + altitudeKm / 6371.0)), 0.0f, 1.0f);
    const quint32 on = 1;
    std::memcpy(c.bytes + 240, &on, 4); // useFog
    c.setFloat(256, 0.5f);              // fogCharacteristicHeight
    c.setFloat(260, 2.0f);              // fogExtinctionCoefficient
    c.setFloat(264, 3.0f);              // fogRadius
    c.setFloat(268, 0.9f);              // fogAlbedo
    c.setVec4(272, 0.0f, -1.0f, -5.0f, 1.0f);
    c.setFloat(288, 0.3f); // fogHeight
    return c;
}

float fractf(float x)
{
    return x - std::floor(x);
}

// hash32 and hash33 in single precision, step by step as defined.
std::array<float, 3> hash32(float px, float py)
{
    px = fractf(px * 5.3987f);
    py = fractf(py * 5.4421f);
    const float d = py * (px + 21.5351f) + px * (py + 14.3137f);
    px += d;
    py += d;
    return {fractf(95.4307f * px * py), fractf(97.5901f * px * py), fractf(93.8369f * px * py)};
}

std::array<float, 3> hash33(float x, float y, float z)
{
    x = fractf(x * 443.8975f);
    y = fractf(y * 397.2973f);
    z = fractf(z * 491.1871f);
    const float d = x * (y + 19.19f) + y * (x + 19.19f) + z * (z + 19.19f);
    x += d;
    y += d;
    z += d;
    return {fractf((x + y) * z), fractf((x + z) * y), fractf((y + z) * x)};
}

// Optical depth of an exponential layer along a straight segment, by Simpson's rule.
double exactDepth(double h, double mu, double d, double H)
{
    const double r = 6371.0 + h;
    const int n = 20000;
    const double dx = d / n;
    double sum = 0;
    for (int i = 0; i <= n; ++i) {
        const double t = i * dx;
        const double alt = std::sqrt(r * r + 2 * r * mu * t + t * t) - 6371.0;
        const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
        sum += w * std::exp(-alt / H);
    }
    return sum * dx / 3;
}

double circularDistance(double a, double b)
{
    const double d = std::fabs(a - b);
    return std::min(d, 1.0 - d);
}
} // namespace

class AtmosphereFunctions : public AtmosphereModelTest
{
public:
    static void SetUpTestSuite()
    {
        AtmosphereModelTest::SetUpTestSuite();
        CShaderProgramBuilder builder(QStringLiteral("function harness"));
        builder.useBindless();
        for (const QString& header : AtmosphereGLModel::shaderHeaders())
            builder.addHeader(header);
        builder.addHeader(QStringLiteral(":/gBuffer_func.glsl"));
        builder.addStage(CShaderProgramBuilder::Compute, glharness::mainFile(),
                         {QStringLiteral(VIEWER_SOURCE_DIR "/tests/render/function_harness.csh")});
        program = new GLProgram(builder.build());
    }
    static void TearDownTestSuite()
    {
        delete program;
        program = nullptr;
        AtmosphereModelTest::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        AtmosphereModelTest::SetUp();
        ASSERT_TRUE(program && program->isValid());
        setCamera(defaultCamera());
    }

    void setCamera(const CameraBytes& camera)
    {
        if (!cameraBuffer)
            gl()->glCreateBuffers(1, &cameraBuffer);
        gl()->glNamedBufferData(cameraBuffer, sizeof(camera.bytes), camera.bytes, GL_STATIC_DRAW);
    }

    std::vector<Result> run(int fn, const std::vector<Args>& args)
    {
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
        model->bindUniformBuffers(1);
        bindless::bindSlots();
        const std::vector<Result> out = glharness::run(gl(), *program, fn, args);
        expectNoGLError("harness");
        return out;
    }

    static GLProgram* program;
    GLuint cameraBuffer = 0;
};

GLProgram* AtmosphereFunctions::program = nullptr;

TEST_F(AtmosphereFunctions, QuadraticSolver)
{
    // t^2 + 2 b t + c = 0: (b, c) -> roots or none.
    const std::vector<Args> args = {{-5, 6}, {-3, 5}, {3, 5},     {0, -4}, {2, -5},
                                    {1, 1},  {0, 0},  {-1e4f, 1}, {1, -1}, {-2, 4}};
    const auto out = run(0, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const double b = args[i][0], c = args[i][1];
        const double D = b * b - c;
        const bool expectRoot = !(D <= 0 || (b > 0 && c > 0));
        EXPECT_EQ(out[i][0], expectRoot ? 1.0f : 0.0f) << i;
        if (!expectRoot)
            continue;
        const double lo = -b - std::sqrt(D), hi = -b + std::sqrt(D);
        EXPECT_NEAR(out[i][1], lo, 1e-5 * (1 + std::fabs(lo))) << i;
        EXPECT_NEAR(out[i][2], hi, 1e-5 * (1 + std::fabs(hi))) << i;
    }
    // The small root of a large b keeps its precision (c / t2 instead of a difference).
    EXPECT_NEAR(out[7][1], 1.0 / 2e4, 1e-9);
}

TEST_F(AtmosphereFunctions, ChapmanApproximationFollowsTheIntegral)
{
    std::vector<Args> args;
    for (float H : {1.2f, 8.0f})
        for (float h : {0.0f, 2.0f, 10.0f})
            for (float mu : {-0.5f, -0.05f, 0.0f, 0.02f, 0.3f, 1.0f})
                for (float d : {1.0f, 20.0f, 150.0f}) {
                    // Segments that stay above the ground.
                    const double r = 6371.0 + h;
                    const double minR2 = r * r * (1 - mu * mu);
                    if (mu < 0 && (minR2 < 6371.0 * 6371.0)
                        && d > -r * mu - std::sqrt(r * r * mu * mu - r * r + 6371.0 * 6371.0))
                        continue;
                    args.push_back({h, mu, d, H});
                }
    const auto out = run(1, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const double expected = exactDepth(args[i][0], args[i][1], args[i][2], args[i][3]);
        EXPECT_NEAR(out[i][0], expected, 0.035 * expected + 1e-4)
            << "h " << args[i][0] << " mu " << args[i][1] << " d " << args[i][2] << " H " << args[i][3];
    }
}

TEST_F(AtmosphereFunctions, FogDensityVanishesAtTheCeiling)
{
    const double k = 2.0, H = 0.5, ceiling = 0.3;
    const double bias = k * std::exp(-ceiling / H);
    const std::vector<Args> density = {{0.0f}, {0.1f}, {0.3f}, {0.30001f}, {1.0f}};
    const auto d = run(2, density);
    for (size_t i = 0; i < density.size(); ++i) {
        const double h = density[i][0];
        const double expected = h > ceiling ? 0.0 : std::max(0.0, k * std::exp(-h / H) - bias);
        EXPECT_NEAR(d[i][0], expected, 1e-5) << h;
    }
    EXPECT_NEAR(d[2][0], 0.0, 1e-6);
    // Integrals: horizontal is density times length; slanted by the closed form; above the ceiling 0.
    const std::vector<Args> integral = {{0.1f, 0.0f, 2.0f}, {0.0f, 0.05f, 2.0f}, {0.2f, -0.02f, 3.0f}, {0.5f, 0.1f, 1}};
    const auto g = run(3, integral);
    for (size_t i = 0; i < integral.size(); ++i) {
        const double h = integral[i][0], mu = integral[i][1], len = integral[i][2];
        double expected = 0;
        if (h <= ceiling) {
            const double s = k * std::exp(-h / H);
            expected = mu == 0 ? s * len : s * H * (1 - std::exp(-mu * len / H)) / mu;
            expected = std::max(0.0, expected - bias * len);
        }
        EXPECT_NEAR(g[i][0], expected, 1e-4 * (1 + expected)) << i;
    }
}

TEST_F(AtmosphereFunctions, ColourFunctions)
{
    // YCoCg both ways and back.
    const std::vector<Args> colours = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.5f, 0.9f}, {3, 2, 1}};
    const auto ycocg = run(4, colours);
    std::vector<Args> back;
    for (size_t i = 0; i < colours.size(); ++i) {
        const double r = colours[i][0], g = colours[i][1], b = colours[i][2];
        EXPECT_NEAR(ycocg[i][0], g / 2 + (r + b) / 4, 1e-6);
        EXPECT_NEAR(ycocg[i][1], (r - b) / 2, 1e-6);
        EXPECT_NEAR(ycocg[i][2], g / 2 - (r + b) / 4, 1e-6);
        back.push_back({ycocg[i][0], ycocg[i][1], ycocg[i][2]});
    }
    const auto rgb = run(5, back);
    for (size_t i = 0; i < colours.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(rgb[i][c], colours[i][c], 1e-6) << i << " " << c;

    // sRGB transfer at and around the thresholds, clamped to 0..1.
    const std::vector<Args> srgb = {{0.0031308f, 0.04045f}, {0.0031f, 0.0404f}, {0.0032f, 0.0405f},
                                    {-1.0f, -1.0f},         {2.0f, 2.0f},       {0.5f, 0.5f}};
    const auto s = run(6, srgb);
    auto encode = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    };
    auto decode = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    for (size_t i = 0; i < srgb.size(); ++i) {
        EXPECT_NEAR(s[i][0], encode(srgb[i][0]), 2e-6) << i;
        EXPECT_NEAR(s[i][1], decode(srgb[i][1]), 2e-6) << i;
    }
    EXPECT_NEAR(s[0][0], 0.04044994, 1e-6);
    EXPECT_NEAR(s[0][1], 0.0031308, 1e-7);

    // Luminance weights.
    const auto lum = run(9, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}});
    EXPECT_NEAR(lum[0][0], 0.212671, 1e-6);
    EXPECT_NEAR(lum[1][0], 0.715160, 1e-6);
    EXPECT_NEAR(lum[2][0], 0.072169, 1e-6);
    EXPECT_NEAR(lum[3][0], 1.0, 1e-6);

    // Quantum of a mantissa and the 11-11-10 dither, which adds less than one quantum.
    const auto q = run(15, {{1.0f, 10}, {3.0f, 6}, {0.0f, 6}, {0.7f, 5}});
    EXPECT_EQ(q[0][0], std::ldexp(1.0f, -10));
    EXPECT_EQ(q[1][0], std::ldexp(1.0f, -5));
    EXPECT_EQ(q[2][0], 0.0f);
    EXPECT_EQ(q[3][0], std::ldexp(1.0f, -6));
    const auto dither = run(16, {{1.0f, 3.0f, 0.7f, 0, 0.3f, 0.8f}});
    const double quanta[3] = {std::ldexp(1.0, -6), std::ldexp(1.0, 1 - 6), std::ldexp(1.0, -1 - 5)};
    const double in[3] = {1.0, 3.0, 0.7};
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(dither[0][c], in[c]);
        EXPECT_LT(dither[0][c], in[c] + quanta[c]);
    }
}

TEST_F(AtmosphereFunctions, Hashes)
{
    std::vector<Args> args;
    for (int i = 0; i < 40; ++i)
        args.push_back({0.013f * i, 0.77f - 0.011f * i, 0.5f + 0.007f * i});
    const auto h2 = run(7, args);
    const auto h3 = run(8, args);
    // The products reach about 2e5, where a float keeps 1/64 of fraction: the hashes agree to that.
    for (size_t i = 0; i < args.size(); ++i) {
        const auto e2 = hash32(args[i][0], args[i][1]);
        const auto e3 = hash33(args[i][0], args[i][1], args[i][2]);
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(circularDistance(h2[i][c], e2[c]), 1.0 / 64) << i << " " << c;
            EXPECT_LE(circularDistance(h3[i][c], e3[c]), 1.0 / 64) << i << " " << c;
            EXPECT_GE(h2[i][c], 0.0f);
            EXPECT_LT(h2[i][c], 1.0f);
        }
    }
}

TEST_F(AtmosphereFunctions, TableParametrisationRoundTrips)
{
    // Transmittance: (r, mu) -> coordinates -> (r, mu).
    std::vector<Args> args;
    for (float r : {6371.0f, 6371.5f, 6380.0f, 6420.0f, 6450.0f})
        for (float mu : {-1.0f, -0.2f, -0.01f, 0.0f, 0.1f, 0.6f, 1.0f}) {
            // Only directions that leave the atmosphere without the ground in between are tabled.
            const double groundDisc = double(r) * r * (mu * mu - 1) + 6371.0 * 6371.0;
            if (mu < 0 && groundDisc >= 0)
                continue;
            args.push_back({r, mu, 0, 0, 256, 128});
        }
    const auto t = run(10, args);
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_NEAR(t[i][2], args[i][0], 2e-2) << i;
        EXPECT_NEAR(t[i][3], args[i][1], 2e-3) << "r " << args[i][0] << " mu " << args[i][1];
        for (int c = 0; c < 2; ++c) {
            EXPECT_GE(t[i][c], 0.5 / (c ? 128 : 256) - 1e-6);
            EXPECT_LE(t[i][c], 1 - 0.5 / (c ? 128 : 256) + 1e-6);
        }
    }
    // Scattering: texel centres of a 32 x 16 x 8 x 8 table map back to themselves in U, V and W (at the ground,
    // z = 0, every ray into the ground has length 0 and the lower half of U collapses).
    std::vector<Args> texels;
    for (int x = 0; x < 32; x += 3)
        for (int y = 0; y < 16; y += 5)
            for (int z = x < 16 ? 1 : 0; z < 8; z += 3)
                for (int q : {0, 3, 7})
                    texels.push_back({float(x), float(y), float(z), float(q), 32, 16, 8, 8});
    const auto s = run(11, texels);
    for (size_t i = 0; i < texels.size(); ++i) {
        EXPECT_NEAR(s[i][0], (texels[i][0] + 0.5) / 32, 2e-3) << "x " << texels[i][0] << " z " << texels[i][2];
        EXPECT_NEAR(s[i][1], (texels[i][1] + 0.5) / 16, 2e-3) << "y " << texels[i][1];
        EXPECT_NEAR(s[i][2], (texels[i][2] + 0.5) / 8, 1e-4) << "z " << texels[i][2];
        EXPECT_GE(s[i][3], 0.0f);
        EXPECT_LE(s[i][3], 1.0f);
    }
}

TEST_F(AtmosphereFunctions, SegmentDepthsAndGeometry)
{
    // Plane-parallel depths: horizontal is density times length.
    const auto rm = run(12, {{1.0f, 0.0f, 5.0f}, {0.0f, 0.5f, 4.0f}});
    const double mie = model->parameters().mieExtinction;
    EXPECT_NEAR(rm[0][1], 0.0112628 * std::exp(-1 / 8.0) * 5, 1e-6);
    EXPECT_NEAR(rm[0][3], mie * std::exp(-1 / 1.2) * 5, 1e-7);
    EXPECT_NEAR(rm[1][1], 0.0112628 * 8 * (1 - std::exp(-0.5 * 4 / 8)) / 0.5, 1e-6);

    // Distances to the shell, ground hits and the horizon dip.
    const auto g = run(17, {{6371.0f + 1, 1.0f}, {6371.0f + 1, -1.0f}, {6371.0f + 1, -0.03f}, {6460.0f, -0.1f}});
    EXPECT_NEAR(g[0][0], 79.0, 1e-3);
    EXPECT_NEAR(g[1][1], 1.0, 1e-3);
    EXPECT_EQ(g[1][2], 1.0f);
    EXPECT_EQ(g[2][2], 1.0f);
    EXPECT_EQ(g[3][2], 0.0f);
    EXPECT_NEAR(g[0][3], -std::sqrt(1.0 * (2 * 6371 + 1)) / 6372, 1e-5);

    // Phase functions.
    const auto p = run(18, {{0.0f}, {1.0f}, {-0.5f}});
    const double pi = 3.14159265358979;
    for (int i = 0; i < 3; ++i) {
        const double c = i == 0 ? 0.0 : i == 1 ? 1.0 : -0.5;
        const double g85 = 0.85;
        const double kMie = 1.5 * (1 - g85 * g85) / (2 + g85 * g85);
        EXPECT_NEAR(p[i][0], 0.75 * (1 + c * c) / (4 * pi), 1e-6);
        EXPECT_NEAR(p[i][1], (1 + c * c) * kMie * std::pow(1 + g85 * g85 - 2 * g85 * c, -1.5) / (4 * pi),
                    1e-4 * p[i][1]);
        EXPECT_NEAR(p[i][2], (std::pow(c * 0.5 + 0.5, 32) * 16.5 + 0.5) / (4 * pi), 1e-5);
    }
}

TEST_F(AtmosphereFunctions, FogVolumeIntersections)
{
    // Start at the camera (1 km up; the ground 1 km below along -y); fog sphere 5 km ahead (-z), radius 3 km,
    // ceiling 0.3 km above the ground.
    const auto f = run(13, {
                               {0, 0, 0, 0, 0, 0, -1},                  // level: stays above the ceiling
                               {0, 0, 0, 0, 0, -0.196116f, -0.980581f}, // down into the fog ahead
                               {0, -0.9f, -5, 0, 0, 1, 0},              // inside the fog, straight up
                               {0, 0, 0, 0, 0, 1, 0},                   // up and away
                           });
    EXPECT_EQ(f[0][0], 0.0f);
    ASSERT_EQ(f[1][0], 1.0f);
    EXPECT_GT(f[1][1], 0.0f);
    EXPECT_GT(f[1][2], f[1][1]);
    ASSERT_EQ(f[2][0], 1.0f);
    EXPECT_NEAR(f[2][1], 0.0, 1e-4);
    EXPECT_NEAR(f[2][2], 0.198, 1e-3); // from 0.102 km (5 km off the camera's zenith) to the ceiling at 0.3 km
    EXPECT_EQ(f[3][0], 0.0f);
    // A fog sphere entirely below the ground gives no range.
    CameraBytes deep = defaultCamera();
    deep.setVec4(272, 0.0f, -20.0f, -5.0f, 1.0f);
    setCamera(deep);
    const auto none = run(13, {{0, 0, 0, 0, 0, -0.196116f, -0.980581f}, {0, 0, 0, 0, 0, 0, -1}});
    EXPECT_EQ(none[0][0], 0.0f);
    EXPECT_EQ(none[1][0], 0.0f);
}

TEST_F(AtmosphereFunctions, ViewRaysAndSunlight)
{
    // A camera 200 km up: rays that miss the atmosphere see nothing, rays into it start at its top.
    setCamera(defaultCamera(200.0));
    const auto out = run(14, {{0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 1, 0, 0}});
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(out[0][1], 1.0f);
    EXPECT_EQ(out[0][2], 0.0f);
    ASSERT_EQ(out[1][0], 1.0f);
    EXPECT_NEAR(out[1][3], 200.0 + 80.0 + 2 * 6371.0, 1.0); // through the whole planet's shell
    EXPECT_EQ(out[2][0], 0.0f);                             // a level ray 200 km up passes above the 80 km shell

    // The sky from the tables: light in twilight 10 degrees below the horizon, black from 18 degrees below.
    const auto sky = run(22, {{6371.1f, 0.3f, -std::sin(10.0f * 3.14159265f / 180.0f), 0.0f},
                              {6371.1f, 0.3f, -std::sin(19.0f * 3.14159265f / 180.0f), 0.0f},
                              {6371.1f, 0.3f, 0.5f, 0.2f}});
    EXPECT_GT(sky[0][2], 0.0f);
    EXPECT_EQ(sky[1][0] + sky[1][1] + sky[1][2], 0.0f);
    EXPECT_GT(sky[2][2], sky[0][2]);
    EXPECT_GT(sky[2][2], sky[2][0]); // a blue day sky

    // Sun and sky at the ground: nothing with the sun more than 6 degrees below the horizon.
    setCamera(defaultCamera(0.0));
    const float below7 = -std::sin(7.0f * 3.14159265f / 180.0f) / std::cos(7.0f * 3.14159265f / 180.0f);
    const auto light = run(20, {{0, 0, 0, 0, 0, 1, 0, 10.0f}, {0, 0, 0, 0, 0, 1, 0, below7}});
    EXPECT_GT(light[0][0], 0.1f);
    EXPECT_GT(light[0][1], 0.0f);
    EXPECT_EQ(light[1][0], 0.0f);
    EXPECT_EQ(light[1][1], 0.0f);
}

TEST_F(AtmosphereFunctions, NormalPackingRoundTrip)
{
    // Stereographic packing n.xy / (n.z + 1) in two half floats: normals toward the camera and far past the side
    // come back within the half floats' precision.
    std::vector<Args> args;
    for (float z : {1.0f, 0.7f, 0.1f, 0.0f, -0.3f, -0.8f})
        for (float a : {0.0f, 1.0f, 2.5f, 4.0f}) {
            const float s = std::sqrt(1.0f - z * z);
            args.push_back({s * std::cos(a), s * std::sin(a), z});
        }
    const auto out = run(21, args);
    for (size_t i = 0; i < args.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out[i][c], args[i][c], 4e-3) << "normal " << i << " component " << c;
}

VIEWER_GL_TEST_MAIN()
