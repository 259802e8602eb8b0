// The forest tables: planting patches from the Halton stream, the sample-mask columns, the Wang-tile mosaic, the
// Perlin permutation, the imposter view directions and the memory-tier sizes.
#include "terrain/vegetation/ForestTables.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>

using namespace forest;

// Entries lie patch after patch, 64 to a patch, so 832 positions are 13 patches and entry 12 * 64
// = 768 opens the thirteenth. The literal positions pin the whole stream: a change in its start or
// in which values it uses moves the later entries.
TEST(ForestTables, PlantingPatchesFromOneHaltonStream)
{
    const SPlantingPatches p = makePlantingPatches();
    ASSERT_EQ(p.positions.size(), 832u);
    for (const QVector2D& v : p.positions)
    {
        // Both axes are half open: 0 occurs (entry 0 is the corner itself), 1 must not.
        EXPECT_GE(v.x(), 0.0f);
        EXPECT_LT(v.x(), 1.0f);
        EXPECT_GE(v.y(), 0.0f);
        EXPECT_LT(v.y(), 1.0f);
    }
    struct Case
    {
        size_t entry;
        float x, y;
    };
    const Case cases[] = {{0, 0.0f, 0.0f}, {1, 0.75f, 0.592593f}, {2, 0.5625f, 0.197531f}, {12 * 64, 0.25f, 0.555556f}};
    for (const Case& c : cases)
    {
        EXPECT_NEAR(p.positions[c.entry].x(), c.x, 1e-5) << "entry " << c.entry;
        EXPECT_NEAR(p.positions[c.entry].y(), c.y, 1e-5) << "entry " << c.entry;
    }
    // The stream index ends at 1033 while the last entry is 831, so an entry number is not a
    // Halton index.
    EXPECT_EQ(p.lastHaltonIndex, 1033u);
    // No patch repeats a position (the stream is not restarted per patch).
    for (int patch = 0; patch < kUniquePatches; ++patch)
    {
        // The set compares exact float pairs, so a repeated position leaves fewer than 64 members.
        std::set<std::pair<float, float>> seen;
        for (int i = 0; i < kMaxPlantsPerPatch; ++i)
        {
            const QVector2D& v = p.positions[static_cast<size_t>(patch * 64 + i)];
            seen.insert({v.x(), v.y()});
        }
        EXPECT_EQ(seen.size(), 64u) << "patch " << patch;
    }
}

// The table is row-major, 70 rows of 17 columns, with column k built from the 16-bit masks that
// have k bits set. The right size, no duplicates and k bits in each mask together prove that a set
// is complete.
TEST(ForestTables, SampleMaskColumnsCycleTheirSets)
{
    const std::vector<std::uint8_t> table = makeSampleMaskTable();
    ASSERT_EQ(table.size(), 17u * 70u);
    long long binomial = 1; // C(16, k)
    for (int k = 0; k <= 16; ++k)
    {
        const std::vector<std::uint16_t> set = sampleMaskSet(k);
        EXPECT_EQ(static_cast<long long>(set.size()), binomial) << "k " << k;
        EXPECT_EQ(std::set<std::uint16_t>(set.begin(), set.end()).size(), set.size()) << "k " << k;
        for (std::uint16_t m : set)
            EXPECT_EQ(std::bitset<16>(m).count(), static_cast<size_t>(k));
        // A column starts its set again when the rows outnumber it and keeps only the low byte.
        // Column 1 has 16 masks, so row 16 repeats row 0; column 8 has 12870, so only the first 70
        // appear.
        for (int j = 0; j < 70; ++j)
            EXPECT_EQ(table[static_cast<size_t>(j * 17 + k)], set[static_cast<size_t>(j) % set.size()] & 0xFF)
                << "k " << k << " row " << j;
        // Multiplying before dividing keeps the integer division exact: 16 * 15 / 2 = 120 for k =
        // 2.
        binomial = binomial * (16 - k) / (k + 1);
    }
    for (int j = 0; j < 70; ++j)
    {
        EXPECT_EQ(table[static_cast<size_t>(j * 17)], 0);
        EXPECT_EQ(table[static_cast<size_t>(j * 17 + 16)], 255);
    }
}

// Each cell holds a 4-bit edge code: bit 0 west, bit 1 north, bit 2 east, bit 3 south. A cell of 5
// has its west and east bits set, so the cell to its right must be odd.
TEST(ForestTables, MosaicEdgesMatchAcrossTheWrap)
{
    const std::vector<std::uint8_t> m = makeRandomTable();
    ASSERT_EQ(m.size(), 65536u);
    // A second call must give the same mosaic, so the table may not depend on state left by the
    // first.
    EXPECT_EQ(m, makeRandomTable());
    std::set<int> values;
    // The modulo makes column 256 read column 0, which puts the seam under the same edge test as
    // the interior.
    auto at = [&](int x, int y) { return m[static_cast<size_t>((y % 256) * 256 + x % 256)]; };
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
        {
            const int t = at(x, y);
            ASSERT_LT(t, 16);
            values.insert(t);
            ASSERT_EQ((t >> 2) & 1, at(x + 1, y) & 1) << x << "," << y; // east = neighbour's west
            ASSERT_EQ((t >> 1) & 1, (at(x, y + 1) >> 3) & 1) << x << "," << y; // north = neighbour's south
        }
    EXPECT_EQ(values.size(), 16u);
}

