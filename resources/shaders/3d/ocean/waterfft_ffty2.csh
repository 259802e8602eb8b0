// Two radix-2 steps of the ocean's FFT along y in one dispatch: the steps of sub-transform sizes S and 2S, with the
// arithmetic of two runs of waterfft_ffty.csh, the first step's values rounded to half floats as that step stores
// them, so the result is the same to the bit. Invocation j (j < N / 2) makes the first step's outputs j and
// j + N / 2, the odd and even inputs of the second step's outputs m = floor(j / S) 2S + j mod S and m + S.
// On llvmpipe every dispatch waits for its slowest thread: half the dispatches, half the waits.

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
    if (p.x >= size.x || p.y >= n / 2 || p.z >= size.z)
        return;
    int halfSize = subSize / 2;
    int j = p.y;
    int k = j + n / 2;
    int evenJ = (j / subSize) * halfSize + j % halfSize;
    int evenK = (k / subSize) * halfSize + k % halfSize;
    vec4 tj = roundToHalf(butterfly(j, subSize, imageLoad(source, ivec3(p.x, evenJ, p.z)),
                                    imageLoad(source, ivec3(p.x, evenJ + n / 2, p.z))));
    vec4 tk = roundToHalf(butterfly(k, subSize, imageLoad(source, ivec3(p.x, evenK, p.z)),
                                    imageLoad(source, ivec3(p.x, evenK + n / 2, p.z))));
    int m = (j / subSize) * 2 * subSize + j % subSize;
    imageStore(target, ivec3(p.x, m, p.z), butterfly(m, 2 * subSize, tj, tk));
    imageStore(target, ivec3(p.x, m + subSize, p.z), butterfly(m + subSize, 2 * subSize, tj, tk));
}
