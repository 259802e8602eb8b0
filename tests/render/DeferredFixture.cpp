/*
 * Builds a synthetic scene for tests of the deferred renderer and drives the renderer through a
 * whole planned frame. Small shaders paint fixed screen regions into the G-buffer and the water
 * target, and a compute shader then gives each pixel class one flat colour, so a result can be
 * traced back to its class. CScene::build has to succeed first, because the bind and draw methods
 * use its programs and buffers. frameSteps wraps the draws as callbacks, and runPlannedFrame
 * registers them next to the renderer's own passes and runs the lot. Everything needs a current GL
 * context.
 */
#include "DeferredFixture.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "scene3d/core/FramePassPlan.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace deferredtest
{
// CScene::light indexes these four by pixel class number: object, object under water, sky, sky
// under water. They differ clearly so that a sample lit as the wrong class shows up in the lit
// colour.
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

// Reading gl_SampleID makes this run per sample, which lets single pixels hold mixed samples: (10,
// 10) gets materials 1 to 4, (20, 20) has depth 0 in samples 0 and 1, and (5, 40), (6, 40) and (7,
// 40) split depth or normal between samples 0-1 and 2-3. Elsewhere the left half is depth 0.5, the
// water object 0.25 and both sky regions 0. The special pixels all fall in the left half only if
// the target is at least 42 pixels wide.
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

// Covers the lower half of the right side and discards the rest. Depth is reversed, so 0.6 lies in
// front of both the object behind it at 0.25 and the sky at 0.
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

// Each invocation handles one pixel record of the class; those past the class counter return, so
// with 130 records invocations 130 and up do nothing. Only samples in the record's mask are
// stored, which lets a pixel whose samples belong to two classes receive both colours from
// separate dispatches.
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

// Copies raw bytes without a range check, so offset + bytes must stay within the block's size.
void put(QByteArray& block, int offset, const void* data, int bytes)
{
    std::memcpy(block.data() + offset, data, size_t(bytes));
}

// constData() is column-major, the order a GLSL mat4 has by default, so the 16 floats are copied
// without a transpose.
void putMatrix(QByteArray& block, int offset, const QMatrix4x4& m)
{
    put(block, offset, m.constData(), 64);
}

void putFloat(QByteArray& block, int offset, float v)
{
    put(block, offset, &v, 4);
}
} // namespace

// Clip z is the constant nearPlane and w is the distance in front of the camera, so z / w is 1 at
// the near plane, 0.5 at twice that distance and tends to 0 at infinity. That is why depth 0 means
// sky in the test shaders.
QMatrix4x4 reverseInfiniteProjection(float fovYDegrees, float aspect, float nearPlane)
{
    // Dividing by 360 rather than 180 gives half the angle in radians: 90 degrees becomes tan(45
    // degrees), so f is 1.
    const float f = 1.0f / std::tan(fovYDegrees * 3.14159265f / 360.0f);
    // This constructor takes its values row by row, although the matrix stores them by column.
    return QMatrix4x4(f / aspect, 0, 0, 0, //
                      0, f, 0, 0,          //
                      0, 0, 0, nearPlane,  //
                      0, 0, -1, 0);
}

// Lays out the camera uniform block by byte offset. The last matrix starts at 624 and ends at 688,
// the size build() allocates, so a longer block needs both places changed. Bytes not written here
// stay zero.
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
    // Directions carry w = 0 so that a matrix translation leaves them alone; the earth's centre is
    // a position and carries w = 1.
    const QVector4D sun(camera.sunDirection, 0.0f);
    const QVector4D moon(camera.moonDirection, 0.0f);
    const QVector4D earth(camera.earthCenter, 1.0f);
    put(block, 192, &sun, 16);
    put(block, 208, &moon, 16);
    put(block, 224, &earth, 16);
    // Stored as two integers, not floats, unlike most of the neighbouring fields.
    const int shadowSize[2] = {1536, 1536};
    put(block, 248, shadowSize, 8);
    // A default QMatrix4x4 is the identity, so these two slots hold identity matrices rather than
    // zeros.
    putMatrix(block, 304, QMatrix4x4());
    putMatrix(block, 368, QMatrix4x4());
    // This matrix and the next are inverses of each other and both come from cameraToLight, so
    // they cannot drift apart.
    putMatrix(block, 432, camera.cameraToLight.inverted());
    putMatrix(block, 496, camera.cameraToLight);
    putMatrix(block, 560, projection);
    // Applied right to left: a point in the current camera space moves to the previous camera's
    // space and is then projected. The current projection is reused, so the previous frame is
    // taken to have the same field of view and aspect.
    putMatrix(block, 624, projection * camera.previousFromCamera);
    return block;
}

