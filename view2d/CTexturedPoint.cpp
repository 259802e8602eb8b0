/*
 * Runs program 9, drawing the pattern once per point, clamped at its edges.
 */
#include "view2d/CTexturedPoint.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CTexturedPoint::CTexturedPoint() : CTexturedTechnics(9)
{
    m_shiftSizeLocation = uniform("shift_size");
}

void CTexturedPoint::begin(int byteOffset)
{
    CTexturedTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setWrap(GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
    const float wt = float(style().patternWidth());
    const float ht = float(style().patternHeight());
    const float half = tileSize() / 2.0f;
    // Offset and half size in tile units: px 50 centres the pattern, while px 0 with width 16 on a
    // 512 pixel tile shifts it by -8 / 256.
    gl()->glUniform4f(m_shiftSizeLocation, (float(style().patternPx()) * 0.01f - 0.5f) * wt / half,
                      (float(style().patternPy()) * 0.01f - 0.5f) * ht / half, wt / 2.0f / half, ht / 2.0f / half);
    gl()->glEnable(GL_MULTISAMPLE);
    enableAttribute(1, GL_BYTE, false, 4);
}
