/*
 * Builds and runs the compute pass that writes the scattering results. initialize settles whether
 * the main program reads the atmosphere tables through samplers at slot units or through the
 * bindless functions. Each dispatch then asks frameProgram which program fits the tables of the
 * moment, and a general one is built when first needed. A GL context must be current for building,
 * dispatching and releasing.
 */
#include "render/clouds/CAerialScattering.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/TableSlotUnits.h"

#include <QDebug>

#include <QOpenGLFunctions_4_5_Compatibility>

CShaderProgramBuilder CAerialScattering::programBuilder(bool tableSlots)
{
    using B = CShaderProgramBuilder;
    B builder(QStringLiteral("aerial scattering"));
    // Every texture this pass samples through handles is a 2D or 3D table used directly.
    builder.define("BINDLESS_NO_2D_ARRAY").useBindless();
    if (tableSlots)
        builder.define("ATMO_SLOT_SAMPLERS");
    for (const QString& header : AtmosphereGLModel::shaderHeaders())
        builder.addHeader(header);
    builder.addHeader(QStringLiteral(":/gBuffer_func.glsl")).addHeader(QStringLiteral(":/scattering_composite.glsl"));
    builder.addStage(B::Compute, QStringLiteral(":/scattering.csh"));
    return builder;
}

bool CAerialScattering::initialize()
{
    // Drops the fallback of an earlier call, so that frameProgram builds it anew when it is
    // needed.
    m_generalProgram.reset();
    m_tableSlots = m_useTableSlots && bindless::substituteActive();
    // Built by the program preparation when there is one: the pass waits for it (isInitialized).
    prepareProgram(programBuilder(m_tableSlots), [this](GLProgram program) { m_program = std::move(program); });
    return m_program.isValid();
}

GLuint CAerialScattering::frameProgram()
{
    // Tests how m_program was built, not m_useTableSlots, which may have been changed since
    // initialize().
    if (!m_tableSlots)
        return m_program;
    const tableslots::SUnits units = tableslots::currentUnits();
    // Asked again on each call, so the pass returns to the main program once the tables fit.
    if (units.valid) {
        tableslots::apply(m_program, units);
        return m_program;
    }
    if (!m_generalProgram.isValid()) {
        qWarning() << "Atmosphere tables not of the kinds the scattering pass samples directly: it samples through"
                      " the bindless functions";
        m_generalProgram = programBuilder(false).build();
    }
    return m_generalProgram;
}

void CAerialScattering::releaseGL()
{
    m_program.reset();
    m_generalProgram.reset();
}

void CAerialScattering::dispatch(CDeferredRenderer& renderer, const SSwitches& switches)
{
    const QSize half = renderer.halfSize();
    if (!m_program.isValid() || half.isEmpty())
        return;
    const GLuint program = frameProgram();
    if (program == 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // Makes earlier shader image writes visible to the fetches and image accesses of this pass.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                       | GL_FRAMEBUFFER_BARRIER_BIT);
    f->glUseProgram(program);
    f->glUniform1i(0, switches.volumetricLights ? 1 : 0);
    f->glUniform1i(1, switches.smokeImpostors ? 1 : 0);
    f->glUniform1i(2, switches.particles ? 1 : 0);
    f->glUniform1i(3, switches.cloudSphere ? 1 : 0);
    const QSize size = renderer.renderSize();
    f->glUniform2f(f->glGetUniformLocation(program, "renderSize"), float(size.width()), float(size.height()));
    f->glBindTextureUnit(20, renderer.scatteringDepth());
    f->glBindImageTexture(0, renderer.scatteringResult(0), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, renderer.scatteringResult(1), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(3, renderer.scatteringDepthLayer(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
    // Rounds up to whole groups of 8 x 4 texels, so that the right and bottom edges are covered:
    // 961 x 541 gives 121 x 136 groups.
    f->glDispatchCompute(GLuint((half.width() + 7) / 8), GLuint((half.height() + 3) / 4), 1);
    // Without this, later passes could sample the results before the image writes are visible to
    // them.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glUseProgram(0);
}
