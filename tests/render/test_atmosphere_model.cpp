// Atmosphere model: the block, the precomputed tables against CPU references and against the tables of the
// computation that kept single scattering apart to the end, the temporary volumes of the precomputation,
// re-precomputation on new aerosol values (coalesced), binding before and after initialisation, release.
#include "AtmosphereTestSupport.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/AtmosphereTables.h"
#include "render/deferred/SScatteringParameters.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
float floatAt(const std::vector<unsigned char>& bytes, int offset)
{
    float v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
quint64 u64At(const std::vector<unsigned char>& bytes, int offset)
{
    quint64 v;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}

SAtmospherePrecision testPrecision()
{
    SAtmospherePrecision p = SAtmospherePrecision::reduced();
    p.transmittanceIntervals = 1024;
    return p;
}

// Spacing of half floats at v (subnormals below 2^-14).
double halfStep(double v)
{
    return std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(v), 0x1p-14)), -14) - 10);
}
} // namespace

class AtmosphereModel : public AtmosphereGLTest
{};

TEST(AtmosphereBlock, LayoutAndConstants)
{
    SScatteringParameters p;
    computeScatteringParameters(p, 250.0, 6371.0, 6451.0);
    const SAtmoBufferBlock b = makeAtmoBlock(p, SAtmospherePrecision());
    std::vector<unsigned char> bytes(256);
    std::memcpy(bytes.data(), &b, 256);
    // Offsets of the std140 block as the shaders declare it: eight vec4, sixteen floats, eight 64-bit handles.
    struct Field
    {
        int offset;
        double value;
        double tolerance;
    };
    const Field fields[] = {
        {0, 0.0017277, 1e-9},
        {4, 0.0018809, 1e-9},
        {8, 0.00012446, 1e-10},
        {16, 0.0064804, 1e-9},
        {20, 0.0112628, 1e-9},
        {24, 0.0256441, 1e-9},
        {28, 0.00107605, 1e-8},
        {44, 0.9 * 0.00107605, 1e-8},
        {48, 1.0, 0},
        {60, 0.9, 1e-7},
        {64, 1.64654, 1e-6},
        {68, 1.8504, 1e-6},
        {72, 2.03474, 1e-6},
        {80, 79067 / 135000., 1e-4},
        {96, 87948 / 135000., 1e-4},
        {112, 1.64654 * 87948 / 135000., 1e-4},
        {128, 0.85, 1e-7},
        {132, 6371.0, 0},
        {136, 6451.0, 0},
        {140, 6371.0, 0},
        {144, 0.0048, 1e-9},
        {148, 80.0, 0},
        {152, 0.0125, 1e-9},
        {156, 1012.798, 1e-3},
        {160, 6451.0 * 6451.0, 1},
        {164, 6371.0 * 6371.0, 1},
        {168, 6451.0 * 6451.0 - 6371.0 * 6371.0, 1e-1},
        {172, 0.152893, 1e-6},
        {176, 1 / 1.2, 1e-7},
        {180, 0.125, 0},
        {184, -0.309017, 1e-7},
        {188, 4.22116, 1e-5},
    };
    for (const Field& f : fields)
        EXPECT_NEAR(floatAt(bytes, f.offset), f.value, f.tolerance) << "offset " << f.offset;
    // The scattering table size in the reserved slot: (128 | 32 << 16, 32 | 8 << 16).
    EXPECT_EQ(u64At(bytes, 208), (quint64(32 | (8 << 16)) << 32) | quint64(128 | (32 << 16)));
}

