// The 3D scene's frame: its context, the render targets and records, the frame function that runs the pass plan,
// the passes of the scene's own (terrain, sky, clouds, lighting, precipitation), the frame's snapshot of tiles and
// objects (beginFrame), the camera block and the per-frame records.
#include "scene3d/CSceneFrame.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GLRecordDraws.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "geo/GeoConstants.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/CSceneHostState.h"
#include "scene3d/CSceneRenderers.h"
#include "scene3d/CSceneTileHandOver.h"
#include "scene3d/SceneDraws.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/RawOpenVRCamera.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/vegetation/CForestRenderer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

// Measuring on llvmpipe: QT_LOGGING_RULES="viewer.framepasses.debug=true" times every pass with the GL finished
// around it (the frame then runs serially) and logs each pass's means over 10 frames.
Q_LOGGING_CATEGORY(lcFramePasses, "viewer.framepasses", QtWarningMsg)

namespace
{
void logPassMeans(CFramePassRunner& runner, CDeferredRenderer& deferred, double frameMs)
{
    QByteArray line = "frame " + QByteArray::number(frameMs, 'f', 1) +
                      " ms; passes: ms, process CPU ms, this thread's CPU ms, primitives clipped in/out, fragments:";
    const auto add = [&line](const char* name, const GLGroupTimer& t) {
        if (t.resultCount() > 0)
            line += QByteArray("\n  ") + name + " " + QByteArray::number(t.averageMilliseconds(), 'f', 1) + " " +
                    QByteArray::number(t.averageProcessCpuMilliseconds(), 'f', 1) + " " +
                    QByteArray::number(t.averageThreadCpuMilliseconds(), 'f', 1) + " " +
                    QByteArray::number(t.averageClippingInput(), 'f', 0) + "/" +
                    QByteArray::number(t.averageClippingOutput(), 'f', 0) + " " +
                    QByteArray::number(t.averageFragmentInvocations(), 'f', 0);
    };
    for (int p = 0; p < int(EFramePass::Count); ++p)
        add(framePassName(EFramePass(p)), runner.passTimer(EFramePass(p)));
    for (int p = 0; p < CDeferredRenderer::PassCount; ++p) {
        add(CDeferredRenderer::passName(CDeferredRenderer::EPass(p)), deferred.passTimer(CDeferredRenderer::EPass(p)));
        deferred.passTimer(CDeferredRenderer::EPass(p)) = GLGroupTimer();
    }
    runner.resetTimers();
    qCDebug(lcFramePasses).noquote() << line;
}
} // namespace

CSceneFrame::CSceneFrame(SSceneContext context)
    : m_renderers(context.renderers), m_host(context.host), m_tileHandOver(context.tileHandOver),
      m_state(context.state), m_exchange(context.exchange), m_provider(context.provider),
      m_atmosphere(context.atmosphere), m_sizes(context.sizes), m_lidarGraphics(context.lidarGraphics),
      m_gl(context.gl), m_links(std::move(context.links))
{
    registerPasses();
}

bool CSceneFrame::atmosphereTablesReady() const
{
    return !m_atmosphere || !m_atmosphere->waitingForTables();
}

// ---- GL life: the scene's GL set-up and clean-up ----

void CSceneFrame::setInitialRenderSize(const QSize& size)
{
    m_renderSize = m_renderers.deferred->resize(size.isValid() && !size.isEmpty() ? size : QSize(1, 1));
}

void CSceneFrame::createBlockRecords()
{
    m_cameraBlock.create();
    m_tileBlock.create();
}

void CSceneFrame::createCloudRecords()
{
    m_cloudLayerCount = 0;
    m_rainPoints.create();
    m_cloudLayers.create();
}

void CSceneFrame::releaseGL()
{
    m_cloudTargetSize = QSize();
    m_cameraBlock.release();
    m_tileBlock.release();
    m_rainPoints.release();
    m_cloudLayers.release();
    for (GLFence& fence : m_frameFences)
        fence.reset();
}

bool CSceneFrame::takeSlot(SSlotRecords* slot)
{
    if (!m_cameraBlock.isValid() || !m_tileBlock.isValid())
        return false;
    waitForFrameSlot(m_frameSlot);
    slot->cameraRecord = m_cameraBlock.data(m_frameSlot);
    slot->tileRecords = m_tileBlock.data(m_frameSlot);
    slot->cameraBuffer = m_cameraBlock.buffers[m_frameSlot];
    slot->tileBuffer = m_tileBlock.buffers[m_frameSlot];
    return true;
}

