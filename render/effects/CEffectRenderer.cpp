/*
 * Draws the effects of a frame: smoke trails, particles, light imposters, procedural objects,
 * afterburners, rotors, power lines and volumetric lights. Most data takes the same path: an
 * update or gather call writes records into the buffers that CObjectRenderer keeps for the current
 * frame slot and remembers how many, and the matching draw binds that slot's buffer and issues one
 * vertex, patch or instance per record. The gather or update must therefore run before its draw
 * and within the same frame slot. Programs are asked for when a pass first needs them, and a pass
 * whose program is not ready is skipped. The draws set the state they depend on and put back only
 * part of it.
 */
#include "render/effects/CEffectRenderer.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "net/VisualTypes.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

const QString kDeferredHeader = QStringLiteral(":/deferred_header.glsl");
} // namespace

// The names are indexed by the enumerator, so their order must follow EProgram; a trailing name
// left out would be returned as null. The name labels the program's builder and appears in the
// message for a missing program.
const char* CEffectRenderer::programName(EProgram program)
{
    static const char* const kNames[ProgramCount] = {"smokeSorting",          "lightImposter",
                                                     "proceduralObject",      "afterburnerImposter",
                                                     "helicopterRotorImposter", "powerLine",
                                                     "powerLineLow",          "volumetricLight"};
    return program >= 0 && program < ProgramCount ? kNames[program] : "unknown";
}

CEffectRenderer::CEffectRenderer(const GlobalVisualSettings* settings) : CEffectRenderer(settings, SParameters()) {}

CEffectRenderer::CEffectRenderer(const GlobalVisualSettings* settings, const SParameters& parameters)
    : m_settings(settings), m_particles(CParticleSystem::SParameters{parameters.emitterSlots}),
      m_lightMaps(CObjectLightMaps::SParameters{parameters.lightMapLayers, parameters.lightMapSize})
{}

CEffectRenderer::~CEffectRenderer()
{
    // Releasing needs a current context, so without one the destructor leaves this step out.
    if (gl())
        releaseGL();
}

bool CEffectRenderer::initialize(double nowSeconds)
{
    // Drops whatever an earlier call made, so initialize can be called again, for example after a
    // context change.
    releaseGL();
    if (!gl())
        return false;
    const bool particles = m_particles.initialize(nowSeconds);
    const bool lightMaps = m_lightMaps.initialize();
    // Applied only after the light maps were initialised; without settings they keep their own
    // factor.
    if (m_settings)
        m_lightMaps.setIntensityFactor(m_settings->artificialLightIntensityFactor);
    // The draws below need a bound vertex array but no attributes, since their records come from
    // storage buffers. This one array, with nothing attached, serves them all.
    m_emptyLayout = GLVertexArray::create();
    // Programs asked for later go to the preparation installed now (the scene's set-up), if any.
    m_programs.open();
    // Set after m_programs.open, because programValid asks for programs only while this flag is
    // true.
    m_initialized = true;
    // The programs are built with their passes; a renderer whose buffers and targets all failed still draws what
    // needs neither (the light imposters, procedural objects and power lines).
    return particles || lightMaps || m_emptyLayout.isValid();
}

// Not a plain query: it hands the request for the program to m_programs, and so can start its
// build. A pass calls it every time it wants to draw; while the program is on its way the answer
// is false and the pass is left out of that frame. Out of range values and calls before initialize
// request nothing.
bool CEffectRenderer::programValid(EProgram p)
{
    if (p < 0 || p >= ProgramCount)
        return false;
    // Through the program preparation installed at initialize (the pass draws once it came), else here.
    if (m_initialized && gl())
        m_programs.ask(p, [this, p] {
            return CPreparedProgramSlots::SRequest{
                programBuilder(p), {}, {},
                QStringLiteral("effects: program %1 is missing; its pass is skipped").arg(QLatin1String(programName(p)))};
        });
    return m_programs.isReady(p);
}

