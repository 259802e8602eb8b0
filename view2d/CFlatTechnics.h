#pragma once

#include "view2d/CDrawTechnics.h"

// Areas, hairlines and points in the style's colour (program 3, also the fallback of unknown numbers). Lines
// and points get the GL line width or point size Ht / 10.
class CFlatTechnics : public CDrawTechnics
{
public:
    explicit CFlatTechnics(int programNumber = 3);
    void begin(int byteOffset) override;

protected:
    // "color" = the style's colour.
    void setColor();

private:
    int m_colorLocation = -1;
};
