/*
 * Adds the style's colour to the common begin, along with a fixed-function line width or point
 * size.
 */
#include "view2d/CFlatTechnics.h"

#include <QOpenGLFunctions_4_5_Compatibility>

CFlatTechnics::CFlatTechnics(int programNumber) : CDrawTechnics(programNumber)
{
    m_colorLocation = uniform("color");
}

void CFlatTechnics::setColor()
{
    const QColor c = style().color;
    gl()->glUniform4f(m_colorLocation, float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF()));
}

void CFlatTechnics::begin(int byteOffset)
{
    CDrawTechnics::begin(byteOffset);
    if (!isLinked())
        return;
    setColor();
    // The pattern height counts tenths of a pixel: 15 gives 1.5. Zero leaves the current GL width
    // or size as it is.
    const float x10 = float(style().patternHeight()) * 0.1f;
    if (x10 > 0.0f) {
        if (style().isLine())
            gl()->glLineWidth(x10);
        else if (style().isPoint())
            gl()->glPointSize(x10);
    }
}
