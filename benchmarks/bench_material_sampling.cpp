// Material sampling of 512 materials: the material library (":/materialFunc.glsl", full sample with albedo, normal
// and roughness maps) reading its maps through bindless handles on the substitute, beside the same library reading
// one plain texture array (every map a layer of it, the handle's low word the layer). A 320 x 256 full-screen pass
// picks a material per 8 x 8 pixel block (surfaces cover blocks of pixels) or per pixel (the worst case: every pixel
// of a group of lanes may read a different material).
//
// The materials' maps are made as the model resources make them: textures of shared shape (sources of 32, 64, 128
// and 256 texels, sRGB albedo, RGBA8 normal, R8 roughness, repeat, mip-mapped) that the substitute resamples into a
// few pools. Each frame ends with a fence waited on with a time-out; a frame that does not finish in time stops the
// run with an error instead of hanging.
//
// Run under xvfb-run: bench_material_sampling

#include "BenchmarkRatios.h"
#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr int kMaterials = 512;
constexpr int kWidth = 320;
constexpr int kHeight = 256;
constexpr int kPlainSize = 64;
constexpr GLuint64 kFrameTimeoutNs = 20'000'000'000ull; // 20 s

// A record of the material table (std140, 128 bytes), as ":/materialHeader.glsl" declares it.
struct GpuMaterial
{
    quint32 flags = 0;
    quint32 albedoColor = 0xFFFFFFFFu;
    quint32 specularColor = 0xFF0A0A0Au;
    quint32 emissionColor = 0;
    float roughness = 1.0f;
    float opacity = 1.0f;
    float emissionIntensity = 0.0f;
    float heightFactor = 0.0f;
    float scaleFactor[2] = {1.0f, 1.0f};
    float padding0[2] = {};
    qint32 stochasticIndex = -1;
    qint32 numExtraLayers = 0;
    qint32 maxArrayLayers = 1;
    qint32 padding1 = 0;
    quint32 maps[8][2] = {}; // albedo, specular, roughness, normal, opacity, emission, height, ambient occlusion
};
static_assert(sizeof(GpuMaterial) == 128, "material record");

constexpr quint32 kRoughnessMapFlag = 4u;
constexpr quint32 kNormalMapFlag = 8u;
constexpr quint32 kAlbedoMapFlag = 512u;
constexpr int kAlbedo = 0;
constexpr int kRoughness = 2;
constexpr int kNormal = 3;

GLTestContext* gContext = nullptr;

// Stand-ins of the bindless functions the library calls, reading one plain array whose layer is the handle's low
// word: what sampling costs where every map lives in one texture array.
const char* const kPlainFunctions = R"(
layout(binding = 0) uniform sampler2DArray plainMaps;
vec4 bindlessTexture2DArray(uvec2 h, vec3 c) { return texture(plainMaps, vec3(c.xy, c.z + float(h.x))); }
vec4 bindlessTexture2DArrayGrad(uvec2 h, vec3 c, vec2 dx, vec2 dy)
{
    return textureGrad(plainMaps, vec3(c.xy, c.z + float(h.x)), dx, dy);
}
vec4 bindlessTexture2DArrayBias(uvec2 h, vec3 c, float bias)
{
    return texture(plainMaps, vec3(c.xy, c.z + float(h.x)), bias);
}
vec4 bindlessTexelFetch2DArray(uvec2 h, ivec3 p, int lod) { return texelFetch(plainMaps, ivec3(p.xy, p.z + int(h.x)), lod); }
int bindlessTextureQueryLevels2DArray(uvec2 h) { return textureQueryLevels(plainMaps); }
vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv) { return textureQueryLod(plainMaps, uv); }
)";

const char* const kMain = R"(
in vec2 fullScreenUV;
out vec4 colour;
uniform int blockSize;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) / blockSize;
    int m = (p.x * 37 + p.y * 101) & (MAX_MATERIAL_COUNT - 1);
    MaterialSample s;
    getMaterialSample(fullScreenUV * 4.0, m, 0, s);
    colour = vec4(s.albedo * (0.5 + 0.5 * s.normal.z), s.roughness);
}
)";

QByteArray pattern(int size, int channels, int seed)
{
    QByteArray bytes(size * size * channels, Qt::Uninitialized);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int c = 0; c < channels; ++c)
                bytes[(y * size + x) * channels + c] = char((x * 7 + y * 13 + c * 50 + seed * 29) & 0xFF);
    return bytes;
}

