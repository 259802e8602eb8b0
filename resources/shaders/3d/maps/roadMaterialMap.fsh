// Roads replace the material flags where they cover at least half the texel and water no more than half.
layout(location = 0) uniform uvec4 code;
layout(binding = 10) uniform sampler2D maskMap;
layout(location = 0) out uvec4 material;

void main()
{
    vec4 mask = texelFetch(maskMap, ivec2(gl_FragCoord.xy), 0);
    if (mask.b < 0.5 || mask.r > 0.5)
        discard;
    material = code;
}
