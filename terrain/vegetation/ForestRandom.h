#pragma once
// The one pseudo-random generator of the vegetation code. Trees and the forest mosaic are drawn from it instead of the
// C library's rand, so the same species description and seed give the same tree on every machine.
#include <cstdint>

namespace forest
{
class CForestRandom
{
public:
    explicit CForestRandom(std::uint32_t seed = 0) { reseed(seed); }

    void reseed(std::uint32_t seed) { m_state = seed; }

    // Next 32-bit value (a counter passed through an avalanche mix).
    std::uint32_t next()
    {
        m_state += 0x9E3779B9u;
        std::uint32_t z = m_state;
        z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
        z = (z ^ (z >> 13)) * 0xC2B2AE35u;
        return z ^ (z >> 16);
    }

    // A value of 1/256 steps in [0, 1).
    float r8() { return static_cast<float>(next() % 256u) / 256.0f; }
    // A value of 1/128 steps in [-1, 1).
    float s8() { return r8() * 2.0f - 1.0f; }

private:
    std::uint32_t m_state = 0;
};
} // namespace forest
