// The procedural tree generator: straight and split trunks, leaves spread over split chains, bending, determinism,
// and node graphs from peers that cycle or ask for exponentially many records.
#include "terrain/vegetation/CTreeGenerator.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <chrono>
#include <cmath>

using namespace forest;

namespace
{
int g_warnings = 0;
void countWarnings(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtWarningMsg)
        ++g_warnings;
}

struct WarningCounter
{
    QtMessageHandler previous;
    WarningCounter() : previous(qInstallMessageHandler(countWarnings)) { g_warnings = 0; }
    ~WarningCounter() { qInstallMessageHandler(previous); }
};

STreeNode rootNode(std::vector<int> children)
{
    STreeNode n;
    n.key = 0;
    n.parent = -1;
    n.kind = 0;
    n.children = std::move(children);
    return n;
}

// A trunk node on the root: count 1, length 10, every angle 0, no split, no bend.
STreeNode straightTrunk(int key = 1, int parent = 0)
{
    STreeNode n;
    n.key = key;
    n.parent = parent;
    n.kind = 0;
    n.length = 10.0f;
    for (int i = 0; i < 3; ++i)
        n.angleMin[i] = n.angleMax[i] = n.splitAngleMin[i] = n.splitAngleMax[i] = 0.0f;
    return n;
}

void generate(CTreeGenerator& g, const std::vector<STreeNode>& nodes, std::uint32_t seed = 7)
{
    g.clearNodes();
    for (const STreeNode& n : nodes)
        g.insertNode(n);
    g.setSeed(seed);
    g.reset();
    g.generate(0);
}

bool sameRecords(const std::vector<STreeRecord>& a, const std::vector<STreeRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].parent != b[i].parent || a[i].children != b[i].children || a[i].generation != b[i].generation
            || a[i].coordInParent01 != b[i].coordInParent01 || a[i].length != b[i].length || a[i].r0 != b[i].r0
            || a[i].r1 != b[i].r1 || a[i].displacement != b[i].displacement || a[i].start != b[i].start
            || a[i].end != b[i].end || a[i].globalRotation != b[i].globalRotation)
            return false;
    return true;
}
} // namespace

TEST(TreeGenerator, StraightTrunk)
{
    CTreeGenerator g;
    generate(g, {rootNode({1}), straightTrunk()});
    ASSERT_EQ(g.trunks().size(), 2u);
    EXPECT_TRUE(g.leaves().empty());
    const STreeRecord& root = g.trunks()[0];
    EXPECT_EQ(root.parent, -1);
    EXPECT_EQ(root.length, 0.0f);
    EXPECT_EQ(root.end, QVector3D());
    EXPECT_EQ(root.children, std::vector<int>{1});
    const STreeRecord& t = g.trunks()[1];
    EXPECT_EQ(t.parent, 0);
    EXPECT_EQ(t.index, 1);
    EXPECT_EQ(t.nodeKey, 1);
    EXPECT_EQ(t.start, QVector3D(0, 0, 0));
    EXPECT_TRUE(qFuzzyCompare(t.end, QVector3D(0, 0, 10))) << t.end.x() << " " << t.end.y() << " " << t.end.z();
    EXPECT_FLOAT_EQ(t.r0, 0.075f);
    EXPECT_FLOAT_EQ(t.r1, 0.025f);
    EXPECT_EQ(t.segments, 16);
    EXPECT_EQ(t.radialSegments, 8);
    ASSERT_EQ(t.displacement.size(), 16u);
    for (const QVector3D& p : t.displacement)
        EXPECT_EQ(p, QVector3D()); // bend 0 and jitter 0 keep the points on the axis
    EXPECT_NEAR(g.boundingSphereRadius(), 5.0f, 1e-5);
    EXPECT_NEAR(g.horizontalRadius(), 0.0f, 1e-5);
    EXPECT_NEAR(g.verticalRadius(), 5.0f, 1e-5);
}