TEST(AtmospherePrecision, ProductDefaultsAndKnobs)
{
    const SAtmospherePrecision product;
    EXPECT_EQ(product.transmittanceWidth, 256);
    EXPECT_EQ(product.transmittanceHeight, 128);
    EXPECT_EQ(product.irradianceWidth, 64);
    EXPECT_EQ(product.irradianceHeight, 16);
    EXPECT_EQ(product.scatteringU * product.scatteringV * product.scatteringW * product.scatteringQ, 128 * 32 * 32 * 8);
    EXPECT_EQ(product.transmittanceIntervals, 1024);
    EXPECT_EQ(product.singleScatteringSamples, 1024);
    EXPECT_EQ(product.sphereDirections, 2048);
    EXPECT_EQ(product.multipleScatteringSteps, 512);
    EXPECT_EQ(product.maxScatteringOrder, 5);
    qunsetenv("VIEWER_ATMOSPHERE_PRECISION");
    EXPECT_EQ(SAtmospherePrecision::configured().scatteringU, 128);
    qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
    EXPECT_EQ(SAtmospherePrecision::configured().scatteringU, SAtmospherePrecision::reduced().scatteringU);
    qunsetenv("VIEWER_ATMOSPHERE_PRECISION");
    // Sizes out of range are brought into it: odd U, too many slices or directions, nothing at all.
    SAtmospherePrecision odd;
    odd.scatteringU = 33;
    odd.scatteringQ = 12;
    odd.sphereDirections = 5000;
    odd.multipleScatteringSteps = 0;
    const SAtmospherePrecision s = odd.sanitized();
    EXPECT_EQ(s.scatteringU, 32);
    EXPECT_EQ(s.scatteringQ, 8);
    EXPECT_EQ(s.sphereDirections, 2048);
    EXPECT_EQ(s.multipleScatteringSteps, 1);
}

TEST_F(AtmosphereModel, PrecomputesOnceAndMatchesTheCpuTransmittance)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    TestContextProvider provider;
    AtmosphereGLModel model(testPrecision());
    model.bindUniformBuffers(1); // before initialisation: nothing is bound
    GLint bound = -1;
    gl()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 2, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(model.sunSkyProgram(), 0u);

    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_EQ(log.count("atmosphere init begin"), 1);
    EXPECT_EQ(log.count("atmosphere init end"), 1);
    expectNoGLError("precompute");

    model.bindUniformBuffers(1);
    gl()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 2, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), model.atmosphereBuffer());
    gl()->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 1, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), model.handleBlockBuffer());

    // Handles in the block and in the handle block (each of the eight entries of the first set names the table).
    const auto block = readBuffer(model.atmosphereBuffer(), 256);
    EXPECT_NE(model.irradianceHandle(), 0u);
    EXPECT_EQ(u64At(block, 192), model.irradianceHandle());
    EXPECT_EQ(u64At(block, 200), model.transmittanceHandle());
    EXPECT_EQ(u64At(block, 248), model.sunGlowHandle());
    EXPECT_NE(model.sunGlowHandle(), 0u);
    const auto handles = readBuffer(model.handleBlockBuffer(), 256);
    for (int q = 0; q < 8; ++q) {
        EXPECT_EQ(u64At(handles, 16 * q), model.scatteringHandle()) << q;
        EXPECT_EQ(u64At(handles, 16 * (8 + q)), 0u) << q;
    }

    // Transmittance against the CPU trapezoid at sample texels (half floats: 1e-3 relative plus the dither).
    const SAtmospherePrecision& s = model.precision();
    const auto table = readTexture(model.transmittanceTable(), s.transmittanceWidth * s.transmittanceHeight);
    const int samples[][2] = {{0, 0},
                              {s.transmittanceWidth - 1, 0},
                              {7, 3},
                              {20, 11},
                              {40, 5},
                              {s.transmittanceWidth / 2, s.transmittanceHeight - 1},
                              {s.transmittanceWidth - 1, s.transmittanceHeight - 1}};
    for (const auto& t : samples) {
        double r, mu, expected[3];
        atmoref::transmittanceRMu((t[0] + 0.5) / s.transmittanceWidth, (t[1] + 0.5) / s.transmittanceHeight,
                                  s.transmittanceWidth, s.transmittanceHeight, r, mu);
        atmoref::transmittance(r, mu, model.parameters().mieExtinction, 1024, expected);
        const float* got = &table[4 * (t[1] * s.transmittanceWidth + t[0])];
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], expected[c], 2e-3 * expected[c] + 1e-6) << t[0] << "," << t[1] << " channel " << c;
    }
    for (int i = 0; i < s.transmittanceWidth * s.transmittanceHeight * 4; ++i) {
        EXPECT_GE(table[i], 0.0f) << i;
        EXPECT_LE(table[i], 1.0f + 1e-3f) << i;
    }

    // Irradiance grows with the sun's height at the ground; the scattering table holds finite, non-negative values.
    const auto irradiance = readTexture(model.irradianceTable(), s.irradianceWidth * s.irradianceHeight);
    EXPECT_GT(irradiance[4 * (s.irradianceWidth - 1) + 2], irradiance[4 * (s.irradianceWidth / 2 + 1) + 2]);
    EXPECT_GT(irradiance[4 * (s.irradianceWidth - 1) + 2], 0.0f);
    const int scatteringTexels = s.scatteringU * s.scatteringV * s.scatteringW * s.scatteringQ;
    const auto scattering = readTexture(model.scatteringTable(), scatteringTexels);
    int positive = 0;
    for (int i = 0; i < scatteringTexels * 4; ++i) {
        ASSERT_TRUE(std::isfinite(scattering[i])) << i;
        ASSERT_GE(scattering[i], 0.0f) << i;
        positive += scattering[i] > 0.0f;
    }
    EXPECT_GT(positive, scatteringTexels);
    model.releaseGL();
    EXPECT_FALSE(model.isInitialized());
    expectNoGLError("release");
}

