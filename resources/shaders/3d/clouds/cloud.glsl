// Volumetric cloud library: the cloud point records, the shape of a cloud type, the density field (weather,
// low- and high-frequency noise, curl distortion), the cloud zone along a ray, the march of one segment with self
// shadow, and the cloud shadow on a surface. Compiled after the shared declarations and the atmosphere library.
//
// Lengths are km; positions are relative to the camera (camera frame) unless called local (the cloud's own frame:
// origin on the ground below the cloud centre, z up). CPU twins: render/clouds/CloudMath.

#ifndef CLOUD_POINT_CAPACITY
#define CLOUD_POINT_CAPACITY 16
#endif
// Sizes of the cloud textures (texels across): the density levels are chosen from them.
#ifndef WEATHER_SIZE
#define WEATHER_SIZE 256.0
#endif
#ifndef LOW_NOISE_SIZE
#define LOW_NOISE_SIZE 128.0
#endif
#ifndef HIGH_NOISE_SIZE
#define HIGH_NOISE_SIZE 32.0
#endif
#ifndef CURL_SIZE
#define CURL_SIZE 128.0
#endif
// Upper bound of density samples of one march (big and fine steps of all segments together).
#ifndef CLOUD_MAX_STEPS
#define CLOUD_MAX_STEPS 256
#endif

// The cloud textures. Their handles come from the atmosphere block and are the same for every invocation; on the
// bindless substitute the march program defines CLOUD_SLOT_SAMPLERS and the frame points four samplers at the
// units of the handles' slots, so each density read is one fetch (the substitute's functions are made for handles
// that differ between pixels and fetch from every slot of a kind in turn, which a software rasteriser pays for in
// full). Layer and swizzle still come from the handle, so both ways read the same texels.
#if defined(CLOUD_SLOT_SAMPLERS) && !defined(BINDLESS_NATIVE)
uniform sampler2DArray cloudWeatherSlot;
uniform sampler2DArray cloudCurlSlot;
uniform sampler3D cloudLowNoiseSlot;
uniform sampler3D cloudHighNoiseSlot;
vec4 cloudLayerLod(sampler2DArray s, uvec2 h, vec2 uv, float lod)
{
    return bindlessSwizzle(h, textureLod(s, vec3(uv, float(bindlessLayerBase(h))), lod));
}
vec4 cloudWeatherLod(vec2 uv, float lod) { return cloudLayerLod(cloudWeatherSlot, atmo.weatherTexture, uv, lod); }
vec4 cloudCurlLod(vec2 uv, float lod) { return cloudLayerLod(cloudCurlSlot, atmo.curlTexture, uv, lod); }
vec4 cloudLowNoiseLod(vec3 c, float lod) { return textureLod(cloudLowNoiseSlot, c, lod); }
vec4 cloudHighNoiseLod(vec3 c, float lod) { return textureLod(cloudHighNoiseSlot, c, lod); }
#else
vec4 cloudWeatherLod(vec2 uv, float lod) { return bindlessTexture2DLod(atmo.weatherTexture, uv, lod); }
vec4 cloudCurlLod(vec2 uv, float lod) { return bindlessTexture2DLod(atmo.curlTexture, uv, lod); }
vec4 cloudLowNoiseLod(vec3 c, float lod) { return bindlessTexture3DLod(atmo.lowNoiseTexture, c, lod); }
vec4 cloudHighNoiseLod(vec3 c, float lod) { return bindlessTexture3DLod(atmo.highNoiseTexture, c, lod); }
#endif

struct CloudPoint // 208 bytes
{
    mat4 localToCamera; // Earth radii
    mat4 cameraToLocal;
    mat4 cloudToPrevCamera;
    float depth;    // thickness, metres
    float radius;   // km
    float altitude; // cloud base reference, metres
    int type;
};
layout(std140, binding = 31) uniform CloudPointBlock
{
    CloudPoint cloudPoints[CLOUD_POINT_CAPACITY];
};

uniform int cloudCount;       // records of the block in use (clamped to the capacity)
uniform bool hasWind;
uniform vec2 transmittanceThresholds = vec2(0.001, 1.0);
uniform float shadowFactor = 0.5;
uniform float shadowLodOffset = 8.0;

const float EARTH_KM = 6371.0;
const float scatteringAlbedoFactor = 3.0;
const float uniformAlbedoFactor = 3.0;
const float ambientAlbedoFactor = 0.7;
const vec2 phaseFactorG = vec2(0.85, -0.2);
const float selfShadowLodOffset = -1.0;
const int selfShadowSamples = 4;
const float lodOffset = -1.0;
const float stepFactor = 1.0;
const float minStepFactor = 1.0;
const float maxStepMultiplier = 1.0;
const float bigStepMultiplier = 4.0;
const int numZeroSteps = 8;
const float hiResNoiseFactor = 0.6;
const float curlScale = 1.0 / 3.0;
const float curlFactor = 0.05;

