/*
 * Renders the lights among an object's parts into one shared 2D target and copies the result, mip
 * level by mip level, into a layer of a texture array. updateLightMaps() drives this for each
 * request, a pair of the layer to fill and the id that partsOf turns into parts, while
 * renderLightMap() sums the lights and builds the mip chain. The target is reused between
 * requests, so each copy has to finish before the next render.
 */
#include "render/effects/CLightMaps.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"

#include <QDebug>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Sampling outside the footprint returns the black border, so a map adds no light beyond its edge.
void setSampling(QOpenGLFunctions_4_5_Compatibility* f, GLuint t)
{
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    const float black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f->glTextureParameterfv(t, GL_TEXTURE_BORDER_COLOR, black);
}
} // namespace

CObjectLightMaps::CObjectLightMaps() : CObjectLightMaps(SParameters()) {}

CObjectLightMaps::CObjectLightMaps(const SParameters& parameters) : m_parameters(parameters)
{
    // At least one layer and one texel, since the level count takes the logarithm of the size.
    m_parameters.layers = std::max(1, m_parameters.layers);
    m_parameters.size = std::max(1, m_parameters.size);
}

CObjectLightMaps::~CObjectLightMaps()
{
    if (gl() && (m_program.isValid() || m_array.isValid()))
        releaseGL();
}

bool CObjectLightMaps::initialize()
{
    releaseGL();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f)
        return false;
    const int size = m_parameters.size;
    // A size of 128 gives log2 = 7 and so 8 levels, from 128 texels down to 1.
    m_levels = int(std::ceil(std::log2(double(size)))) + 1;
    m_target = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_target, m_levels, GL_RGB16F, size, size);
    setSampling(f, m_target);
    m_framebuffer = GLFramebuffer::create();
    f->glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, m_target, 0);
    m_array = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    // Same format, size and level count as the target, so that each level can be copied without
    // conversion.
    f->glTextureStorage3D(m_array, m_levels, GL_RGB16F, size, size, m_parameters.layers);
    setSampling(f, m_array);
    // New texture storage has undefined content; null data clears it to zero, so layers not
    // rendered yet read as black.
    for (int level = 0; level < m_levels; ++level)
        f->glClearTexImage(m_array, level, GL_RGB, GL_FLOAT, nullptr);
    m_emptyLayout = GLVertexArray::create();

    using B = CShaderProgramBuilder;
    B b(QStringLiteral("lightmapTextureDrawer"));
    b.define("BINDLESS_NO_2D_ARRAY");
    b.useBindless();
    b.addStage(B::Vertex, QStringLiteral(":/lightmapTextureDrawer.vsh"));
    b.addStage(B::Fragment, QStringLiteral(":/lightmapTextureDrawer.fsh"),
               {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/colorSpaces.glsl"),
                QStringLiteral(":/atmo_func.glsl"), QStringLiteral(":/gBuffer_func.glsl"),
                QStringLiteral(":/pack_unpackFunc.glsl"), QStringLiteral(":/shadow_func.glsl"),
                QStringLiteral(":/light_func.glsl")});
    m_program = b.build();
    if (!m_program.isValid()) {
        qWarning() << "light maps: the footprint program is missing; light maps stay black";
        return false;
    }
    return true;
}

void CObjectLightMaps::releaseGL()
{
    m_program.reset();
    m_target.reset();
    m_array.reset();
    m_framebuffer.reset();
    m_emptyLayout.reset();
}

int CObjectLightMaps::updateLightMaps(const QVector<QPair<quint16, quint16>>& requests, const PartsOf& partsOf,
                                      const std::function<void()>& makeCurrent)
{
    // Returns before makeCurrent, so a frame without requests causes no context switch.
    if (requests.isEmpty())
        return 0;
    if (makeCurrent)
        makeCurrent();
    if (!isReady())
        return 0;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    int rendered = 0;
    for (const auto& request : requests) {
        const int slot = request.first;
        // With 256 layers, slots 0 to 255 are accepted. A slot beyond them ends the loop, so the
        // requests after it are not rendered either.
        if (slot >= m_parameters.layers) {
            qWarning().noquote() << "!TOO many lightmaps";
            break;
        }
        // An empty part list still renders: the layer is overwritten with black instead of keeping
        // its former content.
        renderLightMap(partsOf ? partsOf(request.second) : QList<SObjectPart>());
        for (int level = 0; level < m_levels; ++level) {
            const int s = std::max(1, m_parameters.size >> level);
            f->glCopyImageSubData(m_target, GL_TEXTURE_2D, level, 0, 0, 0, m_array, GL_TEXTURE_2D_ARRAY, level, 0, 0,
                                  slot, s, s, 1);
            // The level is already in the array and the next request redraws it, so the driver
            // need not preserve it.
            f->glInvalidateTexImage(m_target, level);
        }
        ++rendered;
    }
    return rendered;
}

void CObjectLightMaps::renderLightMap(const QList<SObjectPart>& parts)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !isReady())
        return;
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    // Overlapping lights add up; the floating-point target holds sums above 1.
    f->glBlendFunc(GL_ONE, GL_ONE);
    f->glViewport(0, 0, m_parameters.size, m_parameters.size);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_CULL_FACE);
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The colour mask also applies to clears, so it has to be opened before this.
    f->glClearNamedFramebufferfv(m_framebuffer, GL_COLOR, 0, zero);
    f->glUseProgram(m_program);
    // The radius is the same for all lights and is set once; locations 0 and 2 change per light.
    f->glUniform1f(1, kRadiusMeters);
    f->glBindVertexArray(m_emptyLayout);
    const GLint lightTransform = f->glGetUniformLocation(m_program, "lightTransform");
    const GLint inverseTransform = f->glGetUniformLocation(m_program, "inverseTransform");
    for (const SObjectPart& part : parts) {
        if (part.partKind != SObjectPart::LightPart)
            continue;
        const int light = part.resourceId;
        if (light >= kLightRecordCapacity) {
            // Each refused light is logged once, however often its object is rendered again.
            if (!m_refusedLogged.contains(light)) {
                m_refusedLogged.append(light);
                qWarning().noquote() << QStringLiteral("light maps: light %1 is beyond the %2 light records; not drawn")
                                            .arg(light)
                                            .arg(kLightRecordCapacity);
            }
            continue;
        }
        // Runs before the draw that uses this light, so the callback can get its record ready.
        if (m_prepare)
            m_prepare(light);
        f->glUniform1i(2, light);
        f->glUniform1f(0, m_intensityFactor);
        f->glUniformMatrix4fv(lightTransform, 1, GL_FALSE, part.localTransform.constData());
        f->glUniformMatrix4fv(inverseTransform, 1, GL_FALSE, part.localTransform.inverted().constData());
        f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    // The framebuffer binding, viewport, colour mask and the disabled depth, stencil and culling
    // tests stay as set here; later passes must set their own.
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_BLEND);
    // Drawing touches level 0 only. The smaller levels are built after the last light, because
    // updateLightMaps() copies all of them.
    f->glGenerateTextureMipmap(m_target);
}