// Texel bytes in the layout createBindlessTexture uploads (RGBA, 4 bytes per texel, whatever the format).
STextureDescription mapDescription(int size, int formatIndex, int seed)
{
    STextureDescription d;
    d.width = d.height = static_cast<quint16>(size);
    d.flags = texflags::make(1, 1, 1, formatIndex, 0, texflags::kGenerateMipmaps | texflags::kSharedShape);
    d.levelData.append(pattern(size, 4, seed));
    d.levelSizes.append(qMakePair(size, size));
    return d;
}

// Maps through the substitute's handles, or from one plain array.
enum Variant
{
    Substitute,
    Plain
};

class Scene
{
public:
    bool build()
    {
        target = std::make_unique<GLOffscreenTarget>(kWidth, kHeight);
        vao = GLVertexArray::create();
        if (!makeSubstituteMaterials() || !makePlainMaterials())
            return false;
        substituteProgram = buildProgram(Substitute);
        plainProgram = buildProgram(Plain);
        return substituteProgram.isValid() && plainProgram.isValid();
    }

    ~Scene()
    {
        vao.reset();
        substituteMaterials.reset();
        plainMaterials.reset();
        plainArray.reset();
        settings.reset();
    }

    // One frame of the pass; false when it did not finish within the time-out.
    bool frame(Variant variant, int blockSize)
    {
        auto* f = gContext->functions();
        const bool plain = variant == Plain;
        const GLProgram& program = plain ? plainProgram : substituteProgram;
        f->glUseProgram(program.id());
        f->glUniform1i(f->glGetUniformLocation(program.id(), "blockSize"), blockSize);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 9, plain ? plainMaterials : substituteMaterials);
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settings);
        f->glBindTextureUnit(0, plainArray);
        bindless::bindSlots();
        target->bind();
        f->glBindVertexArray(vao);
        drawFullScreenQuad();
        const GLenum r = GLFence::insert(false).clientWait(kFrameTimeoutNs, true);
        return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
    }

    int slotsInUse() const { return m_slotCount; }

private:
    bool makeSubstituteMaterials()
    {
        static const int kSizes[4] = {32, 64, 128, 256};
        std::vector<GpuMaterial> records(kMaterials);
        QSet<int> usedSlots;
        for (int m = 0; m < kMaterials; ++m) {
            GpuMaterial& r = records[size_t(m)];
            r.flags = kAlbedoMapFlag | kNormalMapFlag | kRoughnessMapFlag;
            const int size = kSizes[m & 3];
            const std::array<std::pair<int, int>, 3> maps = {
                {{kAlbedo, 0 /* SRGB8_ALPHA8 */}, {kNormal, 8 /* RGBA8 */}, {kRoughness, 3 /* R8 */}}};
            for (const auto& map : maps) {
                const SBindlessTexture t = createBindlessTexture(mapDescription(size, map.second, m));
                if (!t.handle)
                    return false;
                r.maps[map.first][0] = quint32(t.handle);
                r.maps[map.first][1] = quint32(t.handle >> 32);
                handles.append(t.handle);
                usedSlots.insert(bindless::handleSlot(t.handle));
            }
        }
        m_slotCount = usedSlots.size();
        makeTextureHandlesResident(handles);
        auto* f = gContext->functions();
        substituteMaterials = GLBuffer::create();
        f->glNamedBufferStorage(substituteMaterials, GLsizeiptr(records.size() * sizeof(GpuMaterial)), records.data(), 0);
        float values[32] = {};
        values[4] = 1.0f; // artificialLightIntensityFactor
        settings = GLBuffer::create();
        f->glNamedBufferStorage(settings, sizeof values, values, 0);
        return true;
    }

    bool makePlainMaterials()
    {
        auto* f = gContext->functions();
        const int layers = 3 * kMaterials;
        plainArray = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        f->glTextureStorage3D(plainArray, 7, GL_RGBA8, kPlainSize, kPlainSize, layers);
        for (int l = 0; l < layers; ++l) {
            const QByteArray bytes = pattern(kPlainSize, 4, l);
            f->glTextureSubImage3D(plainArray, 0, 0, 0, l, kPlainSize, kPlainSize, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                                   bytes.constData());
        }
        f->glGenerateTextureMipmap(plainArray);
        f->glTextureParameteri(plainArray, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        f->glTextureParameteri(plainArray, GL_TEXTURE_WRAP_S, GL_REPEAT);
        f->glTextureParameteri(plainArray, GL_TEXTURE_WRAP_T, GL_REPEAT);
        std::vector<GpuMaterial> records(kMaterials);
        for (int m = 0; m < kMaterials; ++m) {
            GpuMaterial& r = records[size_t(m)];
            r.flags = kAlbedoMapFlag | kNormalMapFlag | kRoughnessMapFlag;
            r.maps[kAlbedo][0] = quint32(3 * m);
            r.maps[kNormal][0] = quint32(3 * m + 1);
            r.maps[kRoughness][0] = quint32(3 * m + 2);
        }
        plainMaterials = GLBuffer::create();
        f->glNamedBufferStorage(plainMaterials, GLsizeiptr(records.size() * sizeof(GpuMaterial)), records.data(), 0);
        return true;
    }

    GLProgram buildProgram(Variant variant)
    {
        const bool plain = variant == Plain;
        CShaderProgramBuilder builder(QStringLiteral("material bench %1").arg(int(variant)));
        builder.define("BINDLESS_FRAGMENT");
        builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/gl/fullscreen.vsh"));
        const QStringList headers = {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/materialHeader.glsl"),
                                     QStringLiteral(":/materialFunc.glsl")};
        if (plain)
            builder.addStageSource(CShaderProgramBuilder::Fragment, QByteArray(kPlainFunctions), {});
        QByteArray text;
        for (const QString& h : headers)
            text += readFileBytes(h) + '\n';
        const QByteArray prefix = plain ? QByteArray() : readFileBytes(QStringLiteral(":/gl/bindless.glsl")) + '\n';
        builder.addStageSource(CShaderProgramBuilder::Fragment,
                               prefix + (plain ? QByteArray(R"(
vec4 bindlessTexture2DArray(uvec2 h, vec3 c);
vec4 bindlessTexture2DArrayGrad(uvec2 h, vec3 c, vec2 dx, vec2 dy);
vec4 bindlessTexture2DArrayBias(uvec2 h, vec3 c, float bias);
vec4 bindlessTexelFetch2DArray(uvec2 h, ivec3 p, int lod);
int bindlessTextureQueryLevels2DArray(uvec2 h);
vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv);
)")
                                                         : QByteArray())
                                   + text + kMain,
                               {});
        GLProgram program = builder.build();
        if (!program.isValid())
            qWarning().noquote() << builder.log();
        return program;
    }

    std::unique_ptr<GLOffscreenTarget> target;
    GLVertexArray vao;
    GLBuffer substituteMaterials;
    GLBuffer plainMaterials;
    GLTexture plainArray;
    GLBuffer settings;
    GLProgram substituteProgram;
    GLProgram plainProgram;
    QVector<quint64> handles;
    int m_slotCount = 0;
};

