// One BC3 block of YCoCg colour per fragment: Y in the alpha block, Co and Cg in the colour block with their scale
// in the blue field (real-time YCoCg-DXT5 of van Waveren and Castano). The source is read as linear colour.
layout(binding = 21) uniform sampler2D source;
layout(location = 0) out uvec4 block;

uvec2 encodeBC4(float v[16]);

const float OFFSET = 128.0 / 255.0;

void main()
{
    ivec2 origin = ivec2(gl_FragCoord.xy) * 4;
    float Y[16];
    vec2 CoCg[16];
    for (int i = 0; i < 16; ++i) {
        vec3 c = texelFetch(source, origin + ivec2(i & 3, i >> 2), 0).rgb;
        Y[i] = (c.r + 2.0 * c.g + c.b) / 4.0;
        CoCg[i] = vec2((2.0 * c.r - 2.0 * c.b) / 4.0 + OFFSET, (-c.r + 2.0 * c.g - c.b) / 4.0 + OFFSET);
    }
    vec2 mn = CoCg[0];
    vec2 mx = CoCg[0];
    for (int i = 1; i < 16; ++i) {
        mn = min(mn, CoCg[i]);
        mx = max(mx, CoCg[i]);
    }
    // Diagonal: swap the Cg ends when Co and Cg fall together.
    vec2 mid = (mx + mn) * 0.5;
    float cov = 0.0;
    for (int i = 0; i < 16; ++i) {
        vec2 t = CoCg[i] - mid;
        cov += t.x * t.y;
    }
    if (cov < 0.0) {
        float t = mx.y;
        mx.y = mn.y;
        mn.y = t;
    }
    vec2 m0 = abs(mn - OFFSET);
    vec2 m1 = abs(mx - OFFSET);
    float m = max(max(m0.x, m0.y), max(m1.x, m1.y));
    int scale = 1;
    if (m < 64.0 / 255.0)
        scale = 2;
    if (m < 32.0 / 255.0)
        scale = 4;
    mx = (mx - OFFSET) * float(scale) + OFFSET;
    mn = (mn - OFFSET) * float(scale) + OFFSET;
    vec2 inset = (mx - mn) / 16.0 - (8.0 / 255.0) / 16.0;
    mn = clamp(mn + inset, 0.0, 1.0);
    mx = clamp(mx - inset, 0.0, 1.0);
    uvec2 qmax = uvec2(floor(mx * vec2(31.0, 63.0) + 0.5));
    uvec2 qmin = uvec2(floor(mn * vec2(31.0, 63.0) + 0.5));
    uint c0 = (qmax.x << 11u) | (qmax.y << 5u) | uint(scale - 1);
    uint c1 = (qmin.x << 11u) | (qmin.y << 5u) | uint(scale - 1);
    mx = vec2(float((qmax.x << 3u) | (qmax.x >> 2u)), float((qmax.y << 2u) | (qmax.y >> 4u))) / 255.0;
    mn = vec2(float((qmin.x << 3u) | (qmin.x >> 2u)), float((qmin.y << 2u) | (qmin.y >> 4u))) / 255.0;
    mx = (mx - OFFSET) / float(scale) + OFFSET;
    mn = (mn - OFFSET) / float(scale) + OFFSET;

    uint indices = 0u;
    vec2 dir = mx - mn;
    float len2 = dot(dir, dir);
    if (len2 > 0.0) {
        vec2 start = mx + dir / 6.0;
        dir /= len2;
        for (int i = 0; i < 16; ++i)
            indices |= uint(clamp(dot(start - CoCg[i], dir), 0.0, 1.0) * 3.0) << uint(2 * i);
    }
    uint i0 = indices & 0x55555555u;
    uint i1 = (indices & 0xAAAAAAAAu) >> 1u;
    indices = ((i0 ^ i1) << 1u) | i1;

    uvec2 alpha = encodeBC4(Y);
    block = uvec4(alpha.x, alpha.y, c0 | (c1 << 16u), indices);
}
