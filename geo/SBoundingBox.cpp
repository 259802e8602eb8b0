/*
 * Merges two boxes axis by axis, taking the smaller minimum and the larger maximum.
 */
#include "geo/SBoundingBox.h"

#include <algorithm>

void SBoundingBox::unite(const SBoundingBox& o)
{
    // A default box is valid, a point at the origin, so it is merged and not replaced.
    if (!isValid()) {
        *this = o;
        return;
    }
    minX = std::min(minX, o.minX);
    minY = std::min(minY, o.minY);
    minZ = std::min(minZ, o.minZ);
    maxX = std::max(maxX, o.maxX);
    maxY = std::max(maxY, o.maxY);
    maxZ = std::max(maxZ, o.maxZ);
}
