// The records of the GPU-driven object pipeline as the object programs declare them (std430 unless noted; matrices
// column-major), and the capacities of the object renderer's buffers. The CPU writes nodes and candidates into
// triple buffers, the culling program writes node transforms, light instances and indirect draw commands.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cstddef>

namespace objects
{
// Capacities (elements) of the per-frame buffers at the product's sizes, the largest the renderer makes (SCapacities
// below holds the sizes it is made with); 65535 is not 65536, 131070 is twice 65535.
constexpr int kCandidateCapacity = 131070;
constexpr int kNodeCapacity = 65535;
constexpr int kLightNodeCapacity = 16384;
constexpr int kPowerLineNodeCapacity = 16384;
constexpr int kLocalShadowMapCapacity = 28; // 32 shadow counters minus the 4 cascades
constexpr int kEffectNodeCapacity = 128;    // procedural, fire, rotor and smoke nodes each
constexpr int kSmokePointCapacity = 131072;
constexpr int kLightInstanceCapacity = 16384;
constexpr int kNodeTransformCapacity = 65535;
constexpr int kDrawCommandCapacity = 262140; // simple draws from 0, the others from the frame's candidate count
constexpr int kShadowDrawCommandCapacity = 131070;
constexpr int kLocalShadowDrawsPerMap = 1024;
constexpr int kLocalShadowDrawCommandCapacity = kLocalShadowMapCapacity * kLocalShadowDrawsPerMap; // 28672
constexpr int kCascadeCount = 4;
constexpr int kShadowCounterCount = 32;
constexpr int kCounterCount = 2 + kShadowCounterCount; // drawCounter[2], shadowCounter[32]
constexpr int kSmokeTrailPoints = 1024;
// Tiles below this level may have their objects culled by quarters drawn by child tiles.
constexpr int kMaxVectorDataLevel = 18;

// The element capacities the renderer makes its per-frame buffers with (CObjectRenderer::SParameters); the defaults
// are the product's. Node transforms (and the projection transforms) are indexed by node, draw commands hold the
// simple draws from 0 and the others from the frame's candidate count, light instances are the visible light
// nodes: other proportions are safe, since nothing is written past a buffer, but leave room unused or drop records.
struct SCapacities
{
    int nodes = kNodeCapacity;
    int candidates = kCandidateCapacity;
    int lightNodes = kLightNodeCapacity;
    int powerLineNodes = kPowerLineNodeCapacity;
    int lightInstances = kLightInstanceCapacity;
    int nodeTransforms = kNodeTransformCapacity;
    int drawCommands = kDrawCommandCapacity;
    int shadowDrawCommands = kShadowDrawCommandCapacity;
    int smokePoints = kSmokePointCapacity; // smoke vertices and their trail indices

