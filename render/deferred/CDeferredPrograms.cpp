/*
 * Builds and keeps the programs of the deferred frame outside the lighting passes. initialize()
 * stores the sample count and asks for the main set; with a program preparation installed the
 * programs arrive later through callbacks, without one they are there on return. The depth-copy
 * and particle-field programs are made on demand by their ensure methods, and the post-process has
 * extra programs for single tone curves that stand in for the general one once ready. The temporal
 * resolve also needs filter weights, which are kept on the CPU side so that they can be uploaded
 * whenever both the program and the taps are there.
 */
#include "render/deferred/CDeferredPrograms.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/ShaderSource.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <utility>

using namespace deferred;

namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");
// The particle system's emitter records and its getEmitterFieldBounds.
const QString kParticlesHeader = QStringLiteral(":/particlesHeader.glsl");
const QString kDefaultParticleFieldLibrary = QStringLiteral(":/particleFieldBounds.glsl");
// Set once when the temporal resolve is linked; nothing here writes it again, so a new value needs
// a new build.
constexpr float kFrameBlendFactor = 0.85f;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}
} // namespace

CDeferredPrograms::CDeferredPrograms() : m_particleFieldLibrary(kDefaultParticleFieldLibrary) {}

// The sample count must be stored before the build, because it goes into the temporal resolve as a
// define and sizes the weight array uploaded to it. Another sample count therefore needs the
// programs built again.
bool CDeferredPrograms::initialize(int samples)
{
    m_samples = samples;
    const bool ok = buildPrograms();
    // The tone curves' own programs, asked for in a frame, go to the preparation installed now (if any).
    m_toneCurvePrograms.open();
    return ok;
}

