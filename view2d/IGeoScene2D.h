#pragma once

#include "net/IUpdatableScene.h"
#include "view2d/IScene.h"

// The map picture of the 2D view: topographic (vector), raster and relief layers with their opacities. The tile
// clients deliver decoded answers through the IUpdatableScene base.
class IGeoScene2D : public IScene, public IUpdatableScene
{
public:
    // Drops the built vector tiles and asks for the visible ones again.
    virtual void reloadVectorTiles() = 0;
    // Layer opacities, 0..1 (values above 1 are kept); 0 switches the layer off. None of them repaints or asks
    // for tiles: the caller calls update() and repaints.
    virtual void setReliefOpacity(float opacity) = 0;
    virtual void setRasterOpacity(float opacity) = 0;
    virtual void setTopographicOpacity(float opacity) = 0;
    virtual void reserved() {}
};
