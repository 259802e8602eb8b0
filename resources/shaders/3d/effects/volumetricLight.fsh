// The halo of a light in haze along the view ray through this fragment (on the far side of the halo box): the ray,
// in the light's frame in metres, is cut to the halo sphere, to the light's half spaces, to its cone or frustum and
// to the scene depth; 32 samples of the light's intensity times the fog phase, trapezoidal, with the haze's
// transmittance. Output (scattering, transmittance) for additive blending; the reverse depth of the segment start
// goes into image 6 by atomic maximum (float bits).
flat in int gInstance;
in vec3 gPosition;

layout(binding = 20) uniform sampler2D sceneDepth; // reverse depth, 0 = sky
layout(binding = 6, r32ui) coherent uniform uimage2D haloDepth;
layout(location = 0) out vec4 fragColor;

// Cuts [t0, t1] to the points of o + t d with dot(n, p) >= 0.
void cutHalfSpace(vec3 n, vec3 o, vec3 d, inout float t0, inout float t1)
{
    float a = dot(n, o);
    float b = dot(n, d);
    if (abs(b) < 1e-12) {
        if (a < 0.0)
            t1 = -1.0;
        return;
    }
    float t = -a / b;
    if (b > 0.0)
        t0 = max(t0, t);
    else
        t1 = min(t1, t);
}

// Cuts [t0, t1] to the forward cone x^2 >= cy y^2 + cz z^2, x >= 0 (a convex set: one interval).
void cutCone(float cy, float cz, vec3 o, vec3 d, inout float t0, inout float t1)
{
    float A = d.x * d.x - cy * d.y * d.y - cz * d.z * d.z;
    float B = 2.0 * (o.x * d.x - cy * o.y * d.y - cz * o.z * d.z);
    float C = o.x * o.x - cy * o.y * o.y - cz * o.z * o.z;
    float lo = -1e30;
    float hi = 1e30;
    if (abs(A) < 1e-9) {
        if (abs(B) < 1e-12) {
            if (C < 0.0)
                hi = -1e30;
        } else if (B > 0.0) {
            lo = -C / B;
        } else {
            hi = -C / B;
        }
    } else {
        float disc = B * B - 4.0 * A * C;
        if (disc < 0.0) {
            if (A < 0.0)
                hi = -1e30;
        } else {
            float s = sqrt(disc);
            float r1 = (-B - s) / (2.0 * A);
            float r2 = (-B + s) / (2.0 * A);
            float a = min(r1, r2);
            float b = max(r1, r2);
            if (A < 0.0) {
                lo = a;
                hi = b;
            } else {
                // Inside the double cone outside [a, b]: the forward nappe (x >= 0) is one of the two sides.
                if (o.x + (a - 1.0) * d.x >= 0.0)
                    hi = a;
                else
                    lo = b;
            }
        }
    }
    t0 = max(t0, lo);
    t1 = min(t1, hi);
}

// The light's intensity at a point of its frame (metres): distribution, haze extinction and the range falloff of
// the halo radius.
float haloIntensity(Light light, LightInstance inst, vec3 p)
{
    float d = length(p);
    if (!(d > 0.0) || d > inst.maxHaloRadiusMeters)
        return 0.0;
    float falloff = clamp(1.0 - pow(d / inst.maxHaloRadiusMeters, 4.0), 0.0, 1.0);
    return getLightDistribution(light, p / d) * exp(-inst.hazeSigmaMeters * d) * falloff
           / pow(max(inst.minRangeMeters, d), 2.0);
}

