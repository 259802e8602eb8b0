#pragma once

#include "app/GLObject.h"
#include "view2d/STileHashKey.h"

#include <QtGlobal>

// A tile's 21 x 21 mesh position texture, shared by the raster and relief slots of the same tile.
// The owner (the 2D scene) holds it by shared reference; when the last slot lets go the record goes and its texture
// is dropped (deleted in the view's share group, at once or at the view's next paint).
struct DeletableTexture
{
    STileHashKey key;
    GLTexture texture;
};
