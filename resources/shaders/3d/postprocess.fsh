// Output post-process: exposure, tone curve (a subroutine chosen by the global settings), pre-gamma, optional
// greyscale, sRGB encoding, luma sharpening and an 8-bit dither; Rec. 601 luma in alpha.

in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D resolvedColor;
uniform bool grayscale;
uniform bool sharpen;

struct GlobalSettings
{
    int tonemappingAlgorithm;
    float expoCorrection;
    float gammaPreCorrection;
    float preexposeFactor;
    float artificialLightIntensityFactor;
    float sunLuminanceIntensityFactor;
    float sunGlowLuminanceIntensityFactor;
    float sunGlowRadiusFactor;
    float moonLuminanceIntensityFactor;
    float moonIlluminanceIntensityFactor;
    float starLuminanceIntensityFactor;
    float lightImpostersLuminanceIntensityFactor;
    float lightsAutoSwitchOffIlluminanceThreshold;
    float twilightIlluminanceThreshold;
    float skyLuminanceFactor;
    float aerialPerspectiveLuminanceFactor;
    float ambientIntensityFactor;
    float cloudAmbientFactor;
    float cloudAmbientColorMixFactor;
    float fogAmbientColorMixFactor;
    float fogScatteringFactor;
    float volumetricLightScatteringIntensityFactor;
    float luminanceThreshold;
    float lightmapIntensityFactor;
    float custom1;
    float custom2;
    float custom3;
    float custom4;
    float custom5;
};
layout(std140, binding = 7) uniform GlobalSettingsBlock
{
    GlobalSettings globalSettings;
};

// colorSpaces.glsl, sharpen.glsl
float getLuminance(vec3 c);
vec3 linearToSRGB(vec3 c);
vec3 ditherSRGB8(vec3 c, vec2 uv);
vec3 lumaSharpen(vec2 uv, vec2 texelSize, vec3 original);

// TONE_MAPPING (the name of one curve below): a program with that curve alone, for the frames that use it. A
// software rasteriser runs every branch of a shader, so the subroutine's choice costs all the curves in every tap.
#ifdef TONE_MAPPING
#define TONE_CURVE(i)
#else
subroutine vec3 ToneMapping(vec3 c);
layout(location = 0) subroutine uniform ToneMapping toneMapping;
#define TONE_CURVE(i) layout(index = i) subroutine(ToneMapping)
#endif

TONE_CURVE(0) vec3 toneLinear(vec3 c)
{
    return c;
}

TONE_CURVE(1) vec3 toneExponential(vec3 c)
{
    return 1.0 - exp(-c);
}

// The curve of Hejl and Burgess-Dawson carries the display gamma; it is taken back to linear light because the
// sRGB encoding follows.
TONE_CURVE(2) vec3 toneHejlDawson(vec3 c)
{
    vec3 x = max(vec3(0.0), c - 0.004);
    vec3 y = (x * (6.2 * x + 0.5)) / (x * (6.2 * x + 1.7) + 0.06);
    return pow(y, vec3(2.2));
}

TONE_CURVE(3) vec3 toneAcesFilm(vec3 c)
{
    vec3 x = c * 0.6;
    return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

TONE_CURVE(4) vec3 toneReinhard(vec3 c)
{
    return c / (1.0 + c);
}

vec3 uncharted2Curve(vec3 x)
{
    const float A = 0.15, B = 0.50, C = 0.10, D = 0.20, E = 0.02, F = 0.30;
    return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
}

TONE_CURVE(5) vec3 toneUncharted2(vec3 c)
{
    return uncharted2Curve(2.0 * c) / uncharted2Curve(vec3(11.2));
}

TONE_CURVE(6) vec3 toneAcesFitted(vec3 c)
{
    // rows of the input and output matrices
    vec3 v = vec3(dot(vec3(0.59719, 0.35458, 0.04823), c), dot(vec3(0.07600, 0.90834, 0.01566), c),
                  dot(vec3(0.02840, 0.13383, 0.83777), c));
    v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.4329510) + 0.238081);
    v = vec3(dot(vec3(1.60475, -0.53108, -0.07367), v), dot(vec3(-0.10208, 1.10813, -0.00605), v),
             dot(vec3(-0.00327, -0.07276, 1.07602), v));
    return clamp(v, 0.0, 1.0);
}

TONE_CURVE(8) vec3 toneLuminanceExponential(vec3 c)
{
    float l = getLuminance(c);
    return l > 0.0 ? c * ((1.0 - exp(-l)) / l) : vec3(0.0);
}

vec3 preparedColor(vec2 uv)
{
    vec3 c = max(textureLod(resolvedColor, uv, 0.0).rgb, vec3(0.0)) * globalSettings.expoCorrection;
#ifdef TONE_MAPPING
    c = max(TONE_MAPPING(c), vec3(0.0));
#else
    c = max(toneMapping(c), vec3(0.0));
#endif
    c = pow(c, vec3(globalSettings.gammaPreCorrection));
    if (grayscale)
        c = vec3(getLuminance(c));
    return linearToSRGB(c);
}

void main()
{
    vec3 c = preparedColor(fullScreenUV);
    if (sharpen)
        c = lumaSharpen(fullScreenUV, 1.0 / vec2(textureSize(resolvedColor, 0)), c);
    c = ditherSRGB8(c, gl_FragCoord.xy);
    outColor = vec4(c, dot(c, vec3(0.299, 0.587, 0.114)));
}
