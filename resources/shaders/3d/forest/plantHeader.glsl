// The records of the vegetation passes: tree geometry (trunks at storage 29, leaves at storage 30) and the imposter
// view layout. Handles of textures are read as uvec2 (":/gl/bindless.glsl").
#ifndef PLANT_HEADER_GLSL
#define PLANT_HEADER_GLSL

#define NUM_IMPOSTER_VIEWS 145
#define TOP_IMPOSTER_VIEW 72
#define MAX_PARENT_WALK 10

struct TrunkBlock // 192 bytes
{
    mat4 rotationMatrixLocal;
    mat4 rotationMatrixGlobal;
    uvec2 colorMap;
    uvec2 normalMap;
    uvec2 displacementMap;
    float r0;
    float r1;
    int parentIndex;
    float coordInParent01;
    float length;
    float albedoMeterSize;
    int tessLevelRadial;
    int tessLevelLinear;
    int windIndex;
    int graphIndex;
};

struct LeafBlock // 192 bytes
{
    mat4 rotationMatrixLocal;
    mat4 rotationMatrixGlobal;
    uvec2 colorMap;
    uvec2 normalMap;
    mat2 rotMat;
    int parentIndex;
    float coordInParent01;
    float length;
    int lawIndex;
    int coordsIndex;
    float shift;
    int tessLevel;
    int graphIndex;
};

layout(std430, binding = 29) readonly buffer TrunkBuffer
{
    TrunkBlock trunks[];
};
layout(std430, binding = 30) readonly buffer LeafBuffer
{
    LeafBlock leaves[];
};

// The bend of trunk record t at fraction coord along it, in the tree's frame (its 1-D displacement texture; zero
// without one).
vec3 trunkDisplacement(int t, float coord);
// The base of trunk record t in the tree's frame: walks up the parent trunks (at most MAX_PARENT_WALK).
vec3 trunkOrigin(int t);
// The point at fraction coord along trunk record t.
vec3 pointOnTrunk(int t, float coord);
#endif
