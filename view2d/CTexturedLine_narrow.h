#pragma once

#include "view2d/CTexturedLineTechnics.h"

// Periodic textured lines without offset normals: the quad is built from each segment's own perpendicular; the
// running length comes in attribute 1.
class CTexturedLine_narrow : public CTexturedLineTechnics
{
public:
    CTexturedLine_narrow();
    void begin(int byteOffset) override;
};
