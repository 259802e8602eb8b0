/*
 * Computes the fixed data of the vegetation passes on the CPU: planting positions, sample masks,
 * the tile mosaic, a noise permutation, imposter view directions and two small sizing rules. The
 * functions are free of shared state and depend on their arguments and constants, so repeated
 * calls give equal results. Planting positions come from radicalInverse, the mosaic from a
 * CForestRandom with a fixed seed. imposterRowOffsets and imposterViewDirections describe the same
 * diamond of views and must keep the same row order and row lengths.
 */
#include "terrain/vegetation/ForestTables.h"

#include "terrain/vegetation/ForestRandom.h"

#include <algorithm>
#include <cmath>

namespace forest
{
double radicalInverse(std::uint32_t n, std::uint32_t base)
{
    double result = 0.0;
    double scale = 1.0 / base;
    // Takes the digits of n from the lowest up and gives each the next smaller weight. For n = 6
    // in base 2 the digits 0, 1, 1 add 0 + 0.25 + 0.125 = 0.375; n = 0 skips the loop and gives 0.
    while (n > 0)
    {
        result += (n % base) * scale;
        n /= base;
        scale /= base;
    }
    return result;
}

QVector2D haltonPoint(std::uint32_t n)
{
    return QVector2D(static_cast<float>(radicalInverse(n, 2)), static_cast<float>(radicalInverse(n, 3)));
}

SPlantingPatches makePlantingPatches()
{
    constexpr int cells = 4; // ceil(sqrt(13))
    SPlantingPatches out;
    std::array<std::vector<QVector2D>, kUniquePatches> patches;
    int full = 0;
    for (std::uint32_t n = 0; full < kUniquePatches; ++n)
    {
        // In double: the cell and the offset in it must agree, and a float could round a point onto the next cell.
        const double px = radicalInverse(n, 2) * cells;
        const double py = radicalInverse(n, 3) * cells;
        const int x = static_cast<int>(std::floor(px));
        const int y = static_cast<int>(std::floor(py));
        const int cell = y * cells + x;
        // The grid has 16 cells but only 13 patches, so points in cells 13 to 15 are dropped, as
        // are points for a patch that is already full. Point n = 1 gives px = 2 and py = 1.333,
        // hence cell 6 with offset (0, 0.333).
        if (cell < kUniquePatches && patches[static_cast<size_t>(cell)].size() < kMaxPlantsPerPatch)
        {
            auto& patch = patches[static_cast<size_t>(cell)];
            patch.emplace_back(static_cast<float>(px - x), static_cast<float>(py - y));
            if (patch.size() == kMaxPlantsPerPatch)
                ++full;
        }
        out.lastHaltonIndex = n;
    }
    out.positions.reserve(kUniquePatches * kMaxPlantsPerPatch);
    for (const auto& patch : patches)
        out.positions.insert(out.positions.end(), patch.begin(), patch.end());
    return out;
}

std::vector<std::uint16_t> sampleMaskSet(int k)
{
    // S(b, k) = {m | 2^(b-1) : m in S(b-1, k-1)} followed by S(b-1, k); S(b, 0) = {0}; S(b, k) empty for k > b.
    std::vector<std::vector<std::vector<std::uint16_t>>> S(17, std::vector<std::vector<std::uint16_t>>(18));
    // Row b is built from row b - 1 alone, so b must ascend. Masks with the new top bit go first,
    // which leaves each set in descending order: k = 1 ends as 0x8000, 0x4000, down to 1.
    for (int b = 0; b <= 16; ++b)
    {
        S[b][0] = {0};
        for (int j = 1; j <= b; ++j)
        {
            auto& set = S[b][j];
            for (std::uint16_t m : S[b - 1][j - 1])
                set.push_back(static_cast<std::uint16_t>(m | (1u << (b - 1))));
            set.insert(set.end(), S[b - 1][j].begin(), S[b - 1][j].end());
        }
    }
    if (k < 0 || k > 16)
        return {};
    return S[16][k];
}

std::vector<std::uint8_t> makeSampleMaskTable()
{
    std::vector<std::uint8_t> table(kSampleMaskColumns * kSampleMaskRows);
    for (int k = 0; k < kSampleMaskColumns; ++k)
    {
        const std::vector<std::uint16_t> set = sampleMaskSet(k);
        // The modulo repeats sets shorter than 70 and cuts longer ones. Column 1 has 16 masks
        // whose first eight have an empty low byte, so its rows 0 to 7 hold 0, row 8 holds 0x80
        // and row 16 starts over. No set is empty for k from 0 to 16.
        for (int j = 0; j < kSampleMaskRows; ++j)
            table[static_cast<size_t>(j * kSampleMaskColumns + k)] =
                static_cast<std::uint8_t>(set[static_cast<size_t>(j) % set.size()] & 0xFFu);
    }
    return table;
}

std::vector<std::uint8_t> makeRandomTable()
{
    constexpr int n = kMosaicSize * kMosaicSize;
    CForestRandom random(42);
    std::vector<std::uint8_t> Q(n), P(n);
    for (int i = 0; i < n; ++i)
    {
        // Q is drawn before P for each texel; another order or number of draws changes the whole
        // mosaic. The unsigned sum may wrap, which leaves its parity intact.
        Q[static_cast<size_t>(i)] = static_cast<std::uint8_t>((random.next() + random.next()) % 2u);
        P[static_cast<size_t>(i)] = static_cast<std::uint8_t>((random.next() + random.next()) % 2u);
    }
    auto at = [](const std::vector<std::uint8_t>& t, int x, int y) {
        return t[static_cast<size_t>(((y + kMosaicSize) % kMosaicSize) * kMosaicSize + (x + kMosaicSize) % kMosaicSize)];
    };
    std::vector<std::uint8_t> mosaic(n);
    // Neighbours read the same bit for their common edge: the east bit of (x, y) is P(x + 1, y),
    // which is also the west bit of (x + 1, y). At x = 255 the wrap reads P(0, y).
    for (int y = 0; y < kMosaicSize; ++y)
        for (int x = 0; x < kMosaicSize; ++x)
            mosaic[static_cast<size_t>(y * kMosaicSize + x)] = static_cast<std::uint8_t>(
                8 * at(Q, x, y) + 4 * at(P, x + 1, y) + 2 * at(Q, x, y + 1) + at(P, x, y));
    return mosaic;
}

const std::array<std::uint8_t, 256> kPerlinPermutation = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180};

