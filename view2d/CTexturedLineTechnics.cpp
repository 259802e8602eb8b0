/*
 * Computes the band uniforms shared by the line techniques from the style and tile size, which
 * must therefore be set first.
 */
#include "view2d/CTexturedLineTechnics.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedLineTechnics::CTexturedLineTechnics(int programNumber) : CTexturedTechnics(programNumber)
{
    m_halfWidthLocation = uniform("halfWidth");
    m_hSizeLocation = uniform("hSize");
    m_texScaleLocation = uniform("texScale");
    m_shiftLocation = uniform("shift");
}

void CTexturedLineTechnics::setTexScale()
{
    const float wt = float(style().patternWidth());
    // A 512 pixel tile and a 16 pixel pattern give 256 / 16 = 16.
    gl()->glUniform1f(m_texScaleLocation, wt > 0.0f ? (tileSize() / 2.0f) / wt : 0.0f);
}

void CTexturedLineTechnics::setPatternBand()
{
    const float ht = float(style().patternHeight());
    setBandWidth(m_halfWidthLocation, m_hSizeLocation, ht);
    // A py of 50 gives no shift; py 0 with height 8 on a 512 pixel tile gives 4 / 256.
    gl()->glUniform1f(m_shiftLocation, (0.5f - float(style().patternPy()) * 0.01f) * ht / (tileSize() / 2.0f));
    setTexScale();
}
