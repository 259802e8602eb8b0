#include "scene3d/core/STileHeightPool.h"

#include <cstddef>
#include <new>

STileHeightPool::STileHeightPool(int capacity) : m_capacity(capacity > 0 ? capacity : 0)
{
    // calloc, not a zero-filled vector: the pages of a large block come zeroed from the system untouched.
    m_heights.reset(static_cast<float*>(std::calloc(std::size_t(m_capacity) * kGridFloats + 1, sizeof(float))));
    if (!m_heights)
        throw std::bad_alloc();
}

float* STileHeightPool::grid(int slot)
{
    return slot >= 0 && slot < m_capacity ? m_heights.get() + std::size_t(slot) * kGridFloats : nullptr;
}

const float* STileHeightPool::grid(int slot) const
{
    return slot >= 0 && slot < m_capacity ? m_heights.get() + std::size_t(slot) * kGridFloats : nullptr;
}