// The tone map is written as an integer and exposure and gamma as floats; the remaining fields
// stay zero until setGlobalSetting changes them.
QByteArray globalSettings(int toneMap, float exposure, float gamma)
{
    QByteArray block(128, '\0');
    put(block, 0, &toneMap, 4);
    putFloat(block, 4, exposure);
    putFloat(block, 8, gamma);
    return block;
}

// The field counts 4-byte slots: 1 is the exposure at byte 4, 2 the gamma at byte 8. For a block
// from globalSettings it must be 0 to 31, and slot 0 holds an integer, so a float written there
// would be read as its bit pattern.
void setGlobalSetting(QByteArray& settings, int field, float value)
{
    putFloat(settings, field * 4, value);
}

CScene::CScene() = default;
CScene::~CScene() = default;

// Returns true only if all three programs are valid; the vertex array and buffers are created
// either way.
bool CScene::build()
{
    using B = CShaderProgramBuilder;
    // The region helpers go in front of both fragment sources, so the G-buffer and water passes
    // split the frame in exactly the same way.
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
    // The lighting source only declares the pixel record functions; the other compute stage has to
    // define them for the program to link.
    m_lightingProgram = B(QStringLiteral("test lighting"))
                            .addStage(B::Compute, QStringLiteral(":/pack_unpackFunc.glsl"))
                            .addStageSource(B::Compute, kLightingCompute)
                            .build();
    m_vertexArray = GLVertexArray::create();
    m_camera = GLBuffer::create();
    // The storage is immutable: its size is fixed here, and without GL_DYNAMIC_STORAGE_BIT the
    // glNamedBufferSubData calls in bindBlocks would fail. The contents are undefined until then.
    currentGLFunctions()->glNamedBufferStorage(m_camera, 688, nullptr, GL_DYNAMIC_STORAGE_BIT);
    m_settings = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(m_settings, 128, nullptr, GL_DYNAMIC_STORAGE_BIT);
    return m_gbufferProgram.isValid() && m_waterProgram.isValid() && m_lightingProgram.isValid();
}

// Needs build() first, and has to be called again whenever the camera or tone map changes, since
// the blocks are copied to the GPU here.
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

// Draws into whatever framebuffer is bound; in a planned frame the GBufferTarget pass binds it.
void CScene::drawGBuffer(const CDeferredRenderer& renderer)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // With multisampling off, the fragment shader would not run per sample and the mixed-sample
    // pixels would come out uniform.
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

// Places lights along a slanted line at a depth of -2 m: light 0 is at (-2, -1) m and light 10 at
// (-1.4, -0.7) m, scaled to scene units. The returned centres are the very floats uploaded, so a
// test can compare against them directly.
std::vector<QVector3D> CScene::bindLights(int count)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // GL rejects a buffer of size zero, so a count of 0 still allocates one zeroed record while
    // the count buffer says 0.
    std::vector<float> records(size_t(std::max(count, 1)) * 40, 0.0f);
    std::vector<QVector3D> centres;
    for (int i = 0; i < count; ++i) {
        float* r = &records[size_t(i * 40)];
        r[0] = r[5] = r[10] = 1.0f;
        r[12] = float((-2.0 + 0.06 * i) * kMetersToUnits);
        r[13] = float((-1.0 + 0.03 * i) * kMetersToUnits);
        r[14] = float(-2.0 * kMetersToUnits);
        r[35] = 1.0f;
        centres.emplace_back(r[12], r[13], r[14]);
    }
    // The storages below are immutable and have no update flag, so each call creates new buffers
    // instead of refilling the old ones.
    m_lights = GLBuffer::create();
    f->glNamedBufferStorage(m_lights, GLsizeiptr(records.size() * 4), records.data(), 0);
    const GLuint args[4] = {GLuint(count), 1, 0, 0};
    m_lightCount = GLBuffer::create();
    f->glNamedBufferStorage(m_lightCount, 16, args, 0);
    m_lightTable = GLBuffer::create();
    f->glNamedBufferStorage(m_lightTable, 65520, nullptr, 0);
    // Storage allocated from a null pointer has undefined contents; clearing with null data sets
    // it to zero.
    f->glClearNamedBufferData(m_lightTable, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    // Storage and uniform buffers have separate binding points, so slot 7 here does not displace
    // the settings block that bindBlocks puts at uniform slot 7.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, m_lights);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, m_lightCount);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 8, m_lightTable);
    return centres;
}

