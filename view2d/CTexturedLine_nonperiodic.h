#pragma once

#include "view2d/CTexturedTechnics.h"

// Textured lines whose pattern runs only across the line (a 1D profile, or the middle column of a 2D pattern).
class CTexturedLine_nonperiodic : public CTexturedTechnics
{
public:
    CTexturedLine_nonperiodic();
    void begin(int byteOffset) override;
    void end() override;

protected:
    int geometryInput() const override { return GL_LINES; }

private:
    int m_halfWidthLocation = -1;
    int m_hSizeLocation = -1;
    int m_shiftLocation = -1;
};