// With a preparation installed the result is true before any program has come, so it says nothing
// about success; passes have to test their own program. Without one, all seven programs of the
// main set must be valid. The depth copy and the particle-field culling are not part of the test.
bool CDeferredPrograms::buildPrograms()
{
    using B = CShaderProgramBuilder;
    // Each program comes when the program preparation has built it (at once without one); the passes wait for
    // their programs (passReady).
    const auto into = [](GLProgram* target) { return [target](GLProgram p) { *target = std::move(p); }; };
    // The tile size is compiled in, so the program has to be rebuilt when kLightTileSize changes.
    prepareProgram(B(QStringLiteral("depth reduction"))
                       .define("LOCAL_COMPUTE_SIZE_X", 16)
                       .define("LOCAL_COMPUTE_SIZE_Y", 16)
                       .define("LIGHT_TILE_SIZE_X", kLightTileSize)
                       .define("LIGHT_TILE_SIZE_Y", kLightTileSize)
                       .addStage(B::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                       .addStage(B::Compute, QStringLiteral(":/depthReduction.csh"), {kHeader}),
                   into(&m_depthReductionProgram));
    prepareProgram(B(QStringLiteral("pixel classification"))
                       .addStage(B::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                       .addStage(B::Compute, QStringLiteral(":/pack_unpackFunc.glsl"))
                       .addStage(B::Compute, QStringLiteral(":/deferred_passClassify.csh")),
                   into(&m_classifyProgram));
    prepareProgram(B(QStringLiteral("light culling"))
                       .define("LOCAL_COMPUTE_SIZE_X", 32)
                       .define("LOCAL_COMPUTE_SIZE_Y", 32)
                       .addStage(B::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                       .addStage(B::Compute, QStringLiteral(":/pack_unpackFunc.glsl"))
                       .addStage(B::Compute, QStringLiteral(":/lightCulling.csh"), {kHeader}),
                   into(&m_lightCullingProgram));
    // The filter keeps every non-zero (neighbour, sample) pair: nine neighbours times the sample count.
    prepareProgram(B(QStringLiteral("temporal resolve"))
                       .define("SAMPLE_COUNT", 9 * m_samples)
                       .define("DITHER")
                       .addStage(B::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                       .addStage(B::Compute, QStringLiteral(":/colorSpaces.glsl"))
                       .addStage(B::Compute, QStringLiteral(":/resolve_temporal.csh")),
                   [this](GLProgram p) {
                       // The filter's taps come from the first resize, which may run before the program came.
                       m_resolveProgram = std::move(p);
                       // Covers the case where setResolveTaps() ran first and its upload found no
                       // program. If no taps have been set yet, this sends zero weights and a
                       // count of 0, and the later setResolveTaps() sends the real ones.
                       uploadResolveTaps();
                   },
                   [](GLuint program) {
                       // Fetched inside the setup step, since that runs on the context that links
                       // the program, which may be a worker's.
                       QOpenGLFunctions_4_5_Compatibility* f = gl();
                       f->glProgramUniform1i(program, f->glGetUniformLocation(program, "EnableTemporalAA"), 1);
                       f->glProgramUniform1f(program, f->glGetUniformLocation(program, "FrameBlendFactor"),
                                             kFrameBlendFactor);
                   });
    // This general program has no TONE_MAPPING define and serves as the fallback of
    // postProcessProgramFor(), which lists the same stages. A stage added or reordered here must
    // be changed there too, or the picture would differ between the two.
    prepareProgram(B(QStringLiteral("post-process"))
                       .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                       .addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"))
                       .addStage(B::Fragment, QStringLiteral(":/sharpen.glsl"))
                       .addStage(B::Fragment, QStringLiteral(":/postprocess.fsh")),
                   into(&m_postProcessProgram));
    // Kept as a named builder because its headers are added in a loop; it is moved into the
    // request afterwards and must not be used after that.
    B preexpose(QStringLiteral("pre-exposure"));
    preexpose.useBindless();
    for (const QString& header : AtmosphereGLModel::shaderHeaders())
        preexpose.addHeader(header);
    preexpose.addStage(B::Compute, QStringLiteral(":/preexpose.csh"));
    prepareProgram(std::move(preexpose), into(&m_preexposeProgram));
    prepareProgram(B(QStringLiteral("blit"))
                       .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                       .addStage(B::Fragment, QStringLiteral(":/blit.fsh")),
                   into(&m_blitProgram));
    // Asking now lets the workers build these two early. Without a preparation they would be built
    // on the spot, so they are left until a frame wants them.
    if (CProgramPreparation::current()) {
        // The programs a frame would otherwise build on first use come from the workers as well.
        ensureCopyDepthProgram();
        ensureParticleFieldProgram();
        return true; // failures are logged as the programs come
    }
    return m_preexposeProgram.isValid() && m_depthReductionProgram.isValid() && m_classifyProgram.isValid()
           && m_lightCullingProgram.isValid() && m_resolveProgram.isValid() && m_postProcessProgram.isValid()
           && m_blitProgram.isValid();
}

// Sends the stored taps to the resolve program, and does nothing while that program is missing.
// Called from both sides, by setResolveTaps() and by the program's arrival, so whichever comes
// last completes the pair.
void CDeferredPrograms::uploadResolveTaps()
{
    if (!m_resolveProgram.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // One weight per (neighbour, sample) slot in the filter's own order, 0 where it has no pair: the resolve loops
    // over the slots with constant bounds and skips the empty ones.
    std::vector<GLfloat> weights(size_t(9 * m_samples), 0.0f);
    int count = 0;
    for (const SResolveTap& t : m_resolveTaps) {
        // Keeps the index below within the array and within its own row. Without the test a tap
        // with dx = 2 and dy = 0 would land in column 3 of the middle row, which is the slot of
        // the neighbour (-1, 1).
        if (t.dx < -1 || t.dx > 1 || t.dy < -1 || t.dy > 1 || t.sample < 0 || t.sample >= m_samples)
            continue;
        // Neighbours run in row order from (-1, -1), with the samples of one neighbour side by
        // side. With 4 samples, the tap dx = 1, dy = 0, sample 2 goes to (1 * 3 + 2) * 4 + 2 = 22
        // of 36 slots.
        weights[size_t(((t.dy + 1) * 3 + t.dx + 1) * m_samples + t.sample)] = t.weight;
        ++count;
    }
    // The count is that of the taps accepted above, not the length of the weight array, which is
    // always nine times the sample count.
    f->glProgramUniform1i(m_resolveProgram, f->glGetUniformLocation(m_resolveProgram, "sampleCount"), count);
    f->glProgramUniform1fv(m_resolveProgram, f->glGetUniformLocation(m_resolveProgram, "sampleWeights"),
                           GLsizei(weights.size()), weights.data());
}

// The taps are kept after the upload, because a program that comes later starts without them and
// takes them from here.
void CDeferredPrograms::setResolveTaps(std::vector<SResolveTap> taps)
{
    m_resolveTaps = std::move(taps);
    uploadResolveTaps();
}

// Resets the programs together with the flags that guard their creation, so that the ensure
// methods can ask again afterwards. The resolve taps stay, ready for the next resolve program.
void CDeferredPrograms::releaseGL()
{
    // Left set, this would make ensureParticleFieldProgram() report a missing program for good,
    // without trying to build it.
    m_particleFieldProgramTried = false;
    // Likewise, a pending mark left behind would keep ensureCopyDepthProgram() from making a new
    // request.
    m_copyDepthPending = false;
    m_toneCurvePrograms.release(); // programs on their way are dropped as they come
    for (GLProgram* p :
         {&m_particleFieldProgram, &m_preexposeProgram, &m_depthReductionProgram, &m_classifyProgram,
          &m_lightCullingProgram, &m_resolveProgram, &m_postProcessProgram, &m_blitProgram, &m_copyDepthProgram})
        p->reset();
}

// Tries once and then only reports whether the program is there. Frames can call it repeatedly: a
// missing library or a failed build costs one attempt and one warning, not one per frame. With a
// preparation installed the first calls usually return false while the program is on its way.
// releaseGL() and setParticleFieldLibrary() allow a new attempt.
bool CDeferredPrograms::ensureParticleFieldProgram()
{
    if (!m_particleFieldProgramTried) {
        m_particleFieldProgramTried = true;
        // An unreadable file and an empty one are treated alike: no program is requested and the
        // method goes on returning false.
        if (readFileBytes(m_particleFieldLibrary).isEmpty()) {
            qWarning().noquote() << "deferred renderer: no emitter field bounds in" << m_particleFieldLibrary
                                 << "- the particle-field lists stay empty";
        } else {
            // The culling source follows the header, the defines and the particle records (from their sixth line).
            const QByteArray particles = extractTextLines(readFileBytes(kParticlesHeader), 6, 0xFFFFFFFFu);
            // The particle records and the culling source are joined into one text, so the records
            // are declared ahead of the code that uses them. The field library is a further piece
            // of the same compute stage.
            prepareProgram(
                CShaderProgramBuilder(QStringLiteral("particle-field culling"))
                    .define("LOCAL_COMPUTE_SIZE_X", 32)
                    .define("LOCAL_COMPUTE_SIZE_Y", 32)
                    .addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/gBuffer_func.glsl"), {kHeader})
                    .addStageSource(CShaderProgramBuilder::Compute,
                                    particles + readFileBytes(QStringLiteral(":/particleFields.csh")), {kHeader})
                    .addStage(CShaderProgramBuilder::Compute, m_particleFieldLibrary, {kHeader}),
                [this](GLProgram program) { m_particleFieldProgram = std::move(program); });
        }
    }
    return m_particleFieldProgram.isValid();
}

// Only drops the program made from the previous library and clears the mark; the new file is first
// read at the next ensureParticleFieldProgram().
void CDeferredPrograms::setParticleFieldLibrary(const QString& file)
{
    m_particleFieldLibrary = file;
    m_particleFieldProgram.reset();
    m_particleFieldProgramTried = false;
}

// Asks for the program unless it is there or already on its way, and returns whether it can be
// used now. Unlike the particle-field program it has no mark for a single attempt, so without a
// preparation a failed build is tried again at the next call.
bool CDeferredPrograms::ensureCopyDepthProgram()
{
    if (!m_copyDepthProgram.isValid() && !m_copyDepthPending) {
        // Set before the request because the callback clears it. Set afterwards, it could
        // overwrite the work of a callback that had already run and stay true with nothing on its
        // way. Without a preparation nothing is ever pending.
        m_copyDepthPending = CProgramPreparation::current() != nullptr;
        prepareProgram(CShaderProgramBuilder(QStringLiteral("depth copy"))
                           .addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                           .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/copyDepth.fsh")),
                       [this](GLProgram program) {
                           m_copyDepthProgram = std::move(program);
                           m_copyDepthPending = false;
                       });
    }
    return m_copyDepthProgram.isValid();
}

// Returns a program that can draw this tone curve now: the curve's own one if it has come,
// otherwise the general one. Asking never waits, so the first frames after a change of curve may
// still use the general program. The result is 0 only when the general program is missing as well.
GLuint CDeferredPrograms::postProcessProgramFor(int toneMap)
{
    // The position is the tone map number and the text is the value given to TONE_MAPPING: number
    // 3 builds with toneAcesFilm. Number 7 has no entry, so it stays with the general program.
    static const char* const curves[9] = {"toneLinear",   "toneExponential", "toneHejlDawson",
                                          "toneAcesFilm", "toneReinhard",    "toneUncharted2",
                                          "toneAcesFitted", nullptr,         "toneLuminanceExponential"};
    if (!m_useToneCurvePrograms || toneMap < 0 || toneMap >= m_toneCurvePrograms.count() || !curves[toneMap])
        return m_postProcessProgram;
    // Captured by value below; the pointer leads to a string literal, so it stays valid however
    // late the request is built.
    const char* const curve = curves[toneMap];
    m_toneCurvePrograms.ask(toneMap, [curve] {
        using B = CShaderProgramBuilder;
        return CPreparedProgramSlots::SRequest{
            B(QStringLiteral("post-process ") + QLatin1String(curve))
                .define("TONE_MAPPING", QByteArray(curve))
                .addStage(B::Vertex, QStringLiteral(":/gl/fullscreen.vsh"))
                .addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"))
                .addStage(B::Fragment, QStringLiteral(":/sharpen.glsl"))
                .addStage(B::Fragment, QStringLiteral(":/postprocess.fsh")),
            {}, {},
            QStringLiteral("deferred renderer: the post-process program of tone curve %1 is missing; the one with "
                           "every curve is used")
                .arg(QLatin1String(curve))};
    });
    // Zero until the curve's own program is ready, which is what selects the fallback in the next
    // line.
    const GLuint own = m_toneCurvePrograms.program(toneMap);
    return own ? own : GLuint(m_postProcessProgram);
}
