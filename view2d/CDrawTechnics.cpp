/*
 * Draws groups of vertex runs in one style with one shader program. The setters only store values;
 * begin uploads them, points attribute 0 into the bound array buffer and picks the primitive,
 * multiDraw issues the runs, and end paints the stencilled shape of an area and unbinds the
 * program. Style, viewport, scissor, rotation and opacity therefore have to be set before begin,
 * and the style kept until end, which tests it again. draw runs the whole sequence for one group.
 */
#include "view2d/CDrawTechnics.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "geo/GeoConstants.h"
#include "view2d/SCachedTexTile.h"

#include <QDebug>
#include <QFile>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

CDrawTechnics::CDrawTechnics(int programNumber) : m_number(programNumber)
{
    const QString base = QStringLiteral(":/%1").arg(programNumber);
    const QString vertexName = base + QStringLiteral(".vsh");
    const QString fragmentName = base + QStringLiteral(".fsh");
    const QString geometryName = base + QStringLiteral(".gsh");
    const bool hasGeometry = QFile::exists(geometryName);
    // The stage that computes the screen position also writes the clip distances of the scissor.
    const QStringList clip{QStringLiteral(":/vector2d/clip.glsl")};
    CShaderProgramBuilder builder(QStringLiteral("vector technique %1").arg(programNumber));
    builder.addHeader(QStringLiteral(":/vector2d/common.glsl"));
    builder.addStage(CShaderProgramBuilder::Vertex, vertexName, hasGeometry ? QStringList() : clip);
    builder.addStage(CShaderProgramBuilder::Fragment, fragmentName);
    if (hasGeometry)
        builder.addStage(CShaderProgramBuilder::Geometry, geometryName, clip);
    m_program = builder.build();
    // Has to be set before the lookups below, because uniform returns -1 while m_linked is false.
    m_linked = m_program.isValid();
    m_ratioLocation = uniform("ratio");
    m_viewportLocation = uniform("viewport");
    m_scissorLocation = uniform("scissor");
    m_rotationLocation = uniform("rotation");
    m_opacityLocation = uniform("opacity");
    if (!m_linked)
        qWarning() << "draw technique" << programNumber << "program did not build:" << builder.log();
}

CDrawTechnics::~CDrawTechnics()
{}

// The object deletes itself, so it has to come from new and must not be used after this call.
void CDrawTechnics::release()
{
    delete this;
}

QOpenGLFunctions_4_5_Compatibility* CDrawTechnics::gl()
{
    return currentGLFunctions();
}

// Gives -1 without a linked program; glUniform calls ignore that location, so shaders may leave
// out a common uniform.
int CDrawTechnics::uniform(const char* name) const
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    return m_linked && f ? f->glGetUniformLocation(m_program, name) : -1;
}

void CDrawTechnics::setViewport(const QPointF& translation, const QPointF& scale)
{
    m_translation = translation;
    m_scale = scale;
}

void CDrawTechnics::setRotation(float degrees)
{
    const double radians = double(degrees) * 3.141592 / 180.0;
    m_rotationCos = float(std::cos(radians));
    m_rotationSin = float(std::sin(radians));
}

void CDrawTechnics::begin(int byteOffset)
{
    m_byteOffset = byteOffset;
    // A program that did not link draws nothing and touches no state.
    if (!m_linked)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glUseProgram(m_program);
    f->glUniform1f(m_ratioLocation, m_style.ratio);
    f->glUniform4f(m_viewportLocation, float(m_translation.x()), float(m_translation.y()), float(m_scale.x()),
                   float(m_scale.y()));
    // The shader gets two corners, not a size: a rectangle at (10, 20) of 30 by 40 arrives as (10,
    // 20, 40, 60).
    f->glUniform4f(m_scissorLocation, float(m_scissor.x()), float(m_scissor.y()),
                   float(m_scissor.x() + m_scissor.width()), float(m_scissor.y() + m_scissor.height()));
    f->glUniform2f(m_rotationLocation, m_rotationCos, m_rotationSin);
    f->glUniform1f(m_opacityLocation, m_opacity);

    f->glEnableVertexAttribArray(0);
    // The offset counts from the start of the array buffer bound at this moment, so the group's
    // buffer has to be bound before begin.
    f->glVertexAttribPointer(0, 2, GL_SHORT, GL_TRUE, m_style.stride(),
                             reinterpret_cast<const void*>(quintptr(byteOffset)));

    if (m_style.isArea()) {
        f->glEnable(GL_MULTISAMPLE);
        f->glEnable(GL_STENCIL_TEST);
        f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        // With colour writes off the fans only flip stencil bits: starting from 0, a pixel covered
        // once ends at 255, one covered twice is back at 0. Concave outlines come out right this
        // way, provided the stencil starts at 0.
        f->glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
        f->glStencilFunc(GL_ALWAYS, 0, 0);
        m_drawMode = GL_TRIANGLE_FAN;
    } else if (m_style.isLine()) {
        f->glDisable(GL_MULTISAMPLE);
        f->glEnable(GL_LINE_SMOOTH);
        m_drawMode = GL_LINE_STRIP;
    } else {
        f->glEnable(GL_POINT_SMOOTH);
        m_drawMode = GL_POINTS;
    }
}

