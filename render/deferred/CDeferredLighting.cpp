/*
 * Shades the pixel records of a frame with one compute program per pixel class, and builds those
 * programs. initialize() settles how the atmosphere tables are sampled and calls buildPrograms(),
 * which passes the sources to prepareProgram(); finished programs are moved into two arrays, the
 * full ones and the variants without local lights. render() picks one program per class from these
 * arrays, sets the uniforms that vary by frame and dispatches through the renderer. A pass whose
 * program has not come is skipped, so a caller that needs the whole picture waits for isReady().
 * Uniforms that stay fixed are set once, when a program is linked.
 */
#include "render/deferred/CDeferredLighting.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/TableSlotUnits.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// Looked up at each use rather than kept, because the setup step in buildPrograms() can run on
// another context than render().
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Gives -1 for a uniform the linked program does not have or does not use. GL ignores a
// glProgramUniform call at location -1, so the same list of uniforms can go to programs that use
// different parts of it.
GLint location(GLuint program, const char* name)
{
    return gl()->glGetUniformLocation(program, name);
}

// Indexed by EProgram, as is kProgramFiles: a new pass needs its entry at the same position in
// both.
const char* const kProgramNames[CDeferredLighting::ProgramCount] = {"object lighting", "water-object lighting",
                                                                    "sky lighting", "water-sky lighting"};
const char* const kProgramFiles[CDeferredLighting::ProgramCount] = {
    ":/deferred_passObj.csh", ":/deferred_passWaterObj.csh", ":/deferred_passSky.csh", ":/deferred_passWaterSky.csh"};
} // namespace

// Each of the four sets holds nine weights, at set * 9 + n. In set 0 the sub-position is (-0.25,
// -0.25): neighbour 4 lies at (0.25, 0.25) from it and weighs exp(-0.0625), about 0.94, while
// neighbour 8 at (1.25, 1.25) weighs exp(-1.5625), about 0.21. The weights of a set are not
// normalised here; those of set 0 add up to about 4.76.
std::array<float, 36> CDeferredLighting::upsampleWeights()
{
    std::array<float, 36> w{};
    for (int set = 0; set < 4; ++set) {
        const double sx = (set & 1) ? 0.25 : -0.25;
        const double sy = (set & 2) ? 0.25 : -0.25;
        for (int n = 0; n < 9; ++n) {
            const double dx = n % 3 - 1 - sx;
            const double dy = n / 3 - 1 - sy;
            w[size_t(set * 9 + n)] = static_cast<float>(std::exp(-0.5 * (dx * dx + dy * dy)));
        }
    }
    return w;
}

// buildPrograms() uploads the table as ten vec4 from the address of its first row, which relies on
// the rows lying next to each other; a changed row count must be changed in that call too. The
// language makes the first initialisation of a local static thread-safe, which matters as the
// setup step can run on a worker.
const std::array<std::array<float, 4>, 10>& CDeferredLighting::waterScatteringCoefficients()
{
    static const std::array<std::array<float, 4>, 10> table = {{{0.36f, 0.043f, 0.018f, 0.037f},
                                                                {0.40f, 0.076f, 0.062f, 0.098f},
                                                                {0.445f, 0.116f, 0.116f, 0.158f},
                                                                {0.45f, 0.13f, 0.17f, 0.219f},
                                                                {0.46f, 0.20f, 0.29f, 0.62f},
                                                                {0.54f, 0.31f, 0.43f, 1.222f},
                                                                {0.63f, 0.49f, 0.71f, 1.422f},
                                                                {0.76f, 0.78f, 1.23f, 1.824f},
                                                                {1.0f, 1.0f, 2.0f, 3.5f},
                                                                {3.0f, 3.0f, 5.0f, 20.0f}}};
    return table;
}

// The mask removes the switches in the higher bits first, so mode 1 with kShadowsOff or kWaterOff
// set still gives 1.0.
float CDeferredLighting::thermoFactorFor(uint32_t visualMode)
{
    switch (visualMode & kSensorModeMask) {
    case 1:
        return 1.0f;
    case 2:
        return 0.3f;
    default:
        return 0.0f;
    }
}

