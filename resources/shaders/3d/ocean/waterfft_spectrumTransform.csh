// The ocean's spectrum at the frame's time: h(k, t) = h0(k) e^{i w t} + conj(h0(-k)) e^{-i w t} per grid, written
// into the five layers of FFT array A as complex numbers for the inverse transforms:
//   0 heights (grid 1 + i grid 2, grid 3 + i grid 4)
//   1, 2 slopes i k h of grids 1-2 and 3-4, each packed as (x component + i y component)
//   3, 4 horizontal displacements i k h / |k| (0 at k = 0), packed the same way.
// The camera block (deferred header in front) gives the time stamp in milliseconds.

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba16f, binding = 0) readonly uniform image2D spectrum12;
layout(rgba16f, binding = 1) readonly uniform image2D spectrum34;
layout(rgba16f, binding = 2) writeonly uniform image2DArray fftA;
layout(location = 1) uniform vec4 gridSizes;

vec2 cmul(vec2 a, vec2 b)
{
    return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

vec2 conjugate(vec2 a)
{
    return vec2(a.x, -a.y);
}

// One grid's amplitude at time t.
vec2 waveAt(vec2 h0k, vec2 h0mk, float k, float t)
{
    float w = sqrt(9.81 * k * (1.0 + k * k / (370.0 * 370.0)));
    float c = cos(w * t);
    float s = sin(w * t);
    return cmul(h0k, vec2(c, s)) + cmul(conjugate(h0mk), vec2(c, -s));
}

// x + i y of two complex numbers.
vec2 packPair(vec2 x, vec2 y)
{
    return vec2(x.x - y.y, x.y + y.x);
}

void main()
{
    ivec2 size = imageSize(spectrum12);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y)
        return;
    ivec2 q = (size - p) % size; // the texel of -k
    vec2 ij = vec2(p.x >= size.x / 2 ? p.x - size.x : p.x, p.y >= size.y / 2 ? p.y - size.y : p.y);
    vec4 s12 = imageLoad(spectrum12, p) * sqrt(2.0);
    vec4 s34 = imageLoad(spectrum34, p) * sqrt(2.0);
    vec4 m12 = imageLoad(spectrum12, q) * sqrt(2.0);
    vec4 m34 = imageLoad(spectrum34, q) * sqrt(2.0);
    float t = camera.timeStamp * 0.001;

    vec2 kv[4];
    vec2 h[4];
    for (int g = 0; g < 4; ++g)
        kv[g] = ij * (2.0 * PI / gridSizes[g]);
    h[0] = waveAt(s12.xy, m12.xy, length(kv[0]), t);
    h[1] = waveAt(s12.zw, m12.zw, length(kv[1]), t);
    h[2] = waveAt(s34.xy, m34.xy, length(kv[2]), t);
    h[3] = waveAt(s34.zw, m34.zw, length(kv[3]), t);

    vec2 slope[4];
    vec2 displacement[4];
    for (int g = 0; g < 4; ++g) {
        vec2 ih = vec2(-h[g].y, h[g].x); // i h
        slope[g] = packPair(kv[g].x * ih, kv[g].y * ih);
        float k = length(kv[g]);
        vec2 dir = k > 0.0 ? kv[g] / k : vec2(0.0);
        displacement[g] = packPair(dir.x * ih, dir.y * ih);
    }
    imageStore(fftA, ivec3(p, 0), vec4(packPair(h[0], h[1]), packPair(h[2], h[3])));
    imageStore(fftA, ivec3(p, 1), vec4(slope[0], slope[1]));
    imageStore(fftA, ivec3(p, 2), vec4(slope[2], slope[3]));
    imageStore(fftA, ivec3(p, 3), vec4(displacement[0], displacement[1]));
    imageStore(fftA, ivec3(p, 4), vec4(displacement[2], displacement[3]));
}
