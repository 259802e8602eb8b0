#include "view2d/CTexturedLine.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedLine::CTexturedLine()
    : CTexturedLineTechnics(5)
{
}

void CTexturedLine::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_REPEAT, GL_CLAMP_TO_EDGE);
    setPatternBand();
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