// The order counts, since GLSL wants a declaration before its use. The water headers come last and
// only for the two water programs.
QStringList CDeferredLighting::shaderHeaders(bool water)
{
    QStringList headers = AtmosphereGLModel::shaderHeaders();
    headers << QStringLiteral(":/gBuffer_func.glsl") << QStringLiteral(":/pack_unpackFunc.glsl")
            << QStringLiteral(":/shadow_func.glsl") << QStringLiteral(":/light_func.glsl")
            << QStringLiteral(":/scatteringUpsample.glsl") << QStringLiteral(":/deferred_func.glsl");
    if (water)
        headers << QStringLiteral(":/waterTable.glsl") << QStringLiteral(":/waterFunc.glsl");
    return headers;
}

// The choice is fixed before the build because it becomes a define in the sources. From then on
// render() can only turn it off, and it stays off until the next initialize().
bool CDeferredLighting::initialize(CDeferredRenderer& renderer)
{
    m_tableSlots = m_useTableSlots && bindless::substituteActive();
    return buildPrograms(renderer);
}

// The result covers the full programs only. With a program preparation installed, one still on its
// way counts as good; without one, it must be valid as soon as prepareProgram() returns. A missing
// variant without local lights never makes the build fail, as render() then uses the full program.
bool CDeferredLighting::buildPrograms(CDeferredRenderer& renderer)
{
    bool ok = true;
    // The full programs first (the passes wait for them), then those without local lights (which only replace
    // them in frames without local lights once they have come; the sky pass has no local lights).
    for (int k = 0; k < 2 * ProgramCount; ++k) {
        // The first four rounds ask for the full programs, the next four for the variants: k = 4
        // gives the object pass without local lights, and k = 6 gives the sky pass, which is left
        // out. At most seven programs are asked for.
        const int p = k % ProgramCount;
        const bool noLights = k >= ProgramCount;
        if (noLights && (!m_useNoLightPrograms || p == SkyProgram))
            continue;
        const bool water = p == WaterObjectProgram || p == WaterSkyProgram;
        CShaderProgramBuilder builder(QString::fromLatin1(kProgramNames[p])
                                      + (noLights ? QStringLiteral(" without local lights") : QString()));
        if (noLights)
            builder.define("NO_LOCAL_LIGHTS");
        // The passes sample through handles only the atmosphere tables, the sun glow and local shadow maps (2D and
        // 3D textures used directly) and light distributions (1D arrays): the 2D-array kind's samplers stay free
        // for the G-buffer and scattering units.
        builder.define("BINDLESS_NO_2D_ARRAY");
        if (m_tableSlots)
            builder.define("ATMO_SLOT_SAMPLERS");
        builder.useBindless();
        for (const QString& header : shaderHeaders(water))
            builder.addHeader(header);
        builder.addStage(CShaderProgramBuilder::Compute, QString::fromLatin1(kProgramFiles[p]));
        // The fixed uniforms are set on the context that links the program (a worker of the program preparation,
        // or this one); the pass waits until all four have come (isReady).
        const QVector2D exponents = renderer.shadows().exponents();
        // The weights, the exponents and the water flag are captured by value, since the setup
        // step may run after this round of the loop, or the whole function, has ended.
        const std::array<float, 36> weights = upsampleWeights();
        auto setup = [exponents, weights, water](GLuint program) {
            auto* f = gl();
            f->glProgramUniform2f(program, location(program, "lightSpaceExponents"), exponents.x(), exponents.y());
            if (water)
                f->glProgramUniform4fv(program, location(program, "scatteringCoefficients"), 10,
                                       waterScatteringCoefficients()[0].data());
            f->glProgramUniform1fv(program, location(program, "upsampleWeights"), 36, weights.data());
        };
        // The renderer may replace this lighting before its programs come: they are dropped then.
        GLProgram* target = noLights ? &m_noLightPrograms[size_t(p)] : &m_programs[size_t(p)];
        // The target is a plain pointer into this object's arrays. The weak reference does not
        // prolong the object's life; it only tells the callback whether that pointer still leads
        // anywhere.
        const std::weak_ptr<bool> alive = m_alive;
        prepareProgram(
            std::move(builder),
            [target, alive](GLProgram program) {
                if (alive.lock())
                    *target = std::move(program);
            },
            setup);
        if (!noLights)
            ok = ok && (m_programs[size_t(p)].isValid() || CProgramPreparation::current());
    }
    return ok;
}