void CDrawTechnics::drawCoverQuad()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLint previous = 0;
    f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
    if (m_coverBuffer == 0) {
        const qint16 square[8] = {-32767, -32767, 32767, -32767, -32767, 32767, 32767, 32767};
        m_coverBuffer = GLBuffer::create();
        f->glBindBuffer(GL_ARRAY_BUFFER, m_coverBuffer);
        f->glBufferData(GL_ARRAY_BUFFER, sizeof(square), square, GL_STATIC_DRAW);
    } else {
        f->glBindBuffer(GL_ARRAY_BUFFER, m_coverBuffer);
    }
    // The pointer refers to the buffer bound now, with 4 bytes for each pair of shorts; begin
    // points attribute 0 back at the vertex data.
    f->glVertexAttribPointer(0, 2, GL_SHORT, GL_TRUE, 4, nullptr);
    f->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // The next begin takes its offsets from the bound buffer, so the caller's binding has to come
    // back.
    f->glBindBuffer(GL_ARRAY_BUFFER, GLuint(previous));
}

void CDrawTechnics::end()
{
    if (!m_linked)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (m_style.isArea()) {
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Zeroes the stencil wherever the quad paints, so that the next area starts from 0 again.
        f->glStencilOp(GL_KEEP, GL_ZERO, GL_ZERO);
        f->glStencilFunc(GL_EQUAL, 255, 255);
        if (geometryInput() == kNoGeometryStage)
            drawCoverQuad();
        f->glDisable(GL_STENCIL_TEST);
    }
    // Stops once the mask is empty: a mask of 6 disables attributes 1 and 2. Bit 0 is not visited,
    // so attribute 0 must not be passed to enableAttribute.
    for (GLuint index = 1; m_extraAttributes != 0; ++index)
        if (m_extraAttributes & (1u << index)) {
            f->glDisableVertexAttribArray(index);
            m_extraAttributes &= ~(1u << index);
        }
    f->glUseProgram(0);
    f->glDisableVertexAttribArray(0);
}

void CDrawTechnics::multiDraw(const SDrawGroup& group)
{
    if (!m_linked || group.partCount == 0 || group.counts.size() < group.partCount
        || group.firsts.size() < group.partCount)
        return;
    // A geometry stage accepts only its own kind of primitive; a line strip feeds a GL_LINES stage
    // segment by segment.
    const int input = geometryInput();
    if (input == GL_LINES && m_drawMode != GL_LINE_STRIP)
        return;
    if (input == GL_POINTS && m_drawMode != GL_POINTS)
        return;
    gl()->glMultiDrawArrays(m_drawMode, group.firsts.constData(), group.counts.constData(), group.partCount);
}

void CDrawTechnics::draw(const SDrawGroup& group, int level)
{
    begin(group.byteOffset());
    // Converts a ground width to pixels, the world's circumference being tile size * 2^level
    // pixels: a width of 2 * pi * radius gives 256 at level 0 with 256-pixel tiles, 512 at level
    // 1. It follows begin because the overrides write uniforms of the program in use.
    if (m_style.hasWidth16())
        setLineWidth(float(double(m_style.width16()) / geo::kEarthRadius * 0.5 * double(m_tileSize) / geo::kPi
                           * std::ldexp(1.0, level)));
    multiDraw(group);
    end();
}

void CDrawTechnics::setWidthRatio(float x)
{
    gl()->glUniform1f(m_ratioLocation, x / m_tileSize + m_style.ratio);
}

// For x = 3 and 256-pixel tiles, halfWidth is 4 / 256 = 0.015625 and hSize 1.5.
void CDrawTechnics::setBandWidth(int halfWidthLocation, int hSizeLocation, float x)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glUniform1f(halfWidthLocation, (x + 1.0f) / m_tileSize);
    f->glUniform1f(hSizeLocation, x / 2.0f);
}

// Call it after begin, which sets the m_byteOffset used here.
void CDrawTechnics::enableAttribute(GLuint index, GLenum type, bool normalised, int offsetFromVertex)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glEnableVertexAttribArray(index);
    m_extraAttributes |= 1u << index;
    f->glVertexAttribPointer(index, 2, type, normalised ? GL_TRUE : GL_FALSE, m_style.stride(),
                             reinterpret_cast<const void*>(quintptr(m_byteOffset + offsetFromVertex)));
}