// Expects the renderer's lighting inputs to be bound already, as runPlannedFrame does just before
// calling it. One dispatch per class colours the samples listed for that class.
void CScene::light(CDeferredRenderer& renderer)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glUseProgram(m_lightingProgram);
    f->glUniform1ui(f->glGetUniformLocation(m_lightingProgram, "PIXEL_BUFFER_SIZE"),
                    GLuint(renderer.renderSize().width() * renderer.renderSize().height()));
    // The order has to follow the numbering of deferred::EPixelClass, because the index is cast to
    // it below.
    const QVector3D colours[4] = {kObjectColor, kWaterObjectColor, kSkyColor, kWaterSkyColor};
    for (int c = 0; c < 4; ++c) {
        f->glUniform1ui(f->glGetUniformLocation(m_lightingProgram, "pixelClass"), GLuint(c));
        f->glUniform3f(f->glGetUniformLocation(m_lightingProgram, "classColor"), colours[c].x(), colours[c].y(),
                       colours[c].z());
        renderer.dispatchPixelClass(static_cast<deferred::EPixelClass>(c));
    }
    f->glUseProgram(0);
}
// The callbacks hold this scene and the renderer by reference, so both must outlive the returned
// steps. Steps not set here stay as SPlanFrame leaves them, and the caller may add more.
SPlanFrame CScene::frameSteps(CDeferredRenderer& renderer)
{
    SPlanFrame steps;
    steps.geometry = [this, &renderer] { drawGBuffer(renderer); };
    steps.water = [this, &renderer] { drawWater(renderer); };
    steps.lighting = [this, &renderer] { light(renderer); };
    return steps;
}

