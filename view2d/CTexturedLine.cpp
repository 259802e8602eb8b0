/*
 * Runs program 5: begin sets the band to the pattern's own height, and a later setLineWidth
 * replaces that width with x.
 */
#include "view2d/CTexturedLine.h"

CTexturedLine::CTexturedLine() : CTexturedLineTechnics(5)
{}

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
    setWidthRatio(x);
    setBandWidth(m_halfWidthLocation, m_hSizeLocation, x);
}