struct CloudShape
{
    float baseCoverage;
    float extinction; // per km
    vec3 lowScale;    // per km
    float highScale;
    float weatherScale;
};

struct CloudVolume
{
    CloudShape shape;
    float bottom; // km above the ground sphere
    float top;
    float halfThickness;
    float radius;
    mat4 toLocal;   // camera frame (Earth radii) to the local frame
    vec3 centre;    // camera frame, km
    vec3 earthCentre;
};

CloudShape getCloudShape(int type)
{
    CloudShape s;
    if (type == 11) {
        s.baseCoverage = -0.3;
        s.extinction = 150.0;
        s.lowScale = vec3(1.0, 1.0, 1.5) / 30.0;
        s.highScale = 1.0;
        s.weatherScale = 1.0 / 50.0;
    } else if (type == 8) {
        s.baseCoverage = 0.5;
        s.extinction = 100.0;
        s.lowScale = vec3(1.0 / 60.0);
        s.highScale = 1.0 / 3.0;
        s.weatherScale = 1.0 / 100.0;
    } else {
        s.baseCoverage = 0.0;
        s.extinction = 100.0;
        s.lowScale = vec3(1.0 / 65.0);
        s.highScale = 1.0 / 3.0;
        s.weatherScale = 1.0 / 100.0;
    }
    return s;
}

CloudVolume getCloudVolume(int index)
{
    CloudPoint c = cloudPoints[index];
    CloudVolume v;
    v.shape = getCloudShape(c.type & 0x3FF);
    v.bottom = (c.altitude - 600.0) / 1000.0;
    v.top = (c.altitude + c.depth + 600.0) / 1000.0;
    v.halfThickness = 0.5 * (v.top - v.bottom);
    v.radius = c.radius;
    v.toLocal = c.cameraToLocal;
    vec3 centreLocal = vec3(0.0, 0.0, 0.5 * (v.bottom + v.top));
    v.centre = mat3(c.localToCamera) * centreLocal + c.localToCamera[3].xyz * EARTH_KM;
    v.earthCentre = mat3(c.localToCamera) * vec3(0.0, 0.0, -EARTH_KM) + c.localToCamera[3].xyz * EARTH_KM;
    return v;
}

vec3 cloudLocalPosition(CloudVolume v, vec3 posKm)
{
    return mat3(v.toLocal) * posKm + v.toLocal[3].xyz * EARTH_KM;
}

// Height above the ground sphere of a local position: h = z + (x^2 + y^2) / (2 (z + 6371)).
float getCloudHeight(vec3 p)
{
    return p.z + dot(p.xy, p.xy) / (2.0 * (p.z + EARTH_KM));
}

// End heights of the vertical profile of cloud type t (0..1). Where the layer's bottom lies above the rising end,
// the profile is taken relative to the bottom instead, so that higher layers keep their shape.
vec2 getProfileHeights(float t, float bottom, float top)
{
    vec2 g = 2.0 * t < 1.0 ? mix(vec2(0.6), vec2(1.2), 2.0 * t) : mix(vec2(1.2), vec2(0.6, 1.2), 2.0 * t - 1.0);
    if (g.x <= bottom)
        g += bottom;
    g.y = min(g.y, top - 1e-3);
    return g;
}

