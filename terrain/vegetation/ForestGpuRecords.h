#pragma once
// The GPU records of the vegetation passes as the shaders declare them (":/plantRecords.glsl"): std430 storage and
// std140 uniform blocks of 32-bit fields; a texture field is a 64-bit bindless handle.
#include <cstdint>

namespace forest
{
struct ForestBlock // 32 bytes, storage binding 14
{
    std::uint64_t flatForestTex = 0;
    std::uint64_t flatForestHeight = 0;
    std::int32_t order = 1;
    float defaultDistance = 0.0f;
    std::int32_t quantity = 0;
    float padding = 0.0f;
};

struct TreeResourceBlock // 48 bytes, uniform binding 15
{
    std::uint64_t imposterBBOXTex = 0;
    std::uint32_t imposterMaterialIndex = 0;
    std::uint32_t imposterAutumnMaterialIndex_imposterWinterMaterialIndex = 0xFFFFFFFFu; // low autumn, high winter
    std::int32_t formType = 0;
    std::uint32_t trunkIndex_branchIndex = 0;
    std::uint32_t branchAutumnIndex_branchWinterIndex = 0;
    float boundingSphereRadius = 0.0f;
    float horRadius = 0.0f;
    float vertRadius = 0.0f;
    std::int32_t padding[2] = {0, 0};
};

struct TreeImposterMaterialBlock // 32 bytes, uniform binding 16
{
    std::uint64_t imposterColor = 0;
    std::uint64_t imposterNormal = 0;
    std::uint64_t imposterDepthFront = 0;
    std::uint64_t imposterDepthBack = 0;
};

struct MeshBlock // 16 bytes, storage binding 20
{
    std::int32_t trunkOffset = 0;
    std::int32_t leafOffset = 0;
    std::int32_t trunkCount = 0;
    std::int32_t leafCount = 0;
};

struct FieldTexturePair // 8 bytes
{
    std::uint32_t textureA = 0xFFFFu;
    std::uint32_t textureB = 0xFFFFu;
};

struct GrassIndexes // 8 bytes, storage binding 24
{
    std::int32_t first = 0;
    std::int32_t second = 0;
};

struct TreeTileIndex // 16 bytes, storage binding 19
{
    std::uint64_t vertexHandle = 0;
    std::int32_t tileIndex = 0;
    std::int32_t order = 0;
};

struct IndirectDrawArrays // 16 bytes
{
    std::uint32_t vertexCount = 0;
    std::uint32_t instanceCount = 0;
    std::uint32_t baseVertex = 0;
    std::uint32_t baseInstance = 0;
};

struct TreePointBlock // 80 bytes, storage binding 18
{
    float modelView[16];
    std::uint32_t texIndex_randomIndex;
    float alpha;
    float snowFactor;
    float randomScale;
};

struct GrassInstance // 8 bytes, storage binding 17
{
    std::uint32_t words[2];
};

struct TrunkBlock // 192 bytes, storage binding 29
{
    float rotationMatrixLocal[16];
    float rotationMatrixGlobal[16];
    std::uint64_t colorMap = 0;
    std::uint64_t normalMap = 0;
    std::uint64_t displacementMap = 0; // 1-D array handle, 0 = straight
    float r0 = 0.0f;
    float r1 = 0.0f;
    std::int32_t parentIndex = -1; // record of the trunk buffer, -1 for the root
    float coordInParent01 = 0.0f;
    float length = 0.0f;
    float albedoMeterSize = 1.0f;
    std::int32_t tessLevelRadial = 8;
    std::int32_t tessLevelLinear = 16;
    std::int32_t windIndex = 0;
    std::int32_t graphIndex = 0;
};

struct LeafBlock // 192 bytes, storage binding 30
{
    float rotationMatrixLocal[16];
    float rotationMatrixGlobal[16];
    std::uint64_t colorMap = 0;
    std::uint64_t normalMap = 0;
    float rotMat[4] = {1.0f, 0.0f, 0.0f, 1.0f}; // 2 x 2, column-major
    std::int32_t parentIndex = -1; // record of the trunk buffer
    float coordInParent01 = 0.0f;
    float length = 0.0f;
    std::int32_t lawIndex = 0;
    std::int32_t coordsIndex = 0;
    float shift = 0.0f;
    std::int32_t tessLevel = 16;
    std::int32_t graphIndex = 0;
};

static_assert(sizeof(ForestBlock) == 32, "ForestBlock layout");
static_assert(sizeof(TreeResourceBlock) == 48, "TreeResourceBlock layout");
static_assert(sizeof(TreeImposterMaterialBlock) == 32, "TreeImposterMaterialBlock layout");
static_assert(sizeof(MeshBlock) == 16, "MeshBlock layout");
static_assert(sizeof(FieldTexturePair) == 8, "field texture pair layout");
static_assert(sizeof(GrassIndexes) == 8, "GrassIndexes layout");
static_assert(sizeof(TreeTileIndex) == 16, "TreeTileIndex layout");
static_assert(sizeof(IndirectDrawArrays) == 16, "IndirectDrawArrays layout");
static_assert(sizeof(TreePointBlock) == 80, "TreePointBlock layout");
static_assert(sizeof(TrunkBlock) == 192, "TrunkBlock layout");
static_assert(sizeof(LeafBlock) == 192, "LeafBlock layout");
} // namespace forest