void CSceneFrame::slotUsed()
{
    m_frameFences[m_frameSlot] = GLFence::insert(false);
    m_frameSlot = (m_frameSlot + 1) % 3;
}

// ---- frame: drawn from the first cached tile on ----

void CSceneFrame::updateRenderTargets(const QSize& size)
{
    if (!m_renderers.deferred || !m_renderers.deferred->isInitialized())
        return;
    // A window not laid out yet has no size: the renderer keeps a frame of one tile.
    m_renderSize = m_renderers.deferred->resize(size.isValid() && !size.isEmpty() ? size : QSize(1, 1));
    const QSize half = m_renderers.deferred->halfSize();
    if (half != m_cloudTargetSize) {
        m_renderers.volumetricClouds->resize(half);
        m_renderers.cloudLayerRenderer->resizeTarget(half);
        m_cloudTargetSize = half;
    }
}

void CSceneFrame::drawFrame(int eye)
{
    // The frame camera is eye camera 0; the second eye's frame draws from eye camera 1.
    if (eye == 1)
        m_frameCamera = m_secondEyeCamera;
    m_links.collectPrograms();
    if (!m_tileHandOver.tilesReady()) {
        // Nothing cached yet: the image stays as it is and the slot does not advance. A table set the atmosphere's
        // worker finished is taken over all the same: its textures take their units of the bindless substitute
        // before the surface maps' first tiles (a program drawn before a unit it declares gets its texture is
        // compiled again by a software rasteriser, for seconds, at its next draw).
        if (m_atmosphere && m_atmosphere->isInitialized() && m_links.makeCurrent())
            m_atmosphere->adoptFinishedTables();
        return;
    }
    if (!m_renderers.deferred || !m_renderers.deferred->isInitialized() || !m_links.makeCurrent())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();

    updateRenderTargets(QSize(m_frameCamera.width(), m_frameCamera.height()));
    waitForFrameSlot(m_frameSlot);
    // A table set the atmosphere's worker finished is taken over here, between frames; then the atmosphere's table
    // handles (uniform 1) and its block (uniform 2), made resident for this context.
    if (m_atmosphere) {
        m_atmosphere->adoptFinishedTables();
        m_atmosphere->bindUniformBuffers(1);
    }
    if (!atmosphereTablesReady()) {
        // Before the atmosphere's first tables the passes that read them wait (so does the post-processing that
        // would show their empty targets): the image is the view's plain background, overlays drawn over it.
        const IViewer* viewer = viewerOf(m_provider);
        const QColor c = viewer ? viewer->backgroundColor() : QColor(Qt::black);
        const float colour[4] = {float(c.redF()), float(c.greenF()), float(c.blueF()), 1.0f};
        gl->glClearTexImage(m_renderers.deferred->outputTexture(), 0, GL_RGBA, GL_FLOAT, colour);
    }
    beginRendererFrames();

    // What the frame knows before its passes; the passes fill the rest as they run.
    m_frameInputs = SFramePassInputs();
    m_frameEffects = SFrameEffects();
    SFramePassInputs& in = m_frameInputs;
    in.visualFlags = m_host.visualMode().flags;
    in.fill(EFrameInput::VisualMode);
    in.cloudCount = int(m_host.clouds().size());
    in.fill(EFrameInput::CloudList);
    in.hasSpecialCloud = m_host.specialCloudIndex() >= 0;
    in.fill(EFrameInput::SpecialCloud);
    in.screenEffect = m_host.screenValue();
    in.fill(EFrameInput::ScreenValue);
    in.depthOfField = m_host.depthOfFieldOn();
    in.fill(EFrameInput::DepthOfField);
    in.trackManagerReady = m_renderers.trackManager->isInitialized();
    in.fill(EFrameInput::TrackManager);
    in.hasSymbolVolumes = !m_renderers.trackManager->figures().ranges(CTacticalFigures::Volumes).empty();
    in.fill(EFrameInput::SymbolVolumes);
    in.lidarExists = m_renderers.lidar && m_renderers.lidar->hasSensors();
    in.fill(EFrameInput::Lidar);
    m_frameTime = visualClockSeconds();

    const bool measuring = lcFramePasses().isDebugEnabled();
    QElapsedTimer measured;
    if (measuring) {
        m_framePasses.setTimed(true);
        GLGroupTimer::setFinishing(true);
        gl->glFinish();
        measured.start();
    }
    m_framePasses.run(in, m_frameReport);
    if (measuring) {
        gl->glFinish();
        m_measuredMs += double(measured.nsecsElapsed()) * 1e-6;
        if (++m_measuredFrames == 10) {
            logPassMeans(m_framePasses, *m_renderers.deferred, m_measuredMs / m_measuredFrames);
            m_measuredMs = 0.0;
            m_measuredFrames = 0;
        }
    }

    endParticleFields();
    // The next frame's objects read this frame's projection transforms as their previous ones.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized())
        m_renderers.objectRenderer->swapTransformBuffers();
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
    m_frameFences[m_frameSlot] = GLFence::insert(false);
    m_frameSlot = (m_frameSlot + 1) % 3;
    ++m_framesDrawn;
    m_links.frameDrawn();
}

