#pragma once

#include "view2d/CTexturedTechnics.h"

// Periodic textured lines without offset normals: the quad is built from each segment's own perpendicular; the
// running length comes in attribute 1.
class CTexturedLine_narrow : public CTexturedTechnics
{
public:
    CTexturedLine_narrow();
    void begin(int byteOffset) override;
    void end() override;

protected:
    int geometryInput() const override { return GL_LINES; }

private:
    int m_halfWidthLocation = -1;
    int m_hSizeLocation = -1;
    int m_texScaleLocation = -1;
    int m_shiftLocation = -1;
};