bool CEffectRenderer::programsComing() const
{
    return m_programs.anyComing();
}

// Describes the sources of a program without building it. A stage that is added more than once
// consists of several shader objects that are linked together, as with the three fragment sources
// of the procedural objects. The switch has no default, so a compiler that warns about
// enumerations reports a program without a case.
CShaderProgramBuilder CEffectRenderer::programBuilder(EProgram which) const
{
    using B = CShaderProgramBuilder;
    switch (which) {
    case SmokeSorting: {
        B b(QLatin1String(programName(SmokeSorting)));
        b.addStage(B::Compute, QStringLiteral(":/effectsPerm.glsl"));
        b.addStage(B::Compute, QStringLiteral(":/smokeSorting.csh"), {kDeferredHeader});
        return b;
    }
    case LightImposter: {
        B b(QLatin1String(programName(LightImposter)));
        b.define("BINDLESS_NO_2D_ARRAY");
        b.addStage(B::Vertex, QStringLiteral(":/effectsFunc.glsl"));
        b.addStage(B::Vertex, QStringLiteral(":/lightImposter.vsh"),
                   {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, QStringLiteral(":/colorSpaces.glsl"), QStringLiteral(":/atmo_func.glsl"),
                    QStringLiteral(":/gBuffer_func.glsl"), QStringLiteral(":/pack_unpackFunc.glsl"),
                    QStringLiteral(":/shadow_func.glsl"), QStringLiteral(":/light_func.glsl"),
                    QStringLiteral(":/effectsFuncHeader.glsl")});
        b.addStage(B::Fragment, QStringLiteral(":/lightImposter.fsh"));
        return b;
    }
    case ProceduralObject: {
        const QString records = QStringLiteral(":/proceduralObjectRecords.glsl");
        const QString material = QStringLiteral(":/materialHeader.glsl");
        B b(QLatin1String(programName(ProceduralObject)));
        b.define("BINDLESS_FRAGMENT");
        b.addStage(B::Vertex, QStringLiteral(":/proceduralObject.vsh"));
        b.addStage(B::TessControl, QStringLiteral(":/proceduralObject.tcsh"), {records});
        b.addStage(B::TessEvaluation, QStringLiteral(":/effectsFunc.glsl"));
        b.addStage(B::TessEvaluation, QStringLiteral(":/proceduralObject.tesh"), {kDeferredHeader, records});
        // The material library as one object of the fragment stage (as the object draw programs link it).
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"),
                   {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, material,
                    QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
        b.addStage(B::Fragment, QStringLiteral(":/proceduralObject.fsh"),
                   {kDeferredHeader, material, records, QStringLiteral(":/objectFragment.glsl")});
        return b;
    }
    case AfterburnerImposter: {
        const QString material = QStringLiteral(":/materialHeader.glsl");
        const QString records = QStringLiteral(":/afterburnerRecords.glsl");
        B b(QLatin1String(programName(AfterburnerImposter)));
        b.addStage(B::Vertex, QStringLiteral(":/afterburnerImposter.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/effectsPerm.glsl"));
        b.addStage(B::Geometry, QStringLiteral(":/afterburnerImposter.gsh"), {kDeferredHeader, material, records});
        b.addStage(B::Fragment, QStringLiteral(":/afterburnerImposter.fsh"),
                   {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, material});
        return b;
    }
    case HelicopterRotorImposter: {
        const QString material = QStringLiteral(":/materialHeader.glsl");
        const QString records = QStringLiteral(":/rotorRecords.glsl");
        B b(QLatin1String(programName(HelicopterRotorImposter)));
        b.define("BINDLESS_FRAGMENT");
        b.addStage(B::Vertex, QStringLiteral(":/helicopterRotorImposter.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/helicopterRotorImposter.gsh"), {kDeferredHeader, records});
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {kDeferredHeader});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
        b.addStage(B::Fragment, QStringLiteral(":/helicopterRotorImposter.fsh"),
                   {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, material, records,
                    QStringLiteral(":/objectFragment.glsl")});
        return b;
    }
    // Both variants use the same sources; POWER_LINE_LOW is the only difference besides the name.
    // A change to the stages here affects the thin lines and the tubes alike.
    case PowerLine:
    case PowerLineLow: {
        const QString records = QStringLiteral(":/powerLineRecords.glsl");
        B b(QLatin1String(programName(which)));
        if (which == PowerLineLow)
            b.define("POWER_LINE_LOW");
        b.addStage(B::Vertex, QStringLiteral(":/powerLine.vsh"));
        b.addStage(B::TessControl, QStringLiteral(":/effectsFunc.glsl"));
        b.addStage(B::TessControl, QStringLiteral(":/powerLine.tcsh"), {kDeferredHeader, records});
        b.addStage(B::TessEvaluation, QStringLiteral(":/effectsFunc.glsl"));
        b.addStage(B::TessEvaluation, QStringLiteral(":/powerLine.tesh"), {kDeferredHeader, records});
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {kDeferredHeader});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
        b.addStage(B::Fragment, QStringLiteral(":/powerLine.fsh"),
                   {kDeferredHeader, QStringLiteral(":/objectFragment.glsl")});
        return b;
    }
    case VolumetricLight: {
        const QStringList lighting = {kDeferredHeader,
                                      QStringLiteral(":/colorSpaces.glsl"), QStringLiteral(":/atmo_func.glsl"),
                                      QStringLiteral(":/gBuffer_func.glsl"), QStringLiteral(":/pack_unpackFunc.glsl"),
                                      QStringLiteral(":/shadow_func.glsl"), QStringLiteral(":/light_func.glsl")};
        B b(QLatin1String(programName(VolumetricLight)));
        b.define("BINDLESS_NO_2D_ARRAY");
        b.useBindless();
        b.addStage(B::Vertex, QStringLiteral(":/volumetricLight.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/volumetricLight.gsh"), {kDeferredHeader});
        b.addStage(B::Fragment, QStringLiteral(":/volumetricLight.fsh"), lighting);
        return b;
    }
    case ProgramCount:
        break;
    }
    // Reached only for ProgramCount or a value outside the enumeration; the builder has no stages.
    return CShaderProgramBuilder(QStringLiteral("unknown effect"));
}