TEST_F(AtmosphereModel, SingleScatteringFoldedEarlyGivesTheSameTablesWithFewerVolumes)
{
    // The reduced set for aerosol 250 as made when single Rayleigh and Mie stayed in volumes of their own to the final
    // stage (five temporary volumes): sums of the scattering table over each Q slice's ground half and sky half
    // (rgb, Mie red), and of the irradiance table. Every texel of the folded computation lies within one half-float
    // step of those tables (a few texels a step apart), so a sum lies within 2^-10 of its own.
    const double expectedScattering[8][2][4] = {
        {{407.015, 483.5077, 700.0566, 10.52187}, {281.7673, 338.8958, 515.3443, 4.662362}},
        {{406.0168, 482.4397, 698.8015, 10.48351}, {281.0576, 338.193, 514.5124, 4.647733}},
        {{403.388, 479.3369, 695.3041, 10.32799}, {279.1058, 336.4863, 513.1338, 4.592363}},
        {{401.8226, 477.2672, 694.3264, 10.06527}, {276.8477, 335.077, 513.5582, 4.499034}},
        {{400.0889, 475.2794, 694.8869, 9.691885}, {273.3868, 332.9046, 513.7534, 4.365616}},
        {{388.2145, 462.424, 679.7097, 9.222811}, {264.8239, 324.6611, 503.4141, 4.19915}},
        {{356.4904, 427.3296, 629.5731, 8.682789}, {247.1269, 304.2989, 470.0457, 4.007226}},
        {{319.2854, 385.8228, 568.5536, 8.110505}, {227.1034, 280.8708, 430.7409, 3.812803}}};
    const double expectedIrradiance[3] = {0.3771091, 0.6433356, 1.498134};

    SScatteringParameters params;
    computeScatteringParameters(params, 250.0, 6371.0, 6451.0);
    GLProgram program = atmosphere_gl::buildPrecomputeProgram();
    ASSERT_TRUE(program.isValid());
    const SAtmospherePrecision s = SAtmospherePrecision::reduced();
    const int U = s.scatteringU, V = s.scatteringV, W = s.scatteringW;
    const int texels = U * V * W * s.scatteringQ;
    for (bool secondSet : {false, true}) {
        SCOPED_TRACE(secondSet ? "with the separate Mie set" : "single set");
        CAtmospherePrecomputation precomputation(s, params, 250.0f, secondSet);
        ASSERT_TRUE(precomputation.begin(program.id()));
        // Single Rayleigh and Mie, the accumulated orders and the current order's density; once orders 2 and up are
        // accumulated (stage 3), single scattering has been folded in and Mie is gone unless its set is still to come.
        EXPECT_EQ(precomputation.temporaryVolumes(), 4);
        int accumulating = -1, finalStage = -1;
        while (!precomputation.finished()) {
            const int stage = precomputation.nextStage();
            if (stage == 3 && accumulating < 0)
                accumulating = precomputation.temporaryVolumes();
            if (stage == 5 && finalStage < 0)
                finalStage = precomputation.temporaryVolumes();
            precomputation.step(0.0);
        }
        EXPECT_EQ(accumulating, secondSet ? 4 : 3);
        EXPECT_EQ(finalStage, secondSet ? 4 : 3);
        EXPECT_EQ(precomputation.peakTemporaryVolumes(), 4);
        SAtmosphereTableSet set = precomputation.take();
        EXPECT_EQ(precomputation.temporaryVolumes(), 0);
        expectNoGLError("precomputation");

        const auto scattering = readTexture(set.scattering, texels);
        double sums[8][2][4] = {};
        for (int z = 0; z < W * s.scatteringQ; ++z)
            for (int y = 0; y < V; ++y)
                for (int x = 0; x < U; ++x)
                    for (int c = 0; c < 4; ++c)
                        sums[z / W][x < U / 2 ? 0 : 1][c] += scattering[4 * (x + U * (y + V * z)) + c];
        for (int q = 0; q < s.scatteringQ; ++q)
            for (int half = 0; half < 2; ++half)
                for (int c = 0; c < 4; ++c) {
                    const double expected = expectedScattering[q][half][c];
                    EXPECT_NEAR(sums[q][half][c], expected, 0x1p-10 * expected)
                        << "slice " << q << (half ? " sky" : " ground") << " channel " << c;
                }
        const auto irradiance = readTexture(set.irradiance, s.irradianceWidth * s.irradianceHeight);
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int i = 0; i < s.irradianceWidth * s.irradianceHeight; ++i)
                sum += irradiance[4 * i + c];
            EXPECT_NEAR(sum, expectedIrradiance[c], 0x1p-10 * expectedIrradiance[c]) << "irradiance " << c;
        }
        // The separate set holds single Mie, whose red the first set carries in alpha (each dithered on its own).
        if (secondSet) {
            const auto mie = readTexture(set.secondScattering, texels);
            int bad = 0;
            for (int i = 0; i < texels; ++i) {
                const float a = scattering[4 * i + 3], r = mie[4 * i];
                if (std::fabs(a - r) > 2.0 * halfStep(std::max(a, r)) && ++bad <= 5)
                    ADD_FAILURE() << "texel " << i << ": Mie red " << r << " in the second set, " << a << " in alpha";
            }
        }
        set.release();
    }
}

