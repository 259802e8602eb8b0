#include "DeferredFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <cstring>

namespace deferredtest
{
const QVector3D kObjectColor(0.8f, 0.2f, 0.1f);
const QVector3D kWaterObjectColor(0.05f, 0.5f, 0.2f);
const QVector3D kSkyColor(0.1f, 0.3f, 0.9f);
const QVector3D kWaterSkyColor(0.02f, 0.1f, 0.4f);

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");

// Regions of the frame, in pixels of a W x H target.
const char* const kRegions = R"(
bool inLeftHalf(ivec2 p, ivec2 size) { return p.x < size.x / 2; }
bool inSky(ivec2 p, ivec2 size) { return p.x >= size.x / 2 && p.y >= size.y / 2; }
bool inWaterObject(ivec2 p, ivec2 size) { return p.x >= size.x / 2 && p.y >= size.y / 4 && p.y < size.y / 2; }
bool inWaterSky(ivec2 p, ivec2 size) { return p.x >= size.x / 2 && p.y < size.y / 4; }
)";

const char* const kGBufferFragment = R"(
in vec2 fullScreenUV;
layout(location = 0) out vec4 emission;
layout(location = 1) out uvec4 packedSurface;
layout(location = 3) out vec2 velocity;
uniform ivec2 size;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    int s = gl_SampleID;
    float depth = 0.5;
    uint material = 255u;
    vec3 n = vec3(0.0, 0.0, 1.0);
    if (!inLeftHalf(p, size)) {
        depth = inWaterObject(p, size) ? 0.25 : 0.0;
        material = 7u;
    }
    if (p == ivec2(10, 10))
        material = uint(1 + s);
    if (p == ivec2(20, 20) && s < 2)
        depth = 0.0;
    if (p == ivec2(5, 40) && s >= 2)
        depth = 0.1;
    if (p == ivec2(6, 40) && s >= 2)
        n = normalize(vec3(0.5, 0.0, 1.0));
    if (p == ivec2(7, 40)) {
        material = 0u;
        if (s >= 2)
            depth = 0.1;
    }
    gl_FragDepth = depth;
    packedSurface = packGBuffer(n, vec2(0.001), vec3(0.5), material, vec4(0.5));
    emission = vec4(0.0);
    velocity = vec2(1.5, -2.0);
}
)";

const char* const kWaterFragment = R"(
layout(location = 0) out uvec4 waterSurface;
uniform ivec2 size;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (!inWaterObject(p, size) && !inWaterSky(p, size))
        discard;
    gl_FragDepth = 0.6;
    waterSurface = uvec4(0xFFu, 0u, 0u, 0u);
}
)";

const char* const kLightingCompute = R"(
layout(local_size_x = 128) in;
uniform uint pixelClass;
uniform uint PIXEL_BUFFER_SIZE;
uniform vec3 classColor;
layout(std430, binding = 10) readonly buffer PixelBuffer { uint pixelRecords[]; };
layout(std430, binding = 11) readonly buffer ClassCounters { uint classCounters[4]; };
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2DMS litColor;
uint getPixelRecordMask(uint record);
uvec2 getPixelRecordCoord(uint record);
uint getPixelRecordIndex(uint pixelClass, uint n, uint pixelCount);
void main()
{
    uint n = gl_GlobalInvocationID.x;
    if (n >= classCounters[pixelClass])
        return;
    uint record = pixelRecords[getPixelRecordIndex(pixelClass, n, PIXEL_BUFFER_SIZE)];
    uint mask = getPixelRecordMask(record);
    ivec2 p = ivec2(getPixelRecordCoord(record));
    for (int s = 0; s < 4; ++s)
        if ((mask & (1u << uint(s))) != 0u)
            imageStore(litColor, p, s, vec4(classColor, 1.0));
}
)";

void put(QByteArray& block, int offset, const void* data, int bytes)
{
    std::memcpy(block.data() + offset, data, size_t(bytes));
}

void putMatrix(QByteArray& block, int offset, const QMatrix4x4& m)
{
    put(block, offset, m.constData(), 64);
}

void putFloat(QByteArray& block, int offset, float v)
{
    put(block, offset, &v, 4);
}
} // namespace

QMatrix4x4 reverseInfiniteProjection(float fovYDegrees, float aspect, float nearPlane)
{
    const float f = 1.0f / std::tan(fovYDegrees * 3.14159265f / 360.0f);
    return QMatrix4x4(f / aspect, 0, 0, 0, //
                      0, f, 0, 0,          //
                      0, 0, 0, nearPlane,  //
                      0, 0, -1, 0);
}