GLuint CSceneFrame::setGBufferOutputs(EGBufferOutputs outputs)
{
    static const GLenum kOutputs[3][4] = {
        {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE},
        {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_NONE},
        {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3},
    };
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    currentGLFunctions()->glNamedFramebufferDrawBuffers(gbuffer, 4, kOutputs[int(outputs)]);
    return gbuffer;
}

// ---- passes of the frame (registered in CSceneFramePasses.cpp)

void CSceneFrame::cameraBlockStep()
{
    updateCameraBlock();
    currentGLFunctions()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    bindless::bindSlots();
}

void CSceneFrame::gbufferTargetStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_renderers.deferred->bindGBuffer();
    gl->glBindTextureUnit(20, m_gl.coverageMask);
    setGBufferOutputs(EGBufferOutputs::Surface);
}

void CSceneFrame::drawTerrainStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, setGBufferOutputs(EGBufferOutputs::Surface));
    m_renderers.terrainMaps->bindMaps();
    drawTerrain(m_drawQueue.tiles);
}

void CSceneFrame::drawStarsStep()
{
    // The sky objects write emission only, behind everything drawn so far.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::Emission);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    drawStars();
}

void CSceneFrame::drawMoonStep()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    IViewer* viewer = viewerOf(m_provider);
    const GLuint gbuffer = setGBufferOutputs(EGBufferOutputs::Emission);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
    gl->glDisable(GL_MULTISAMPLE);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDepthFunc(GL_GREATER);
    gl->glDepthMask(GL_FALSE);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_CULL_FACE);
    viewer->bindVertexArray();
    scenedraw::drawMoon(m_gl.moonProgram, m_gl.moonTexture);
    gl->glBindVertexArray(0);
    gl->glDepthMask(GL_TRUE);
}

void CSceneFrame::waterTargetStep()
{
    // The renderer's own list again for whoever draws into the G-buffer next, then the water G-buffer.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    setGBufferOutputs(EGBufferOutputs::SurfaceAndVelocity);
    gl->glUseProgram(0);
    m_renderers.deferred->bindWaterGBuffer();
}

void CSceneFrame::drawTerrainShadowStep()
{
    IViewer* viewer = viewerOf(m_provider);
    const int visible = std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord);
    const int further = std::min(int(m_drawQueue.furtherTiles.size()), m_tileRecordCount - m_firstFurtherTileRecord);
    if (!viewer || (visible <= 0 && further <= 0))
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    // Every record of the frame: the forest and water steps bind the visible ones alone.
    gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                          GLsizeiptr(m_tileRecordCount) * kTileRecordBytes);
    m_renderers.terrainMaps->bindMaps();
    gl->glDisable(GL_STENCIL_TEST);
    gl->glEnable(GL_DEPTH_TEST);
    gl->glCullFace(GL_FRONT);
    gl->glFrontFace(GL_CCW);
    gl->glEnable(GL_CULL_FACE);
    gl->glEnable(GL_MULTISAMPLE);
    gl->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    gl->glUseProgram(m_gl.terrainShadowProgram);
    viewer->bindVertexArray();
    gl->glPatchParameteri(GL_PATCH_VERTICES, 1);
    if (visible > 0) {
        gl->glUniform1i(0, 0);
        drawRecordPatches(gl, 3, visible, kTileRecordBytes, 8, scenedraw::kTerrainTilesPerDraw);
    }
    if (further > 0) {
        gl->glDisable(GL_CULL_FACE);
        gl->glUniform1i(0, m_firstFurtherTileRecord);
        drawRecordPatches(gl, 3, further, kTileRecordBytes, 8, scenedraw::kTerrainTilesPerDraw);
    }
    gl->glBindVertexArray(0);
    gl->glCullFace(GL_BACK);
    gl->glDisable(GL_CULL_FACE);
    gl->glUseProgram(0);
}

