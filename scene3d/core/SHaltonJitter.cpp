/*
 * Fills both point tables once, at construction, with Halton points.
 */
#include "scene3d/core/SHaltonJitter.h"

SHaltonJitter::SHaltonJitter() : points8(sequence(8)), points16(sequence(16))
{}

double SHaltonJitter::radicalInverse(unsigned int i, unsigned int base)
{
    double f = 1.0;
    double r = 0.0;
    while (i > 0) {
        // Digits come off lowest first: 6 in base 2 gives 0 + 0.25 + 0.125 = 0.375.
        f /= base;
        r += f * (i % base);
        i /= base;
    }
    return r;
}

std::vector<QPointF> SHaltonJitter::sequence(int count)
{
    std::vector<QPointF> points;
    points.reserve(size_t(count > 0 ? count : 0));
    for (int i = 1; i <= count; ++i)
        points.emplace_back(radicalInverse(unsigned(i), 2), radicalInverse(unsigned(i), 3));
    return points;
}
