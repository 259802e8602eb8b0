// Temporal resolve of the multisampled lit colour into the single-sample HDR resolved colour: a B-spline filter
// over the 3 x 3 neighbourhood's samples, reprojection of the previous resolved colour, variance clipping and an
// exposure-weighted blend. Defines: SAMPLE_COUNT (the filter's pair capacity: nine neighbours times the sample
// count), DITHER.

layout(local_size_x = 16, local_size_y = 16) in;

// The lit colour and the nearest depth are read as images: on a software rasteriser an image load costs less
// than a texel fetch through a sampler, and they return the same values.
layout(binding = 1, r11f_g11f_b10f) readonly uniform image2DMS litColor;
layout(binding = 2, r32f) readonly uniform image2D nearestDepth; // per-pixel depth of the nearest sample (0 = sky)
layout(binding = 1) uniform sampler2D resolvedVelocity;
layout(binding = 15) uniform sampler2D waterDepth;
layout(binding = 2) uniform sampler2D historyColor;
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2D resolvedColor;

// The filter's weight of each (neighbour, sample) slot, neighbour (row order from (-1, -1)) times the sample count
// plus sample; 0 for a slot without a pair. sampleCount: the number of pairs.
const int kSamples = SAMPLE_COUNT / 9;
uniform int sampleCount;
uniform float sampleWeights[SAMPLE_COUNT];
uniform bool EnableTemporalAA;
uniform float FrameBlendFactor; // weight of the history, 0.85

// gBuffer_func.glsl, colorSpaces.glsl
vec4 getViewPositionH(vec2 pixelCenter, float depth, vec2 renderSize);
vec2 getPreviousScreenPosition(vec4 viewPositionH, vec2 renderSize);
vec2 getCurrentScreenPosition(vec4 viewPositionH, vec2 renderSize);
vec3 dither_11_11_10(vec3 c, vec2 coord);

float maxComponent(vec3 c)
{
    return max(c.r, max(c.g, c.b));
}

// Catmull-Rom (sharpness 0.5) over the history from the centre and the four cross taps of its bilinear form, in the
// c / (1 + max(c)) domain so that a bright texel does not ring over its neighbours.
vec3 sampleHistory(vec2 uv, vec2 size)
{
    const float s = 0.5;
    vec2 pos = uv * size;
    vec2 c = floor(pos - 0.5) + 0.5;
    vec2 f = pos - c;
    vec2 f2 = f * f;
    vec2 f3 = f2 * f;
    vec2 w0 = -s * f3 + 2.0 * s * f2 - s * f;
    vec2 w1 = (2.0 - s) * f3 + (s - 3.0) * f2 + 1.0;
    vec2 w2 = (s - 2.0) * f3 + (3.0 - 2.0 * s) * f2 + s * f;
    vec2 w3 = s * f3 - s * f2;
    vec2 w12 = w1 + w2;
    vec2 t0 = (c - 1.0) / size;
    vec2 t12 = (c + w2 / w12) / size;
    vec2 t3 = (c + 2.0) / size;

    vec2 taps[5] = vec2[5](vec2(t12.x, t0.y), vec2(t0.x, t12.y), t12, vec2(t3.x, t12.y), vec2(t12.x, t3.y));
    float weights[5] = float[5](w12.x * w0.y, w0.x * w12.y, w12.x * w12.y, w3.x * w12.y, w12.x * w3.y);
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int i = 0; i < 5; ++i) {
        vec3 h = textureLod(historyColor, taps[i], 0.0).rgb;
        sum += weights[i] * h / (1.0 + maxComponent(h));
        weightSum += weights[i];
    }
    vec3 r = max(sum / weightSum, vec3(0.0));
    return r / (1.0 - min(maxComponent(r), 0.999));
}

// Moves h along the line to the box centre until it lies inside the box.
vec3 clipToBox(vec3 h, vec3 lo, vec3 hi)
{
    vec3 centre = 0.5 * (hi + lo);
    vec3 extent = 0.5 * (hi - lo) + 1e-6;
    vec3 v = h - centre;
    vec3 a = abs(v / extent);
    float m = max(a.x, max(a.y, a.z));
    return m > 1.0 ? centre + v / m : h;
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(resolvedColor);
    if (any(greaterThanEqual(p, size)))
        return;

    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    vec3 m1 = vec3(0.0);
    vec3 m2 = vec3(0.0);
    int n = min(sampleCount, SAMPLE_COUNT);
    // Pairs in the order of the filter's list; the loops' bounds and sample indices are constants.
    for (int neighbour = 0; neighbour < 9; ++neighbour) {
        ivec2 q = clamp(p + ivec2(neighbour % 3 - 1, neighbour / 3 - 1), ivec2(0), size - 1);
        for (int k = 0; k < kSamples; ++k) {
            float weight = sampleWeights[neighbour * kSamples + k];
            if (weight > 0.0) {
                vec3 c = max(imageLoad(litColor, q, k).rgb, vec3(0.0));
                float w = weight / (1.0 + maxComponent(c));
                sum += w * c;
                weightSum += w;
                m1 += c;
                m2 += c * c;
            }
        }
    }
    vec3 current = weightSum > 0.0 ? sum / weightSum : imageLoad(litColor, p, 0).rgb;
    vec3 result = current;

    if (EnableTemporalAA && n > 0) {
        // The closest surface of the neighbourhood (water surfaces count) carries the motion.
        float closest = -1.0;
        ivec2 closestPixel = p;
        bool closestIsWater = false;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                ivec2 q = clamp(p + ivec2(dx, dy), ivec2(0), size - 1);
                float d = imageLoad(nearestDepth, q).r;
                float w = texelFetch(waterDepth, q, 0).r;
                if (max(d, w) > closest) {
                    closest = max(d, w);
                    closestPixel = q;
                    closestIsWater = w > d;
                }
            }
        }
        vec2 sizeF = vec2(size);
        vec4 position = getViewPositionH(vec2(closestPixel) + 0.5, closest, sizeF);
        vec2 velocity = getCurrentScreenPosition(position, sizeF) - getPreviousScreenPosition(position, sizeF);
        if (closest > 0.0 && !closestIsWater)
            velocity += texelFetch(resolvedVelocity, closestPixel, 0).xy;
        vec2 uv = (vec2(p) + 0.5 - velocity) / sizeF;
        if (all(greaterThan(uv, vec2(0.0))) && all(lessThan(uv, vec2(1.0)))) {
            vec3 history = sampleHistory(uv, sizeF);
            if (!any(isnan(history)) && !any(isinf(history))) {
                vec3 mean = m1 / float(n);
                vec3 sigma = sqrt(max(m2 / float(n) - mean * mean, vec3(0.0)));
                history = clipToBox(history, mean - 1.5 * sigma, mean + 1.5 * sigma);
                float wc = (1.0 - FrameBlendFactor) / (1.0 + maxComponent(current));
                float wh = FrameBlendFactor / (1.0 + maxComponent(history));
                result = (current * wc + history * wh) / (wc + wh);
            }
        }
    }
#ifdef DITHER
    result = dither_11_11_10(result, vec2(p));
#endif
    imageStore(resolvedColor, p, vec4(result, 1.0));
}