void CSceneFrame::cullLightsStep()
{
    // The visible light instances of the object renderer (their count on the GPU, at uniform 15) into the tile
    // light lists, with the light records (uniform 8); the lighting reads them with the same bindings.
    bindLightBuffer();
    m_renderers.objectRenderer->bindLights();
    m_renderers.deferred->cullLights(GLuint(culledLightCount(m_frameInputs)));
}

void CSceneFrame::lightingStep()
{
    // The lights of this frame for the lighting passes: instances, their count and the local shadow maps.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized()) {
        bindLightBuffer();
        bindless::bindSlots();
        m_renderers.objectRenderer->bindLights();
        currentGLFunctions()->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT
                                              | GL_UNIFORM_BARRIER_BIT);
    }
    currentGLFunctions()->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    m_renderers.deferred->renderLighting(m_frameInputs.visualFlags, m_frameInputs.night);
    // The forward passes draw into the lit colour with the depth test on.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glEnable(GL_DEPTH_TEST);
    gl->glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
}

void CSceneFrame::renderVolumetricClouds()
{
    // Volumetric clouds of the frame's cloud records (its results are read only while the camera block's
    // useClouds is set: with clouds on and records this frame).
    CVolumetricClouds::SFrame clouds;
    clouds.cloudRecords = m_cloudLayers.buffers[m_frameSlot];
    clouds.cloudCount = m_cloudLayerCount;
    clouds.scatteringDepth = m_renderers.deferred->scatteringDepth();
    clouds.renderSize = m_renderers.deferred->renderSize();
    clouds.hasWind = m_host.anyWind();
    m_renderers.volumetricClouds->render(clouds);
}

void CSceneFrame::renderCloudLayers()
{
    // The cloud layer stands on the terrain under its cloud entry (clouds are entered as -100 + their index).
    float specialHeight = 0.0f;
    if (m_host.specialCloudIndex() >= 0) {
        const auto entry = m_objects.constFind(-100 + qint64(m_host.specialCloudIndex()));
        if (entry != m_objects.constEnd())
            specialHeight = entry->terrainHeight;
    }
    m_frameEffects.cloudSphere =
        m_renderers.cloudLayerRenderer->render(m_host.clouds(), m_frameCamera.viewMatrix(), specialHeight);
}

void CSceneFrame::dispatchScattering()
{
    // The aerial scattering composites the layers drawn this frame with the air between the camera and the
    // surface into the renderer's scattering results.
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    m_renderers.volumetricClouds->bindForScattering();
    CAerialScattering::SSwitches switches;
    switches.cloudSphere = m_frameEffects.cloudSphere;
    if (switches.cloudSphere)
        m_renderers.cloudLayerRenderer->bindForScattering();
    CObjectRenderer* objects = m_renderers.objectRenderer.get();
    switches.smokeImpostors = m_frameEffects.smoke && objects;
    switches.particles = m_frameEffects.particles && objects;
    if (switches.smokeImpostors || switches.particles) {
        gl->glBindTextureUnit(23, objects->particleDepth());
        gl->glBindTextureUnit(24, objects->particleColor());
        gl->glBindTextureUnit(29, objects->particleEmission());
    }
    switches.volumetricLights = m_frameEffects.volumetricLights && objects;
    if (switches.volumetricLights) {
        gl->glBindTextureUnit(26, objects->volumetricDepth());
        gl->glBindTextureUnit(27, objects->volumetricColor());
    }
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 7, m_gl.globalSettingsBuffer);
    gl->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    m_renderers.aerialScattering->dispatch(*m_renderers.deferred, switches);
}

