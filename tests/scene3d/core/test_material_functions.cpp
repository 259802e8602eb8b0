// The material sampling functions, evaluated on the GPU by the function harness over materials written through the
// model resources (textures through the bindless substitute), compared with values worked out from the records.
#include "GLFunctionHarness.h"
#include "GLTestFixture.h"
#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "net/ModelRecordBytes.h"
#include "scene3d/core/CModelResources.h"

#include <QHash>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <functional>

namespace
{
using glharness::Args;
using glharness::Result;

constexpr float kArtificialLight = 2.0f;

float lin(int byte)
{
    return float(srgbToLinear(byte / 255.0));
}

float luminance(float r, float g, float b)
{
    return 0.212671f * r + 0.715160f * g + 0.072169f * b;
}

// Texel data (source kind 10) of an uncompressed format: the channels of the format from each pixel, first row
// first.
QByteArray texelData(int format, const QImage& image)
{
    const int channels = textureRecordChannels(format);
    QByteArray bytes;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const char c[4] = {char(qRed(p)), char(qGreen(p)), char(qBlue(p)), char(qAlpha(p))};
            bytes.append(c, channels);
        }
    return bytes;
}

QImage solidImage(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// A texture record of the image in a format: texels for the uncompressed formats, a PNG (compressed by the GL on
// upload) for the block-compressed ones.
QByteArray textureOf(int format, const QImage& image, quint32 extra = 0)
{
    if (textureRecordBlockBytes(format) == 0)
        return textureRecord({texelData(format, image)}, textureFlags(10, format, 0, extra), quint16(image.width()),
                             quint16(image.height()));
    return textureRecord({pngBytes(image)}, textureFlags(1, format, 0, extra), quint16(image.width()),
                         quint16(image.height()));
}

Args at(float u, float v, int material, int layer, bool heights = false)
{
    return {u, v, float(material), float(layer), heights ? 1.0f : 0.0f, 0, 0, 0};
}

void expectNear(const Result& r, std::initializer_list<float> expected, float tolerance, const std::string& what)
{
    int i = 0;
    for (float e : expected) {
        EXPECT_NEAR(r[i], e, tolerance) << what << " component " << i;
        ++i;
    }
}
} // namespace

class MaterialFunctions : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        loadSubstitutes();
        tables = new CResourceTables;
        ASSERT_TRUE(tables->createGpuBuffers());
        resources = new CModelResources(*tables);
        // Pools of a few MiB keep the software rasteriser from clearing 64 MiB for every new texture shape.
        bindless::setPoolByteBudget(qint64(4) << 20);
        float settings[32] = {};
        settings[4] = kArtificialLight; // artificialLightIntensityFactor, the fifth value
        gl()->glCreateBuffers(1, &settingsBuffer);
        gl()->glNamedBufferData(settingsBuffer, sizeof settings, settings, GL_STATIC_DRAW);
    }
    static void TearDownTestSuite()
    {
        for (GLProgram* p : qAsConst(programs))
            delete p;
        programs.clear();
        delete resources;
        tables->releaseMaterialBuffers();
        delete tables;
        gl()->glDeleteBuffers(1, &settingsBuffer);
        bindless::resetSubstitute();
        GLTest::TearDownTestSuite();
    }

