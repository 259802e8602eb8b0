// The forest flag (ORed in) and the forest index, kept off buildings, water and roads.
flat in uint forestIndex;
layout(location = 11) uniform int hasMask;
layout(location = 12) uniform int hasBuildingMask;
layout(binding = 10) uniform sampler2D maskMap;
layout(binding = 11) uniform sampler2D buildingMask;
layout(location = 0) out uvec4 material;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (hasBuildingMask != 0 && texelFetch(buildingMask, p, 0).r > 0.0)
        discard;
    if (hasMask != 0) {
        vec4 mask = texelFetch(maskMap, p, 0);
        if (mask.r > 0.5 || mask.b > 0.5)
            discard;
    }
    material = uvec4(2u, forestIndex, 0u, 0u);
}
