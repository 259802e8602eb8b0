// Depth of field, ring gather at the render size (a scatter-as-gather bokeh): per pixel the dilated tile
// (min CoC, max CoC) picks the path. Rings i = 1 .. n - 1 hold 8i samples taken as 4i mirrored pairs about the
// jittered centre, radius k / (n - 0.5) x i, odd rings rotated by half a step; every sample of a pass reads mip
// level max(0, round(log2(k / (n - 0.5)))); sample weight 32^2 / max(CoC^2, 2^(mip + 1)); a sample counts for a
// ring border b by clamp((|CoC| - b) / 2^mip + 0.5, 0, 1).
// - Trivial tile (max |CoC| < 1): colour 0, alpha 0.
// - Fast tile ((max - min) <= 5 % of |max|): plain average of all samples, alpha clamp(k - 1, 0, 1).
// - Otherwise a foreground field (min < 0: front and back layers) over a background field (max > 0: rings merged
//   from the outside in with occlusion), output colour = fg + (1 - fg opacity) x bg, alpha likewise.
// Colours are written premultiplied by their alpha (colour 0), the alpha to colour 1.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outAlpha;

layout(binding = 0) uniform sampler2D colorChain;   // aligned size, mip chain
layout(binding = 1) uniform sampler2D cocChain;     // aligned size, mip chain
layout(binding = 2) uniform sampler2D dilatedTiles; // (min CoC, max CoC) per 16 x 16 tile
uniform vec4 ringCounts = vec4(5.0, 5.0, 5.0, 0.0); // foreground, background, fast
uniform vec2 cocToTexelScale;                       // 1 / aligned size
uniform float cocToPixelScale = 1.0;

const float TWO_PI = 6.28318530718;

float gMip;
vec2 gCentre;

float sampleWeight(float coc)
{
    return 1024.0 / max(coc * coc, exp2(gMip + 1.0));
}

float borderCount(float coc, float border)
{
    return clamp((abs(coc) - border) / exp2(gMip) + 0.5, 0.0, 1.0);
}

vec3 colorAt(vec2 uv)
{
    return textureLod(colorChain, uv, gMip).rgb;
}

float cocAt(vec2 uv)
{
    return textureLod(cocChain, uv, gMip).r * cocToPixelScale;
}

// Offset (texel units of the aligned size) of sample j of ring i.
vec2 ringOffset(int i, int j, float step)
{
    float angle = (float(j) + ((i & 1) == 1 ? 0.5 : 0.0)) * TWO_PI / float(8 * i);
    return vec2(cos(angle), sin(angle)) * float(i) * step;
}

int ringsFor(float configured, float k)
{
    return max(1, int(min(configured, ceil(k + 0.5))));
}

void setUp(float k, int n, vec2 uv, vec2 pixel)
{
    float step = k / (float(n) - 0.5);
    gMip = max(0.0, round(log2(max(step, 1e-6))));
    gMip = min(gMip, float(textureQueryLevels(colorChain) - 1));
    float angle = TWO_PI * interleavedGradientNoise(pixel);
    float radius = 0.5 * sqrt(interleavedGradientNoise(pixel * vec2(5099.0, 3499.0)));
    gCentre = uv + vec2(cos(angle), sin(angle)) * radius * step * cocToTexelScale;
}