Scene* gScene = nullptr;
bool gSceneFailed = false;

Scene* scene()
{
    if (!gScene && !gSceneFailed) {
        gContext->makeCurrent();
        bindless::resetSubstitute();
        gScene = new Scene;
        if (!gScene->build()) {
            delete gScene;
            gScene = nullptr;
            gSceneFailed = true;
        }
    }
    return gScene;
}

void runFrames(benchmark::State& state, Variant variant)
{
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("the materials or programs could not be made");
        return;
    }
    const int blockSize = int(state.range(0));
    if (!s->frame(variant, blockSize)) { // warm-up: the first draw compiles the shader variant
        state.SkipWithError("a frame did not finish within the time-out");
        return;
    }
    for (auto _ : state) {
        if (!s->frame(variant, blockSize)) {
            state.SkipWithError("a frame did not finish within the time-out");
            break;
        }
    }
    state.counters["substitute_slots"] = s->slotsInUse();
}

void BM_MaterialsThroughSubstitute(benchmark::State& state)
{
    runFrames(state, Substitute);
}
void BM_MaterialsFromPlainArray(benchmark::State& state)
{
    runFrames(state, Plain);
}
// Argument: the side of the pixel blocks that share a material (1: every pixel its own).
BENCHMARK(BM_MaterialsThroughSubstitute)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterialsFromPlainArray)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    GLTestContext context;
    if (!context.create())
        return 1;
    gContext = &context;
    {
        MessageBoxCloser closer;
        loadARBBindlessTexture();
    }
    // One repetition by default (the per-pixel case is slow on llvmpipe); --benchmark_repetitions=N for medians.
    const int result = benchratio::runBenchmarks(
        argc, argv,
        {{"substitute / plain array, 8 x 8 blocks", "BM_MaterialsThroughSubstitute/8", "BM_MaterialsFromPlainArray/8"},
         {"substitute / plain array, per pixel", "BM_MaterialsThroughSubstitute/1", "BM_MaterialsFromPlainArray/1"}},
        1);
    context.makeCurrent();
    delete gScene;
    gScene = nullptr;
    bindless::resetSubstitute();
    gContext = nullptr;
    return result;
}
