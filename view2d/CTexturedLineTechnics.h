#pragma once

#include "view2d/CTexturedTechnics.h"

// Base of the textured line techniques: a band of the pattern drawn along each line segment. The band's uniforms
// are "halfWidth" (tile units), "hSize" (half the band in pixels), "shift" and "texScale" (pattern repeats per
// tile unit); a program without one of them ignores it.
class CTexturedLineTechnics : public CTexturedTechnics
{
protected:
    explicit CTexturedLineTechnics(int programNumber);
    int geometryInput() const override { return GL_LINES; }
    // "texScale": half a tile over the pattern width, 0 for a pattern without width.
    void setTexScale();
    // The band of the pattern's own height, moved off the line by (0.5 - py %) of that height, and texScale.
    void setPatternBand();

    int m_halfWidthLocation = -1;
    int m_hSizeLocation = -1;
    int m_texScaleLocation = -1;
    int m_shiftLocation = -1;
};