QByteArray cameraBlock(const SCamera& camera)
{
    QByteArray block(688, '\0');
    const float nearPlane = float(kNearMeters * kMetersToUnits);
    const QMatrix4x4 projection = reverseInfiniteProjection(camera.fovYDegrees, camera.aspect, nearPlane);
    putMatrix(block, 0, projection);
    putMatrix(block, 64, projection.inverted());
    putFloat(block, 144, nearPlane);
    putFloat(block, 148, 1e30f);
    putFloat(block, 152, 6371000.0f);
    putFloat(block, 156, float(kMetersToUnits));
    putFloat(block, 176, camera.fovYDegrees * camera.aspect);
    putFloat(block, 180, camera.fovYDegrees);
    const QVector4D sun(camera.sunDirection, 0.0f);
    const QVector4D moon(camera.moonDirection, 0.0f);
    const QVector4D earth(camera.earthCenter, 1.0f);
    put(block, 192, &sun, 16);
    put(block, 208, &moon, 16);
    put(block, 224, &earth, 16);
    const int shadowSize[2] = {1536, 1536};
    put(block, 248, shadowSize, 8);
    putMatrix(block, 304, QMatrix4x4());
    putMatrix(block, 368, QMatrix4x4());
    putMatrix(block, 432, camera.cameraToLight.inverted());
    putMatrix(block, 496, camera.cameraToLight);
    putMatrix(block, 560, projection);
    putMatrix(block, 624, projection * camera.previousFromCamera);
    return block;
}

QByteArray globalSettings(int toneMap, float exposure, float gamma)
{
    QByteArray block(128, '\0');
    put(block, 0, &toneMap, 4);
    putFloat(block, 4, exposure);
    putFloat(block, 8, gamma);
    return block;
}

void setGlobalSetting(QByteArray& settings, int field, float value)
{
    putFloat(settings, field * 4, value);
}

CScene::CScene() = default;
CScene::~CScene() = default;

bool CScene::build()
{
    using B = CShaderProgramBuilder;
    const QByteArray regions(kRegions);
    m_gbufferProgram = B(QStringLiteral("test G-buffer"))
                           .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                           .addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                           .addStageSource(B::Fragment, regions + kGBufferFragment, {kHeader})
                           .build();
    m_waterProgram = B(QStringLiteral("test water"))
                         .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                         .addStageSource(B::Fragment, regions + kWaterFragment)
                         .build();
    m_lightingProgram = B(QStringLiteral("test lighting"))
                            .addStage(B::Compute, QStringLiteral(":/pack_unpackFunc.glsl"))
                            .addStageSource(B::Compute, kLightingCompute)
                            .build();
    m_vertexArray = GLVertexArray::create();
    m_camera = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(m_camera, 688, nullptr, GL_DYNAMIC_STORAGE_BIT);
    m_settings = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(m_settings, 128, nullptr, GL_DYNAMIC_STORAGE_BIT);
    return m_gbufferProgram.isValid() && m_waterProgram.isValid() && m_lightingProgram.isValid();
}

void CScene::bindBlocks(const SCamera& camera, int toneMap)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const QByteArray c = cameraBlock(camera);
    f->glNamedBufferSubData(m_camera, 0, c.size(), c.constData());
    const QByteArray s = globalSettings(toneMap);
    f->glNamedBufferSubData(m_settings, 0, s.size(), s.constData());
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_camera);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_settings);
}

void CScene::drawGBuffer(const CDeferredRenderer& renderer)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glEnable(GL_MULTISAMPLE);
    f->glUseProgram(m_gbufferProgram);
    f->glUniform2i(f->glGetUniformLocation(m_gbufferProgram, "size"), renderer.renderSize().width(),
                   renderer.renderSize().height());
    f->glBindVertexArray(m_vertexArray);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

void CScene::drawWater(const CDeferredRenderer& renderer)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glUseProgram(m_waterProgram);
    f->glUniform2i(f->glGetUniformLocation(m_waterProgram, "size"), renderer.renderSize().width(),
                   renderer.renderSize().height());
    f->glBindVertexArray(m_vertexArray);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

void CScene::light(CDeferredRenderer& renderer)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glUseProgram(m_lightingProgram);
    f->glUniform1ui(f->glGetUniformLocation(m_lightingProgram, "PIXEL_BUFFER_SIZE"),
                    GLuint(renderer.renderSize().width() * renderer.renderSize().height()));
    const QVector3D colours[4] = {kObjectColor, kWaterObjectColor, kSkyColor, kWaterSkyColor};
    for (int c = 0; c < 4; ++c) {
        f->glUniform1ui(f->glGetUniformLocation(m_lightingProgram, "pixelClass"), GLuint(c));
        f->glUniform3f(f->glGetUniformLocation(m_lightingProgram, "classColor"), colours[c].x(), colours[c].y(),
                       colours[c].z());
        renderer.dispatchPixelClass(static_cast<deferred::EPixelClass>(c));
    }
    f->glUseProgram(0);
}
CDeferredRenderer::SFrameSteps CScene::frameSteps(CDeferredRenderer& renderer)
{
    CDeferredRenderer::SFrameSteps steps;
    steps.geometry = [this, &renderer] { drawGBuffer(renderer); };
    steps.water = [this, &renderer] { drawWater(renderer); };
    steps.lighting = [this, &renderer] { light(renderer); };
    return steps;
}
} // namespace deferredtest
