// Exponential variance shadow maps (EVSM): the depth warp, the moments a shadow-map texel keeps (positive warp, its
// square, negative warp, its square), the Chebyshev test, and the lookup in the sun's cascades.

uniform vec2 lightSpaceExponents; // positive and negative exponent (42, 42)
uniform bool shadowsOff;
layout(binding = 8) uniform sampler2DArray shadowMoments; // the cascades' moments, one layer per cascade

#define VSM_BIAS 0.0001
#define LIGHT_BLEEDING_REDUCTION 0.0

vec2 warpDepthEVSM(float depth)
{
    float d = 2.0 * depth - 1.0;
    return vec2(exp(lightSpaceExponents.x * d), -exp(-lightSpaceExponents.y * d));
}

vec4 computeEVSMMoments(float depth)
{
    vec2 w = warpDepthEVSM(depth);
    return vec4(w.x, w.x * w.x, w.y, w.y * w.y);
}

float chebyshevUpperBound(vec2 moments, float mean, float minVariance)
{
    float variance = max(moments.y - moments.x * moments.x, minVariance);
    float d = mean - moments.x;
    float pMax = variance / (variance + d * d);
    pMax = clamp((pMax - LIGHT_BLEEDING_REDUCTION) / (1.0 - LIGHT_BLEEDING_REDUCTION), 0.0, 1.0);
    return mean <= moments.x ? 1.0 : pMax;
}

// Light reaching a point of shadow-map depth `depth` (0..1) under filtered moments: 1 lit, 0 shadowed.
float shadowEVSM(vec4 moments, float depth)
{
    vec2 w = warpDepthEVSM(depth);
    vec2 minVariance = VSM_BIAS * lightSpaceExponents * vec2(w.x, -w.y);
    minVariance *= minVariance;
    float positive = chebyshevUpperBound(moments.xy, w.x, minVariance.x);
    float negative = chebyshevUpperBound(moments.zw, w.y, minVariance.y);
    return min(positive, negative);
}

bool isValidSplitRange(int cascade)
{
    vec4 range = splitRange[cascade];
    return range.y < 3.0e38 && range.x < range.y;
}

// Sun shadow at a camera-space position with its screen-space derivatives: the first valid cascade whose far
// bound lies beyond the point; no such cascade (or shadows off) leaves the point lit.
float getCascadeShadow(vec3 viewPosition, vec3 dPdx, vec3 dPdy)
{
    if (shadowsOff)
        return 1.0;
    float distance = -viewPosition.z;
    int cascade = -1;
    for (int i = 0; i < 4; ++i) {
        if (isValidSplitRange(i) && splitRange[i].y > distance) {
            cascade = i;
            break;
        }
    }
    if (cascade < 0)
        return 1.0;
    mat4 m = lightProjection[cascade];
    vec4 clip = m * vec4(viewPosition, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = ndc.xy * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || ndc.z > 1.0)
        return 1.0;
    vec4 cx = m * vec4(viewPosition + dPdx, 1.0);
    vec4 cy = m * vec4(viewPosition + dPdy, 1.0);
    vec2 dx = (cx.xy / cx.w * 0.5 + 0.5) - uv;
    vec2 dy = (cy.xy / cy.w * 0.5 + 0.5) - uv;
    vec4 moments = textureGrad(shadowMoments, vec3(uv, float(cascade)), dx, dy);
    return shadowEVSM(moments, clamp(ndc.z * 0.5 + 0.5, 0.0, 1.0));
}
