/*
 * Feeds the wide line program its colour, band width and normals; setLineWidth later replaces the
 * width that begin took from the style.
 */
#include "view2d/CFlatLine_wide.h"

CFlatLine_wide::CFlatLine_wide() : CFlatTechnics(1)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
}

void CFlatLine_wide::begin(int byteOffset)
{
    // Bypasses CFlatTechnics::begin, so the GL line width stays untouched.
    CDrawTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setColor();
    setBandWidth(m_halfWidthLocation, m_hSizeLocation, float(style().patternHeight()) * 0.1f);
    enableAttribute(1, GL_BYTE, true, 4);
}

void CFlatLine_wide::setLineWidth(float x)
{
    if (!isLinked())
        return;
    setWidthRatio(x);
    setBandWidth(m_halfWidthLocation, m_hSizeLocation, x);
}