protected:
    // The two libraries a program links: ":/materialFunc.glsl" or ":/getMaterials2.glsl".
    enum Library
    {
        MaterialFunc = 0,
        GetMaterials2 = 1
    };

    // The harness program of one function, built on first use: the library object (the substitute's functions,
    // procedural texturing, the library and the stochastic forms in one object, as the substitute's functions may be
    // defined once per stage) and the harness in a second object that sees only the declarations.
    static GLuint programOf(int fn, Library library)
    {
        const int key = fn * 2 + library;
        if (!programs.contains(key)) {
            CShaderProgramBuilder builder(QStringLiteral("material function harness %1").arg(fn));
            builder.define("HARNESS_FN", fn);
            const QString declarations[] = {QStringLiteral(":/deferred_header.glsl"),
                                            QStringLiteral(":/materialHeader.glsl")};
            builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/getMaterialsStochastic.glsl"),
                             {QStringLiteral(":/gl/bindless.glsl"), declarations[0], declarations[1],
                              QStringLiteral(":/proceduralTexturing.glsl"),
                              library == MaterialFunc ? QStringLiteral(":/materialFunc.glsl")
                                                      : QStringLiteral(":/getMaterials2.glsl")});
            builder.addStage(CShaderProgramBuilder::Compute, glharness::mainFile(),
                             {declarations[0], declarations[1],
                              QStringLiteral(VIEWER_SOURCE_DIR "/tests/scene3d/core/material_harness.glsl")});
            programs.insert(key, new GLProgram(builder.build()));
            if (!programs[key]->isValid())
                ADD_FAILURE() << builder.log().toStdString();
        }
        return programs[key]->id();
    }

    // The mean albedo without stochastic layers (15) is only in getMaterials2.
    std::vector<Result> run(int fn, const std::vector<Args>& args)
    {
        return run(fn, args, fn == 15 ? GetMaterials2 : MaterialFunc);
    }
    std::vector<Result> run(int fn, const std::vector<Args>& args, Library library)
    {
        tables->bindModelBuffer();
        tables->bindMaterialBuffer();
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
        bindless::bindSlots();
        const std::vector<Result> out = glharness::run(gl(), programOf(fn, library), fn, args);
        expectNoGLError("material harness");
        return out;
    }

    static void setModel(int slot, const QByteArray& data) { resources->setModelResources({{quint16(slot), data}}); }

    static CResourceTables* tables;
    static CModelResources* resources;
    static QHash<int, GLProgram*> programs;
    static GLuint settingsBuffer;
};

CResourceTables* MaterialFunctions::tables = nullptr;
CModelResources* MaterialFunctions::resources = nullptr;
QHash<int, GLProgram*> MaterialFunctions::programs;
GLuint MaterialFunctions::settingsBuffer = 0;

// ":/getMaterials2.glsl" carries the frame's camera block and tile records: an object of it alone compiles and its
// code sees them, and it links (and compiles in one object) beside the deferred and terrain headers, whose copies
// of those declarations must match.
TEST_F(MaterialFunctions, GetMaterials2CarriesTheFrameDeclarations)
{
    const QByteArray main = R"(
layout(local_size_x = 1) in;
layout(std430, binding = 0) writeonly buffer Out { vec4 result; };
void main()
{
    MaterialSample s;
    getMaterialSample(vec2(0.5), 0, 0, s);
    result = vec4(s.albedo, float(camera.viewport.z + tiles[0].level) + globalSettings.custom1);
}
)";
    const QString bindlessHeader = QStringLiteral(":/gl/bindless.glsl");
    const QString library = QStringLiteral(":/getMaterials2.glsl");
    const QString deferredHeader = QStringLiteral(":/deferred_header.glsl");
    const QString waterTable = QStringLiteral(":/waterTable.glsl");
    const QString terrainHeader = QStringLiteral(":/terrain_header.glsl");
    struct Case
    {
        const char* what;
        QStringList libraryObject; // headers of the object of the library (empty: no such object)
        QStringList mainObject;    // headers of the object of main
    };
    const Case cases[] = {
        {"alone", {}, {bindlessHeader, library}},
        {"after both headers", {}, {bindlessHeader, deferredHeader, waterTable, terrainHeader, library}},
        {"beside both headers",
         {bindlessHeader, library},
         {deferredHeader, waterTable, terrainHeader, QStringLiteral(":/materialHeader.glsl")}},
    };
    for (const Case& c : cases) {
        CShaderProgramBuilder builder(QStringLiteral("getMaterials2 %1").arg(QLatin1String(c.what)));
        if (!c.libraryObject.isEmpty())
            builder.addStageSource(CShaderProgramBuilder::Compute, QByteArray("\n"), c.libraryObject);
        builder.addStageSource(CShaderProgramBuilder::Compute, main, c.mainObject);
        const GLProgram program = builder.build();
        EXPECT_TRUE(program.isValid()) << c.what << "\n" << builder.log().toStdString();
    }
    expectNoGLError("getMaterials2 programs");
}

