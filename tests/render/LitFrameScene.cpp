/*
 * Builds a small outdoor frame, runs it through the deferred renderer and reads the picture back.
 * build() has to succeed first, as it creates the renderer, programs and buffers that the other
 * methods use. A render then sizes the renderer, binds the camera, settings, atmosphere and
 * exposure blocks, and packs the scene's draws into callbacks that the shared frame runner calls.
 * Positions handed to the GPU are in Earth radii, relative to a camera at the origin looking along
 * -z.
 */
#include "LitFrameScene.h"

#include "DeferredFixture.h"
#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "net/VisualTypes.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredLighting.h"
#include "render/deferred/CDeferredRenderer.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector4D>

#include <cmath>
#include <cstring>
#include <vector>

namespace litframe
{
namespace
{
// Overwrites bytes in place and does not grow the block, so offset + bytes must stay within its
// current size.
void putBytes(QByteArray& block, int offset, const void* data, int bytes)
{
    std::memcpy(block.data() + offset, data, size_t(bytes));
}
} // namespace

// The result has unit length: elevation 0 and azimuth 0 give (0, 0, -1), straight ahead; azimuth
// 90 gives (1, 0, 0), to the right; elevation 90 gives (0, 1, 0), the zenith.
QVector3D directionAt(double elevationDegrees, double azimuthDegrees)
{
    const double e = elevationDegrees * M_PI / 180.0;
    const double a = azimuthDegrees * M_PI / 180.0;
    return QVector3D(float(std::cos(e) * std::sin(a)), float(std::sin(e)), float(-std::cos(e) * std::cos(a)));
}

CScene::CScene(AtmosphereGLModel& atmosphere) : model(atmosphere)
{}

CScene::~CScene()
{
    // The pointer is still null when build() never ran.
    if (renderer)
        renderer->releaseGL();
}

bool CScene::build()
{
    auto* f = currentGLFunctions();
    using B = CShaderProgramBuilder;
    const QString dir = QStringLiteral(VIEWER_SOURCE_DIR "/tests/render/");
    ground = B(QStringLiteral("lit frame ground"))
                 .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                 .addStage(B::Fragment, dir + "lit_frame_ground.fsh",
                           {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/gBuffer_func.glsl")})
                 .build();
    lake = B(QStringLiteral("lit frame lake"))
               .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
               .addStage(B::Fragment, dir + "lit_frame_lake.fsh",
                         {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/gBuffer_func.glsl")})
               .build();
    B fill(QStringLiteral("scattering stand-in"));
    fill.useBindless();
    for (const QString& header : AtmosphereGLModel::shaderHeaders())
        fill.addHeader(header);
    scatteringFill =
        fill.addHeader(QStringLiteral(":/gBuffer_func.glsl")).addStage(B::Compute, dir + "scattering_fill.csh").build();
    vertexArray = GLVertexArray::create();
    for (GLBuffer* b : {&cameraBuffer, &settingsBuffer, &preexposeBuffer, &lightTable, &lightInstances, &lightCount})
        *b = GLBuffer::create();
    // Storage without initial data or flags: the contents are undefined until the pre-exposure
    // pass has run, and the CPU cannot rewrite them with a buffer update.
    f->glNamedBufferStorage(preexposeBuffer, 16, nullptr, 0);
    GlobalVisualSettings settings;
    // The settings are padded with zeros to 128 bytes; the copy relies on GlobalVisualSettings
    // being no larger than that.
    QByteArray s(128, '\0');
    std::memcpy(s.data(), &settings, sizeof(settings));
    f->glNamedBufferStorage(settingsBuffer, s.size(), s.constData(), 0);
    renderer = std::make_unique<CDeferredRenderer>();
    if (!renderer->initialize())
        return false;
    auto lighting = std::make_unique<CDeferredLighting>();
    // Both switches are read here only, so changing the scene's public flags after build() has no
    // effect on these passes.
    lighting->setTableSlotSamplers(tableSlotSamplers);
    lighting->setNoLightPrograms(noLightPrograms);
    // The move below empties the unique_ptr, so a plain pointer is kept for the readiness check at
    // the end.
    CDeferredLighting* passes = lighting.get();
    renderer->setLighting(std::move(lighting));
    return passes->isReady() && ground.isValid() && lake.isValid() && scatteringFill.isValid();
}

void CScene::bindFrameBlocks(const QSize& size, const QVector3D& sun, const QVector3D& moon)
{
    // Camera 2 m above the ground, looking level along -z, 90 degrees of view; the zenith along +y.
    deferredtest::SCamera cam;
    cam.aspect = float(size.width()) / float(size.height());
    QByteArray block = deferredtest::cameraBlock(cam);
    const QVector4D sun4(sun, 1.0f), moon4(moon, 1.0f);
    // SCamera's default Earth centre is for a camera 1 km up; this one puts the camera 2 m above
    // the surface. The sum is made in double because 2 m is only about 3e-7 of a radius.
    const QVector4D centre(0.0f, float(-(1.0 + 2.0 / 6371000.0)), 0.0f, 1.0f);
    putBytes(block, 192, &sun4, 16);
    putBytes(block, 208, &moon4, 16);
    putBytes(block, 224, &centre, 16);
    const int viewport[4] = {0, 0, size.width(), size.height()};
    putBytes(block, 160, viewport, 16);
    bindFrameBlocks(block);
}

void CScene::bindFrameBlocks(const QByteArray& block)
{
    auto* f = currentGLFunctions();
    // The store is reallocated on each call, so a block of another size can replace the last one.
    f->glNamedBufferData(cameraBuffer, block.size(), block.constData(), GL_DYNAMIC_DRAW);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, settingsBuffer);
    model.bindUniformBuffers(1);
    bindless::bindSlots();

    // Exposure and main light: the renderer's pre-exposure pass.
    renderer->runPreexposure(preexposeBuffer);
}

SResult CScene::render(const QSize& size, const QVector3D& sun, const QVector3D& moon, const SContent& content)
{
    SResult result;
    CDeferredRenderer& renderer = *this->renderer;
    renderer.resize(size);
    // The renderer renders whole 32-pixel tiles: the frame (and the image read back) has the rounded size.
    const QSize frame = renderer.renderSize();
    auto* f = currentGLFunctions();
    // Each render starts without history, as after a resize.
    const float zero[4] = {0, 0, 0, 0};
    f->glClearTexImage(renderer.historyColor(), 0, GL_RGB, GL_FLOAT, zero);
    f->glClearTexImage(renderer.resolvedColor(), 0, GL_RGB, GL_FLOAT, zero);

    // A caller's block is bound unchanged: sun and moon are then ignored, and its viewport and
    // aspect must already suit the rounded frame size (100 x 50 becomes 128 x 64).
    if (content.cameraBlock.isEmpty())
        bindFrameBlocks(frame, sun, moon);
    else
        bindFrameBlocks(content.cameraBlock);

    deferredtest::SPlanFrame steps;
    steps.visualMode = content.visualMode;
    // Light buffers of an earlier render stay bound; it is the step's count, left at 0, that says
    // this frame has no light.
    if (content.lightIntensity > 0.0f) {
        bindLight(content.lightIntensity);
        steps.lightCount = 1;
    }
    // The callbacks capture locals by reference, which holds because they run only in the frame
    // loop below.
    if (content.lake)
        steps.water = [&] {
            f->glBindVertexArray(vertexArray);
            f->glUseProgram(lake);
            f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        };
    steps.toneMap = 6;
    steps.geometry = [&] {
        // Custom geometry gets just the vertex array; it has to choose its own program and
        // multisample state.
        if (content.geometry) {
            f->glBindVertexArray(vertexArray);
            content.geometry();
            f->glBindVertexArray(0);
            return;
        }
        f->glBindVertexArray(vertexArray);
        f->glUseProgram(ground);
        f->glEnable(GL_MULTISAMPLE);
        f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        f->glDisable(GL_MULTISAMPLE);
    };
    steps.volumetrics = content.volumetrics ? content.volumetrics : [&] {
        // Makes earlier image writes visible before the depth is sampled and the results are
        // overwritten.
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        f->glBindTextureUnit(20, renderer.scatteringDepth());
        f->glBindImageTexture(0, renderer.scatteringResult(0), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        f->glBindImageTexture(1, renderer.scatteringResult(1), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        f->glBindImageTexture(3, renderer.scatteringDepthLayer(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
        f->glUseProgram(scatteringFill);
        f->glUniform2f(f->glGetUniformLocation(scatteringFill, "renderSize"), float(frame.width()),
                       float(frame.height()));
        // Group counts round up so that a partial group at the right or top edge is still filled:
        // 32 x 32 texels take 4 x 8 groups.
        const QSize half = renderer.halfSize();
        f->glDispatchCompute(GLuint((half.width() + 7) / 8), GLuint((half.height() + 3) / 4), 1);
        // Without this barrier later passes could read the scattering images before the compute
        // writes arrive.
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    };
    // A few frames: the temporal resolve starts from an empty history (valid from the second frame on).
    for (int frame = 0; frame < content.frames; ++frame)
        deferredtest::runPlannedFrame(renderer, steps);
    f->glFinish();
    QImage image(frame, QImage::Format_RGBA8888);
    f->glGetTextureImage(renderer.outputView(), 0, GL_RGBA, GL_UNSIGNED_BYTE, image.sizeInBytes(), image.bits());
    // GL returns the bottom row first, while QImage starts at the top.
    result.image = image.mirrored();
    // An error left pending from before this render also makes the result not ok.
    result.ok = f->glGetError() == GL_NO_ERROR;
    return result;
}

// One white sphere light (light table entry 0) and its instance: 1.5 m above the ground, 6 m ahead, 20 m range.
// Layouts: Light (80 bytes, std140) and LightInstance (160 bytes, std430; mat4x3 as four columns of vec3 padded to
// 16 bytes).
void CScene::bindLight(float intensity)
{
    // Field order and padding must match the shader's records, because the structs are uploaded as
    // raw bytes.
    struct Light
    {
        float cosAngles[2] = {0.7f, 0.7f};
        float minRange = 0.1f;
        float maxRange = 20.0f;
        float bboxMin[4] = {-1.0f, -1.0f, -1.0f, 0.0f};
        float bboxMax[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        qint32 type = 0; // sphere
        quint32 flags = 0;
        quint32 color = 0xFFFFFFFFu;
        float intensity = 0.0f;
        quint64 distribution = 0;
        float reserve[2] = {0.0f, 0.0f};
    };
    struct LightInstance
    {
        float modelView[16];
        float viewModel[16];
        qint32 lightIndex = 0;
        qint32 fadeLevel = 0;
        float minRangeMeters = 0.1f;
        float maxRangeMeters = 20.0f;
        float intensity = 0.0f;
        float hazeSigmaMeters = 0.0f;
        float maxHaloRadiusMeters = 0.0f;
        qint32 shadowMapIndex = -1;
    };
    static_assert(sizeof(Light) == 80 && sizeof(LightInstance) == 160, "GPU record sizes");
    // Only entry 0 gets an intensity, and the instance's lightIndex of 0 selects it.
    std::vector<Light> table(819);
    table[0].intensity = intensity;
    const float m = float(1.0 / 6371000.0);
    // The light is 1.5 m above the ground and the camera 2 m, hence -0.5 m in y; 6 m ahead is -6 m
    // in z.
    const float x = 0.0f, y = -0.5f * m, z = -6.0f * m;
    // With no rotation the inverse matrix needs just the negated translation; fields not listed
    // keep their defaults.
    LightInstance instance{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 0},
                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -x, -y, -z, 0}};
    instance.intensity = intensity;
    // Only the first value is the count; the zeros fill the block to 16 bytes.
    const quint32 count[4] = {1, 0, 0, 0};
    auto* f = currentGLFunctions();
    f->glNamedBufferData(lightTable, GLsizeiptr(table.size() * sizeof(Light)), table.data(), GL_STATIC_DRAW);
    f->glNamedBufferData(lightInstances, sizeof(instance), &instance, GL_STATIC_DRAW);
    f->glNamedBufferData(lightCount, sizeof(count), count, GL_STATIC_DRAW);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, lightTable);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, lightInstances);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, lightCount);
}
} // namespace litframe