    // Each capacity held to 1..its product size.
    SCapacities clamped() const
    {
        SCapacities c;
        c.nodes = std::clamp(nodes, 1, kNodeCapacity);
        c.candidates = std::clamp(candidates, 1, kCandidateCapacity);
        c.lightNodes = std::clamp(lightNodes, 1, kLightNodeCapacity);
        c.powerLineNodes = std::clamp(powerLineNodes, 1, kPowerLineNodeCapacity);
        c.lightInstances = std::clamp(lightInstances, 1, kLightInstanceCapacity);
        c.nodeTransforms = std::clamp(nodeTransforms, 1, kNodeTransformCapacity);
        c.drawCommands = std::clamp(drawCommands, 1, kDrawCommandCapacity);
        c.shadowDrawCommands = std::clamp(shadowDrawCommands, 1, kShadowDrawCommandCapacity);
        c.smokePoints = std::clamp(smokePoints, 1, kSmokePointCapacity);
        return c;
    }
};

// The capacities for a number of nodes a frame (1..kNodeCapacity, others clamped), the others in the product's
// proportions: 2 candidates, 4 draw commands, 2 shadow draw commands and 1 node transform a node; light nodes, light
// instances, power-line nodes and smoke points scaled from theirs by (nodes + 1) / (kNodeCapacity + 1), rounded up,
// so that kNodeCapacity / 2 nodes give exactly half of those. kNodeCapacity gives the product's capacities.
inline SCapacities capacitiesForNodes(int nodes)
{
    const qint64 n = std::clamp(nodes, 1, kNodeCapacity);
    const auto scaled = [n](int product) {
        return int((qint64(product) * (n + 1) + kNodeCapacity) / (kNodeCapacity + 1));
    };
    SCapacities c;
    c.nodes = int(n);
    c.candidates = int(2 * n);
    c.drawCommands = int(4 * n);
    c.shadowDrawCommands = int(2 * n);
    c.nodeTransforms = int(n);
    c.lightNodes = scaled(kLightNodeCapacity);
    c.lightInstances = scaled(kLightInstanceCapacity);
    c.powerLineNodes = scaled(kPowerLineNodeCapacity);
    c.smokePoints = scaled(kSmokePointCapacity);
    return c;
}
static_assert(kCandidateCapacity == 2 * kNodeCapacity && kDrawCommandCapacity == 4 * kNodeCapacity
                  && kShadowDrawCommandCapacity == 2 * kNodeCapacity && kNodeTransformCapacity == kNodeCapacity,
              "the product's capacities are those of kNodeCapacity nodes");

// Byte offsets in the counter buffer.
constexpr int kComplexDrawCounterOffset = 0; // drawCounter[0]: draws of the geometry program
constexpr int kSimpleDrawCounterOffset = 4;  // drawCounter[1]: draws without a geometry stage
constexpr int kShadowCounterOffset = 8;      // shadowCounter[0]: sun shadows, [4 + i]: local map i

// Pass indices of the culling program's subroutine.
enum ECullPass
{
    NodePass = 0,
    SubMeshPass = 1,
    LightPass = 2,
    ShadowNodePass = 3,
    ShadowSubMeshPass = 4,
    CullPassCount = 5
};

// One drawable sub-mesh of a visible part (24 bytes).
struct Candidate
{
    qint32 baseVertex = 0;
    quint32 firstIndex = 0;
    quint32 count = 0; // indices
    quint32 materialIndex = 0;
    quint32 nodeIndex = 0;
    qint32 lightNodeIndex = -1; // -1: emission from the material; other negative values: no emission
};

// One part instance (96 bytes).
struct Node
{
    float modelToTileMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float uv[2] = {0.0f, 0.0f};
    qint32 tileIndex = -1;          // -1: not on a tile, the matrix is model to camera
    qint32 meshIndex = 0;           // negative: shadow-only, mesh |meshIndex| - 1
    qint32 prevTransformIndex = -1; // -1: static
    quint32 visible = 1;
    quint32 shadowCaster = 0;
    float fadeFactor = 0.0f;
};

// Written by the node pass (128 bytes). The fourth row of modelView carries: [0].w shadow-caster mask, [1].w the
// cascade fades as unorm bytes, [2].w prevTransformIndex as integer bits, [3].w the fade (-1 culled or not
// processed, 0 not camera-visible, > 0 visible with that opacity).
struct NodeTransform
{
    float modelView[16];
    float viewModel[16];
};

// One light part instance (96 bytes).
struct LightNode
{
    float modelToTileMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float uv[2] = {0.0f, 0.0f};
    qint32 tileIndex = -1;
    qint32 lightIndex = 0;
    qint32 shadowMapIndex = -1;
    qint32 fadeLevel = 0;
    quint32 visible = 1;
    qint32 instanceIndex = -1; // written by the light pass
};

// A visible light written by the light pass (160 bytes; the 4x3 matrices take 64 bytes each in std430).
struct LightInstance
{
    float modelViewMatrix[4][4]; // four columns of vec3, each padded to 16 bytes
    float viewModelMatrix[4][4];
    qint32 lightIndex;
    qint32 fadeLevel;
    float minRangeMeters;
    float maxRangeMeters;
    float intensity;
    float hazeSigmaMeters;
    float maxHaloRadiusMeters;
    qint32 shadowMapIndex;
};

// One power-line span (160 bytes).
struct PowerLineNode
{
    float modelToTileMatrix[16];
    float modelToTileMatrixNext[16];
    float uv[2];
    qint32 tileIndex;
    qint32 lightIndex;
    qint32 shadowMapIndex;
    qint32 fadeLevel;
    quint32 visible;
    qint32 instanceIndex;
};

// An indexed indirect draw (20 bytes); baseInstance is the candidate index.
struct IndirectDraw
{
    quint32 count;
    quint32 instanceCount;
    quint32 firstIndex;
    qint32 baseVertex;
    quint32 baseInstance;
};

// One local shadow map of the frame (std140, 80 bytes).
struct ShadowMap
{
    float projection[16];
    quint64 shadowMap; // texture handle
    qint32 lightNodeIndex;
    qint32 lightInstanceIndex;
};

// The effect records are laid out by the effect programs; the renderer only sizes their buffers.
template <int Bytes>
struct SEffectRecord
{
    quint8 bytes[Bytes];
};
using ProceduralNodeDataBlock = SEffectRecord<176>;
using FireNodeDataBlock = SEffectRecord<96>;
using HelicopterRotorNodeDataBlock = SEffectRecord<160>;
using SmokeNodeDataBlock = SEffectRecord<160>;
struct SmokeVertex
{
    float v[4];
};

// The light-pass draw arguments {count, 1, 0, 0} (a draw-arrays command).
struct LightDrawArguments
{
    quint32 count = 0;
    quint32 instanceCount = 1;
    quint32 first = 0;
    quint32 baseInstance = 0;
};

static_assert(sizeof(Candidate) == 24 && offsetof(Candidate, nodeIndex) == 16, "Candidate layout");
static_assert(sizeof(Node) == 96 && offsetof(Node, uv) == 64 && offsetof(Node, tileIndex) == 72
                  && offsetof(Node, prevTransformIndex) == 80 && offsetof(Node, fadeFactor) == 92,
              "Node layout");
static_assert(sizeof(NodeTransform) == 128, "NodeTransform layout");
static_assert(sizeof(LightNode) == 96 && offsetof(LightNode, lightIndex) == 76
                  && offsetof(LightNode, instanceIndex) == 92,
              "LightNode layout");
static_assert(sizeof(LightInstance) == 160 && offsetof(LightInstance, lightIndex) == 128
                  && offsetof(LightInstance, maxRangeMeters) == 140 && offsetof(LightInstance, shadowMapIndex) == 156,
              "LightInstance layout");
static_assert(sizeof(PowerLineNode) == 160 && offsetof(PowerLineNode, uv) == 128, "PowerLineNode layout");
static_assert(sizeof(IndirectDraw) == 20, "IndirectDraw layout");
static_assert(sizeof(ShadowMap) == 80 && offsetof(ShadowMap, shadowMap) == 64, "ShadowMap layout");
static_assert(sizeof(ProceduralNodeDataBlock) == 176 && sizeof(SmokeVertex) == 16, "effect record sizes");
} // namespace objects
