// Two radix-2 steps of the ocean's FFT along y in one dispatch: the steps of sub-transform sizes S and 2S, with the
// arithmetic of two runs of waterfft_ffty.csh, the first step's values rounded to half floats as that step stores
// them, so the result is the same to the bit. Invocation i (i < N / 4) loads inputs i, i + N / 4, i + N / 2 and
// i + 3N / 4 and makes from them the first step's outputs a, a + S / 2, a + N / 2 and a + N / 2 + S / 2
// (a = floor(i / (S / 2)) S + i mod (S / 2), whose even input is i), which are the inputs of the second step's
// outputs o, o + S / 2, o + S and o + 3S / 2 (o = floor(a / S) 2S + a mod S): each value is loaded and stored once.
// On llvmpipe every dispatch waits for its slowest thread and every image access is a sampler call.

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba16f, binding = 0) readonly uniform image2DArray source;
layout(rgba16f, binding = 1) writeonly uniform image2DArray target;
layout(location = 1) uniform int subSize; // S, the first step's

vec2 cmul(vec2 a, vec2 b)
{
    return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// Output m of the radix-2 step of the given sub-transform size from its even and odd inputs a and b.
vec4 butterfly(int m, int size, vec4 a, vec4 b)
{
    float angle = -6.28318530717958647692 * float(m) / float(size);
    vec2 twiddle = vec2(cos(angle), sin(angle));
    return a + vec4(cmul(twiddle, b.xy), cmul(twiddle, b.zw));
}

// A half float's value as an image store makes it here (llvmpipe rounds toward zero): 10 bits of mantissa for
// normal halves, multiples of 2^-24 below 2^-14, at most the largest half.
vec4 roundToHalf(vec4 v)
{
    vec4 normal = uintBitsToFloat(floatBitsToUint(v) & uvec4(0xFFFFE000u));
    vec4 small = trunc(v * 16777216.0) / 16777216.0;
    return clamp(mix(normal, small, lessThan(abs(v), vec4(6.103515625e-05))), -65504.0, 65504.0);
}

void main()
{
    ivec3 size = imageSize(source);
    ivec3 p = ivec3(gl_GlobalInvocationID);
    int n = size.y;
    if (p.x >= size.x || p.y >= n / 4 || p.z >= size.z)
        return;
    int i = p.y;
    int halfSize = subSize / 2;
    vec4 x0 = imageLoad(source, ivec3(p.x, i, p.z));
    vec4 x1 = imageLoad(source, ivec3(p.x, i + n / 2, p.z));
    vec4 x2 = imageLoad(source, ivec3(p.x, i + n / 4, p.z));
    vec4 x3 = imageLoad(source, ivec3(p.x, i + 3 * (n / 4), p.z));
    int a = (i / halfSize) * subSize + i % halfSize;
    int b = a + n / 2;
    vec4 ta = roundToHalf(butterfly(a, subSize, x0, x1));
    vec4 tah = roundToHalf(butterfly(a + halfSize, subSize, x0, x1));
    vec4 tb = roundToHalf(butterfly(b, subSize, x2, x3));
    vec4 tbh = roundToHalf(butterfly(b + halfSize, subSize, x2, x3));
    int o = (a / subSize) * 2 * subSize + a % subSize;
    imageStore(target, ivec3(p.x, o, p.z), butterfly(o, 2 * subSize, ta, tb));
    imageStore(target, ivec3(p.x, o + subSize, p.z), butterfly(o + subSize, 2 * subSize, ta, tb));
    imageStore(target, ivec3(p.x, o + halfSize, p.z), butterfly(o + halfSize, 2 * subSize, tah, tbh));
    imageStore(target, ivec3(p.x, o + halfSize + subSize, p.z),
               butterfly(o + halfSize + subSize, 2 * subSize, tah, tbh));
}
