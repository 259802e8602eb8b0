#pragma once

#include "view2d/STileHashKey.h"

#include <QtGlobal>

// A tile's 21 x 21 mesh position texture, shared by the raster and relief slots of the same tile.
// The owner (the 2D scene) holds it by shared reference with a deleter that frees the GL texture in its
// own context when the last slot lets go.
struct DeletableTexture
{
    STileHashKey key;
    quint32 texture = 0;
};
