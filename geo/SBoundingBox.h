#pragma once

// Float box: minimum x, y, z then maximum x, y, z. Valid when each minimum is at most its maximum.
struct SBoundingBox
{
    float minX = 0.0f, minY = 0.0f, minZ = 0.0f;
    float maxX = 0.0f, maxY = 0.0f, maxZ = 0.0f;

    bool isValid() const { return minX <= maxX && minY <= maxY && minZ <= maxZ; }
    // Grows this box to hold the other; an invalid box becomes a copy of the other.
    void unite(const SBoundingBox& other);
};
