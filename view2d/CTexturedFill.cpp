/*
 * Runs program 4 and passes the last stored pattern offset, in pixels, to its "shift" uniform at
 * every begin.
 */
#include "view2d/CTexturedFill.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedFill::CTexturedFill() : CTexturedTechnics(4)
{
    m_shiftLocation = uniform("shift");
}

void CTexturedFill::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (isLinked())
        gl()->glUniform2f(m_shiftLocation, float(m_patternOffset.x()), float(m_patternOffset.y()));
}