TEST(TreeGenerator, BentTrunkTurnsBackToTheVertical)
{
    // Tilted by 90 degrees about w and fully bent: the last displaced point brings the tip straight above the base.
    STreeNode n = straightTrunk();
    n.angleMin[1] = n.angleMax[1] = 90.0f;
    n.bend = 1.0f;
    CTreeGenerator g;
    generate(g, {rootNode({1}), n});
    ASSERT_EQ(g.trunks().size(), 2u);
    const STreeRecord& t = g.trunks()[1];
    const QVector3D D = t.end - t.start;
    EXPECT_NEAR(D.z(), 0.0f, 1e-4);
    EXPECT_EQ(t.displacement.front(), QVector3D());
    const QVector3D tip = t.end + t.globalRotation.rotatedVector(t.displacement.back());
    EXPECT_NEAR(tip.x(), 0.0f, 1e-3);
    EXPECT_NEAR(tip.y(), 0.0f, 1e-3);
    EXPECT_NEAR(tip.z(), 10.0f, 1e-3);
}

TEST(TreeGenerator, SplitChainsCarryTheirChildren)
{
    // Two trunks, each split twice in two: two chains of 1 + 2 + 4 records; 3 leaves per chain.
    STreeNode trunk = straightTrunk();
    trunk.count = 2;
    trunk.splitCount = 2;
    trunk.splitGenerations = 2;
    trunk.children = {2};
    STreeNode leaf;
    leaf.key = 2;
    leaf.parent = 1;
    leaf.kind = 1;
    leaf.count = 3;
    CTreeGenerator g;
    generate(g, {rootNode({1}), trunk, leaf});
    ASSERT_EQ(g.trunks().size(), 1u + 2u * 7u);
    for (int chain = 0; chain < 2; ++chain)
    {
        const int first = 1 + chain * 7;
        std::vector<int> generations;
        for (int i = first; i < first + 7; ++i)
            generations.push_back(g.trunks()[static_cast<size_t>(i)].generation);
        EXPECT_EQ(generations, (std::vector<int>{0, 1, 2, 2, 1, 2, 2}));
        // Every path through the chain is as long as the unsplit trunk; the radius runs on at the split.
        const STreeRecord& t = g.trunks()[static_cast<size_t>(first)];
        const STreeRecord& c = g.trunks()[static_cast<size_t>(first + 1)];
        const STreeRecord& cc = g.trunks()[static_cast<size_t>(first + 2)];
        EXPECT_FLOAT_EQ(t.length + c.length + cc.length, 10.0f);
        EXPECT_FLOAT_EQ(t.r1, c.r0);
        EXPECT_FLOAT_EQ(cc.r1, 0.025f);
        EXPECT_TRUE(qFuzzyCompare(c.start, t.end));
        int splitBranches = 0;
        for (const STreeRecord& r : g.trunks())
            splitBranches += r.parent == first ? 1 : 0;
        EXPECT_EQ(splitBranches, 2);
    }
    ASSERT_EQ(g.leaves().size(), 6u);
    int perChain[2] = {0, 0};
    for (const STreeRecord& l : g.leaves())
    {
        ASSERT_GE(l.parent, 1);
        ASSERT_LT(l.parent, 15);
        ++perChain[(l.parent - 1) / 7];
        EXPECT_GE(l.coordInParent01, 0.0f);
        EXPECT_LE(l.coordInParent01, 1.0f);
    }
    EXPECT_EQ(perChain[0], 3);
    EXPECT_EQ(perChain[1], 3);
}

