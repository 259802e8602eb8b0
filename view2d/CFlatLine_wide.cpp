#include "view2d/CFlatLine_wide.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CFlatLine_wide::CFlatLine_wide()
    : CFlatTechnics(1)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
}

void CFlatLine_wide::begin(int byteOffset)
{
    CDrawTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setColor();
    const float x10 = float(style().patternHeight()) * 0.1f;
    gl()->glUniform1f(m_halfWidthLocation, (x10 + 1.0f) / tileSize());
    gl()->glUniform1f(m_hSizeLocation, x10 / 2.0f);
    enableAttribute(1, GL_BYTE, true, 4);
}

void CFlatLine_wide::setLineWidth(float x)
{
    if (!isLinked())
        return;
    gl()->glUniform1f(ratioLocation(), x / tileSize() + style().ratio);
    gl()->glUniform1f(m_halfWidthLocation, (x + 1.0f) / tileSize());
    gl()->glUniform1f(m_hSizeLocation, x / 2.0f);
}
