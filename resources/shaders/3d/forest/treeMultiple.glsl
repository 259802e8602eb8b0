// The near trees of the frame (storage 18), written by the near-tree generation: one record per tree, drawn by the
// trunk and leaf programs with one draw per tree (the draw id is the record).
#ifndef TREE_MULTIPLE_GLSL
#define TREE_MULTIPLE_GLSL
struct TreePointBlock // 80 bytes
{
    mat4 modelView;              // tree frame (metres) to camera space
    uint texIndex_randomIndex;   // tree resource (bits 0-15), random index (16-31)
    float alpha;
    float snowFactor;
    float randomScale;
};
layout(std430, binding = 18) readonly buffer NearTreeBuffer
{
    TreePointBlock nearTrees[];
};
#endif
