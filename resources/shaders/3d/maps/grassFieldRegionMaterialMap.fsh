// The field index of the texel's region everywhere (blue of the material work target).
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
layout(binding = 30) uniform usampler2D regionMap;
layout(location = 0) out uvec4 material;

void main()
{
    uint region = texelFetch(regionMap, ivec2(gl_FragCoord.xy), 0).r;
    uint field = int(region) < regions.length() ? uint(regions[region].fieldIndex) & 255u : 0u;
    material = uvec4(0u, 0u, field, 0u);
}