// Runs one frame in which the inputs the plan decides on are derived from which steps are present.
// An empty step is not registered, so a test switches content off by leaving it unset.
SFrameRunReport runPlannedFrame(CDeferredRenderer& renderer, const SPlanFrame& steps)
{
    using P = EFramePass;
    using I = EFrameInput;
    namespace B = FrameModeBits;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    SFramePassInputs in;
    // The plan reads the sun shadows from the visual mode and night; a frame without them has bit 7 for the plan
    // (the lighting gets the frame's own visual mode), one with the overlay depth the labels mode.
    in.visualFlags = steps.visualMode | (steps.sunShadows ? 0u : B::kSunShadowsOff);
    if (steps.overlayDepth)
        in.visualFlags = (in.visualFlags & ~B::kPresentationMask) | 7u | B::kOverlaysOff;
    for (I i : {I::VisualMode, I::CloudList, I::SpecialCloud, I::ScreenValue, I::DepthOfField, I::TrackManager,
                I::SymbolVolumes, I::Lidar})
        in.fill(i);

    // The callbacks below capture locals such as the inputs by reference, which holds because the
    // runner is run before this function returns.
    CFramePassRunner r;
    // The passes of other renderers and of the scene's own content: nothing, but the inputs they fill.
    for (int p = 0; p < int(P::Count); ++p)
        r.add(P(p), [&in, p] { in.filled |= framePassRules()[size_t(p)].fills; });
    r.add(P::CameraBlock, [&] {
        in.night = steps.night;
        in.fill(I::Night);
    });
    // The tile counts are only 1 or 0, according to whether the matching step exists.
    r.add(P::TileBlock, [&] {
        in.visibleTiles = steps.geometry ? 1 : 0;
        in.furtherTiles = steps.shadowCasters ? 1 : 0;
        in.waterVisible = bool(steps.water);
        in.fill(I::VisibleTiles);
        in.fill(I::FurtherTiles);
        in.fill(I::WaterVisible);
    });
    r.add(P::ObjectPreparation, [&] {
        in.preparedObjects = steps.forward ? 1 : 0;
        in.fill(I::Objects);
    });
    r.add(P::GatherObjects, [&] {
        in.hasObjects = bool(steps.localShadows);
        in.lightCount = int(steps.lightCount);
        in.fill(I::ObjectRecords);
        in.fill(I::LightCount);
        in.fill(I::PowerLineNodes);
    });
    r.add(P::ObjectEffects, [&] {
        in.afterburners = steps.forward ? 1 : 0;
        in.fill(I::Afterburners);
    });
    r.add(P::SmokeAndParticles, [&] {
        in.emitterCount = int(steps.emitterCount);
        in.fill(I::Emitters);
    });

    // The renderer's passes, as the view's frame calls them.
    if (steps.preexposeBuffer)
        r.add(P::Preexposure, [&] { renderer.runPreexposure(steps.preexposeBuffer); });
    r.add(P::GBufferTarget, [&] { renderer.bindGBuffer(); });
    r.add(P::WaterTarget, [&] { renderer.bindWaterGBuffer(); });
    r.add(P::DepthReduction, [&] { renderer.reduceDepth(); });
    r.add(P::Classification, [&] { renderer.classifyPixels(); });
    // The caster target is bound last so that it is current when the scene draws its shadow
    // casters.
    r.add(P::ShadowPartitions, [&] {
        renderer.reduceShadowPartitions(steps.useLiSPSM);
        renderer.bindShadowCasterTarget();
    });
    r.add(P::ShadowResolve, [&] { renderer.resolveShadowCascades(); });
    r.add(P::ShadowClear, [&] { renderer.shadows().clear(); });
    // The count is read when the pass runs, not when it is registered, so it sees the light count
    // that GatherObjects stores.
    r.add(P::LightCulling, [&] { renderer.cullLights(GLuint(culledLightCount(in))); });
    r.add(P::ParticleFields, [&] { renderer.cullParticleFields(GLuint(in.emitterCount)); });
    // A lighting step replaces the renderer's shading with the scene's flat colours. That step
    // writes through image stores, so the inputs are bound before it and the lit colour target
    // after it for the passes that draw on top.
    r.add(P::Lighting, [&] {
        if (steps.lighting) {
            renderer.bindLightingInputs();
            steps.lighting();
            renderer.bindLitColor();
        } else {
            renderer.renderLighting(steps.visualMode, steps.night);
        }
        f->glEnable(GL_DEPTH_TEST);
        // Image stores are not ordered against later rendering by themselves; the barrier makes
        // them visible to framebuffer access and texture fetches that follow.
        f->glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    });
    r.add(P::TemporalResolve, [&] { renderer.resolveTemporal(); });
    r.add(P::DepthCopy, [&] { renderer.copyOverlayDepth(); });
    r.add(P::PostProcessing, [&] {
        renderer.bindOutput(steps.overlayDepth);
        renderer.drawPostProcess(steps.grayscale, steps.toneMap);
    });
    r.add(P::SwapHistory, [&] { renderer.swapHistory(); });

    // The scene's steps.
    const auto step = [&r](P pass, const std::function<void()>& run) {
        // Calling an empty std::function throws, so only steps that are set are registered.
        if (run)
            r.add(pass, run);
    };
    step(P::Terrain, steps.geometry);
    step(P::WaterSurface, steps.water);
    step(P::TerrainShadows, steps.shadowCasters);
    step(P::LocalShadows, steps.localShadows);
    step(P::Scattering, steps.volumetrics);
    // The forward step runs in the Afterburners pass, which is why its presence also sets the
    // prepared object and afterburner counts above.
    step(P::Afterburners, steps.forward);
    step(P::Bloom, steps.afterResolve);

    // As the view's frame begins: the frame counter, no light list of an earlier frame.
    renderer.advanceFrameCounter();
    renderer.cullLights(0);
    SFrameRunReport report;
    r.run(in, report);
    return report;
}
} // namespace deferredtest