float getCloudDensity(CloudVolume v, vec3 p, float logStep, bool low)
{
    float h = getCloudHeight(p);
    float rel = (h - v.bottom) / (v.top - v.bottom);
    if (!(rel > 0.0 && rel < 1.0))
        return 0.0;
    if (!bindlessValid(atmo.weatherTexture) || !bindlessValid(atmo.lowNoiseTexture))
        return 0.0;
    if (hasWind)
        p.x += 5.0 * (log(max(h, 1e-3)) / log(10000.0) + 1.0) * camera.timeStamp * 1e-6;
    vec4 weather = cloudWeatherLod(p.xy * v.shape.weatherScale, logStep + log2(WEATHER_SIZE / 100.0));
    float radial = clamp((v.radius - length(p.xy)) / v.halfThickness, 0.0, 1.0);
    float coverage = clamp(weather.g * radial + v.shape.baseCoverage, 0.0, 1.0);
    if (coverage <= 0.0)
        return 0.0;
    float t = weather.b;
    vec2 g = getProfileHeights(t, v.bottom, v.top);
    float profile = smoothstep(v.bottom, g.x, h) * (1.0 - smoothstep(g.y, v.top, h));
    vec4 n = cloudLowNoiseLod(p * v.shape.lowScale, logStep + log2(LOW_NOISE_SIZE / 65.0));
    float e = dot(vec3(0.625, 0.25, 0.125), n.yzw);
    float d = smoothstep((1.0 - e) * t, 1.0, n.x) * profile;
    d = clamp(smoothstep(1.0 - coverage, 1.0, d) * coverage, 0.0, 1.0);
    if (low)
        return d;
    float L = logStep + log2(HIGH_NOISE_SIZE / 3.0);
    if (d > 0.0 && d < 1.0 && L < 5.0 && bindlessValid(atmo.highNoiseTexture)) {
        if (bindlessValid(atmo.curlTexture)) {
            vec3 curl = 2.0 * cloudCurlLod(p.zy * curlScale, logStep + log2(CURL_SIZE * curlScale)).rgb - 1.0;
            p += curlFactor * curl;
        }
        float eh = dot(vec3(0.625, 0.25, 0.125), cloudHighNoiseLod(p * v.shape.highScale, L).rgb);
        d = smoothstep((1.0 - eh) * (1.0 - clamp(L / 5.0, 0.0, 1.0)) * hiResNoiseFactor, 1.0, d);
    }
    return d;
}

// Ray parameters (t.x <= t.y) where the ray from origin along dir is inside a sphere; false when it misses.
bool cloudSphereInterval(vec3 origin, vec3 dir, vec3 centre, float radius, out vec2 t)
{
    vec3 o = origin - centre;
    float b = dot(o, dir);
    float c = dot(o, o) - radius * radius;
    float D = b * b - c;
    t = vec2(0.0);
    if (!(D > 0.0))
        return false;
    float s = sqrt(D);
    t = vec2(-b - s, -b + s);
    return t.y > 0.0;
}

// The cloud zone along a ray from start: inside the bounding sphere and inside the top sphere, from 0 on, less
// the part inside the bottom sphere (the first piece that remains). False when there is none.
bool getCloudZone(CloudVolume v, vec3 start, vec3 dir, out vec2 zone)
{
    zone = vec2(0.0);
    vec2 s, tp;
    if (!cloudSphereInterval(start, dir, v.centre, v.radius, s))
        return false;
    if (!cloudSphereInterval(start, dir, v.earthCentre, EARTH_KM + v.top, tp))
        return false;
    vec2 z = vec2(max(max(s.x, tp.x), 0.0), min(s.y, tp.y));
    if (!(z.y > z.x))
        return false;
    vec2 b;
    if (cloudSphereInterval(start, dir, v.earthCentre, EARTH_KM + max(v.bottom, -EARTH_KM * 0.5), b)
        && b.y > z.x && b.x < z.y) {
        if (b.x > z.x)
            z.y = b.x;          // the ray enters the bottom sphere: the zone ends there
        else
            z.x = b.y;          // the ray starts below the clouds: the zone begins where it leaves
    }
    zone = z;
    return z.y > z.x;
}

// Self shadow of a sample: the density along the light ray through the zone of the cloud, in growing steps.
float getSelfShadow(CloudVolume v, vec3 pos, vec3 lightDir, float step, float level)
{
    vec2 zone;
    if (!getCloudZone(v, pos, lightDir, zone))
        return 1.0;
    float sum = 0.0;
    float t = zone.x;
    float s = step;
    float lod = level + selfShadowLodOffset;
    for (int i = 0; i < selfShadowSamples && t < zone.y; ++i) {
        float len = min(s, zone.y - t);
        vec3 p = cloudLocalPosition(v, pos + lightDir * (t + 0.5 * len));
        sum += getCloudDensity(v, p, lod, false) * len;
        if (sum > 0.0829)
            break;
        t += len;
        s *= 2.0;
        lod += 1.0;
    }
    return exp(-v.shape.extinction * sum);
}

// Transmittance of the cloud along the light ray from a surface point (five-point Gauss-Legendre quadrature).
float getCloudShadowSample(CloudVolume v, vec3 pos, vec3 lightDir, float footprint)
{
    vec2 zone;
    if (!getCloudZone(v, pos, lightDir, zone))
        return 1.0;
    float len = zone.y - zone.x;
    float level = max(log2(max(footprint, 1e-6)) + shadowLodOffset, log2(len / 5.0));
    const float nodes[5] = float[5](0.5 - 0.5 * 0.90618, 0.5 - 0.5 * 0.538469, 0.5, 0.5 + 0.5 * 0.538469,
                                    0.5 + 0.5 * 0.90618);
    const float weights[5] = float[5](0.236927, 0.478629, 0.568889, 0.478629, 0.236927);
    float sum = 0.0;
    for (int i = 0; i < 5; ++i) {
        vec3 p = cloudLocalPosition(v, pos + lightDir * (zone.x + nodes[i] * len));
        sum += weights[i] * getCloudDensity(v, p, level, false);
    }
    return exp(-v.shape.extinction * 0.5 * len * sum);
}