void main()
{
    LightInstance inst = lightInstances[gInstance];
    Light light = lightAt(inst.lightIndex);
    mat3 axes = mat3(inst.modelViewMatrix);
    mat3 frame = mat3(normalize(axes[0]), normalize(axes[1]), normalize(axes[2]));
    vec3 centre = inst.modelViewMatrix[3];
    vec3 rayDir = normalize(gPosition);
    // The ray in the light's frame, metres.
    vec3 o = transpose(frame) * (-centre) * camera.unitsToMeters;
    vec3 d = transpose(frame) * rayDir;
    float t0 = 0.0;
    float t1 = length(gPosition) * camera.unitsToMeters;
    float R = inst.maxHaloRadiusMeters;
    // The halo sphere.
    float b = dot(o, d);
    float c = dot(o, o) - R * R;
    float disc = b * b - c;
    if (disc <= 0.0)
        discard;
    float s = sqrt(disc);
    t0 = max(t0, -b - s);
    t1 = min(t1, -b + s);
    if (light.type != SPHERE_LIGHT)
        cutHalfSpace(vec3(1.0, 0.0, 0.0), o, d, t0, t1);
    if ((light.flags & CULL_Y_FLAG) != 0u)
        cutHalfSpace(vec3(0.0, 1.0, 0.0), o, d, t0, t1);
    if ((light.flags & CULL_Z_FLAG) != 0u)
        cutHalfSpace(vec3(0.0, 0.0, 1.0), o, d, t0, t1);
    float cy = cotangent2(light.cosAngles.x);
    float cz = cotangent2(light.cosAngles.y);
    if (light.type == CONE_LIGHT) {
        cutCone(cy, cz, o, d, t0, t1);
    } else if (light.type == FRUSTUM_LIGHT) {
        float ty = inversesqrt(max(cy, 1e-12)); // tangents of the half angles
        float tz = inversesqrt(max(cz, 1e-12));
        cutHalfSpace(vec3(ty, -1.0, 0.0), o, d, t0, t1);
        cutHalfSpace(vec3(ty, 1.0, 0.0), o, d, t0, t1);
        cutHalfSpace(vec3(tz, 0.0, -1.0), o, d, t0, t1);
        cutHalfSpace(vec3(tz, 0.0, 1.0), o, d, t0, t1);
    }
    // The scene depth.
    ivec2 depthSize = textureSize(sceneDepth, 0);
    vec2 viewport = vec2(camera.viewport.zw);
    if (depthSize.x > 0 && viewport.x > 0.0) {
        ivec2 texel = clamp(ivec2(gl_FragCoord.xy * vec2(depthSize) / viewport), ivec2(0), depthSize - 1);
        float depth = texelFetch(sceneDepth, texel, 0).r;
        if (depth > 0.0 && -rayDir.z > 0.0)
            t1 = min(t1, camera.nearPlane / depth / -rayDir.z * camera.unitsToMeters);
    }
    if (!(t1 > t0))
        discard;

    float sigma = inst.hazeSigmaMeters;
    float h = (t1 - t0) / 31.0;
    float stepT = exp(-sigma * h);
    float T = 1.0;
    float sum = 0.0;
    for (int i = 0; i < 32; ++i) {
        vec3 p = o + (t0 + float(i) * h) * d;
        float w = (i == 0 || i == 31) ? 0.5 : 1.0;
        float cosTheta = dot(-normalize(p), d);
        sum += w * T * haloIntensity(light, inst, p) * getPhase(cosTheta, true).z;
        if (i < 31)
            T *= stepT;
    }
    vec3 colour = unpackUnorm4x8(light.color).rgb;
    vec3 scattering = (1.0 - stepT) * sum * inst.intensity * globalSettings.artificialLightIntensityFactor * colour;
    if (t0 > 0.0) {
        // Air (and fog shadow) between the camera and the segment start.
        float km = t0 * 0.001;
        vec3 zenith;
        float alt = getZenithAltitude(vec3(0.0), zenith);
        scattering *= getTransmittanceAnalytic(alt, dot(rayDir, zenith), km);
        if (camera.useFog) {
            vec3 mainLight;
            getMainLightIntensityDirection(mainLight);
            scattering *= getFogShadowSample(rayDir * km, mainLight);
        }
    }
    if (!any(greaterThan(scattering, vec3(0.0))))
        discard;
    fragColor = vec4(scattering, T);
    vec4 clip = camera.projectionMatrix * vec4(rayDir * (t0 * camera.metersToUnits), 1.0);
    float startDepth = clip.w > 0.0 ? clamp(clip.z / clip.w, 0.0, 1.0) : 1.0;
    imageAtomicMax(haloDepth, ivec2(gl_FragCoord.xy), floatBitsToUint(startDepth));
}