TEST(TreeGenerator, SameSeedSameTree)
{
    // Default angles, jitter and bend make every draw count.
    STreeNode trunk = straightTrunk();
    trunk.count = 3;
    for (int i = 0; i < 3; ++i)
    {
        trunk.angleMin[i] = 0.0f;
        trunk.angleMax[i] = 30.0f;
    }
    trunk.jitter = 0.5f;
    trunk.bend = 0.3f;
    trunk.splitCount = 2;
    trunk.splitGenerations = 1;
    trunk.children = {2};
    STreeNode leaf;
    leaf.key = 2;
    leaf.parent = 1;
    leaf.count = 5;
    const std::vector<STreeNode> nodes = {rootNode({1}), trunk, leaf};
    CTreeGenerator a, b;
    generate(a, nodes, 1234);
    generate(b, nodes, 1234);
    EXPECT_TRUE(sameRecords(a.trunks(), b.trunks()));
    EXPECT_TRUE(sameRecords(a.leaves(), b.leaves()));
    EXPECT_EQ(a.boundingSphereRadius(), b.boundingSphereRadius());
    // Reusing a generator after reset gives the same tree again; another seed gives another tree.
    generate(b, nodes, 99);
    EXPECT_FALSE(sameRecords(a.trunks(), b.trunks()));
    generate(b, nodes, 1234);
    EXPECT_TRUE(sameRecords(a.trunks(), b.trunks()));
    EXPECT_TRUE(sameRecords(a.leaves(), b.leaves()));
}

TEST(TreeGenerator, HostileGraphsEndBoundedWithOneLogLine)
{
    struct Case
    {
        const char* name;
        std::vector<STreeNode> nodes;
        bool cut;
    };
    std::vector<Case> cases;
    {
        // 1 -> 2 -> 1 and 2 -> 2, with 1 and 2 growing on each other.
        STreeNode a = straightTrunk(1, 0);
        a.children = {2};
        STreeNode b = straightTrunk(2, 1);
        b.children = {1, 2};
        cases.push_back({"cycle", {rootNode({1}), a, b}, true});
    }
    {
        // Exponential splits.
        STreeNode a = straightTrunk();
        a.splitCount = 1000;
        a.splitGenerations = 1000000;
        cases.push_back({"splits", {rootNode({1}), a}, true});
    }
    {
        // A huge count, a huge number of segments and a split far outside the trunk.
        STreeNode a = straightTrunk();
        a.count = 2000000000;
        a.segments = 2000000000;
        a.splitCount = 2;
        a.splitGenerations = 3;
        a.splitAt = -1e9f;
        cases.push_back({"sizes", {rootNode({1}), a}, true});
    }
    {
        // Wide fan-out of a deep chain: visits explode without output.
        std::vector<STreeNode> nodes{rootNode({1, 1, 1, 1, 1, 1, 1, 1})};
        for (int k = 1; k <= 20; ++k)
        {
            STreeNode n = straightTrunk(k, k - 1);
            n.count = 0;
            if (k < 20)
                n.children = std::vector<int>(8, k + 1);
            nodes.push_back(n);
        }
        cases.push_back({"fan-out", nodes, true});
    }
    {
        // Unknown keys are skipped, not followed.
        STreeNode a = straightTrunk();
        a.children = {77};
        STreeNode orphan = straightTrunk(3, 55);
        cases.push_back({"unknown", {rootNode({1, 3, 42}), a, orphan}, false});
    }
    for (const Case& c : cases)
    {
        WarningCounter warnings;
        CTreeGenerator g;
        const auto start = std::chrono::steady_clock::now();
        generate(g, c.nodes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(g.wasCut(), c.cut) << c.name;
        EXPECT_EQ(g_warnings, c.cut ? 1 : 0) << c.name;
        EXPECT_LE(g.trunks().size(), static_cast<size_t>(CTreeGenerator::kMaxRecords)) << c.name;
        EXPECT_LE(g.leaves().size(), static_cast<size_t>(CTreeGenerator::kMaxRecords)) << c.name;
        EXPECT_LT(seconds, 30.0) << c.name; // a guard against a runaway, not a speed goal
        for (const STreeRecord& t : g.trunks())
        {
            ASSERT_LE(t.displacement.size(), static_cast<size_t>(CTreeGenerator::kMaxDisplacementPoints)) << c.name;
            ASSERT_TRUE(std::isfinite(t.end.x()) && std::isfinite(t.end.z())) << c.name;
        }
        EXPECT_TRUE(std::isfinite(g.boundingSphereRadius())) << c.name;
    }
}
