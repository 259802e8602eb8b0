/*
 * Runs program 7 with the pattern clamped in both directions, as nothing repeats along the line;
 * the band has the pattern's height.
 */
#include "view2d/CTexturedLine_nonperiodic.h"

CTexturedLine_nonperiodic::CTexturedLine_nonperiodic() : CTexturedLineTechnics(7)
{}

void CTexturedLine_nonperiodic::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
    setPatternBand(); // the program has no "texScale"
    enableAttribute(1, GL_BYTE, true, 4);
}
