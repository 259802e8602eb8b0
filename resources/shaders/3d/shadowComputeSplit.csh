// Sun shadow cascades. Mode 0 (before the partition pass): clears every cascade's light-space bounds and range and
// fits up to four cascades to the frame's visible depth range on a logarithmic split. Mode 1 (after it): builds
// each valid cascade's projection from its bounds, orthographic or with a light-space perspective warp, and a
// fifth orthographic projection around all of them.

layout(local_size_x = 4) in;

uniform int mode;
uniform bool useLISPSM;
layout(location = 1) uniform vec3 shadowMapSize;

layout(std430, binding = 1) buffer SplitData
{
    vec4 splits[4]; // |view z| near, far, 0, 0
};
layout(std430, binding = 2) buffer LightProjections
{
    mat4 projections[5];
};
// Per cascade: light-space minimum x, y, z, |view z| then the maximum, as order-preserving integers.
layout(std430, binding = 9) buffer SplitBounds
{
    int splitBounds[32];
};

const float INFINITY = uintBitsToFloat(0x7F800000u);

// Maps the box [lo, hi] to -1..1, with +z (towards the light) at depth -1.
mat4 orthoFit(vec3 lo, vec3 hi)
{
    vec3 e = max(hi - lo, vec3(1e-12));
    return mat4(2.0 / e.x, 0.0, 0.0, 0.0, 0.0, 2.0 / e.y, 0.0, 0.0, 0.0, 0.0, -2.0 / e.z, 0.0,
                -(hi.x + lo.x) / e.x, -(hi.y + lo.y) / e.y, (hi.z + lo.z) / e.z, 1.0);
}

mat4 cascadeProjection(vec3 lo, vec3 hi, float minDistance, vec2 range)
{
    // one texel of margin so that filtered lookups at the border stay inside the cascade
    vec2 texel = (hi.xy - lo.xy) / max(shadowMapSize.xy, vec2(1.0));
    lo.xy -= texel;
    hi.xy += texel;
    // Casters between the box and the light are clamped onto the near plane; a little room on the light's side
    // keeps the receivers nearest to the light behind them.
    float zMargin = 0.05 * (hi.z - lo.z) + 0.001 * camera.metersToUnits;
    lo.z -= zMargin;
    hi.z += zMargin;
    vec3 viewInLight = mat3(camera.cameraToLight) * vec3(0.0, 0.0, -1.0);
    float sinGamma = sqrt(max(0.0, 1.0 - viewInLight.z * viewInLight.z));
    // Looking nearly along the light the warp has no direction to work along: plain orthographic.
    if (!useLISPSM || sinGamma < 0.05)
        return orthoFit(lo, hi) * camera.cameraToLight;

    float extentY = hi.y - lo.y;
    float z0 = minDistance;
    float z1 = z0 + extentY * sinGamma;
    float n = (z0 + sqrt(max(z0, range.x) * min(z1, range.y))) / sinGamma;
    float f = n + extentY;
    float a = (f + n) / (f - n);
    float b = -2.0 * f * n / (f - n);
    vec3 centre = vec3(0.5 * (lo.x + hi.x), lo.y - n, 0.5 * (lo.z + hi.z));
    mat4 warp = mat4(1.0, 0.0, 0.0, 0.0, 0.0, a, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, b, 0.0, 0.0);
    mat4 toCentre = mat4(1.0);
    toCentre[3] = vec4(-centre, 1.0);
    mat4 m = warp * toCentre;
    vec3 wlo = vec3(1e30);
    vec3 whi = vec3(-1e30);
    for (int c = 0; c < 8; ++c) {
        vec4 q = m * vec4(mix(lo, hi, vec3(c & 1, (c >> 1) & 1, (c >> 2) & 1)), 1.0);
        wlo = min(wlo, q.xyz / q.w);
        whi = max(whi, q.xyz / q.w);
    }
    return orthoFit(wlo, whi) * m * camera.cameraToLight;
}

bool cascadeBox(int i, out vec4 lo, out vec4 hi)
{
    for (int k = 0; k < 4; ++k) {
        lo[k] = orderedIntToFloat(splitBounds[8 * i + k]);
        hi[k] = orderedIntToFloat(splitBounds[8 * i + 4 + k]);
    }
    return splits[i].y < 3.0e38 && all(lessThanEqual(lo, hi));
}

void main()
{
    int i = int(gl_LocalInvocationIndex);
    if (mode == 0) {
        for (int k = 0; k < 4; ++k) {
            splitBounds[8 * i + k] = floatToOrderedInt(INFINITY);
            splitBounds[8 * i + 4 + k] = floatToOrderedInt(-INFINITY);
        }
        splits[i] = vec4(INFINITY, INFINITY, 0.0, 0.0);
        float maxDepth = uintBitsToFloat(minMaxDepthBits.z);
        float minNonZeroDepth = uintBitsToFloat(minMaxDepthBits.y);
        if (maxDepth <= 0.0)
            return; // nothing on screen: no cascade
        float near = camera.nearPlane / maxDepth;
        float far = camera.nearPlane / minNonZeroDepth;
        int lg = int(round(log2(far / near)));
        int count = clamp(lg, 1, 4);
        if (lg > 4) {
            near = max(near, 10.0 * METERS_TO_UNITS);
            far = min(far, 400.0 * near);
        }
        if (i < count) {
            float ratio = far / near;
            splits[i] = vec4(near * pow(ratio, float(i) / float(count)), near * pow(ratio, float(i + 1) / float(count)),
                             0.0, 0.0);
        }
        return;
    }

    vec4 lo;
    vec4 hi;
    projections[i] = cascadeBox(i, lo, hi) ? cascadeProjection(lo.xyz, hi.xyz, lo.w, splits[i].xy) : mat4(0.0);
    if (i == 0) {
        vec3 allLo = vec3(1e30);
        vec3 allHi = vec3(-1e30);
        bool any_ = false;
        for (int c = 0; c < 4; ++c) {
            if (cascadeBox(c, lo, hi)) {
                allLo = min(allLo, lo.xyz);
                allHi = max(allHi, hi.xyz);
                any_ = true;
            }
        }
        projections[4] = any_ ? orthoFit(allLo, allHi) * camera.cameraToLight : mat4(0.0);
    }
}
