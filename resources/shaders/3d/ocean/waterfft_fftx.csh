// One radix-2 step of the ocean's FFT along x (Stockham order, no reordering pass): for output index m of a
// sub-transform of the given size, even = floor(m / size) size / 2 + m mod (size / 2), odd = even + N / 2,
// out = in[even] + e^{-2 pi i m / size} in[odd], for both complex numbers of a texel, on every layer at once.

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba16f, binding = 0) readonly uniform image2DArray source;
layout(rgba16f, binding = 1) writeonly uniform image2DArray target;
layout(location = 1) uniform int subSize;

vec2 cmul(vec2 a, vec2 b)
{
    return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

void main()
{
    ivec3 size = imageSize(source);
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (p.x >= size.x || p.y >= size.y || p.z >= size.z)
        return;
    int n = size.x;
    int m = p.x;
    int halfSize = subSize / 2;
    int even = (m / subSize) * halfSize + m % halfSize;
    float angle = -6.28318530717958647692 * float(m) / float(subSize);
    vec2 twiddle = vec2(cos(angle), sin(angle));
    vec4 a = imageLoad(source, ivec3(even, p.y, p.z));
    vec4 b = imageLoad(source, ivec3(even + n / 2, p.y, p.z));
    imageStore(target, p, a + vec4(cmul(twiddle, b.xy), cmul(twiddle, b.zw)));
}
