// The half-resolution scattering results brought to a full-resolution sample: nine neighbouring half-size texels
// weighted by the sample's position inside its half texel, surfaces by depth likeness; the in-scattered light is
// averaged in the tone-mapped domain. Compiled after the shared declarations and the colour library.

layout(binding = 17) uniform sampler2DArray scatteringResult;    // in-scattered light x preexposition, layer 0
layout(binding = 18) uniform sampler2DArray transmittanceResult; // rgb transmittance, a cloud and fog shadow
layout(binding = 19) uniform sampler2D scatteringDepthLayer;     // view z of the surface, 0 for sky

uniform float upsampleWeights[36];
uniform bool atmoOff;

// One surface (or the sky) being upsampled: its sums over the neighbours.
struct UpsampleSums
{
    vec4 transmittance;
    vec3 scattering; // tone-mapped domain
    float weight;
};

// Adds neighbour n (half-size view z zn, its results s and t) to a surface's sums: sky neighbours for the sky,
// others for surfaces, weighted by the sub-position set and, for surfaces, by depth likeness (R: see below).
void upsampleAdd(inout UpsampleSums sums, int set, int n, float zn, vec3 s, vec4 t, float viewZ, float R, bool sky)
{
    if (sky != (zn == 0.0))
        return;
    float w = upsampleWeights[set * 9 + n];
    if (!sky) {
        float likeness = clamp(1.0 - 0.5 * abs(viewZ - zn) / R, 0.0, 1.0);
        w *= likeness * likeness;
    }
    if (w <= 0.0)
        return;
    sums.scattering += w * s / (1.0 + getLuminance(s));
    sums.transmittance += w * t;
    sums.weight += w;
}

// The sums' averages; without any weight the bilinear results at the pixel centre (centreT, centreS).
void upsampleFinish(UpsampleSums sums, vec4 centreT, vec3 centreS, out vec4 transmittance, out vec3 scattering)
{
    if (sums.weight > 0.0) {
        transmittance = sums.transmittance / sums.weight;
        vec3 s = sums.scattering / sums.weight;
        scattering = s / max(1.0 - getLuminance(s), 1e-4);
    } else {
        transmittance = centreT;
        scattering = centreS;
    }
    scattering /= max(preexposition, 1e-20);
}

float upsampleLikenessRange(float depthGradient, vec2 renderSize, ivec2 halfSize)
{
    return depthGradient > 0.0 ? depthGradient * renderSize.x / float(halfSize.x) : 0.00001;
}

// Transmittance (alpha: cloud and fog shadow) and in-scattered light at a full-resolution pixel. viewZ and
// depthGradient (Earth radii) describe the sample's surface; sky samples pass sky = true.
void upsampleScattering(ivec2 pixel, float viewZ, float depthGradient, bool sky, vec2 renderSize,
                        out vec4 transmittance, out vec3 scattering)
{
    transmittance = vec4(1.0);
    scattering = vec3(0.0);
    if (atmoOff)
        return;
    ivec2 halfSize = textureSize(scatteringDepthLayer, 0);
    ivec2 base = pixel >> 1;
    int set = (pixel.x & 1) + 2 * (pixel.y & 1);
    float R = upsampleLikenessRange(depthGradient, renderSize, halfSize);
    UpsampleSums sums = UpsampleSums(vec4(0.0), vec3(0.0), 0.0);
    for (int n = 0; n < 9; ++n) {
        ivec2 q = clamp(base + ivec2(n % 3 - 1, n / 3 - 1), ivec2(0), halfSize - 1);
        float zn = texelFetch(scatteringDepthLayer, q, 0).r;
        vec3 s = texelFetch(scatteringResult, ivec3(q, 0), 0).rgb;
        vec4 t = texelFetch(transmittanceResult, ivec3(q, 0), 0);
        upsampleAdd(sums, set, n, zn, s, t, viewZ, R, sky);
    }
    vec3 uv = vec3((vec2(pixel) + 0.5) / renderSize, 0.0);
    upsampleFinish(sums, textureLod(transmittanceResult, uv, 0.0), textureLod(scatteringResult, uv, 0.0).rgb,
                   transmittance, scattering);
}

// The same for two surfaces seen at one pixel (a water surface and what lies under or behind it): the neighbours
// are read once for both.
void upsampleScattering2(ivec2 pixel, float viewZ0, float depthGradient0, bool sky0, float viewZ1,
                         float depthGradient1, bool sky1, vec2 renderSize, out vec4 transmittance0,
                         out vec3 scattering0, out vec4 transmittance1, out vec3 scattering1)
{
    transmittance0 = vec4(1.0);
    scattering0 = vec3(0.0);
    transmittance1 = vec4(1.0);
    scattering1 = vec3(0.0);
    if (atmoOff)
        return;
    ivec2 halfSize = textureSize(scatteringDepthLayer, 0);
    ivec2 base = pixel >> 1;
    int set = (pixel.x & 1) + 2 * (pixel.y & 1);
    float R0 = upsampleLikenessRange(depthGradient0, renderSize, halfSize);
    float R1 = upsampleLikenessRange(depthGradient1, renderSize, halfSize);
    UpsampleSums sums0 = UpsampleSums(vec4(0.0), vec3(0.0), 0.0);
    UpsampleSums sums1 = UpsampleSums(vec4(0.0), vec3(0.0), 0.0);
    for (int n = 0; n < 9; ++n) {
        ivec2 q = clamp(base + ivec2(n % 3 - 1, n / 3 - 1), ivec2(0), halfSize - 1);
        float zn = texelFetch(scatteringDepthLayer, q, 0).r;
        vec3 s = texelFetch(scatteringResult, ivec3(q, 0), 0).rgb;
        vec4 t = texelFetch(transmittanceResult, ivec3(q, 0), 0);
        upsampleAdd(sums0, set, n, zn, s, t, viewZ0, R0, sky0);
        upsampleAdd(sums1, set, n, zn, s, t, viewZ1, R1, sky1);
    }
    vec3 uv = vec3((vec2(pixel) + 0.5) / renderSize, 0.0);
    vec4 centreT = textureLod(transmittanceResult, uv, 0.0);
    vec3 centreS = textureLod(scatteringResult, uv, 0.0).rgb;
    upsampleFinish(sums0, centreT, centreS, transmittance0, scattering0);
    upsampleFinish(sums1, centreT, centreS, transmittance1, scattering1);
}