TEST(ForestTables, PerlinPermutationAndTileOrders)
{
    EXPECT_TRUE(perlinPermutationValid(kPerlinPermutation));
    std::array<std::uint8_t, 256> broken = kPerlinPermutation;
    // The copy now holds one value twice and lacks another, the smallest damage a permutation
    // check has to notice.
    broken[10] = broken[11];
    EXPECT_FALSE(perlinPermutationValid(broken));
    // Getting back k for all 16 entries also shows that no two of them share a tile.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(kInverseTileOrder[static_cast<size_t>(kTileOrder[static_cast<size_t>(k)])], k);
}

TEST(ForestTables, ImposterViews)
{
    // Row j of the diamond |i| + |j| <= 8 holds 2 * (8 - |j|) + 1 views, so the offsets run
    // through the squares up to 64 and then grow by 17, 15, 13 and so on to 144, one short of the
    // 145 views.
    const std::array<int, 17> expected = {0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 96, 109, 120, 129, 136, 141, 144};
    EXPECT_EQ(imposterRowOffsets(), expected);
    const std::vector<QVector3D> views = imposterViewDirections();
    ASSERT_EQ(views.size(), 145u);
    EXPECT_EQ(views[kTopImposterView], QVector3D(0, 0, 1));
    EXPECT_TRUE(imposterViewRotation(views[kTopImposterView], true).isIdentity());
    size_t v = 0;
    // The counter v follows the storage order, rows by j and then i, so the centre i = j = 0 is
    // entry 64 + 8 = 72.
    for (int j = -8; j <= 8; ++j)
        for (int i = -(8 - std::abs(j)); i <= 8 - std::abs(j); ++i, ++v)
        {
            const QVector3D d = views[v];
            EXPECT_NEAR(d.length(), 1.0f, 1e-6);
            // The rim of the diamond looks along the horizon and all inner views look from above
            // it.
            if (std::abs(i) + std::abs(j) == 8)
                EXPECT_FLOAT_EQ(d.z(), 0.0f) << "view " << v;
            else
                EXPECT_GT(d.z(), 0.0f) << "view " << v;
            EXPECT_GT(d.x() * i, -1e-6f);
            EXPECT_GT(d.y() * j, -1e-6f);
            if (v == kTopImposterView)
                continue;
            // Rows (r, u, d) are orthonormal with d last.
            const QMatrix4x4 m = imposterViewRotation(d, false);
            const QVector3D r = m.row(0).toVector3D(), u = m.row(1).toVector3D();
            EXPECT_NEAR(r.length(), 1.0f, 1e-5);
            EXPECT_NEAR(u.length(), 1.0f, 1e-5);
            EXPECT_NEAR(QVector3D::dotProduct(r, u), 0.0f, 1e-5);
            EXPECT_NEAR(QVector3D::dotProduct(r, d), 0.0f, 1e-5);
            EXPECT_NEAR(QVector3D::dotProduct(u, d), 0.0f, 1e-5);
            EXPECT_EQ(m.row(2).toVector3D(), d);
        }
}

TEST(ForestTables, MemoryTierAndPlantCounts)
{
    const long long GiB = 1048576;
    struct Case
    {
        long long kib;
        int imposter, forest;
    };
    // Sizes are in KiB, so the switch at 3.5 GiB is 3670016: one KiB less still gives the small
    // tier, as do zero and negative amounts.
    const Case tiers[] = {{0, 64, 512},           {-5, 64, 512},          {3 * GiB, 64, 512},
                          {GiB * 7 / 2 - 1, 64, 512}, {GiB * 7 / 2, 128, 1024}, {4 * GiB, 128, 1024}};
    for (const Case& c : tiers)
    {
        const SForestSizes s = forestSizesForMemoryKiB(c.kib);
        EXPECT_EQ(s.imposterTextureSize, c.imposter) << c.kib;
        EXPECT_EQ(s.forestTextureSize, c.forest) << c.kib;
    }
    struct Plants
    {
        int share, order, plants;
    };
    // Order 1 shares out 64 places and orders 2 and 3 share out 16, rounded: 1 % is round(0.64) =
    // 1 against round(0.16) = 0.
    const Plants plants[] = {{1, 1, 1}, {1, 2, 0}, {1, 3, 0}, {50, 2, 8}, {100, 1, 64}, {25, 3, 4}, {0, 1, 0}};
    for (const Plants& p : plants)
        EXPECT_EQ(plantsPerPattern(p.share, p.order), p.plants) << p.share << " order " << p.order;
}
