// Depth of field, tile reduction: (min CoC, max CoC) of 2 x 2 texels of the level read (the CoC itself on the
// first pass), halving the size; four passes give one (min, max) per 16 x 16 tile.
layout(location = 0) out vec4 outMinMax;

layout(binding = 0) uniform sampler2D source;
uniform bool firstPass; // the source is the CoC (red), not a (min, max) pair

void main()
{
    ivec2 p = 2 * ivec2(gl_FragCoord.xy);
    ivec2 last = textureSize(source, 0) - 1;
    vec2 r = vec2(1e9, -1e9);
    for (int i = 0; i < 4; ++i) {
        vec2 v = texelFetch(source, min(p + ivec2(i & 1, i >> 1), last), 0).rg;
        if (firstPass)
            v = v.rr;
        r = vec2(min(r.x, v.x), max(r.y, v.y));
    }
    outMinMax = vec4(r, 0.0, 1.0);
}
