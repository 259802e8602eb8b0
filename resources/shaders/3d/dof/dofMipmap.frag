// Depth of field, mip chain: each texel of level mip + 1 takes the plain average of the four colour texels of
// level mip above it and the minimum (most foreground) of their four CoCs.
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outCoc;

layout(binding = 0) uniform sampler2D colorChain;
layout(binding = 1) uniform sampler2D cocChain;
uniform int mip; // the level read

void main()
{
    ivec2 p = 2 * ivec2(gl_FragCoord.xy);
    ivec2 last = textureSize(colorChain, mip) - 1;
    vec3 c = vec3(0.0);
    float coc = 1e9;
    for (int i = 0; i < 4; ++i) {
        ivec2 q = min(p + ivec2(i & 1, i >> 1), last);
        c += texelFetch(colorChain, q, mip).rgb;
        coc = min(coc, texelFetch(cocChain, q, mip).r);
    }
    outColor = vec4(0.25 * c, 1.0);
    outCoc = vec4(coc, 0.0, 0.0, 1.0);
}
