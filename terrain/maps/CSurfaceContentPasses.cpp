#include "terrain/maps/CSurfaceContentPasses.h"

#include "terrain/maps/CTerrainMapProcessor.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
constexpr int kLayerSize = 256;
constexpr int kBlocks = kLayerSize / 4;
constexpr int kSplatInput = 384;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

const char* const kFragments[] = {":/compressColorToBC3YCoCg.frag", ":/compressNormalToBC5.frag",
                                  ":/blitNormalmap.fsh"};
const char* const kNames[] = {"compressColorToBC3YCoCg", "compressNormalToBC5", "blitNormalmap"};
} // namespace

CSurfaceContentPasses::CSurfaceContentPasses(CTerrainMapProcessor* processor) : m_processor(processor)
{}

CSurfaceContentPasses::~CSurfaceContentPasses() = default;

void CSurfaceContentPasses::releaseGL()
{
    for (GLProgram& p : m_programs)
        p.reset();
    m_tried = {};
    m_colourBlocks.reset();
    m_normalBlocks.reset();
    m_colourBlocksFb.reset();
    m_normalBlocksFb.reset();
    m_resolveFb.reset();
    m_splatFb.reset();
    m_emptyLayout.reset();
    for (GLTexture& t : m_splatTargets)
        t.reset();
    m_outputs = SSplattingOutputs();
}

bool CSurfaceContentPasses::ensureProgram(int which)
{
    if (m_programs[size_t(which)].isValid())
        return true;
    if (m_tried[size_t(which)])
        return false;
    m_tried[size_t(which)] = true;
    CShaderProgramBuilder builder(QLatin1String(kNames[which]));
    builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/bloomBlit.vsh"));
    if (which != ResolveProgram)
        builder.addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/blockCompressionFunc.glsl"));
    builder.addStage(CShaderProgramBuilder::Fragment, QLatin1String(kFragments[which]));
    m_programs[size_t(which)] = builder.build();
    if (!m_programs[size_t(which)].isValid())
        qWarning() << "surface maps: program" << kNames[which] << "is not built; its pass is skipped";
    if (!m_emptyLayout.isValid())
        m_emptyLayout = GLVertexArray::create();
    return m_programs[size_t(which)].isValid();
}

GLuint CSurfaceContentPasses::compress(int which, GLuint source, GLTexture& target, GLFramebuffer& framebuffer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || source == 0 || !ensureProgram(which))
        return 0;
    GLDebugGroup group(which == ColourProgram ? "surface maps: BC3 colour" : "surface maps: BC5 normal");
    if (!target.isValid()) {
        target = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(target, 1, GL_RGBA32UI, kBlocks, kBlocks);
        f->glTextureParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f->glTextureParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        framebuffer = GLFramebuffer::create();
        f->glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
        f->glNamedFramebufferDrawBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
    }
    f->glInvalidateTexImage(target, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glViewport(0, 0, kBlocks, kBlocks);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glUseProgram(m_programs[size_t(which)]);
    f->glBindTextureUnit(21, source);
    f->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    return target;
}

GLuint CSurfaceContentPasses::compressColorBC3(GLuint source)
{
    return compress(ColourProgram, source, m_colourBlocks, m_colourBlocksFb);
}

GLuint CSurfaceContentPasses::compressNormalBC5(GLuint source)
{
    const GLuint blocks = compress(NormalProgram, source, m_normalBlocks, m_normalBlocksFb);
    if (blocks && source)
        gl()->glInvalidateTexImage(source, 0);
    return blocks;
}

bool CSurfaceContentPasses::blitNormalMap(const SSurfacePassContext&)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_processor || !ensureProgram(ResolveProgram))
        return false;
    const CTerrainMapProcessor::STargets& t = m_processor->targets();
    if (t.splatNormal == 0 || t.msNormal == 0 || t.msSurfaceData == 0)
        return false;
    GLDebugGroup group("surface maps: normal resolve");
    if (!m_resolveFb.isValid()) {
        m_resolveFb = GLFramebuffer::create();
        f->glNamedFramebufferTexture(m_resolveFb, GL_COLOR_ATTACHMENT0, t.splatNormal, 0);
        if (t.splatData != 0) {
            f->glNamedFramebufferTexture(m_resolveFb, GL_COLOR_ATTACHMENT1, t.splatData, 0);
            const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
            f->glNamedFramebufferDrawBuffers(m_resolveFb, 2, buffers);
        } else {
            f->glNamedFramebufferDrawBuffer(m_resolveFb, GL_COLOR_ATTACHMENT0);
        }
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glInvalidateTexImage(t.splatNormal, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_resolveFb);
    f->glViewport(0, 0, kSplatInput, kSplatInput);
    f->glUseProgram(m_programs[ResolveProgram]);
    f->glBindTextureUnit(21, t.msNormal);
    f->glBindTextureUnit(22, t.msSurfaceData);
    f->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glInvalidateTexImage(t.msNormal, 0);
    f->glInvalidateTexImage(t.msSurfaceData, 0);
    return true;
}

void CSurfaceContentPasses::ensureSplattingTargets()
{
    if (m_splatFb.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLenum formats[4] = {GL_SRGB8_ALPHA8, GL_RG16F, GL_RGBA8, GL_RGBA8};
    m_splatFb = GLFramebuffer::create();
    GLenum buffers[4];
    for (int i = 0; i < 4; ++i) {
        m_splatTargets[size_t(i)] = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(m_splatTargets[size_t(i)], 1, formats[i], kLayerSize, kLayerSize);
        f->glNamedFramebufferTexture(m_splatFb, GL_COLOR_ATTACHMENT0 + GLenum(i), m_splatTargets[size_t(i)], 0);
        buffers[i] = GL_COLOR_ATTACHMENT0 + GLenum(i);
    }
    f->glNamedFramebufferDrawBuffers(m_splatFb, 4, buffers);
    m_outputs.colour = m_splatTargets[0];
    m_outputs.normal = m_splatTargets[1];
    m_outputs.surfaceData = m_splatTargets[2];
    m_outputs.surfaceDataOut = m_splatTargets[3];
}

bool CSurfaceContentPasses::renderSplatting(const SSurfacePassContext&, const SSplattingInputs&, SSplattingOutputs*)
{
    return false;
}
