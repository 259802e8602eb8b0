#include "view2d/CTexturedOutline.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedOutline::CTexturedOutline()
    : CTexturedTechnics(8)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
    m_texScaleLocation = uniform("texScale");
    m_shiftLocation = uniform("shift");
}

void CTexturedOutline::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_REPEAT, GL_CLAMP_TO_EDGE);
    const float wt = float(style().patternWidth());
    gl()->glUniform1f(m_texScaleLocation, wt > 0.0f ? (tileSize() / 2.0f) / wt : 0.0f);
    enableAttribute(1, GL_BYTE, true, 4);
    enableAttribute(2, GL_UNSIGNED_BYTE, true, 6);
}

void CTexturedOutline::setLineWidth(float x)
{
    if (!isLinked())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float t = tileSize();
    const float ht = float(style().patternHeight());
    const float c = (0.5f - float(style().patternPy()) * 0.01f) * ht;
    f->glUniform1f(ratioLocation(), x / t + style().ratio);
    f->glUniform1f(m_halfWidthLocation, (2.0f * c + x + ht + 1.0f) / t);
    f->glUniform1f(m_hSizeLocation, ht / 2.0f);
    f->glUniform1f(m_shiftLocation, x / 2.0f + c);
}

void CTexturedOutline::end()
{
    if (isLinked())
    {
        gl()->glDisableVertexAttribArray(1);
        gl()->glDisableVertexAttribArray(2);
    }
    CTexturedTechnics::end();
}