// A material without maps yields its packed colours, its roughness, normal (0, 0, 1) and opacity 1.
TEST_F(MaterialFunctions, MaterialsWithoutMapsGiveTheirValues)
{
    setModel(0, QByteArray());
    setModel(1, modelBytes({materialBytes(0, {{20, colourProperty(128, 255, 0, 255)},
                                              {22, colourProperty(255, 0, 0, 255)},
                                              {23, valueProperty(0.3f)},
                                              {28, valueProperty(0.25f)},
                                              {25, valueProperty(2.0f)},
                                              {30, emissionProperty(255, 255, 255, 50, 1000.0f)}})}));
    ASSERT_EQ(tables->readModelEntry(1).loaded, 1);
    const std::vector<Args> args = {at(0.3f, 0.6f, 0, 0, true), at(0.3f, 0.6f, 1, 0, true)};
    const auto albedo = run(1, args);
    const auto emission = run(2, args);
    const auto normal = run(3, args);
    const auto specular = run(4, args);
    expectNear(albedo[0], {0, 0, 0, 1}, 1e-6f, "default albedo, opacity");
    expectNear(emission[0], {0, 0, 0, 1}, 1e-6f, "default emission, roughness");
    expectNear(normal[0], {0, 0, 1, 0}, 1e-6f, "default normal, height");
    expectNear(specular[0], {10 / 255.0f, 10 / 255.0f, 10 / 255.0f}, 1e-6f, "default specular");

    const float a = std::round(lin(128) * 255) / 255;
    expectNear(albedo[1], {a, 1, 0, 1}, 1e-6f, "albedo; opacity 1 without maps");
    const float e = 1000.0f * 3.141592e-5f * kArtificialLight;
    expectNear(emission[1], {e, e, e, 0.3f}, 1e-6f, "emission, roughness");
    expectNear(normal[1], {0, 0, 1, luminance(a, 1, 0) * 2.0f}, 1e-5f, "normal, height from the albedo");
    expectNear(specular[1], {1, 0, 0}, 1e-6f, "specular");
    expectNear(run(16, args)[1], {e, e, e}, 1e-6f, "getEmission");
}

TEST_F(MaterialFunctions, LayersWrapAndTheAlbedoAlphaIsOpacityBeforeRoughness)
{
    // Four layers of one solid colour each: layer k is (60 k, 255 - 60 k, 7, 255).
    QList<QByteArray> layers;
    for (int k = 0; k < 4; ++k)
        layers.append(texelData(8, solidImage(2, 2, qRgba(60 * k, 255 - 60 * k, 7, 255))));
    setModel(10, modelBytes({materialBytes(
                     0, {{20, colourProperty(0, 0, 0, 255, textureRecord(layers, textureFlags(10, 8), 2, 2))}})}));
    const auto out =
        run(0, {at(0.5f, 0.5f, 10, -5), at(0.5f, 0.5f, 10, 6), at(0.5f, 0.5f, 10, 3), at(0.5f, 0.5f, 10, 0)});
    for (auto [i, k] : {std::pair<int, int>{0, 1}, {1, 2}, {2, 3}, {3, 0}})
        expectNear(out[size_t(i)], {60 * k / 255.0f, (255 - 60 * k) / 255.0f, 7 / 255.0f, 1}, 1e-3f,
                   "layer " + std::to_string(k));

    // Records written directly: both alpha uses, and roughness alone, over a texture whose alpha is 0.25.
    STextureDescription d;
    d.width = d.height = 2;
    d.flags = texflags::make(1, 0, 0, 8, 0, texflags::kSharedShape | texflags::kGenerateMipmaps);
    QByteArray texels;
    for (int i = 0; i < 4; ++i)
        texels.append("\xFF\xFF\xFF\x40", 4);
    d.levelData = {texels};
    d.levelSizes = {{2, 2}};
    const SBindlessTexture texture = createBindlessTexture(d);
    ASSERT_NE(texture.handle, 0u);
    Material both;
    both.flags = ALBEDO_MAP_FLAG | ALPHA_AS_OPACITY_FLAG | ALPHA_AS_ROUGHNESS_FLAG;
    both.roughness = 0.6f;
    both.maxArrayLayers = 1;
    both.albedoMap = texture.handle;
    Material roughOnly = both;
    roughOnly.flags = ALBEDO_MAP_FLAG | ALPHA_AS_ROUGHNESS_FLAG;
    ASSERT_TRUE(tables->writeMaterialRecord(20, both));
    ASSERT_TRUE(tables->writeMaterialRecord(21, roughOnly));
    const std::vector<Args> args = {at(0.5f, 0.5f, 20, 0), at(0.5f, 0.5f, 21, 0)};
    const auto albedo = run(1, args);
    const auto rough = run(2, args);
    const auto simple = run(5, args);
    const auto leaf = run(6, args);
    const float alpha = 0x40 / 255.0f;
    EXPECT_NEAR(albedo[0][3], alpha, 1e-3f);
    EXPECT_NEAR(rough[0][3], 0.6f, 1e-6f);
    EXPECT_NEAR(simple[0][3], 0.6f, 1e-6f);
    EXPECT_NEAR(leaf[0][3], alpha, 1e-3f);
    EXPECT_NEAR(albedo[1][3], 1.0f, 1e-6f);
    EXPECT_NEAR(rough[1][3], alpha, 1e-3f);
    EXPECT_NEAR(simple[1][3], alpha, 1e-3f);
    EXPECT_NEAR(leaf[1][3], 1.0f, 1e-6f);
}