void CEffectRenderer::releaseGL()
{
    // The programs go first, and the cleared flag then keeps programValid from asking for new ones
    // until initialize has run again.
    m_programs.release(); // programs on their way are dropped as they come
    m_initialized = false;
    m_emptyLayout.reset();
    m_particles.releaseGL();
    m_lightMaps.releaseGL();
}

int CEffectRenderer::updateSmokeTrails(CObjectRenderer& objects, const PositionOf& positionOf,
                                       const Matrix4x4D& view, double nowMs)
{
    // Reset before the early return, so that renderSmokeTrails finds nothing to draw when this
    // frame wrote nothing.
    m_trailsWritten = m_pointsWritten = 0;
    m_smokeDrawn = false;
    const int slot = objects.frameSlot();
    if (!objects.smokeNodes().isValid())
        return 0;
    CSmokeTrails::SSinks sinks;
    // The sinks write straight into the current slot's buffers. Each pairs a pointer with the
    // number of entries that fit; the trail buffer is treated as an array of SmokeTrailRecord.
    sinks.trails = {reinterpret_cast<effects::SmokeTrailRecord*>(objects.smokeNodes().data(slot)),
                    objects::kEffectNodeCapacity};
    sinks.points = {objects.smokeVertices().data(slot), objects.smokeVertices().count};
    // Runs parallel to the points: one index per point, which is why renderSmokeTrails sizes both
    // ranges by m_pointsWritten.
    sinks.pointTrails = {objects.smokeIndexes().data(slot), objects.smokeIndexes().count};
    m_smoke.update(collectSmokeEmitters(objects.frameObjects(), positionOf), view, nowMs, sinks);
    // The update leaves the numbers written in the sinks; renderSmokeTrails uses these copies for
    // its ranges and its vertex count.
    m_trailsWritten = sinks.trails.count;
    m_pointsWritten = sinks.points.count;
    return m_trailsWritten;
}

