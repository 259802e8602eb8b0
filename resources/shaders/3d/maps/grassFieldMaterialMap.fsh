// The field flag (ORed in) and the field's index: not where the field's mask material has no red, and kept off
// water and roads when the tile has a mask.
flat in int field;
in vec2 metres;
layout(location = 11) uniform int hasMask;
layout(binding = 10) uniform sampler2D maskMap;
layout(location = 0) out uvec4 material;

void main()
{
    if (field < 0)
        discard;
    int mask = fieldMaterial(field, 1);
    if (mask >= 0) {
        MaterialSample s;
        getMultiLayerMaterialSample(metres, mask, 0, s);
        if (s.albedo.r * s.albedo.r == 0.0)
            discard;
    }
    if (hasMask != 0) {
        vec4 m = texelFetch(maskMap, ivec2(gl_FragCoord.xy), 0);
        if (m.r > 0.5 || m.b > 1.0 / 32.0)
            discard;
    }
    material = uvec4(16u, 0u, uint(field) & 255u, 0u);
}
