/*
 * Feeds the outline program the style's colour and the vertex normals, which follow the 4-byte
 * position; the half width is uploaded only by setLineWidth, after begin.
 */
#include "view2d/CFlatOutline.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CFlatOutline::CFlatOutline() : CFlatTechnics(2)
{
    m_halfWidthLocation = uniform("halfWidth");
}

void CFlatOutline::begin(int byteOffset)
{
    CFlatTechnics::begin(byteOffset);
    if (isLinked())
        enableAttribute(1, GL_BYTE, true, 4);
}

void CFlatOutline::setLineWidth(float x)
{
    if (!isLinked())
        return;
    setWidthRatio(x);
    gl()->glUniform1f(m_halfWidthLocation, x / tileSize());
}
