#pragma once

#include "view2d/CTexturedTechnics.h"

// Periodic textured lines: the pattern repeats along the line by the running length (attribute 2) and spans the
// line's width; the line is moved off its vertices by (0.5 - py %) of the pattern height.
class CTexturedLine : public CTexturedTechnics
{
public:
    CTexturedLine();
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
