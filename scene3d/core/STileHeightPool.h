// The 85 x 85 height grids of the 3D scene's tile cache: grid i belongs to cache slot i. One zero-filled block
// for all slots, allocated once when the scene is built. The block comes zeroed from the system and is not written
// here, so a grid takes memory only once its slot has held a tile (a cache limited to fewer slots, as on the low
// GPU-memory tier, never pays for the others).
#pragma once

#include <cstdlib>
#include <memory>

struct STileHeightPool
{
    static constexpr int kGridSide = 85;
    static constexpr int kGridFloats = kGridSide * kGridSide; // 28900 bytes a grid
    static constexpr int kDefaultCapacity = 2000;             // one grid per tile cache slot

    explicit STileHeightPool(int capacity = kDefaultCapacity);

    int capacity() const { return m_capacity; }
    // Grid of a slot (0 .. capacity - 1), null for any other slot.
    float* grid(int slot);
    const float* grid(int slot) const;

private:
    struct SFree
    {
        void operator()(float* p) const { std::free(p); }
    };
    int m_capacity;
    std::unique_ptr<float[], SFree> m_heights;
};
