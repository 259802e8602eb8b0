// The field flag (ORed in) and the field's index, kept off water and roads when the tile has a mask.
flat in uint fieldIndex;
layout(location = 11) uniform int hasMask;
layout(binding = 10) uniform sampler2D maskMap;
layout(location = 0) out uvec4 material;

void main()
{
    if (hasMask != 0) {
        vec4 mask = texelFetch(maskMap, ivec2(gl_FragCoord.xy), 0);
        if (mask.r > 0.5 || mask.b > 1.0 / 32.0)
            discard;
    }
    material = uvec4(16u, 0u, fieldIndex, 0u);
}
