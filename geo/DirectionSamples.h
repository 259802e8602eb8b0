#pragma once

#include "geo/Vector3D.h"

#include <QPair>
#include <cstdint>
#include <optional>

constexpr int kRandomSphereDirectionCount = 512;
constexpr int kHemisphereDirectionCount = 1024;

// 512 random unit vectors uniform over the sphere, from a 32-bit Mersenne Twister. Without a seed the
// generator is seeded from the clock, so each call gives a different set; a fixed seed reproduces a set.
void fillRandomSphereDirections(Vector3D (&out)[kRandomSphereDirectionCount],
                                std::optional<std::uint32_t> seed = std::nullopt);

// (i / 1024, base-2 radical inverse of i).
QPair<float, float> hammersleyPoint(std::uint32_t i);

// 2048 float triples: entries 0..1023 unit directions over the hemisphere z > 0 (Hammersley set, uniform
// in solid angle), entries 1024..2047 the same directions negated, in the same order.
void fillHemisphereDirections(float (&out)[2 * kHemisphereDirectionCount][3]);