void CEffectRenderer::renderSmokeTrails(CObjectRenderer& objects)
{
    m_smokeDrawn = false;
    const QSize size = objects.renderSize();
    // The count is tested first, so a frame without trails does not even request the program.
    if (m_trailsWritten <= 0 || !programValid(SmokeSorting) || size.width() <= 0 || !objects.particleColor())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int slot = objects.frameSlot();
    f->glBindTextureUnit(CObjectRenderer::kCloudNoiseUnit, objects.cloudNoiseArray());
    // The ranges cover just what this frame wrote, at 160 bytes a trail, 16 a point and 4 an
    // index: 3 trails with 100 points bind 480, 1600 and 400 bytes. The strides must match the
    // record layouts.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, objects.smokeNodes().buffers[slot], 0,
                         GLsizeiptr(m_trailsWritten) * 160);
    // At least one element is bound, because glBindBufferRange rejects a size of zero. The shader
    // still learns the real number through verticesCount.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 18, objects.smokeVertices().buffers[slot], 0,
                         GLsizeiptr(std::max(1, m_pointsWritten)) * 16);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 19, objects.smokeIndexes().buffers[slot], 0,
                         GLsizeiptr(std::max(1, m_pointsWritten)) * 4);
    const float zero = 0.0f;
    // Zero is the farthest depth here, as the passes test with GL_GREATER. Only layer 0 is
    // cleared, over the render size.
    f->glClearTexSubImage(objects.particleDepth(), 0, 0, 0, 0, size.width(), size.height(), 1, GL_RED, GL_FLOAT, &zero);
    // Colour and emission are invalidated instead of cleared, so their old contents are undefined
    // from here on. Only what the dispatch writes may be read later.
    f->glInvalidateTexSubImage(objects.particleColor(), 0, 0, 0, 0, size.width(), size.height(), 1);
    f->glInvalidateTexSubImage(objects.particleEmission(), 0, 0, 0, 0, size.width(), size.height(), 1);
    f->glBindImageTexture(6, objects.particleDepth(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R32F);
    f->glBindImageTexture(7, objects.particleColor(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(5, objects.particleEmission(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R11F_G11F_B10F);
    f->glUseProgram(m_programs.program(SmokeSorting));
    f->glUniform1i(f->glGetUniformLocation(m_programs.program(SmokeSorting), "verticesCount"), m_pointsWritten);
    // One work group per screen tile.
    f->glDispatchCompute(GLuint(objects.screenTiles().width()), GLuint(objects.screenTiles().height()), 1);
    // Without this barrier later texture reads and image accesses could miss the image writes of
    // the dispatch.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glUseProgram(0);
    // Set only after the dispatch was issued, so each earlier return leaves it false.
    m_smokeDrawn = true;
}

int CEffectRenderer::updateParticles(CObjectRenderer& objects, double nowSeconds, GLuint sceneDepth)
{
    m_particlesDrawn = false;
    if (!m_particles.isReady())
        return 0;
    // Refills the particle system's emitter list from this frame's objects; the update below works
    // on that list, so the order matters.
    collectEmitters(objects.frameObjects(), objects.typeCache().effectDescriptions(), m_particles.emitters());
    CParticleSystem::SFrame frame;
    frame.frameSlot = objects.frameSlot();
    frame.nowSeconds = nowSeconds;
    frame.sceneDepth = sceneDepth;
    frame.depthImage = objects.particleDepth();
    frame.colorImage = objects.particleColor();
    frame.emissionImage = objects.particleEmission();
    frame.renderSize = objects.renderSize();
    const int simulated = m_particles.update(frame);
    // The update can simulate without having anything to draw into. The flag therefore also
    // requires a colour image and a width, while the return value counts the simulated particles
    // alone.
    m_particlesDrawn = simulated > 0 && frame.colorImage && frame.renderSize.width() > 0;
    return simulated;
}

void CEffectRenderer::drawLightImposters(CObjectRenderer& objects)
{
    if (!programValid(LightImposter) || !objects.lightDrawArguments() || !objects.lightInstances().buffer.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, objects.lightInstances().buffer);
    // Lets the vertex shader choose the size of each point; otherwise the fixed glPointSize would
    // apply.
    f->glEnable(GL_PROGRAM_POINT_SIZE);
    // A compatibility context gives the fragments their sprite coordinates only with point sprites on.
    f->glEnable(GL_POINT_SPRITE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    // The imposters are hidden by nearer surfaces but write no depth. With additive blending the
    // result does not depend on the order of the lights.
    f->glDepthMask(GL_FALSE);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    f->glBlendFunc(GL_ONE, GL_ONE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glUseProgram(m_programs.program(LightImposter));
    f->glBindVertexArray(m_emptyLayout);
    // The number of points is read from a buffer. The barrier makes earlier shader writes to the
    // arguments and the light instances visible before the draw fetches them.
    f->glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, objects.lightDrawArguments());
    f->glDrawArraysIndirect(GL_POINTS, nullptr);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // Blending, depth writes and the point modes are put back; the depth test stays on with
    // GL_GREATER.
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_POINT_SPRITE);
    f->glDisable(GL_PROGRAM_POINT_SIZE);
}

void CEffectRenderer::gatherEffectRecords(CObjectRenderer& objects, const QMatrix4x4& cameraSide,
                                          const std::function<void(quint16)>& materialUsed)
{
    // Cleared before the early return, so the draws of this frame do not reuse the last frame's
    // counts.
    m_counts = {0, 0, 0};
    const int slot = objects.frameSlot();
    if (!objects.proceduralNodes().isValid())
        return;
    effects::SEffectSinks sinks;
    sinks.procedural = {reinterpret_cast<effects::ProceduralRecord*>(objects.proceduralNodes().data(slot)),
                        objects::kEffectNodeCapacity};
    sinks.rotors = {reinterpret_cast<effects::RotorRecord*>(objects.rotorNodes().data(slot)),
                    objects::kEffectNodeCapacity};
    sinks.afterburners = {reinterpret_cast<effects::AfterburnerRecord*>(objects.fireNodes().data(slot)),
                          objects::kEffectNodeCapacity};
    effects::gatherEffectRecords(objects.frameObjects(), cameraSide, sinks, materialUsed);
    // The order is fixed: 0 procedural objects, 1 rotors, 2 afterburners. The draw methods below
    // index the array by these numbers.
    m_counts = {sinks.procedural.count, sinks.rotors.count, sinks.afterburners.count};
    // Each kind has its own overflow tracker, which gets the dropped number on every gather, also
    // when it is zero.
    m_proceduralOverflow.frame(sinks.procedural.dropped, sinks.procedural.capacity);
    m_rotorOverflow.frame(sinks.rotors.dropped, sinks.rotors.capacity);
    m_afterburnerOverflow.frame(sinks.afterburners.dropped, sinks.afterburners.capacity);
}

// Picks the current slot's buffer and the gathered count; the overload below does the drawing and
// also accepts any other buffer of ProceduralRecord.
void CEffectRenderer::drawProceduralObjects(CObjectRenderer& objects)
{
    if (m_counts[0] > 0)
        drawProceduralObjects(objects.proceduralNodes().buffers[objects.frameSlot()], m_counts[0]);
}

void CEffectRenderer::drawProceduralObjects(GLuint records, int count)
{
    if (count <= 0 || !records || !programValid(ProceduralObject))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 10, records, 0,
                         GLsizeiptr(count) * GLsizeiptr(sizeof(effects::ProceduralRecord)));
    f->glUseProgram(m_programs.program(ProceduralObject));
    f->glBindVertexArray(m_emptyLayout);
    // Each record becomes one instance of a patch with a single vertex, so the instance numbers
    // run from 0 to count - 1 just as the records do. The tessellation stages make the surface
    // from it.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    f->glDrawArraysInstanced(GL_PATCHES, 0, 1, count);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

void CEffectRenderer::drawAfterburners(CObjectRenderer& objects, const QSize& viewport, double timeMs)
{
    if (m_counts[2] > 0)
        drawAfterburners(objects.fireNodes().buffers[objects.frameSlot()], m_counts[2], viewport, timeMs);
}

void CEffectRenderer::drawAfterburners(GLuint records, int count, const QSize& viewport, double timeMs)
{
    if (count <= 0 || !records || !programValid(AfterburnerImposter))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Multisampling is still off on return; the rotor and power line draws switch it on for
    // themselves.
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_STENCIL_TEST);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glDepthMask(GL_FALSE);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    // Blending for premultiplied colour: a fragment with alpha 0 only adds light, one with alpha 1
    // replaces what is behind it.
    f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_CULL_FACE);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, records, 0,
                         GLsizeiptr(count) * GLsizeiptr(sizeof(effects::AfterburnerRecord)));
    f->glUseProgram(m_programs.program(AfterburnerImposter));
    // A float holds whole numbers exactly only up to 2^24 = 16777216, so the time wraps there,
    // about every 4.7 hours. A time of 20000000 ms is passed as 3222784; without the wrap the
    // animation would grow coarser as time goes on.
    f->glUniform1f(0, float(std::fmod(timeMs, 16777216.0)));
    // Locations 0 and 1 are used directly, without a lookup by name, so the shader has to declare
    // them explicitly.
    f->glUniform2f(1, float(viewport.width()), float(viewport.height()));
    f->glBindVertexArray(m_emptyLayout);
    f->glDrawArrays(GL_POINTS, 0, count);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
}