TEST_F(MaterialFunctions, ExtraLayersScaleTheAlbedoByTheirMeanAndAverageHeights)
{
    // Base: albedo colour, height map 0.4 x 2; extra 1: albedo (200, 100, 50) (linear RGBA8, its own mean);
    // extra 2: white albedo (mean luminance 1) and a height map 0.2 x 1.
    const QByteArray baseHeight = textureOf(3, solidImage(4, 4, qRgb(102, 0, 0)));
    const QByteArray extraHeight = textureOf(3, solidImage(4, 4, qRgb(51, 0, 0)));
    setModel(
        30,
        modelBytes(
            {materialBytes(0, {{20, colourProperty(188, 188, 188, 255)}, {25, valueProperty(2.0f, baseHeight)}}),
             materialBytes(0, {{20, colourProperty(0, 0, 0, 255, textureOf(8, solidImage(8, 8, qRgb(200, 100, 50))))}}),
             materialBytes(0, {{20, colourProperty(0, 0, 0, 255, textureOf(8, solidImage(4, 4, qRgb(255, 255, 255))))},
                               {25, valueProperty(1.0f, extraHeight)}})}));
    // A base whose opacity map is 0 with a red layer over it.
    setModel(
        33,
        modelBytes(
            {materialBytes(0, {{20, colourProperty(188, 188, 188, 255)},
                               {28, valueProperty(0.0f, textureOf(3, solidImage(4, 4, qRgb(0, 0, 0))))}}),
             materialBytes(0, {{20, colourProperty(0, 0, 0, 255, textureOf(8, solidImage(4, 4, qRgb(255, 0, 0))))}})}));
    ASSERT_EQ(tables->readModelEntry(30).loaded, 1);
    const std::vector<Args> args = {at(0.7f, 0.2f, 30, 0, true), at(0.7f, 0.2f, 33, 0, false)};
    const auto albedo = run(7, args);
    const auto normalHeight = run(8, args);
    const float base = std::round(lin(188) * 255) / 255;
    const float t[3] = {200 / 255.0f, 100 / 255.0f, 50 / 255.0f};
    const float k = base / luminance(t[0], t[1], t[2]);
    expectNear(albedo[0], {t[0] * k, t[1] * k, t[2] * k, 1}, 2e-3f, "albedo scaled by the layers' means");
    expectNear(normalHeight[0], {0, 0, 1, (0.4f * 2.0f + 0.2f) / 2.0f}, 2e-3f, "heights averaged");
    expectNear(run(15, args)[0], {t[0] * k, t[1] * k, t[2] * k}, 2e-3f, "mean albedo of the layers");
    // getMaterials2 holds the same multi-layer blend.
    const auto albedo2 = run(7, args, GetMaterials2);
    for (size_t i = 0; i < args.size(); ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_FLOAT_EQ(albedo2[i][c], albedo[i][c]) << i << " " << c;
    // Opacity 0: the extra layer is not read.
    expectNear(albedo[1], {base, base, base, 0}, 1e-3f, "base of opacity 0");
}

// The triangle grid and the vertex offsets against their definitions.
TEST_F(MaterialFunctions, TriangleGridAndOffsetsFollowTheirConstants)
{
    struct Grid
    {
        float w[3];
        int v[6];
    };
    auto grid = [](float u, float v) {
        const float px = u * 3.464f;
        const float py = v * 3.464f;
        const float sx = px - 0.57735027f * py;
        const float sy = 1.15470054f * py;
        const int bx = int(std::floor(sx));
        const int by = int(std::floor(sy));
        const float fx = sx - std::floor(sx);
        const float fy = sy - std::floor(sy);
        const float fz = 1.0f - fx - fy;
        if (fz > 0)
            return Grid{{fz, fy, fx}, {bx, by, bx, by + 1, bx + 1, by}};
        return Grid{{-fz, 1 - fy, 1 - fx}, {bx + 1, by + 1, bx + 1, by, bx, by + 1}};
    };
    std::vector<Args> args;
    for (float u : {0.05f, 0.13f, 0.5f, 0.77f, 1.9f, -0.3f})
        for (float v : {0.02f, 0.21f, 0.64f, 1.3f, -0.8f})
            args.push_back(at(u, v, 0, 0));
    const auto weights = run(10, args);
    const auto first = run(11, args);
    const auto third = run(12, args);
    for (size_t i = 0; i < args.size(); ++i) {
        const Grid g = grid(args[i][0], args[i][1]);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(weights[i][c], g.w[c], 1e-5f) << i;
        EXPECT_NEAR(weights[i][0] + weights[i][1] + weights[i][2], 1.0f, 1e-5f);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(int(first[i][c]), g.v[c]) << i;
        EXPECT_EQ(int(third[i][0]), g.v[4]) << i;
        EXPECT_EQ(int(third[i][1]), g.v[5]) << i;
    }
    // At a grid vertex one weight is 1.
    const auto vertex = run(10, {at(1.0f / 3.464f, 0.0f, 0, 0)});
    EXPECT_NEAR(std::max({vertex[0][0], vertex[0][1], vertex[0][2]}), 1.0f, 1e-5f);

    // The offsets of the vertices near the origin, in single precision as the shader computes them (the
    // arguments of the sine grow with the vertex, and single precision loses the fraction soon after).
    std::vector<Args> vertices;
    for (int x = -1; x <= 1; ++x)
        for (int y = 0; y <= 1; ++y)
            vertices.push_back(at(float(x), float(y), 0, 0));
    const auto hashes = run(13, vertices);
    for (size_t i = 0; i < vertices.size(); ++i) {
        const float x = vertices[i][0], y = vertices[i][1];
        for (int c = 0; c < 2; ++c) {
            const float argument = c == 0 ? 127.1f * x + 311.7f * y : 269.5f * x + 183.3f * y;
            const float s = float(std::sin(double(argument))) * 43758.5453f;
            const float expected = s - std::floor(s);
            const float d = std::fabs(hashes[i][c] - expected);
            EXPECT_LT(std::min(d, 1.0f - d), 1e-2f) << x << " " << y << " " << c;
        }
    }
}

namespace
{
// A stochastic texture of 16 x 16 texels whose three channels rise from 0 to 1 along u (texel x is (x + 0.5) / 16),
// an identity look-up table (4 rows of 128 columns) and the colour-space vectors: the unit axes, no centre, no
// scalers, mean grey.
QByteArray stochasticGradient()
{
    RecordBytes layer;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const char c = char(x * 16 + 8);
            layer.raw(QByteArray(3, c)).u8(255);
        }
    layer.u32(128 * 4 * 4);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 128; ++column)
            for (int c = 0; c < 4; ++c)
                layer.f32((column + 0.5f) / 128.0f);
    layer.u32(6).vec3(1, 0, 0).vec3(0, 1, 0).vec3(0, 0, 1).vec3(0, 0, 0).vec3(-1, -1, -1).vec3(0.5f, 0.5f, 0.5f);
    // Repeated in u and v, so that the offset copies wrap.
    return textureRecord({layer.bytes}, textureFlags(10, 8, 0, texrecord::kStochasticData | (1u << 4) | (1u << 7)), 16,
                         16);
}

