// Aerial scattering at half resolution: per texel, the light that the air between the camera and the surface (or
// the sky) adds and the part of the surface light it lets through. The semi-transparent layers along the texel's
// ray (the marched clouds, smoke imposters, particles, the cloud layer's shells, volumetric light halos; at most
// 16) are sorted by distance and composited front to back with the air, and the fog, between them.
// Outputs: image 0 scattering x preexposition, image 1 (transmittance, cloud and fog shadow transmittance), image 3
// the surface's view z (0 for sky). A scattering that is not finite is written as 0 (as pure red where
// SCATTERING_DEBUG_NAN is defined).
layout(local_size_x = 8, local_size_y = 4) in;

layout(location = 0) uniform bool useVolumetricLights;
layout(location = 1) uniform bool useSmokeImpostors;
layout(location = 2) uniform bool useParticles;
layout(location = 3) uniform bool useCloudSphere;
uniform vec2 renderSize;

layout(binding = 20) uniform sampler2D scatteringDepth;        // reverse depth per half-size texel, 0 for sky
layout(binding = 21) uniform sampler2D cloudDepth;             // marched clouds: (near, far) view z, 0 for none
layout(binding = 22) uniform sampler2D cloudColor;             // rgb scattering, a = 1 - transmittance
layout(binding = 23) uniform sampler2DArray particleDepth;     // reverse depth: layer 0 smoke, 1 particles
layout(binding = 24) uniform sampler2DArray particleColor;
layout(binding = 25) uniform sampler2D cloudShadow;            // cloud shadow alpha on surfaces
layout(binding = 26) uniform usampler2D volumetricLightDepth;  // float bits of the halo's reverse depth
layout(binding = 27) uniform sampler2D volumetricLightColor;
layout(binding = 28) uniform sampler2DArray cloudSphereDepth;  // reverse depth: layer 0 far shell, 1 near shell
layout(binding = 29) uniform sampler2DArray particleEmission;
layout(binding = 31) uniform sampler2DArray cloudSphereColor;  // r = coverage

layout(binding = 0, rgba16f) writeonly uniform image2D scatteringOut;
layout(binding = 1, rgba16f) writeonly uniform image2D transmittanceOut;
layout(binding = 3, r32f) writeonly uniform image2D depthLayerOut;

vec3 gViewDir;
vec3 gLightDir;
float gIntensity;
vec3 gAirColor;
vec2 gAtmoRange;
vec3 gPhase;
bool gFogInGaps;
vec2 gFogRange;
float gFogMaxRange;

void airOnly(float from, float to, out vec3 T, out vec3 S)
{
    T = getTransmittanceSample(gViewDir, vec2(from, to), gAtmoRange);
    S = gIntensity * gAirColor * (1.0 - T);
}

void airSegment(float from, float to, out vec3 T, out vec3 S)
{
    float f0 = max(from, gFogRange.x);
    float f1 = min(to, gFogRange.y);
    if (!gFogInGaps || !(f1 > f0)) {
        airOnly(from, to, T, S);
        return;
    }
    T = vec3(1.0);
    S = vec3(0.0);
    vec3 partT, partS;
    if (f0 > from) {
        airOnly(from, f0, partT, partS);
        addPart(partT, partS, T, S);
    }
    integrateFog(gViewDir, gLightDir, gPhase, vec2(f0, f1), partT, partS, gFogMaxRange);
    addPart(partT, gIntensity * partS, T, S);
    if (to > f1) {
        airOnly(f1, to, partT, partS);
        addPart(partT, partS, T, S);
    }
}

float distanceOfReverseDepth(float depth)
{
    return camera.nearPlane / depth / max(-gViewDir.z, 1e-6) * atmo.earthRadius;
}

// Light reaching a point of a layer: sun transmittance / pi + ambient.
vec3 layerLight(float distanceKm)
{
    vec3 sunT, ambient;
    getTransmittanceToSunAndAmbient(gLightDir, gViewDir * distanceKm, sunT, ambient);
    return sunT / PI + ambient;
}