void CSceneFrame::drawPrecipitationStep()
{
    drawPrecipitation(m_frameTime);
}

// ---- frame begin ----

void CSceneFrame::beginFrame(const RawOpenVRCamera* stereo)
{
    if (!m_tileHandOver.tilesReady())
        return;
    double stamp = 0.0;
    {
        QReadLocker lock(&m_exchange->drawQueueLock);
        m_drawQueue = m_exchange->drawQueue;
        stamp = m_exchange->drawQueueTime;
    }
    // The frame's tile block holds the visible tiles and then the object tiles: object tiles that would not fit
    // are left out, with the placements on them.
    const int room = std::max(0, kTileBlockRecords - int(m_drawQueue.tiles.size()));
    if (m_drawQueue.objectTiles.size() > room) {
        if (!m_objectTilesLogged)
            qWarning() << "objects on" << m_drawQueue.objectTiles.size() << "tiles, room for" << room
                       << "in the tile block: the objects on the rest get no terrain height";
        m_objectTilesLogged = true;
        m_drawQueue.objectTiles = m_drawQueue.objectTiles.mid(0, room);
        for (auto it = m_drawQueue.objectLocations.begin(); it != m_drawQueue.objectLocations.end();) {
            if (it->tileIndex >= room)
                it = m_drawQueue.objectLocations.erase(it);
            else
                ++it;
        }
    }
    m_links.processObjects(m_drawQueue);
    {
        QWriteLocker lock(&m_state.lock);
        m_state.drawQueueAge = visualClockMs() - stamp;
        m_frameCamera = m_state.camera;
        m_objects = m_state.objects;
        if (stereo)
            m_state.matrix = stereo->headPose;
    }
    animateObjects(visualClockMs());
    if (!stereo)
        return;
    m_secondEyeCamera = m_frameCamera;
    CGeoCamera3D* const eyes[2] = {&m_frameCamera, &m_secondEyeCamera};
    for (int e = 0; e < 2; ++e) {
        // The display gives each eye's exact angles: the size must not refit them.
        eyes[e]->setAutoFit(false);
        eyes[e]->setFrustumAngles(stereo->leftAngle[e], stereo->rightAngle[e], stereo->topAngle[e],
                                  stereo->bottomAngle[e]);
        eyes[e]->resize(stereo->width, stereo->height);
        eyes[e]->applyEyeTransform(stereo->headPose * stereo->eyeToHead[e]);
    }
}

// ---- the scene's own frame steps: camera block ----

void CSceneFrame::updateCameraBlock()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    SCameraBlockInput input;
    input.camera = &m_frameCamera;
    input.renderSize = m_renderers.deferred ? m_renderers.deferred->renderSize() : m_renderSize;
    input.requestedSize = m_renderers.deferred ? m_renderers.deferred->requestedSize() : m_renderSize;
    input.visualMode = m_host.visualMode().flags;
    if (!m_host.fogs().isEmpty()) {
        input.fog = &m_host.fogs().first();
        const auto fogEntry = m_objects.constFind(-1);
        input.fogTerrainHeight = fogEntry != m_objects.constEnd() ? fogEntry->terrainHeight : 0.0f;
    }
    input.cloudLayerCount = m_cloudLayerCount;
    input.nowMs = visualClockMs();
    input.jitter = &m_jitter;

    SCameraBlock scratch;
    auto* slot = m_cameraBlock.data(m_frameSlot);
    SCameraBlock& block = slot ? *reinterpret_cast<SCameraBlock*>(slot->bytes) : scratch;
    // The scene's clock is set by the controller's time commands; the camera block runs it on.
    m_frameState.dateTime = m_host.dateTime();
    m_frameState.dateStamp = m_host.dateStamp();
    ::updateCameraBlock(m_frameState, input, block);
    m_host.setClock(m_frameState.dateTime, m_frameState.dateStamp);
    m_projection = m_frameState.projection;
    m_inverseProjection = m_frameState.inverseProjection;

    if (!gl)
        return;
    gl->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_cameraBlock.buffers[m_frameSlot]);
    if (m_gl.starProgram.isValid()) {
        gl->glUseProgram(m_gl.starProgram);
        float modelView[16];
        m_frameState.starModelView.copyToFloats(modelView);
        gl->glUniformMatrix4fv(gl->glGetUniformLocation(m_gl.starProgram, "modelViewMatrix"), 1, GL_FALSE, modelView);
    }
}