bool perlinPermutationValid(const std::array<std::uint8_t, 256>& table)
{
    // With 256 byte entries, the absence of a duplicate already proves that each value from 0 to
    // 255 occurs once.
    std::array<bool, 256> seen{};
    for (std::uint8_t v : table)
    {
        if (seen[v])
            return false;
        seen[v] = true;
    }
    // Entries of the published table at both ends and in the middle.
    const int head[] = {151, 160, 137, 91, 90, 15};
    const int tail[] = {215, 61, 156, 180};
    for (int i = 0; i < 6; ++i)
        if (table[static_cast<size_t>(i)] != head[i])
            return false;
    for (int i = 0; i < 4; ++i)
        if (table[static_cast<size_t>(252 + i)] != tail[i])
            return false;
    return table[36] == 0;
}

const std::array<int, 16> kTileOrder = {0, 2, 4, 1, 5, 11, 6, 7, 3, 10, 14, 15, 9, 8, 12, 13};
// Inverse of the table above, so both must change together: kTileOrder[3] is 1 and
// kInverseTileOrder[1] is 3.
const std::array<int, 16> kInverseTileOrder = {0, 3, 1, 8, 2, 4, 6, 7, 13, 12, 9, 5, 14, 15, 10, 11};

std::array<int, kImposterViewRows> imposterRowOffsets()
{
    std::array<int, kImposterViewRows> offsets{};
    int first = 0;
    for (int r = 0; r < kImposterViewRows; ++r)
    {
        offsets[static_cast<size_t>(r)] = first;
        // Row lengths run 1, 3, 5 up to 17 and back down. Row 8 therefore starts at 64, and its
        // middle view is 64 + 8 = 72, the value of kTopImposterView.
        first += 17 - 2 * std::abs(r - 8);
    }
    return offsets;
}

QVector3D hemiOctahedronDirection(float x, float y)
{
    // On the rim of the diamond |x| + |y| is 1 and the direction is horizontal; the clamp keeps z
    // from going below 0 outside it.
    return QVector3D(x, y, std::max(1.0f - std::abs(x) - std::abs(y), 0.0f)).normalized();
}

std::vector<QVector3D> imposterViewDirections()
{
    std::vector<QVector3D> views;
    views.reserve(kNumImposterViews);
    for (int j = -8; j <= 8; ++j)
    {
        const int half = 8 - std::abs(j);
        for (int i = -half; i <= half; ++i)
            views.push_back(hemiOctahedronDirection(i / 8.0f, j / 8.0f));
    }
    return views;
}

QMatrix4x4 imposterViewRotation(const QVector3D& d, bool topView)
{
    QVector3D r(1.0f, 0.0f, 0.0f);
    QVector3D u(0.0f, 1.0f, 0.0f);
    // The top view looks along z, where the cross product with z vanishes and would give no usable
    // r. For d = (1, 0, 0) the other branch yields r = (0, -1, 0) and u = (0, 0, -1).
    if (!topView)
    {
        r = QVector3D::crossProduct(d, QVector3D(0.0f, 0.0f, 1.0f)).normalized();
        u = QVector3D::crossProduct(d, r);
    }
    QMatrix4x4 m;
    m.setRow(0, QVector4D(r, 0.0f));
    m.setRow(1, QVector4D(u, 0.0f));
    m.setRow(2, QVector4D(d, 0.0f));
    m.setRow(3, QVector4D(0.0f, 0.0f, 0.0f, 1.0f));
    return m;
}

SForestSizes forestSizesForMemoryKiB(long long totalAvailableKiB)
{
    // Rounding to whole GiB comes before the comparison, so 3.4 GiB counts as 3 and gets the small
    // sizes while 3.5 GiB counts as 4. Negative input is treated as 0.
    const long long gib = std::llround(static_cast<double>(std::max(totalAvailableKiB, 0LL)) / 1048576.0);
    SForestSizes sizes;
    if (gib <= 3)
    {
        sizes.imposterTextureSize = 64;
        sizes.forestTextureSize = 512;
    }
    return sizes;
}

int plantsPerPattern(int sharePercent, int order)
{
    const int perPattern = order == 1 ? 64 : 16;
    // share x perPattern / 100, halves rounded up, in integers.
    return (std::max(sharePercent, 0) * perPattern * 2 + 100) / 200;
}
} // namespace forest
