/*
 * Runs program 6, repeating the pattern along the line and clamping it across, with a band of the
 * pattern's height.
 */
#include "view2d/CTexturedLine_narrow.h"

CTexturedLine_narrow::CTexturedLine_narrow() : CTexturedLineTechnics(6)
{}

void CTexturedLine_narrow::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_REPEAT, GL_CLAMP_TO_EDGE);
    setPatternBand();
    enableAttribute(1, GL_UNSIGNED_BYTE, true, 4);
}
