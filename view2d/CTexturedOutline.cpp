/*
 * Runs program 8; begin sets only the texture scale, and the band's uniforms wait for
 * setLineWidth.
 */
#include "view2d/CTexturedOutline.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedOutline::CTexturedOutline() : CTexturedLineTechnics(8)
{}

void CTexturedOutline::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_REPEAT, GL_CLAMP_TO_EDGE);
    setTexScale();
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
    setWidthRatio(x);
    // Reaches the outer edge of the band plus half a pixel: x 10, height 8 and py 50 on a 512
    // pixel tile give 19 / 512, or 9.5 pixels.
    f->glUniform1f(m_halfWidthLocation, (2.0f * c + x + ht + 1.0f) / t);
    f->glUniform1f(m_hSizeLocation, ht / 2.0f);
    // This shift is in pixels, unlike the one in setPatternBand.
    f->glUniform1f(m_shiftLocation, x / 2.0f + c);
}