void main()
{
    vec2 pixel = gl_FragCoord.xy;
    vec2 uv = pixel * cocToTexelScale;
    vec2 tile = texelFetch(dilatedTiles, min(ivec2(pixel) / 16, textureSize(dilatedTiles, 0) - 1), 0).rg;
    float mn = tile.x, mx = tile.y;
    outColor = vec4(0.0);
    outAlpha = vec4(0.0);
    if (max(abs(mn), abs(mx)) < 1.0)
        return;

    if (mx - mn <= 0.05 * abs(mx)) {
        float k = 0.5 * (abs(mn) + abs(mx));
        int n = ringsFor(ringCounts.z, k);
        setUp(k, n, uv, pixel);
        float step = k / (float(n) - 0.5);
        vec3 sum = colorAt(gCentre);
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < 4 * i; ++j) {
                vec2 o = ringOffset(i, j, step) * cocToTexelScale;
                sum += colorAt(gCentre + o) + colorAt(gCentre - o);
            }
        float alpha = clamp(k - 1.0, 0.0, 1.0);
        float count = float((2 * n - 1) * (2 * n - 1));
        outColor = vec4(sum / count * alpha, 1.0);
        outAlpha = vec4(alpha);
        return;
    }

    float centreCoc = textureLod(cocChain, uv, 0.0).r * cocToPixelScale;
    // Foreground: samples in front of the focus range, split into a front and a back layer.
    vec3 fg = vec3(0.0);
    float fgOpacity = 0.0;
    if (mn < 0.0) {
        float k = -mn;
        int n = ringsFor(ringCounts.x, k);
        setUp(k, n, uv, pixel);
        float step = k / (float(n) - 0.5);
        vec4 front = vec4(0.0), back = vec4(0.0); // rgb weighted sum, weight
        float c0 = cocAt(gCentre);
        if (c0 < 0.0) {
            float w = sampleWeight(c0) * borderCount(c0, 0.0);
            float b = clamp((c0 - mn - 2.0) / 2.0, 0.0, 1.0);
            vec3 c = colorAt(gCentre);
            front += vec4(c, 1.0) * w * (1.0 - b);
            back += vec4(c, 1.0) * w * b;
        }
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < 4 * i; ++j) {
                vec2 o = ringOffset(i, j, step) * cocToTexelScale;
                float coc = min(cocAt(gCentre + o), cocAt(gCentre - o));
                if (coc >= 0.0)
                    continue;
                float w = sampleWeight(coc) * borderCount(coc, float(i) * step);
                float b = clamp((coc - mn - 2.0) / 2.0, 0.0, 1.0);
                vec3 c = colorAt(gCentre + o) + colorAt(gCentre - o);
                front += vec4(c, 2.0) * w * (1.0 - b);
                back += vec4(c, 2.0) * w * b;
            }
        float count = float((2 * n - 1) * (2 * n - 1));
        float kernelArea = sampleWeight(k * (float(n) + 0.5) / float(n)) * count;
        float fo = clamp(front.a / kernelArea, 0.0, 1.0);
        float bo = clamp(back.a / kernelArea, 0.0, 1.0);
        vec3 fc = front.a > 0.0 ? front.rgb / front.a : vec3(0.0);
        vec3 bc = back.a > 0.0 ? back.rgb / back.a : vec3(0.0);
        fg = fc * fo + bc * bo * (1.0 - fo);
        fgOpacity = 1.0 - (1.0 - fo) * (1.0 - bo);
    }
    // Background: samples behind the focus range, rings merged from the outside in.
    vec3 bg = vec3(0.0);
    float bgOpacity = 0.0;
    float k = abs(centreCoc);
    if (mx > 0.0 && k >= 1.0) {
        int n = ringsFor(ringCounts.y, k);
        setUp(k, n, uv, pixel);
        float step = k / (float(n) - 0.5);
        vec4 sum = vec4(0.0);
        float previousAverage = 0.0;
        for (int i = n - 1; i >= 0; --i) {
            vec4 ring = vec4(0.0);
            float cocSum = 0.0, hits = 0.0;
            int count = i == 0 ? 1 : 8 * i;
            for (int j = 0; j < max(1, 4 * i); ++j) {
                vec2 o = i == 0 ? vec2(0.0) : ringOffset(i, j, step) * cocToTexelScale;
                for (int s = 0; s < (i == 0 ? 1 : 2); ++s) {
                    vec2 q = s == 0 ? gCentre + o : gCentre - o;
                    float coc = cocAt(q);
                    if (coc <= 0.0)
                        continue;
                    float w = sampleWeight(coc) * borderCount(coc, float(i) * step);
                    ring += vec4(colorAt(q), 1.0) * w;
                    cocSum += coc;
                    hits += 1.0;
                }
            }
            if (hits == 0.0)
                continue;
            float average = cocSum / hits;
            float misses = float(count) - hits;
            float occlusion = i == n - 1 ? 0.0
                                         : (1.0 - misses / float(count)) * clamp(previousAverage - average, 0.0, 1.0);
            sum = sum * (1.0 - occlusion) + ring;
            previousAverage = average;
        }
        float kernelArea = sampleWeight(k * (float(n) + 0.5) / float(n));
        bgOpacity = clamp(sum.a / kernelArea, 0.0, 1.0) * smoothstep(1.0, 2.0, k);
        bg = sum.a > 0.0 ? sum.rgb / sum.a * bgOpacity : vec3(0.0);
    }
    if (fgOpacity > 0.0 && bgOpacity == 0.0)
        fgOpacity = max(fgOpacity, clamp(abs(centreCoc) - 1.0, 0.0, 1.0));
    outColor = vec4(fg + (1.0 - fgOpacity) * bg, 1.0);
    outAlpha = vec4(fgOpacity + (1.0 - fgOpacity) * bgOpacity);
}
