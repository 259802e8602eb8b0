#pragma once

#include "view2d/CTexturedTechnics.h"

// Point symbols: each point becomes a quad of the pattern's size, anchored at (px, py) percent of the symbol and
// turned by the vertex's direction (attribute 1), or kept level on screen when the direction's y is 0.
class CTexturedPoint : public CTexturedTechnics
{
public:
    CTexturedPoint();
    void begin(int byteOffset) override;

protected:
    int geometryInput() const override { return GL_POINTS; }

private:
    int m_shiftSizeLocation = -1;
};