TEST_F(AtmosphereModel, NewAerosolValuesAreCoalesced)
{
    TestContextProvider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    SVisualAtmosphere a;
    a.aerosol = 16.0f;
    model.setAtmosphere(a); // before initialisation: only the record
    EXPECT_EQ(model.precomputeCount(), 0);
    EXPECT_NEAR(model.parameters().mieExtinction, 0.1525236, 1e-6);
    model.initialize(&provider);
    ASSERT_EQ(model.precomputeCount(), 1);

    // The same first value (other values differing) changes nothing.
    a.secondValue = 10.0f;
    a.flag = 3;
    model.setAtmosphere(a);
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_EQ(model.atmosphere().secondValue, 45.0f);
    // Not a number: kept.
    a.aerosol = NAN;
    model.setAtmosphere(a);
    EXPECT_EQ(model.atmosphere().aerosol, 16.0f);

    // A burst of changes within the interval: one precomputation with the last values, after the interval.
    model.setPrecomputeInterval(300);
    for (float v : {1.0f, 2.0f, 300.0f, 250.0f}) {
        a.aerosol = v;
        model.setAtmosphere(a);
    }
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_TRUE(model.precomputePending());
    EXPECT_EQ(model.atmosphere().aerosol, 250.0f);
    QElapsedTimer wait;
    wait.start();
    while (model.precomputePending() && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(model.precomputePending());
    EXPECT_EQ(model.precomputeCount(), 2);
    const auto block = readBuffer(model.atmosphereBuffer(), 256);
    EXPECT_NEAR(floatAt(block, 28), 0.00107605, 1e-8); // Mie extinction of 250

    // A change after the interval has passed precomputes at once.
    model.setPrecomputeInterval(0);
    a.aerosol = 1.0f;
    model.setAtmosphere(a);
    EXPECT_EQ(model.precomputeCount(), 3);
    model.releaseGL();
}

TEST_F(AtmosphereModel, CloudImagesBecomeNoiseVolumesAndTextures)
{
    // 128 low-frequency slices of 8 x 8 (slice 5 missing), 32 high-frequency ones, placement and curl images; every
    // texel of a slice has the value 4 x slice index, so the volume's mean is known.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto slice = [](int value) {
        QImage image(8, 8, QImage::Format_RGBA8888);
        image.fill(QColor(value, value, value, 255));
        return image;
    };
    double sum = 0;
    for (int i = 0; i < 128; ++i) {
        if (i == 5)
            continue;
        ASSERT_TRUE(slice(i * 2).save(dir.filePath(QStringLiteral("lowResCloud(%1).png").arg(i)), "PNG"));
        sum += i * 2;
    }
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(slice(100).save(dir.filePath(QStringLiteral("hiResClouds (%1).png").arg(i)), "PNG"));
    ASSERT_TRUE(slice(50).save(dir.filePath(QStringLiteral("CloudPlacement")), "PNG"));
    LogCapture log;
    TestContextProvider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.cloudImagePrefix = dir.path() + QLatin1Char('/');
    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    EXPECT_NE(model.lowNoiseVolume(), 0u);
    EXPECT_NE(model.highNoiseVolume(), 0u);
    // One line for the missing slice, one for the missing curl image.
    EXPECT_EQ(log.count("error loading cloud noise textures"), 1);
    EXPECT_EQ(log.count("error loading cloud weather textures"), 1);
    EXPECT_NEAR(model.lowNoiseMean().x(), sum / 128 / 255, 0.02);
    EXPECT_NEAR(model.highNoiseMean().x(), 100.0 / 255, 0.02);
    const auto block = readBuffer(model.atmosphereBuffer(), 256);
    EXPECT_NE(u64At(block, 216), 0u); // placement
    EXPECT_NE(u64At(block, 224), 0u); // high noise
    EXPECT_NE(u64At(block, 232), 0u); // low noise
    EXPECT_EQ(u64At(block, 240), 0u); // curl: no image
    expectNoGLError("cloud textures");
    model.releaseGL();
}

