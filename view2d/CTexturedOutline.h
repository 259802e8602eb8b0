#pragma once

#include "view2d/CTexturedTechnics.h"

// Textured outlines: two bands of the pattern at +-shift from the line, spaced by the metric line width.
class CTexturedOutline : public CTexturedTechnics
{
public:
    CTexturedOutline();
    void begin(int byteOffset) override;
    void setLineWidth(float pixels) override;
    void end() override;

protected:
    int geometryInput() const override { return GL_LINES; }

private:
    int m_halfWidthLocation = -1;
    int m_hSizeLocation = -1;
    int m_texScaleLocation = -1;
    int m_shiftLocation = -1;
};
