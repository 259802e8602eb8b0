// The half-resolution scattering results brought to a full-resolution sample: nine neighbouring half-size texels
// weighted by the sample's position inside its half texel, surfaces by depth likeness; the in-scattered light is
// averaged in the tone-mapped domain. Compiled after the shared declarations and the colour library.

layout(binding = 17) uniform sampler2DArray scatteringResult;    // in-scattered light x preexposition, layer 0
layout(binding = 18) uniform sampler2DArray transmittanceResult; // rgb transmittance, a cloud and fog shadow
layout(binding = 19) uniform sampler2D scatteringDepthLayer;     // view z of the surface, 0 for sky

uniform float upsampleWeights[36];
uniform bool atmoOff;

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
    float R = depthGradient > 0.0 ? depthGradient * renderSize.x / float(halfSize.x) : 0.00001;
    vec4 sumT = vec4(0.0);
    vec3 sumS = vec3(0.0);
    float sumW = 0.0;
    for (int n = 0; n < 9; ++n) {
        ivec2 q = clamp(base + ivec2(n % 3 - 1, n / 3 - 1), ivec2(0), halfSize - 1);
        float zn = texelFetch(scatteringDepthLayer, q, 0).r;
        if (sky != (zn == 0.0))
            continue;
        float w = upsampleWeights[set * 9 + n];
        if (!sky) {
            float likeness = clamp(1.0 - 0.5 * abs(viewZ - zn) / R, 0.0, 1.0);
            w *= likeness * likeness;
        }
        if (w <= 0.0)
            continue;
        vec3 s = texelFetch(scatteringResult, ivec3(q, 0), 0).rgb;
        sumS += w * s / (1.0 + getLuminance(s));
        sumT += w * texelFetch(transmittanceResult, ivec3(q, 0), 0);
        sumW += w;
    }
    if (sumW > 0.0) {
        transmittance = sumT / sumW;
        vec3 s = sumS / sumW;
        scattering = s / max(1.0 - getLuminance(s), 1e-4);
    } else {
        vec3 uv = vec3((vec2(pixel) + 0.5) / renderSize, 0.0);
        transmittance = textureLod(transmittanceResult, uv, 0.0);
        scattering = textureLod(scatteringResult, uv, 0.0).rgb;
    }
    scattering /= max(preexposition, 1e-20);
}
