// Four radix-2 steps of the ocean's FFT in one dispatch, along x (ALONG_X 1) or y (ALONG_X 0): the steps of
// sub-transform sizes S, 2S, 4S and 8S with the arithmetic of four runs of waterfft_fftx.csh / waterfft_ffty.csh,
// every step but the last rounded to half floats as that step's image store rounds them, so the result is the same
// to the bit. Invocation i (i < N / 16) loads the 16 inputs i + u N / 16 and stores 16 outputs: the first two steps
// as waterfft_fftx2.csh does them for the four bases i + u N / 16 (u = 0-3), whose outputs o + u N / 4 + {0, S / 2,
// S, 3S / 2} are the inputs of the last two steps for the four bases o + {0, S / 2, S, 3S / 2}.
// An invocation does this for every layer with the same twiddles, which depend on i alone.
// On llvmpipe every dispatch waits for its slowest thread and every image access is a sampler call.

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba16f, binding = 0) readonly uniform image2DArray source;
layout(rgba16f, binding = 1) writeonly uniform image2DArray target;
layout(location = 1) uniform int subSize; // S, the first step's

vec2 cmul(vec2 a, vec2 b)
{
    return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// The twiddle of output m of the radix-2 step of the given sub-transform size, and that step's output from its
// even and odd inputs a and b with it.
vec2 twiddle(int m, int size)
{
    float angle = -6.28318530717958647692 * float(m) / float(size);
    return vec2(cos(angle), sin(angle));
}

vec4 butterfly(vec2 twiddle, vec4 a, vec4 b)
{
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

// The twiddles of two steps (sizes s and 2s) on the inputs i, i + N / 2, i + N / 4 and i + 3N / 4, as
// waterfft_fftx2.csh makes them: the first step's outputs a, a + s / 2, b = a + N / 2 and b + s / 2, then the second
// step's o, o + s, o + s / 2 and o + 3s / 2; o is returned in first.
struct TwoStepTwiddles
{
    vec2 w[8];
    int first;
};

TwoStepTwiddles twoStepTwiddles(int i, int s, int n)
{
    TwoStepTwiddles t;
    int halfSize = s / 2;
    int a = (i / halfSize) * s + i % halfSize;
    int b = a + n / 2;
    int o = (a / s) * 2 * s + a % s;
    t.w[0] = twiddle(a, s);
    t.w[1] = twiddle(a + halfSize, s);
    t.w[2] = twiddle(b, s);
    t.w[3] = twiddle(b + halfSize, s);
    t.w[4] = twiddle(o, 2 * s);
    t.w[5] = twiddle(o + s, 2 * s);
    t.w[6] = twiddle(o + halfSize, 2 * s);
    t.w[7] = twiddle(o + halfSize + s, 2 * s);
    t.first = o;
    return t;
}

// The two steps on x0-x3 (inputs i, i + N / 2, i + N / 4, i + 3N / 4): they become the outputs o, o + s, o + s / 2
// and o + 3s / 2.
void twoSteps(TwoStepTwiddles t, inout vec4 x0, inout vec4 x1, inout vec4 x2, inout vec4 x3)
{
    vec4 ta = roundToHalf(butterfly(t.w[0], x0, x1));
    vec4 tah = roundToHalf(butterfly(t.w[1], x0, x1));
    vec4 tb = roundToHalf(butterfly(t.w[2], x2, x3));
    vec4 tbh = roundToHalf(butterfly(t.w[3], x2, x3));
    x0 = butterfly(t.w[4], ta, tb);
    x1 = butterfly(t.w[5], ta, tb);
    x2 = butterfly(t.w[6], tah, tbh);
    x3 = butterfly(t.w[7], tah, tbh);
}

void main()
{
    ivec3 size = imageSize(source);
    ivec3 p = ivec3(gl_GlobalInvocationID);
#if ALONG_X
    int n = size.x;
    int i = p.x;
    int across = p.y;
#define AT(m) ivec3(m, across, layer)
#else
    int n = size.y;
    int i = p.y;
    int across = p.x;
#define AT(m) ivec3(across, m, layer)
#endif
    if (i >= n / 16 || across >= n)
        return;
    int q = n / 16;
    int s = subSize;
    // The twiddles depend on i alone: made once for every layer.
    TwoStepTwiddles first0 = twoStepTwiddles(i, s, n);
    TwoStepTwiddles first1 = twoStepTwiddles(i + q, s, n);
    TwoStepTwiddles first2 = twoStepTwiddles(i + 2 * q, s, n);
    TwoStepTwiddles first3 = twoStepTwiddles(i + 3 * q, s, n);
    int o = first0.first;
    TwoStepTwiddles second0 = twoStepTwiddles(o, 4 * s, n);
    TwoStepTwiddles second1 = twoStepTwiddles(o + s, 4 * s, n);
    TwoStepTwiddles second2 = twoStepTwiddles(o + s / 2, 4 * s, n);
    TwoStepTwiddles second3 = twoStepTwiddles(o + s + s / 2, 4 * s, n);
    int o0 = second0.first;
    int o1 = second1.first;
    int o2 = second2.first;
    int o3 = second3.first;
    for (int layer = 0; layer < size.z; ++layer) {
        // u-th base i + u q: inputs i + u q + {0, N / 2, N / 4, 3N / 4} in vu0-vu3.
        vec4 v00 = imageLoad(source, AT(i)), v01 = imageLoad(source, AT(i + 8 * q));
        vec4 v02 = imageLoad(source, AT(i + 4 * q)), v03 = imageLoad(source, AT(i + 12 * q));
        vec4 v10 = imageLoad(source, AT(i + q)), v11 = imageLoad(source, AT(i + 9 * q));
        vec4 v12 = imageLoad(source, AT(i + 5 * q)), v13 = imageLoad(source, AT(i + 13 * q));
        vec4 v20 = imageLoad(source, AT(i + 2 * q)), v21 = imageLoad(source, AT(i + 10 * q));
        vec4 v22 = imageLoad(source, AT(i + 6 * q)), v23 = imageLoad(source, AT(i + 14 * q));
        vec4 v30 = imageLoad(source, AT(i + 3 * q)), v31 = imageLoad(source, AT(i + 11 * q));
        vec4 v32 = imageLoad(source, AT(i + 7 * q)), v33 = imageLoad(source, AT(i + 15 * q));
        twoSteps(first0, v00, v01, v02, v03);
        twoSteps(first1, v10, v11, v12, v13);
        twoSteps(first2, v20, v21, v22, v23);
        twoSteps(first3, v30, v31, v32, v33);
        // Base u outputs o + u N / 4 + {0, S, S / 2, 3S / 2} in vu0-vu3. The last two steps' base o + d takes them
        // as inputs o + d + {0, N / 2, N / 4, 3N / 4}: u = 0, 2, 1, 3, rounded as a store rounds them.
        vec4 w00 = roundToHalf(v00), w01 = roundToHalf(v20), w02 = roundToHalf(v10), w03 = roundToHalf(v30);
        vec4 w10 = roundToHalf(v01), w11 = roundToHalf(v21), w12 = roundToHalf(v11), w13 = roundToHalf(v31);
        vec4 w20 = roundToHalf(v02), w21 = roundToHalf(v22), w22 = roundToHalf(v12), w23 = roundToHalf(v32);
        vec4 w30 = roundToHalf(v03), w31 = roundToHalf(v23), w32 = roundToHalf(v13), w33 = roundToHalf(v33);
        twoSteps(second0, w00, w01, w02, w03);
        twoSteps(second1, w10, w11, w12, w13);
        twoSteps(second2, w20, w21, w22, w23);
        twoSteps(second3, w30, w31, w32, w33);
        // Outputs o' + {0, 4S, 2S, 6S} of each base.
        imageStore(target, AT(o0), w00);
        imageStore(target, AT(o0 + 4 * s), w01);
        imageStore(target, AT(o0 + 2 * s), w02);
        imageStore(target, AT(o0 + 6 * s), w03);
        imageStore(target, AT(o1), w10);
        imageStore(target, AT(o1 + 4 * s), w11);
        imageStore(target, AT(o1 + 2 * s), w12);
        imageStore(target, AT(o1 + 6 * s), w13);
        imageStore(target, AT(o2), w20);
        imageStore(target, AT(o2 + 4 * s), w21);
        imageStore(target, AT(o2 + 2 * s), w22);
        imageStore(target, AT(o2 + 6 * s), w23);
        imageStore(target, AT(o3), w30);
        imageStore(target, AT(o3 + 4 * s), w31);
        imageStore(target, AT(o3 + 2 * s), w32);
        imageStore(target, AT(o3 + 6 * s), w33);
    }
}