// ---- the scene's own frame steps: records and draws ----

void CSceneFrame::updateCloudInstances()
{
    m_cloudLayerCount = 0;
    m_rainPointCount = 0;
    if (m_host.clouds().isEmpty())
        return;
    // The frame state's view is still the last frame's here: the clouds' transform into the previous camera.
    const Matrix4x4D view = m_frameCamera.viewMatrix();
    const Matrix4x4D previous = m_frameState.frameCounter > 0 ? m_frameState.view : view;
    const framerecords::SCloudCounts counts = framerecords::fillCloudRecords(
        m_host.clouds(),
        [this](int i) {
            const auto entry = m_objects.constFind(-100 + qint64(i));
            return entry != m_objects.constEnd() ? entry->terrainHeight : 0.0f;
        },
        view, previous, [this](int n) { return static_cast<SCloudLayerRecord*>(cloudLayerRecord(n)); },
        [this](int n) { return static_cast<SRainPointRecord*>(rainPointRecord(n)); });
    m_cloudLayerCount = counts.cloudLayers;
    m_rainPointCount = counts.rainPoints;
}

void CSceneFrame::fillTileBlock(const QVector<STile3D_2>& visible, const QList<STile3D_2>& objectTiles,
                                  const QList<STile3D_2>& further)
{
    auto* records = reinterpret_cast<STileRecord*>(m_tileBlock.data(m_frameSlot));
    framerecords::CTileBlockWriter writer(records, records ? kTileBlockRecords : 0, m_frameCamera.viewMatrix());
    for (const STile3D_2& tile : visible)
        writer.addVisible(tile);
    for (const STile3D_2& tile : objectTiles)
        writer.addObject(tile);
    m_firstFurtherTileRecord = writer.count();
    for (const STile3D_2& tile : further)
        writer.addFurther(tile);
    m_waterVisible = writer.waterVisible();
    m_tileRecordCount = writer.count();
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (writer.count() > 0 && gl)
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_tileBlock.buffers[m_frameSlot], 0,
                              GLsizeiptr(writer.count()) * kTileRecordBytes);
}

void CSceneFrame::setDefaultDrawState()
{
    scenedraw::setDefaultDrawState();
}

void CSceneFrame::drawTerrain(const QVector<STile3D_2>& visible)
{
    IViewer* viewer = viewerOf(m_provider);
    if (visible.isEmpty() || !m_renderers.terrainMaps || !viewer)
        return;
    GLuint maps[CTerrainMapProcessor::MapCount];
    for (int m = 0; m < CTerrainMapProcessor::MapCount; ++m)
        maps[m] = m_renderers.terrainMaps->map(m);
    scenedraw::STerrainDraw draw;
    draw.program = m_gl.terrainProgram;
    draw.depthProgram = m_gl.terrainDepthProgram;
    draw.maps = maps;
    draw.visibleTiles = std::min(visible.size(), m_firstFurtherTileRecord);
    draw.wireframe = (m_host.visualMode().flags & (1u << 18)) != 0;
    draw.bindResourceTables = true;
    m_renderers.terrainMaps->tables().bindWater(12);
    viewer->bindVertexArray();
    scenedraw::drawTerrain(draw);
    currentGLFunctions()->glBindVertexArray(0);
}

void CSceneFrame::drawStars()
{
    IViewer* viewer = viewerOf(m_provider);
    if (m_gl.starCount <= 0 || !viewer)
        return;
    scenedraw::SStarDraw draw;
    draw.program = m_gl.starProgram;
    draw.starBuffer = m_gl.starBuffer;
    draw.starCount = m_gl.starCount;
    draw.renderSize = m_renderers.deferred ? m_renderers.deferred->renderSize() : m_renderSize;
    draw.fovxDeg = m_frameCamera.frustumRight() - m_frameCamera.frustumLeft();
    draw.fovyDeg = m_frameCamera.frustumTop() - m_frameCamera.frustumBottom();
    viewer->bindVertexArray();
    scenedraw::drawStars(draw);
    currentGLFunctions()->glBindVertexArray(0);
}

