#pragma once

#include "view2d/CTexturedLineTechnics.h"

// Periodic textured lines: the pattern repeats along the line by the running length (attribute 2) and spans the
// line's width; the line is moved off its vertices by (0.5 - py %) of the pattern height.
class CTexturedLine : public CTexturedLineTechnics
{
public:
    CTexturedLine();
    void begin(int byteOffset) override;
    void setLineWidth(float pixels) override;
};