void CEffectRenderer::drawRotors(CObjectRenderer& objects)
{
    if (m_counts[1] > 0)
        drawRotors(objects.rotorNodes().buffers[objects.frameSlot()], m_counts[1]);
}

void CEffectRenderer::drawRotors(GLuint records, int count)
{
    if (count <= 0 || !records || !programValid(HelicopterRotorImposter))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_STENCIL_TEST);
    f->glEnable(GL_MULTISAMPLE);
    // The fragment's alpha selects how many samples it covers. That gives a see-through look
    // without blending, so depth can be written and the rotors need no sorting; it works only with
    // multisampling enabled.
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, records, 0,
                         GLsizeiptr(count) * GLsizeiptr(sizeof(effects::RotorRecord)));
    f->glUseProgram(m_programs.program(HelicopterRotorImposter));
    f->glBindVertexArray(m_emptyLayout);
    // One point per record; the geometry stage turns it into the visible shape.
    f->glDrawArrays(GL_POINTS, 0, count);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

void CEffectRenderer::drawPowerLines(CObjectRenderer& objects, const QSize& viewport)
{
    // This count comes from the object renderer's frame counts and not from m_counts, so power
    // lines do not depend on gatherEffectRecords.
    const int count = objects.frameCounts().powerLineNodes;
    if (count > 0)
        drawPowerLines(objects.powerLineNodes().buffers[objects.frameSlot()], count, viewport);
}

