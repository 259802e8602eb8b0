// Depth of field, combine per pixel by its dilated tile: a trivial tile keeps the input colour; a fast tile whose
// |min CoC| is at least 2 takes the blurred colour alone; any other pixel takes blurred + (1 - alpha) x input.
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D inputColor;
layout(binding = 1) uniform sampler2D blurColor;
layout(binding = 2) uniform sampler2D blurAlpha;
layout(binding = 3) uniform sampler2D dilatedTiles;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 c = texelFetch(inputColor, p, 0).rgb;
    vec2 tile = texelFetch(dilatedTiles, min(p / 16, textureSize(dilatedTiles, 0) - 1), 0).rg;
    if (max(abs(tile.x), abs(tile.y)) < 1.0) {
        outColor = vec4(c, 1.0);
        return;
    }
    vec3 blurred = texelFetch(blurColor, p, 0).rgb;
    float alpha = texelFetch(blurAlpha, p, 0).r;
    bool fast = tile.y - tile.x <= 0.05 * abs(tile.y);
    if (fast && abs(tile.x) >= 2.0)
        outColor = vec4(blurred, 1.0);
    else
        outColor = vec4(blurred + (1.0 - alpha) * c, 1.0);
}
