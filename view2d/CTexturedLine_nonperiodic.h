#pragma once

#include "view2d/CTexturedLineTechnics.h"

// Textured lines whose pattern runs only across the line (a 1D profile, or the middle column of a 2D pattern).
class CTexturedLine_nonperiodic : public CTexturedLineTechnics
{
public:
    CTexturedLine_nonperiodic();
    void begin(int byteOffset) override;
};
