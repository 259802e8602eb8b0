#pragma once
// The CPU tables of the vegetation passes: planting patches, the sample-mask table, the forest mosaic of Wang tiles,
// the Perlin permutation, the imposter view directions and the GPU memory tier sizes.
#include <QMatrix4x4>
#include <QVector2D>
#include <QVector3D>

#include <array>
#include <cstdint>
#include <vector>

namespace forest
{
constexpr int kUniquePatches = 13;
constexpr int kMaxPlantsPerPatch = 64;
constexpr int kSampleMaskColumns = 17;
constexpr int kSampleMaskRows = 70;
constexpr int kMosaicSize = 256;
constexpr int kImposterViewRows = 17;
constexpr int kNumImposterViews = 145;
constexpr int kTopImposterView = 72;

// Radical inverse of n in the given base (the digits of n mirrored behind the point).
double radicalInverse(std::uint32_t n, std::uint32_t base);
// The n-th Halton point of bases 2 and 3.
QVector2D haltonPoint(std::uint32_t n);

struct SPlantingPatches
{
    // 13 patches of 64 positions in [0, 1)^2, patch-major (patch p at entries p * 64 .. p * 64 + 63).
    std::vector<QVector2D> positions;
    // The last Halton index drawn (the one that filled the last patch).
    std::uint32_t lastHaltonIndex = 0;
};
SPlantingPatches makePlantingPatches();

// The 16-bit masks with exactly k bits set, in the table's fixed enumeration order.
std::vector<std::uint16_t> sampleMaskSet(int k);
// 17 x 70 texels, row-major (texel (k, j) at j * 17 + k): column k cycles the low bytes of sampleMaskSet(k).
std::vector<std::uint8_t> makeSampleMaskTable();

// The 256 x 256 mosaic of Wang tile indices, row-major (bit 0 west, 1 north, 2 east, 3 south edge colour); its
// edges match its neighbours', wrapping at the borders. Drawn from CForestRandom with seed 42.
std::vector<std::uint8_t> makeRandomTable();

// The reference permutation of 0..255 of improved Perlin noise.
extern const std::array<std::uint8_t, 256> kPerlinPermutation;
// True when the table is a permutation of 0..255 and matches the published entries that are checked.
bool perlinPermutationValid(const std::array<std::uint8_t, 256>& table);

// Atlas cell k holds Wang tile kTileOrder[k]; the forest-map pass reads it back through kInverseTileOrder.
extern const std::array<int, 16> kTileOrder;
extern const std::array<int, 16> kInverseTileOrder;

// First imposter view of each of the 17 view rows (row r holds 17 - 2|r - 8| views).
std::array<int, kImposterViewRows> imposterRowOffsets();
// normalize(x, y, max(1 - |x| - |y|, 0)).
QVector3D hemiOctahedronDirection(float x, float y);
// The 145 view directions, row by row (j = -8..8), i increasing within a row.
std::vector<QVector3D> imposterViewDirections();
// The view rotation of a direction d: rows (r, u, d); the top view uses (1, 0, 0), (0, 1, 0).
QMatrix4x4 imposterViewRotation(const QVector3D& d, bool topView);

// Sizes chosen by the GPU memory tier: 3 GiB or less (also when the memory query is unsupported, 0) gets the low tier.
struct SForestSizes
{
    int imposterTextureSize = 128;
    int forestTextureSize = 1024;
};
SForestSizes forestSizesForMemoryKiB(long long totalAvailableKiB);

// Plants per planting pattern of one forest type entry: round(share x (64 natural, else 16) x 0.01), halves up.
int plantsPerPattern(int sharePercent, int order);
} // namespace forest