double fract(double x)
{
    return x - std::floor(x);
}
} // namespace

// Histogram-preserving blending: at a grid vertex one tile alone is read; elsewhere three tiles are blended and
// renormalised by the square root of the summed squared weights.
TEST_F(MaterialFunctions, StochasticSamplingBlendsOffsetTiles)
{
    setModel(40, modelBytes({materialBytes(1u << 5, {{20, colourProperty(0, 0, 0, 255, stochasticGradient())}})}));
    const Material record = [] {
        Material m;
        gl()->glGetNamedBufferSubData(tables->materialBuffer().buffer(), 40 * sizeof(Material), sizeof m, &m);
        return m;
    }();
    ASSERT_EQ(record.stochasticIndex, 0);

    // The gradient at u, and the blend at uv of three tiles offset by the vertices' hashes, as defined.
    auto gradient = [](double u) {
        const double x = fract(u) * 16.0 - 0.5; // bilinear between texel centres, wrapping
        const double x0 = std::floor(x);
        const double t = x - x0;
        auto texel = [](double i) { return (fract((i + 16.0) / 16.0) * 16.0 + 0.5) / 16.0; };
        return texel(x0) * (1 - t) + texel(x0 + 1) * t;
    };
    // The grid of a point, as the grid test checks it; the vertex offsets as the GPU computes them (their sine
    // arguments are too large for a reference in another precision).
    struct Tiles
    {
        double w[3];
        float vx[3], vy[3];
    };
    auto tiles = [](float u, float v) {
        const float px = u * 3.464f, py = v * 3.464f;
        const float sx = px - 0.57735027f * py, sy = 1.15470054f * py;
        const float bx = std::floor(sx), by = std::floor(sy);
        const float fx = sx - bx, fy = sy - by, fz = 1 - fx - fy;
        if (fz > 0)
            return Tiles{{fz, fy, fx}, {bx, bx, bx + 1}, {by, by + 1, by}};
        return Tiles{{-fz, 1 - fy, 1 - fx}, {bx + 1, bx + 1, bx}, {by + 1, by, by + 1}};
    };
    auto blend = [&](float u, float v) {
        const Tiles t = tiles(u, v);
        std::vector<Args> vertices;
        for (int i = 0; i < 3; ++i)
            vertices.push_back(at(t.vx[i], t.vy[i], 0, 0));
        const auto offsets = run(13, vertices);
        double g = 0, norm = 0;
        for (int i = 0; i < 3; ++i) {
            g += t.w[i] * gradient(u + offsets[size_t(i)][0]);
            norm += t.w[i] * t.w[i];
        }
        return std::clamp((g - 0.5) / std::sqrt(norm) + 0.5, 0.5 / 128, 1 - 0.5 / 128);
    };
    // At the vertex (1, 0) of the grid, and at points inside triangles away from the gradient's wrap.
    std::vector<Args> args = {at(1.0f / 3.464f, 0.0f, 40, 0)};
    for (float u : {0.4f, 0.52f})
        for (float v : {0.1f, 0.33f})
            args.push_back(at(u, v, 40, 0));
    const auto out = run(17, args);
    const double h = run(13, {at(1, 0, 0, 0)})[0][0];
    const double expectedAtVertex = gradient(args[0][0] + h);
    ASSERT_GT(fract(args[0][0] + h), 0.1);
    ASSERT_LT(fract(args[0][0] + h), 0.9);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(out[0][c], expectedAtVertex, 0.03) << "vertex, channel " << c;
    for (size_t i = 1; i < args.size(); ++i)
        EXPECT_NEAR(out[i][0], blend(args[i][0], args[i][1]), 0.01) << i;
    // The mean albedo of a stochastic layer is its sixth colour-space vector.
    expectNear(run(18, {at(0, 0, 40, 0)})[0], {0.5f, 0.5f, 0.5f}, 1e-3f, "stochastic mean");
}

