// The records the forest canopy passes read: forest types (storage 14, 32 bytes each, handles of the canopy colour
// and normal atlases) and the regions (storage 9).
#ifndef FOREST_CANOPY_HEADER_GLSL
#define FOREST_CANOPY_HEADER_GLSL
struct ForestBlock
{
    uvec2 flatForestTex;    // canopy colour with coverage alpha: a 4 x 4 atlas of variants
    uvec2 flatForestHeight; // canopy normal xy, the same atlas
    int order;              // 1 natural, 2 matrix, 3 row
    float defaultDistance;
    int quantity;
    float padding;
};
layout(std430, binding = 14) readonly buffer ForestTypes
{
    ForestBlock forests[];
};
struct ResourceRegionBlock
{
    int splattingMaterials[8];
    int roadMarkingMaterials[4];
    int forestIndex;
    int fieldIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 9) readonly buffer ResourceRegionBuffer
{
    ResourceRegionBlock regions[];
};

bool forestCanopy(int type, vec2 metres, vec2 east, bool orderedTurn, out vec4 colour, out vec3 normal);
float forestDensity(vec2 tileUV);
float waterFactor(vec2 targetUV);
vec2 tileUVOfTarget(vec2 targetUV);
#endif