// Phase of the cloud for the view-light cosine: two Henyey-Greenstein lobes.
float getCloudPhase(float cosTheta)
{
    return (1.0 + cosTheta * cosTheta)
           * (scatteringAlbedoFactor * getHenyeyGreensteinFactor(cosTheta, phaseFactorG.x)
              + uniformAlbedoFactor * getHenyeyGreensteinFactor(cosTheta, phaseFactorG.y))
           / (4.0 * PI);
}

// Result of marching one segment.
struct CloudSegment
{
    vec3 scattering;    // per unit of the main light's intensity
    float transmittance; // raw (before the thresholds)
    vec2 range;          // km along the ray of the occupied part; empty (0, 0) when nothing was met
    int steps;           // density samples taken
};

// Marches the segment [start, stop] (km along the ray from the camera) of one cloud. incomingT is the
// transmittance in front of the segment; the march stops when the total falls under 0.001. maxSteps bounds the
// density samples.
CloudSegment integrateCloud(CloudVolume v, float start, float stop, vec3 viewDir, vec3 lightDir, float footprint,
                            float incomingT, int maxSteps)
{
    CloudSegment r;
    r.scattering = vec3(0.0);
    r.transmittance = 1.0;
    r.range = vec2(0.0);
    r.steps = 0;
    float len = stop - start;
    if (!(len > 0.0))
        return r;
    float cosView = max(-viewDir.z, 1e-3);
    float zStop = stop * cosView;
    vec3 dirLocal = mat3(v.toLocal) * viewDir;
    float capDepth = maxStepMultiplier / max(abs(dirLocal.z), 1e-3) * cosView;
    float minStep = 0.5 / (HIGH_NOISE_SIZE / 3.0) * minStepFactor;
    float threshold = 0.001 / max(incomingT, 1e-6);

    float T = 1.0, direct = 0.0, ambient = 0.0;
    float sumT = 0.0, sumTp = 0.0, sumA = 0.0, sumAp = 0.0;
    float t = start;
    bool fine = false;
    int zeroSteps = 0;
    while (t < stop && r.steps < maxSteps) {
        float z = t * cosView;
        float fineDepth = max(z * footprint * stepFactor / max(zStop, 1e-6), minStep);
        float level = log2(fineDepth) + lodOffset;
        float stepDepth = min(fineDepth, capDepth) * (fine ? 1.0 : bigStepMultiplier);
        float s = stepDepth / cosView;
        if (t + s > stop)
            s = stop - t;
        vec3 pos = viewDir * (t + 0.5 * s);
        vec3 local = cloudLocalPosition(v, pos);
        ++r.steps;
        if (!fine) {
            if (getCloudDensity(v, local, level, true) > 0.0) {
                fine = true; // step back: the big step is taken again in fine steps
                zeroSteps = 0;
                continue;
            }
            t += s;
            continue;
        }
        float d = getCloudDensity(v, local, level, false);
        if (d > 0.0) {
            zeroSteps = 0;
            float dT = exp(-v.shape.extinction * s * d);
            float shadow = getSelfShadow(v, pos, lightDir, s, level);
            direct += shadow * (1.0 - dT) * T;
            ambient += sqrt(T) * (1.0 - dT) * T;
            float p = (t - start) / len;
            float pNext = (t + s - start) / len;
            T *= dT;
            sumT += T;
            sumTp += T * p;
            sumA += 1.0 - T;
            sumAp += (1.0 - T) * pNext;
            if (T < threshold)
                break;
        } else if (++zeroSteps > numZeroSteps) {
            fine = false;
        }
        t += s;
    }
    if (sumA <= 0.0)
        return r;
    float first = sumT > 0.0 ? sumTp / sumT : 0.0;
    float last = min(sumAp / sumA, 1.0);
    first = min(first, last);
    r.range = start + vec2(first, last) * len;
    r.transmittance = T;
    vec3 startPos = viewDir * start;
    vec3 sunT, amb;
    getTransmittanceToSunAndAmbient(lightDir, startPos, sunT, amb);
    amb = mix(amb, vec3(atmoLuminance(amb)), 0.6);
    r.scattering = direct * sunT * getCloudPhase(dot(viewDir, lightDir)) + ambient * ambientAlbedoFactor * amb;
    return r;
}
