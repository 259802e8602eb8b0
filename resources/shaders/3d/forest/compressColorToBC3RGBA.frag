// One BC3 block per fragment from RGBA colour: the bounding-box encoder (the box's diagonal chosen by the sign of
// the colour covariance, inset, 5:6:5 end points with two-bit indices; the alpha range as a BC4 block).
layout(binding = 21) uniform sampler2D source;
layout(location = 0) out uvec4 block;

uvec2 encodeBC4(float v[16]);

uint pack565(vec3 c)
{
    uvec3 q = uvec3(floor(clamp(c, 0.0, 1.0) * vec3(31.0, 63.0, 31.0) + 0.5));
    return (q.r << 11u) | (q.g << 5u) | q.b;
}

vec3 unpack565(uint c)
{
    uvec3 q = uvec3((c >> 11u) & 31u, (c >> 5u) & 63u, c & 31u);
    return vec3(float((q.r << 3u) | (q.r >> 2u)), float((q.g << 2u) | (q.g >> 4u)), float((q.b << 3u) | (q.b >> 2u)))
           / 255.0;
}

void main()
{
    ivec2 origin = ivec2(gl_FragCoord.xy) * 4;
    vec3 c[16];
    float a[16];
    for (int i = 0; i < 16; ++i) {
        vec4 t = texelFetch(source, origin + ivec2(i & 3, i >> 2), 0);
        c[i] = t.rgb;
        a[i] = t.a;
    }
    vec3 mn = c[0];
    vec3 mx = c[0];
    for (int i = 1; i < 16; ++i) {
        mn = min(mn, c[i]);
        mx = max(mx, c[i]);
    }
    // Diagonal: flip the green and blue ends against red where they fall as red rises.
    vec3 mid = (mn + mx) * 0.5;
    float covRG = 0.0;
    float covRB = 0.0;
    for (int i = 0; i < 16; ++i) {
        vec3 d = c[i] - mid;
        covRG += d.r * d.g;
        covRB += d.r * d.b;
    }
    if (covRG < 0.0) {
        float t = mx.g;
        mx.g = mn.g;
        mn.g = t;
    }
    if (covRB < 0.0) {
        float t = mx.b;
        mx.b = mn.b;
        mn.b = t;
    }
    vec3 inset = (mx - mn) / 16.0 - (8.0 / 255.0) / 16.0;
    mn = clamp(mn + inset * sign(mx - mn), 0.0, 1.0);
    mx = clamp(mx - inset * sign(mx - mn), 0.0, 1.0);
    uint c0 = pack565(mx);
    uint c1 = pack565(mn);
    vec3 e0 = unpack565(c0);
    vec3 e1 = unpack565(c1);

    // Two-bit indices in BC1 order: 0 = e0, 1 = e1, 2 = 2/3 e0 + 1/3 e1, 3 = 1/3 e0 + 2/3 e1.
    uint indices = 0u;
    vec3 dir = e1 - e0;
    float len2 = dot(dir, dir);
    if (len2 > 0.0) {
        for (int i = 0; i < 16; ++i) {
            float f = clamp(dot(c[i] - e0, dir) / len2, 0.0, 1.0);
            uint step = uint(floor(f * 3.0 + 0.5)); // 0..3 from e0 to e1
            uint idx = step == 0u ? 0u : (step == 1u ? 2u : (step == 2u ? 3u : 1u));
            indices |= idx << uint(2 * i);
        }
    }
    uvec2 alpha = encodeBC4(a);
    block = uvec4(alpha.x, alpha.y, c0 | (c1 << 16u), indices);
}
