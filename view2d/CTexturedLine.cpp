#include "view2d/CTexturedLine.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedLine::CTexturedLine()
    : CTexturedTechnics(5)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
    m_texScaleLocation = uniform("texScale");
    m_shiftLocation = uniform("shift");
}

void CTexturedLine::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_REPEAT, GL_CLAMP_TO_EDGE);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float t = tileSize();
    const float wt = float(style().patternWidth());
    const float ht = float(style().patternHeight());
    f->glUniform1f(m_halfWidthLocation, (ht + 1.0f) / t);
    f->glUniform1f(m_hSizeLocation, ht / 2.0f);
    f->glUniform1f(m_texScaleLocation, wt > 0.0f ? (t / 2.0f) / wt : 0.0f);
    f->glUniform1f(m_shiftLocation, (0.5f - float(style().patternPy()) * 0.01f) * ht / (t / 2.0f));
    enableAttribute(1, GL_BYTE, true, 4);
    enableAttribute(2, GL_UNSIGNED_BYTE, true, 6);
}

void CTexturedLine::setLineWidth(float x)
{
    if (!isLinked())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glUniform1f(ratioLocation(), x / tileSize() + style().ratio);
    f->glUniform1f(m_halfWidthLocation, (x + 1.0f) / tileSize());
    f->glUniform1f(m_hSizeLocation, x / 2.0f);
}

void CTexturedLine::end()
{
    if (isLinked())
    {
        gl()->glDisableVertexAttribArray(1);
        gl()->glDisableVertexAttribArray(2);
    }
    CTexturedTechnics::end();
}