// The variants without local lights are not asked about, because no pass depends on them.
bool CDeferredLighting::isReady() const
{
    for (const GLProgram& program : m_programs)
        if (!program.isValid())
            return false;
    return true;
}

// Nothing here is sized to the frame: render() reads the render size anew each time.
void CDeferredLighting::resize(CDeferredRenderer&)
{}

// Uniforms are written to the program objects directly, so all of them can be set before any
// program is bound.
void CDeferredLighting::render(CDeferredRenderer& renderer, uint32_t visualMode, bool night)
{
    auto* f = gl();
    const QSize size = renderer.renderSize();
    // For a 1920 x 1080 render size this is 2073600, handed to the shaders as PIXEL_BUFFER_SIZE.
    const GLuint pixelCount = GLuint(size.width() * size.height());
    const float thermo = thermoFactorFor(visualMode);
    const bool shadowsOff = (visualMode & kShadowsOff) || night;
    const bool plain = m_plainColor || (visualMode & kPlainColor);
    tableslots::SUnits units;
    if (m_tableSlots) {
        units = tableslots::currentUnits();
        // The programs were built to sample the tables directly, so other kinds of table need
        // other sources. Clearing the flag first makes buildPrograms() leave out
        // ATMO_SLOT_SAMPLERS, and also keeps this branch and its warning from coming back in the
        // next frame.
        if (!units.valid) {
            qWarning() << "Atmosphere tables not of the kinds the lighting samples directly: it samples through the"
                          " bindless functions";
            m_tableSlots = false;
            for (GLProgram& program : m_noLightPrograms)
                program.reset();
            buildPrograms(renderer);
        }
    }
    // Every tile list empty or the lights hidden: no local light anywhere in this frame.
    const bool noLights = renderer.lightListsEmpty() || (visualMode & kLightsHidden);
    // Chosen after the possible rebuild above, which can replace program objects; names read
    // before it could belong to deleted programs. A variant is taken only when it is valid,
    // otherwise the full program runs and finds no light to add.
    std::array<GLuint, ProgramCount> programs{};
    for (size_t p = 0; p < programs.size(); ++p)
        programs[p] = noLights && m_noLightPrograms[p].isValid() ? GLuint(m_noLightPrograms[p]) : GLuint(m_programs[p]);
    for (const GLuint program : programs) {
        if (!program)
            continue;
        f->glProgramUniform1f(program, location(program, "thermoFactor"), thermo);
        f->glProgramUniform1i(program, location(program, "shadowsOff"), shadowsOff ? 1 : 0);
        f->glProgramUniform1i(program, location(program, "atmoOff"), (visualMode & kAtmosphereOff) ? 1 : 0);
        f->glProgramUniform1i(program, location(program, "hideLights"), (visualMode & kLightsHidden) ? 1 : 0);
        f->glProgramUniform1i(program, location(program, "usePlainColor"), plain ? 1 : 0);
        f->glProgramUniform1i(program, location(program, "lambertLighting"), 0);
        f->glProgramUniform1ui(program, location(program, "PIXEL_BUFFER_SIZE"), pixelCount);
        // Tested again because the branch above may have cleared the flag in this very frame.
        if (m_tableSlots)
            tableslots::apply(program, units);
    }
    auto pass = [&](EProgram p, deferred::EPixelClass pixelClass) {
        const GLuint program = programs[size_t(p)];
        if (!program)
            return;
        f->glUseProgram(program);
        renderer.dispatchPixelClass(pixelClass);
    };
    // kWaterOff drops both water classes, the water sky included; kNoSkyLighting below affects
    // only the sky without water.
    if (!(visualMode & kWaterOff)) {
        pass(WaterObjectProgram, deferred::WaterObjectPixels);
        pass(WaterSkyProgram, deferred::WaterSkyPixels);
    }
    pass(ObjectProgram, deferred::ObjectPixels);
    if (!(visualMode & kNoSkyLighting))
        pass(SkyProgram, deferred::SkyPixels);
    f->glUseProgram(0);
}

// Deleting programs needs a current context that shares them.
void CDeferredLighting::releaseGL()
{
    for (auto* set : {&m_programs, &m_noLightPrograms})
        for (GLProgram& program : *set)
            program.reset();
}
