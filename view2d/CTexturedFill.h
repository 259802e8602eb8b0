#pragma once

#include "view2d/CTexturedTechnics.h"

// Areas filled with the pattern fixed to the screen, shifted by the pattern offset so that it moves with the map.
class CTexturedFill : public CTexturedTechnics
{
public:
    CTexturedFill();
    void begin(int byteOffset) override;
    void setPatternOffset(const QPointF& pixels) override { m_patternOffset = pixels; }

private:
    QPointF m_patternOffset;
    int m_shiftLocation = -1;
};