void main()
{
    ivec2 q = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(q, imageSize(depthLayerOut))))
        return;
    ivec2 pixel = 2 * q;
    float depth = texelFetch(scatteringDepth, q, 0).r;
    bool sky = !(depth > 0.0);
    vec2 pixelCenter = vec2(q) * 2.0 + 1.0;
    gViewDir = normalize(getViewPositionH(pixelCenter, 0.0, renderSize).xyz);
    gIntensity = getMainLightIntensityDirection(gLightDir);
    float cosTheta = dot(gViewDir, gLightDir);
    gPhase = getPhase(cosTheta, false);
    gPhase.z = getHenyeyGreensteinPhase(cosTheta, 0.7);

    float viewZ = sky ? 0.0 : getViewZ(depth);
    float surfaceRange = sky ? SCATTERING_INFINITY : distanceOfReverseDepth(depth);
    float shadowT = 1.0;
    if (!sky) {
        if (camera.useClouds)
            shadowT *= 1.0 - texelFetch(cloudShadow, q, 0).r;
        if (camera.useFog)
            shadowT *= getFogShadowSample(gViewDir * surfaceRange, gLightDir);
    }

    vec3 Ta, Sa;
    getTransmittedAndInscattered(vec3(0.0), gViewDir, gLightDir, sky, Ta, Sa, gAtmoRange);
    gAirColor = Sa / max(1.0 - Ta, vec3(1e-4));

    resetScatteringLayers();
    if (camera.useClouds) {
        vec2 z = texelFetch(cloudDepth, q, 0).rg;
        if (z.x < 0.0 && z.y < 0.0) {
            vec4 c = texelFetch(cloudColor, q, 0);
            vec2 range = abs(z / gViewDir.z) * atmo.earthRadius;
            if (range.y > range.x && c.a > 0.0)
                addScatteringLayer(range, vec3(max(1.0 - c.a, 0.0)), c.rgb * gIntensity);
        }
    }
    if (useSmokeImpostors) {
        float d = texelFetch(particleDepth, ivec3(pixel, 0), 0).r;
        if (d > 0.0) {
            float r = distanceOfReverseDepth(d);
            vec4 c = texelFetch(particleColor, ivec3(pixel, 0), 0);
            if (r < surfaceRange)
                addScatteringLayer(vec2(r), vec3(1.0 - c.a), c.rgb * gIntensity * layerLight(r));
        }
    }
    if (useParticles) {
        float d = texelFetch(particleDepth, ivec3(pixel, 1), 0).r;
        if (d > 0.0) {
            float r = distanceOfReverseDepth(d);
            vec4 c = clamp(texelFetch(particleColor, ivec3(pixel, 1), 0), 0.0, 1.0);
            vec3 e = texelFetch(particleEmission, ivec3(pixel, 1), 0).rgb;
            if (r < surfaceRange)
                addScatteringLayer(vec2(r), vec3(1.0 - c.a), c.rgb * gIntensity * layerLight(r) + e);
        }
    }
    if (useCloudSphere) {
        for (int layer = 0; layer < 2; ++layer) {
            float d = texelFetch(cloudSphereDepth, ivec3(q, layer), 0).r;
            float r = texelFetch(cloudSphereColor, ivec3(q, layer), 0).r;
            if (d > 0.0 && r > 0.0) {
                float dist = distanceOfReverseDepth(d);
                if (dist < surfaceRange)
                    addScatteringLayer(vec2(dist), vec3(1.0 - r), 0.9 * r * gIntensity * layerLight(dist));
            }
        }
    }
    if (useVolumetricLights) {
        float d = uintBitsToFloat(texelFetch(volumetricLightDepth, pixel, 0).r);
        if (d > 0.0 && !isnan(d) && !isinf(d)) {
            float dist = distanceOfReverseDepth(d);
            vec3 s = globalSettings.volumetricLightScatteringIntensityFactor * camera.fogAlbedo
                     * texelFetch(volumetricLightColor, pixel, 0).rgb;
            bool keep = true;
            if (dist > camera.nearPlane * atmo.earthRadius) {
                vec3 zenith;
                float h = getZenithAltitude(vec3(0.0), zenith);
                float mu = dot(gViewDir, zenith);
                vec3 t = getTransmittanceAnalytic(h, mu, dist);
                if (camera.useFog)
                    t *= getFogTransmittanceAnalytic(h, mu, dist);
                keep = all(greaterThan(t, vec3(0.0)));
                if (keep)
                    s /= t;
            }
            if (keep)
                addScatteringLayer(vec2(dist), vec3(1.0), s);
        }
    }

    gFogInGaps = false;
    gFogRange = vec2(0.0);
    gFogMaxRange = 0.0;
    vec2 fogRange;
    if (camera.useFog && getFogIntersectionPoints(vec3(0.0), gViewDir, fogRange)) {
        gFogMaxRange = fogRange.y - fogRange.x;
        gFogRange = vec2(fogRange.x, min(fogRange.y, surfaceRange));
        if (scatteringLayerCount == 0) {
            if (gFogRange.y > gFogRange.x) {
                vec3 fT, fS;
                integrateFog(gViewDir, gLightDir, gPhase, gFogRange, fT, fS, gFogMaxRange);
                addScatteringLayer(gFogRange, fT, fS * gIntensity);
            }
        } else {
            gFogInGaps = true;
        }
    }

    vec3 T, S;
    if (scatteringLayerCount == 0) {
        if (sky) {
            S = gIntensity * Sa;
            T = Ta;
        } else {
            vec2 ground;
            float end = surfaceRange;
            if (getEarthIntersection(gViewDir, ground) && ground.x > 0.0)
                end = min(end, ground.x);
            T = getTransmittanceSampled(gViewDir, 0.0, end);
            S = gIntensity * gAirColor * (1.0 - T);
        }
    } else {
        sortScatteringLayers();
        compositeScatteringLayers(surfaceRange, T, S);
    }
    if (any(isnan(S)) || any(isinf(S))) {
#ifdef SCATTERING_DEBUG_NAN
        S = vec3(1.0, 0.0, 0.0) / max(preexposition, 1e-30);
#else
        S = vec3(0.0);
#endif
    }
    if (any(isnan(T)) || any(isinf(T)))
        T = vec3(1.0);
    imageStore(scatteringOut, q, vec4(S * preexposition, 1.0));
    imageStore(transmittanceOut, q, vec4(T, shadowT));
    imageStore(depthLayerOut, q, vec4(viewZ));
}
