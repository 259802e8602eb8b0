#pragma once

#include <cstdint>

class CDeferredRenderer;

// The four lighting class passes of the deferred renderer. The renderer initialises it after its own programs and
// calls render between the shadow and forward passes with the common inputs bound (bindLightingInputs):
//   units 16 emission (multisampled), 11 history colour, 6 tile light records, 8 sun cascade moments,
//   12 G-buffer packed surface (multisampled), 13 water packed surface, 14 G-buffer depth (multisampled),
//   15 water depth, 17 and 18 the half-size scattering results, 19 the scattering depth layer;
//   storage 2 tile light indices, 10 pixel records, 11 the four class counters; uniform 5 cascade projections,
//   6 cascade ranges; image 0 the lit colour (multisampled R11F_G11F_B10F, write only); the class triples bound
//   as the dispatch-indirect buffer (dispatchPixelClass).
// Tile light record: pack_unpackFunc.glsl getLightTileOffset/getLightTileCount; pixel records:
// getPixelRecordMask/getPixelRecordCoord with getPixelRecordIndex(class, n, PIXEL_BUFFER_SIZE).
class IDeferredLighting
{
public:
    virtual ~IDeferredLighting() = default;
    virtual bool initialize(CDeferredRenderer& renderer) = 0;
    // After the size-dependent targets were recreated.
    virtual void resize(CDeferredRenderer& renderer) = 0;
    virtual void render(CDeferredRenderer& renderer, uint32_t visualMode, bool night) = 0;
    // Its programs are built (they may come later than initialize, from the program preparation).
    virtual bool isReady() const { return true; }
    virtual void releaseGL() = 0;
};