TEST_F(AtmosphereModel, BuiltInCloudResourcesLoad)
{
    // The generated noise volumes, placement and curl images are in the resources: no error line, every handle set,
    // and the volumes are neither empty nor saturated.
    LogCapture log;
    TestContextProvider provider;
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    EXPECT_EQ(log.count("error loading cloud noise textures"), 0);
    EXPECT_EQ(log.count("error loading cloud weather textures"), 0);
    for (int c = 0; c < 4; ++c) {
        EXPECT_GT(model.lowNoiseMean()[c], 0.1f) << c;
        EXPECT_LT(model.lowNoiseMean()[c], 0.9f) << c;
    }
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(model.highNoiseMean()[c], 0.1f) << c;
        EXPECT_LT(model.highNoiseMean()[c], 0.9f) << c;
    }
    const auto block = readBuffer(model.atmosphereBuffer(), 256);
    for (int offset : {216, 224, 232, 240})
        EXPECT_NE(u64At(block, offset), 0u) << offset;
    expectNoGLError("built-in cloud textures");
    model.releaseGL();
}

TEST(CloudResources, SpritesAndPointFile)
{
    // The puff sprites carry their shape in red (the smoke puffs read only red): dark corners, a lit middle.
    for (const QString& name : {QStringLiteral(":/Clouds_%1.png"), QStringLiteral(":/Cirrus_%1.png")}) {
        const int count = name.contains(QLatin1String("Cirrus")) ? 4 : 16;
        for (int n = 1; n <= count; ++n) {
            const QImage image = QImage(name.arg(n)).convertToFormat(QImage::Format_RGBA8888);
            ASSERT_FALSE(image.isNull()) << name.arg(n).toStdString();
            EXPECT_EQ(image.size(), QSize(256, 256));
            int brightest = 0;
            for (int y = 96; y < 160; ++y)
                for (int x = 96; x < 160; ++x)
                    brightest = std::max(brightest, qRed(image.pixel(x, y)));
            EXPECT_GT(brightest, 64) << n;
            EXPECT_EQ(qRed(image.pixel(0, 0)), 0) << n;
        }
    }
    // 32-bit big-endian count, then four big-endian doubles in 0..1 per point.
    QFile file(QStringLiteral(":/cloudNoise.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), 4 + 131072 * 32);
    EXPECT_EQ(qFromBigEndian<quint32>(bytes.constData()), 131072u);
    double lo = 1, hi = 0;
    for (int i = 0; i < 4096; ++i) {
        const double v = qFromBigEndian<double>(bytes.constData() + 4 + 8 * i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0.0);
    EXPECT_LT(lo, 0.01);
    EXPECT_LT(hi, 1.0);
    EXPECT_GT(hi, 0.99);
}

VIEWER_GL_TEST_MAIN()