void CSceneFrame::drawPrecipitation(double t)
{
    IViewer* viewer = viewerOf(m_provider);
    if (m_rainPointCount <= 0 || !viewer)
        return;
    scenedraw::SPrecipitationDraw draw;
    draw.program = m_gl.precipitationProgram;
    draw.rainPoints = m_rainPoints.buffers[m_frameSlot];
    draw.rainPointCount = m_rainPointCount;
    draw.dropBuffer = m_gl.dropBuffer;
    draw.dropCount = m_sizes.dropPoints;
    draw.windTexture = m_gl.windTexture;
    draw.velocity = m_frameCamera.auxiliaryValues();
    draw.timeSeconds = t;
    viewer->bindVertexArray();
    scenedraw::drawPrecipitation(draw);
    currentGLFunctions()->glBindVertexArray(0);
}

bool CSceneFrame::waitForFrameSlot(int slot)
{
    if (slot < 0 || slot > 2)
        return false;
    GLFence& fence = m_frameFences[slot];
    if (!fence.isValid())
        return true;
    const quint64 timeoutNs = quint64(kFrameFenceTimeoutMs) * 1000000ull;
    GLenum result = GL_WAIT_FAILED;
    if (m_frameFenceWait) {
        result = m_frameFenceWait(slot, fence.get(), timeoutNs);
    } else {
        result = fence.clientWait(0);
        if (result == GL_TIMEOUT_EXPIRED)
            result = fence.clientWait(timeoutNs, true);
    }
    const bool passed = result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
    if (!passed)
        qWarning() << "frame slot" << slot << "fence not passed within" << kFrameFenceTimeoutMs << "ms";
    fence.reset();
    return passed;
}

void* CSceneFrame::cloudLayerRecord(int index)
{
    if (index >= 0 && index < m_sizes.cloudSlots && m_cloudLayers.data(m_frameSlot))
        return m_cloudLayers.data(m_frameSlot) + index;
    if (index >= m_sizes.cloudSlots && !m_cloudSlotsLogged) {
        qWarning() << "more cloud layers than the" << m_sizes.cloudSlots << "slots of a frame; the rest are dropped";
        m_cloudSlotsLogged = true;
    }
    return nullptr;
}

void* CSceneFrame::rainPointRecord(int index)
{
    if (index >= 0 && index < m_sizes.rainSlots && m_rainPoints.data(m_frameSlot))
        return m_rainPoints.data(m_frameSlot) + index;
    if (index >= m_sizes.rainSlots && !m_rainSlotsLogged) {
        qWarning() << "more rain points than the" << m_sizes.rainSlots << "slots of a frame; the rest are dropped";
        m_rainSlotsLogged = true;
    }
    return nullptr;
}

void CSceneFrame::cullParticleFieldsStep(int emitters)
{
    m_renderers.deferred->cullParticleFields(GLuint(std::max(emitters, 0)));
    m_fieldEmitters = std::max(emitters, 0);
    m_fieldsCulled = true;
}

void CSceneFrame::endParticleFields()
{
    // A frame without the culling (no emitter, effects or objects off) leaves no field for the next frame's wind.
    if (m_fieldsCulled || m_fieldEmitters == 0)
        return;
    m_renderers.deferred->cullParticleFields(0);
    m_fieldEmitters = 0;
}

void CSceneFrame::beginRendererFrames()
{
    // The renderers write the frame slot from here on; their counts start at zero, so that a pass that does not
    // run this frame leaves nothing of an earlier frame to draw.
    if (m_renderers.objectRenderer && m_renderers.objectRenderer->isInitialized())
        m_renderers.objectRenderer->beginFrame(m_frameSlot);
    beginForestFrame();
    if (m_renderers.buildings) {
        m_renderers.buildings->setFrameSlot(m_frameSlot);
        m_renderers.buildings->resetFrameCounts();
    }
    m_renderers.trackManager->setFrameSlot(m_frameSlot);
    m_renderers.deferred->advanceFrameCounter();
    // No light list of an earlier frame survives into this one (its pass fills them anew). The particle-field lists
    // do: the trees and grass of this frame's G-buffer sway in the fields the last frame culled, and this frame's
    // culling fills them for the next one (endParticleFields).
    m_renderers.deferred->cullLights(0);
    m_fieldsCulled = false;
    m_cloudLayerCount = m_rainPointCount = 0;
}
