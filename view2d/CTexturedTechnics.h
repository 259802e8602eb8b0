#pragma once

#include "view2d/CDrawTechnics.h"

// Base of the textured techniques: binds the style's pattern texture after the common begin. 2D patterns go to
// texture unit 0 (sampler "tex"), 1D patterns (1 pixel wide) to unit 1 (sampler "tex1D"); "patternIs1D" tells
// the program which one to read. Unit 0 is active again afterwards.
class CTexturedTechnics : public CDrawTechnics
{
public:
    void begin(int byteOffset) override;

protected:
    explicit CTexturedTechnics(int programNumber);
    bool patternIs1D() const { return style().textureTarget == GL_TEXTURE_1D; }
    // Wrap modes of the bound pattern texture; T only for 2D patterns.
    void setWrap(GLenum wrapS, GLenum wrapT);

private:
    int m_patternIs1DLocation = -1;
};
