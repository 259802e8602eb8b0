#pragma once

#include "view2d/CTexturedLineTechnics.h"

// Textured outlines: two bands of the pattern at +-shift from the line, spaced by the metric line width.
class CTexturedOutline : public CTexturedLineTechnics
{
public:
    CTexturedOutline();
    void begin(int byteOffset) override;
    void setLineWidth(float pixels) override;
};
