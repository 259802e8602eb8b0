// Depth of field, 3 x 3 median of the blurred colour and alpha on tiles that are not trivial (max |CoC| >= 1);
// trivial tiles are copied.
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outAlpha;

layout(binding = 0) uniform sampler2D blurColor;
layout(binding = 1) uniform sampler2D blurAlpha;
layout(binding = 2) uniform sampler2D dilatedTiles;

vec4 sampleAt(ivec2 p)
{
    ivec2 q = clamp(p, ivec2(0), textureSize(blurColor, 0) - 1);
    return vec4(texelFetch(blurColor, q, 0).rgb, texelFetch(blurAlpha, q, 0).r);
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec2 tile = texelFetch(dilatedTiles, min(p / 16, textureSize(dilatedTiles, 0) - 1), 0).rg;
    vec4 v[9];
    for (int i = 0; i < 9; ++i)
        v[i] = sampleAt(p + ivec2(i % 3 - 1, i / 3 - 1));
    if (max(abs(tile.x), abs(tile.y)) < 1.0) {
        outColor = vec4(v[4].rgb, 1.0);
        outAlpha = vec4(v[4].a);
        return;
    }
    // Per-channel median: partial selection of the fifth smallest.
    for (int i = 0; i <= 4; ++i)
        for (int j = i + 1; j < 9; ++j) {
            vec4 lo = min(v[i], v[j]);
            v[j] = max(v[i], v[j]);
            v[i] = lo;
        }
    outColor = vec4(v[4].rgb, 1.0);
    outAlpha = vec4(v[4].a);
}
