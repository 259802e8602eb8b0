#pragma once

#include "view2d/CFlatTechnics.h"

// Outlines: each segment drawn as two lines in the style's colour, offset by +normal and -normal times the half
// width the metric line width gives.
class CFlatOutline : public CFlatTechnics
{
public:
    CFlatOutline();
    void begin(int byteOffset) override;
    void setLineWidth(float pixels) override;

protected:
    int geometryInput() const override { return GL_LINES; }

private:
    int m_halfWidthLocation = -1;
};
