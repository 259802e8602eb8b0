/*
 * Keeps the height grids of all slots in one zero-filled block; a slot outside the capacity yields
 * null, and a negative capacity means no slots.
 */
#include "scene3d/STileHeightPool.h"

#include <cstddef>

STileHeightPool::STileHeightPool(int capacity)
    : m_capacity(capacity > 0 ? capacity : 0), m_heights(std::size_t(m_capacity) * kGridFloats, 0.0f)
{}

float* STileHeightPool::grid(int slot)
{
    return slot >= 0 && slot < m_capacity ? m_heights.data() + std::size_t(slot) * kGridFloats : nullptr;
}

const float* STileHeightPool::grid(int slot) const
{
    return slot >= 0 && slot < m_capacity ? m_heights.data() + std::size_t(slot) * kGridFloats : nullptr;
}
