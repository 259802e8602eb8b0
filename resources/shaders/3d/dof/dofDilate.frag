// Depth of field, tile dilation: per tile the minimum of the min CoCs and the maximum of the max CoCs over the
// tile and its eight neighbours.
layout(location = 0) out vec4 outMinMax;

layout(binding = 0) uniform sampler2D tiles;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 last = textureSize(tiles, 0) - 1;
    vec2 r = vec2(1e9, -1e9);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
            vec2 v = texelFetch(tiles, clamp(p + ivec2(x, y), ivec2(0), last), 0).rg;
            r = vec2(min(r.x, v.x), max(r.y, v.y));
        }
    outMinMax = vec4(r, 0.0, 1.0);
}
