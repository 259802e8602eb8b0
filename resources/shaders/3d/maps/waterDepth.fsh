// Seeds the depth with the water coverage inside water areas, so that linear water only wins where it covers more.
layout(binding = 1) uniform usampler2D waterClassMap;
layout(binding = 2) uniform sampler2D maskMap;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (texelFetch(waterClassMap, p, 0).r == 0u)
        discard;
    gl_FragDepth = texelFetch(maskMap, p, 0).r;
}
