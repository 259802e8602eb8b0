// The tables the vegetation passes share: tree resources (uniform 15), imposter materials (uniform 16) and the
// planting patches (storage 16, UNIQUE_PATCHES patches of MAX_PLANTS_PER_PATCH positions, patch-major).
#ifndef PLANT_RESOURCES_GLSL
#define PLANT_RESOURCES_GLSL

struct TreeResourceBlock // 48 bytes
{
    uvec2 imposterBBOXTex;
    uint imposterMaterialIndex;
    uint imposterAutumnMaterialIndex_imposterWinterMaterialIndex;
    int formType;
    uint trunkIndex_branchIndex;
    uint branchAutumnIndex_branchWinterIndex;
    float boundingSphereRadius;
    float horRadius;
    float vertRadius;
    ivec2 padding;
};

struct TreeImposterMaterialBlock // 32 bytes
{
    uvec2 imposterColor;
    uvec2 imposterNormal;
    uvec2 imposterDepthFront;
    uvec2 imposterDepthBack;
};

layout(std140, binding = 15) uniform TreeResources
{
    TreeResourceBlock treeResources[256];
};
layout(std140, binding = 16) uniform ImposterMaterials
{
    TreeImposterMaterialBlock imposterMaterials[768];
};
layout(std430, binding = 16) readonly buffer uvBuffer
{
    vec2 patchPositions[];
};

uniform int MAX_PLANTS_PER_PATCH = 64;
uniform int UNIQUE_PATCHES = 13;
#endif
