// Sub-pixel jitter of the temporal anti-aliasing: the jitter pending for the next frame, the jitter the current
// frame applied, and two low-discrepancy point sequences (Halton bases 2 and 3) of 8 and 16 points in [0, 1).
#pragma once

#include <QPointF>

#include <vector>

struct SHaltonJitter
{
    float pending[2] = {0.0f, 0.0f};
    float applied[2] = {0.0f, 0.0f};
    std::vector<QPointF> points8;  // points 1..8
    std::vector<QPointF> points16; // points 1..16

    SHaltonJitter();

    // Radical inverse of i in the base: the digits of i mirrored behind the point (i = 1, base 2 gives 0.5).
    static double radicalInverse(unsigned int i, unsigned int base);
    // Points 1..count: (radicalInverse(i, 2), radicalInverse(i, 3)).
    static std::vector<QPointF> sequence(int count);
};