// Materials of 24 different sizes and formats, each with four coloured quadrants, sampled in one program: every
// one shows its own colours in the right place.
TEST_F(MaterialFunctions, MaterialsOfManySizesAndFormatsAllSampleTheirTextures)
{
    struct Shape
    {
        int format;
        int width;
        int height;
    };
    const Shape shapes[] = {{0, 4, 4},      {1, 6, 10},    {2, 16, 16},   {3, 64, 32}, {4, 8, 8},     {5, 16, 8},
                            {6, 32, 32},    {7, 64, 16},   {8, 100, 60},  {9, 8, 16},  {10, 4, 4},    {11, 128, 64},
                            {12, 16, 16},   {13, 32, 8},   {14, 8, 8},    {15, 12, 4}, {0, 300, 200}, {8, 512, 128},
                            {2, 1500, 100}, {3, 256, 256}, {6, 128, 128}, {9, 64, 64}, {12, 8, 8},    {1, 2048, 16}};
    // Quadrants in image order (first rows are v < 0.5): top left, top right, bottom left, bottom right.
    const QRgb quadrants[4] = {qRgba(230, 40, 40, 255), qRgba(40, 200, 60, 200), qRgba(50, 60, 220, 128),
                               qRgba(240, 220, 30, 64)};
    const float uv[4][2] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}};
    std::vector<Args> args;
    int slot = 100;
    for (const Shape& s : shapes) {
        QImage image(s.width, s.height, QImage::Format_ARGB32);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                image.setPixel(x, y, quadrants[(2 * y >= s.height ? 2 : 0) + (2 * x >= s.width ? 1 : 0)]);
        setModel(slot,
                 modelBytes({materialBytes(0, {{20, colourProperty(0, 0, 0, 255, textureOf(s.format, image))}})}));
        ASSERT_EQ(tables->readModelEntry(slot).loaded, 1) << slot;
        ASSERT_NE(tables->readModelEntry(slot).textures.value(0).handle, 0u) << slot;
        for (const auto& p : uv)
            args.push_back(at(p[0], p[1], slot, 0));
        ++slot;
    }
    const auto out = run(0, args);
    for (size_t i = 0; i < std::size(shapes); ++i) {
        const Shape& s = shapes[i];
        const bool compressed = textureRecordBlockBytes(s.format) != 0;
        const bool srgb = textureRecordIsSrgb(s.format);
        const int channels = textureRecordChannels(s.format);
        for (int q = 0; q < 4; ++q) {
            const QRgb c = quadrants[q];
            auto channel = [&](int byte) { return srgb ? lin(byte) : byte / 255.0f; };
            float expected[4] = {channel(qRed(c)), channel(qGreen(c)), channel(qBlue(c)), qAlpha(c) / 255.0f};
            if (channels == 1) // grey, opaque
                expected[1] = expected[2] = expected[0], expected[3] = 1.0f;
            else if (channels == 2 && s.format == 15) // grey with alpha in the second channel
                expected[3] = expected[1], expected[1] = expected[2] = expected[0];
            else if (channels == 2)
                expected[2] = 0.0f, expected[3] = 1.0f;
            else if (channels == 3)
                expected[3] = 1.0f;
            // Block compression keeps 5 or 6 bits of a colour channel.
            const float tolerance = compressed ? (srgb ? 0.07f : 0.04f) : 0.012f;
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(out[4 * i + size_t(q)][k], expected[k], tolerance)
                    << "format " << s.format << " " << s.width << "x" << s.height << " quadrant " << q << " channel "
                    << k;
        }
    }
}

VIEWER_GL_TEST_MAIN()