void CEffectRenderer::drawPowerLines(GLuint nodes, int count, const QSize& viewport, float cableRadiusMeters)
{
    if (count <= 0 || !nodes || viewport.isEmpty())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The stride of 160 bytes per node is written out here and must change together with the node
    // layout.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, nodes, 0, GLsizeiptr(count) * 160);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_BLEND);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    f->glDepthMask(GL_TRUE);
    f->glFrontFace(GL_CCW);
    f->glEnable(GL_CULL_FACE);
    f->glCullFace(GL_BACK);
    f->glBindVertexArray(m_emptyLayout);
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    // Each pass checks its own program, so one is still drawn while the other is on its way. The
    // uniforms belong to a program and are therefore set in each pass.
    auto pass = [&](EProgram which) {
        if (!programValid(which))
            return;
        const GLuint program = m_programs.program(which);
        f->glUseProgram(program);
        f->glUniform2f(f->glGetUniformLocation(program, "resolution"), float(viewport.width()),
                       float(viewport.height()));
        f->glUniform1f(f->glGetUniformLocation(program, "radius"), cableRadiusMeters);
        f->glDrawArrays(GL_PATCHES, 0, count);
    };
    // Thin lines first, then the tubes. Line smoothing stays off: the multisampled G-buffer ignores it, and on
    // llvmpipe smoothed lines into the integer surface attachment crash the driver; the thin lines fade by
    // their coverage alpha instead.
    f->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    f->glLineWidth(1.25f);
    pass(PowerLineLow);
    // Polygon mode and line width are context state, so they must return to fill and 1 before the
    // tubes, and for everything drawn afterwards. This also happens when the thin pass was
    // skipped, because its return leaves only the lambda.
    f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    f->glLineWidth(1.0f);
    pass(PowerLine);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

bool CEffectRenderer::drawVolumetricLights(CObjectRenderer& objects, GLuint sceneDepth)
{
    SVolumetricTargets targets;
    targets.framebuffer = objects.volumetricFramebuffer();
    targets.color = objects.volumetricColor();
    targets.depth = objects.volumetricDepth();
    targets.size = objects.renderSize();
    return drawVolumetricLights(targets, objects.lightInstances().buffer, objects.lightDrawArguments(), sceneDepth);
}

// Returns true only when the draw was issued. On false the targets were not touched and may still
// hold an earlier frame, so the caller must not use them as this frame's result.
bool CEffectRenderer::drawVolumetricLights(const SVolumetricTargets& targets, GLuint lightInstances,
                                           GLuint drawArguments, GLuint sceneDepth)
{
    if (!programValid(VolumetricLight) || !targets.framebuffer || !targets.color || !targets.depth
        || targets.size.isEmpty() || !lightInstances || !drawArguments)
        return false;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint zero[4] = {0, 0, 0, 0};
    const float zeroF[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // This target has an integer format (R32UI) and has to be cleared with integer data, unlike
    // the colour target.
    f->glClearTexImage(targets.depth, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, zero);
    f->glClearTexImage(targets.color, 0, GL_RGBA, GL_FLOAT, zeroF);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, lightInstances);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_DEPTH_TEST);
    f->glDepthMask(GL_FALSE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    f->glBlendFunc(GL_ONE, GL_ONE);
    f->glFrontFace(GL_CCW);
    f->glEnable(GL_CULL_FACE);
    // Culling front faces leaves the far side of each volume. That side stays in view when the
    // camera is inside the volume, where the near side would be lost.
    f->glCullFace(GL_FRONT);
    // Framebuffer and viewport are not restored, so the next pass has to set its own.
    f->glBindFramebuffer(GL_FRAMEBUFFER, targets.framebuffer);
    f->glViewport(0, 0, targets.size.width(), targets.size.height());
    f->glBindTextureUnit(20, sceneDepth);
    // With the fixed depth test off, the fragments handle depth themselves: they can read the
    // scene depth at unit 20 and both read and write this image.
    f->glBindImageTexture(6, targets.depth, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    f->glBindVertexArray(m_emptyLayout);
    f->glUseProgram(m_programs.program(VolumetricLight));
    // Needed for the same reason as in drawLightImposters: the point count and the light instances
    // may come from earlier shader writes.
    f->glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, drawArguments);
    f->glDrawArraysIndirect(GL_POINTS, nullptr);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glCullFace(GL_BACK);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
    // The depth was written as an image, which the framebuffer does not synchronise, so later
    // fetches and image accesses need this barrier to see it.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    return true;
}
