#include "view2d/CTexturedLine_nonperiodic.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedLine_nonperiodic::CTexturedLine_nonperiodic()
    : CTexturedTechnics(7)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
    m_shiftLocation = uniform("shift");
}

void CTexturedLine_nonperiodic::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float t = tileSize();
    const float ht = float(style().patternHeight());
    f->glUniform1f(m_halfWidthLocation, (ht + 1.0f) / t);
    f->glUniform1f(m_hSizeLocation, ht / 2.0f);
    f->glUniform1f(m_shiftLocation, (0.5f - float(style().patternPy()) * 0.01f) * ht / (t / 2.0f));
    enableAttribute(1, GL_BYTE, true, 4);
}

void CTexturedLine_nonperiodic::end()
{
    if (isLinked())
        gl()->glDisableVertexAttribArray(1);
    CTexturedTechnics::end();
}
