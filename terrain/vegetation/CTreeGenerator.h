#pragma once
// Grows the trunk and leaf records of one tree species from its node graph. Every node says how many trunks (or
// leaves) to grow on the products of its parent node, where along them, how long, how thick, at which angles, how bent
// and how often to split. Draws come from CForestRandom, reseeded from the species seed at fixed points, so a
// description always gives the same tree.
//
// Node graphs come from peers: they may cycle, name unknown keys or ask for exponentially many splits. Generation is
// bounded in depth, node visits and output size; when anything is cut, one line is logged per generate() call and
// wasCut() reports it.
#include "terrain/vegetation/ForestRandom.h"

#include <QQuaternion>
#include <QVector3D>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace forest
{
// One node of a species description, with the defaults a node has before it is read.
struct STreeNode
{
    std::int32_t key = 0;
    std::int32_t parent = 0;
    std::vector<std::int32_t> children;
    std::int32_t kind = 1; // 0 = trunks, 1 = leaves
    std::int32_t count = 1;
    float coordMin = 0.0f;
    float coordMax = 1.0f;
    bool lengthRelative = false;
    float length = 1.0f;
    bool radiusRelative = false;
    float radiusStart = 0.15f; // diameter (or factor)
    float radiusEnd = 0.05f;
    float angleMin[3] = {0.0f, 0.0f, 0.0f};
    float angleMax[3] = {90.0f, 30.0f, 30.0f};
    std::int32_t segments = 16;
    std::int32_t radialSegments = 8;
    float jitter = 0.0f;
    float bend = 0.0f;
    std::int32_t splitCount = 1;
    float splitAt = 0.5f;
    std::int32_t splitGenerations = 0;
    float splitAngleMin[3] = {0.0f, 0.0f, 0.0f};
    float splitAngleMax[3] = {90.0f, 30.0f, 30.0f};
    std::int32_t law = 0;
};

// One grown trunk (kind 0) or leaf (kind 1).
struct STreeRecord
{
    int kind = 0;
    int parent = -1; // index of the parent trunk record (-1 for the root)
    int parentKind = 0; // list the parent lives in (0 trunks, 1 leaves)
    std::vector<int> children; // indices into the trunk or leaf list of the child records
    int index = 0;
    int generation = 0;
    float coordInParent01 = 0.0f;
    float length = 0.0f;
    float r0 = 0.0f;
    float r1 = 0.0f;
    int segments = 0;
    int radialSegments = 0;
    std::vector<QVector3D> displacement;
    QQuaternion localRotation;
    QQuaternion globalRotation;
    QVector3D start;
    QVector3D end;
    int windIndex = 0;
    int law = 0;
    int nodeKey = 0;
};

class CTreeGenerator
{
public:
    // Output bounds: the trunk and leaf geometry buffers hold 65536 records each.
    static constexpr int kMaxRecords = 65536;
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxNodeVisits = 65536;
    static constexpr int kMaxSegments = 64;
    static constexpr int kMaxDisplacementPoints = 64;

    CTreeGenerator();

    // Clears the records and creates the root record (entered as the product of node 0).
    void reset();
    void setSeed(std::uint32_t seed) { m_seed = seed; }
    std::uint32_t seed() const { return m_seed; }
    void clearNodes() { m_nodes.clear(); }
    void insertNode(const STreeNode& node) { m_nodes[node.key] = node; }

    // Grows the products of every child of node key, depth first (the caller starts at 0).
    void generate(int key = 0);

    const std::vector<STreeRecord>& trunks() const { return m_trunks; }
    const std::vector<STreeRecord>& leaves() const { return m_leaves; }
    float boundingSphereRadius() const { return m_sphereRadius; }
    float horizontalRadius() const { return m_horRadius; }
    float verticalRadius() const { return m_vertRadius; }
    QVector3D boundsMin() const { return m_min; }
    QVector3D boundsMax() const { return m_max; }
    // True when the last generate() cut the graph (cycle, depth, visits or output size).
    bool wasCut() const { return m_cut; }

private:
    struct SRef
    {
        int kind;
        int index;
    };
    struct SCandidate
    {
        SRef ref;
        float coordMin;
        float coordMax;
        int counter;
        float weight;
    };

    const STreeNode* node(int key) const;
    float effectiveLength(const STreeNode& n) const;
    STreeRecord& record(SRef r) { return r.kind == 0 ? m_trunks[r.index] : m_leaves[r.index]; }
    void generateRecursive(int key, int depth, std::vector<int>& path);
    void generateNode(int key);
    void grow(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax);
    void growTrunks(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax);
    void growLeaves(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax);
    void split(int trunkIndex, const STreeNode& n, int generationLimit);
    void recomputeBounds();
    bool roomFor(int kind);
    void cut(const char* why);
    void rotations(const float* amin, const float* amax, QQuaternion& local);

    std::uint32_t m_seed = 0;
    CForestRandom m_random;
    std::unordered_map<int, STreeNode> m_nodes;
    std::vector<STreeRecord> m_trunks;
    std::vector<STreeRecord> m_leaves;
    std::unordered_map<int, std::vector<SRef>> m_products; // node key -> records, in the order added
    QVector3D m_min;
    QVector3D m_max;
    float m_sphereRadius = 0.0f;
    float m_horRadius = 0.0f;
    float m_vertRadius = 0.0f;
    int m_visits = 0;
    bool m_cut = false;
    const char* m_cutReason = nullptr;
};
} // namespace forest
