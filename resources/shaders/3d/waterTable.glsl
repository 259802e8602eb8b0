// The water bodies of the terrain (shade, mean depth in metres, coast height, bottom material) as words, one a
// body, read with waterAt(i) (as the light table in ":/deferred_header.glsl", and for the same reason). Listed before
// ":/terrain_header.glsl" and ":/waterFunc.glsl", which read it.
struct Water
{
    uint waterShade;
    float meanDepth;
    float coastHeight;
    int bottomMaterialIndex;
};
layout(std140, binding = 12) uniform WaterDataBuffer
{
    uvec4 waterWords[256];
};
#define waterAt(i) Water(waterWords[int(i)].x, uintBitsToFloat(waterWords[int(i)].y), \
                         uintBitsToFloat(waterWords[int(i)].z), int(waterWords[int(i)].w))
