#pragma once
// The rules of the tree and imposter draws on the CPU, twins of the shader functions of ":/treeImposterFunc.glsl":
// the choice of imposter views for a direction, the switch between imposter and 3D tree, the split of the shadow
// lists and the season of a tree.
#include <QVector3D>

#include <array>
#include <cstdint>

namespace forest
{
constexpr float kNearTreeLod = -0.5f;      // below it a level-18 tree is drawn in 3D
constexpr float kShadowSwitchLevel = 17.5f; // camera lod level where level-18 shadows change lists

enum ETreeSeason
{
    SeasonSummer = 0,
    SeasonAutumn = 1,
    SeasonWinter = 2
};

// The index of lattice point (i, j) (|i| + |j| <= 8) among the 145 imposter views.
int imposterViewIndex(int i, int j);

struct SImposterViewChoice
{
    std::array<int, 3> views{};
    std::array<float, 3> weights{}; // barycentric, summing to 1
    int best = 0;                   // the view of the largest weight
};
// The three views around a direction of the tree frame (from the tree towards the eye, z up; below the horizon it
// is taken at the horizon) and their barycentric weights on the hemi-octahedral lattice.
SImposterViewChoice imposterViewsForDirection(const QVector3D& direction);

// Imposter of a tree of a tile level at lod (log2 of the imposter size over the pixel radius): at level 18 only from
// lod -0.5 up, except in plain-colour mode. The near-tree pass keeps exactly the complement.
bool imposterDrawn(int level, float lod, bool plainColor);
bool nearTreeDrawn(float lod);
// Whether a tree casts its shadow from the triple list (bestLod) or the shadow list at a camera lod level.
bool shadowDrawn(bool bestLod, int level, float lodLevel);
// Season of a tree: winter where snow lies in winter mode (with a winter material); in autumn mode the autumn
// material, one tree in 31 (random index a multiple of 31) the winter material when there is one.
ETreeSeason treeSeason(bool winterMode, bool autumnMode, float snowFactor, std::uint32_t randomIndex, bool hasAutumn,
                       bool hasWinter);
} // namespace forest
