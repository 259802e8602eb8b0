#pragma once

#include "view2d/CFlatTechnics.h"

// Wide antialiased lines in one colour: each segment becomes a quad of half width (w + 1) / 2 pixels along the
// vertices' offset normals (attribute 1), faded over the outer pixel.
class CFlatLine_wide : public CFlatTechnics
{
public:
    CFlatLine_wide();
    void begin(int byteOffset) override;
    void setLineWidth(float pixels) override;

protected:
    int geometryInput() const override { return GL_LINES; }

private:
    int m_halfWidthLocation = -1;
    int m_hSizeLocation = -1;
};
