// Cloud march at half resolution: one thread per 2 x 2 block of half-size texels. For every texel of its block
// the thread stores the depth bounds of the cloud zones along the texel's ray (cut at the scene depth) and, over
// a surface, the cloud shadow alpha; then it marches only the texel (2x + (f & 1), 2y + ((f >> 1) & 1)) of frame f
// through every cloud record in use, front to back, and stores its scattering, 1 - transmittance and the depth
// bounds of what it met (the zones' bounds where it met nothing). Texels outside every zone keep the cleared values.
layout(local_size_x = 8, local_size_y = 4) in;

layout(binding = 20) uniform sampler2D scatteringDepth; // reverse depth per half-size texel, 0 for sky
layout(binding = 0, rgba16f) writeonly uniform image2D cloudColor;
layout(binding = 1, rg32f) writeonly uniform image2D cloudDepth; // (near, far) reverse depth
layout(binding = 2, r8) writeonly uniform image2D cloudShadow;
layout(location = 0) uniform int frameCounter;
uniform vec2 renderSize; // full render size
uniform int maxSteps = CLOUD_MAX_STEPS;
const float NO_SURFACE = 1e30;

vec2 halfSize()
{
    return vec2(imageSize(cloudColor));
}

vec3 texelRay(ivec2 q)
{
    vec2 pixelCenter = (vec2(q) + 0.5) * renderSize / halfSize();
    return normalize(getViewPositionH(pixelCenter, 0.0, renderSize).xyz);
}

// Distance (km along the ray) to the surface seen by a texel; infinity for the sky.
float surfaceDistance(ivec2 q, vec3 viewDir)
{
    float depth = texelFetch(scatteringDepth, q, 0).r;
    if (depth <= 0.0)
        return NO_SURFACE;
    return camera.nearPlane / depth / max(-viewDir.z, 1e-6) * EARTH_KM;
}

float reverseDepthAt(float distanceKm, vec3 viewDir)
{
    float z = distanceKm * max(-viewDir.z, 1e-6) / EARTH_KM;
    return z > 0.0 ? camera.nearPlane / z : 0.0;
}

// Spacing of neighbouring half-size texel rays at a distance of 1 km.
float texelAngle()
{
    return 2.0 / (camera.projectionMatrix[1][1] * halfSize().y);
}

void main()
{
    ivec2 block = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = ivec2(halfSize());
    int count = clamp(cloudCount, 0, CLOUD_POINT_CAPACITY);
    if (count == 0)
        return;
    vec3 lightDir;
    getMainLightIntensityDirection(lightDir);
    ivec2 marched = 2 * block + ivec2(frameCounter & 1, (frameCounter >> 1) & 1);
    for (int i = 0; i < 4; ++i) {
        ivec2 q = 2 * block + ivec2(i & 1, i >> 1);
        if (any(greaterThanEqual(q, size)))
            continue;
        vec3 viewDir = texelRay(q);
        float surface = surfaceDistance(q, viewDir);
        // Zones of every cloud in use, cut at the surface; their hull gives the texel's bounds.
        vec2 zones[CLOUD_POINT_CAPACITY];
        int order[CLOUD_POINT_CAPACITY];
        int n = 0;
        vec2 hull = vec2(NO_SURFACE, 0.0);
        float shadowT = 1.0;
        for (int c = 0; c < count; ++c) {
            CloudVolume v = getCloudVolume(c);
            vec2 zone;
            if (getCloudZone(v, vec3(0.0), viewDir, zone)) {
                zone.y = min(zone.y, surface);
                if (zone.y > zone.x) {
                    // Insertion by start: the records are marched front to back.
                    int k = n;
                    while (k > 0 && zones[order[k - 1]].x > zone.x) {
                        order[k] = order[k - 1];
                        --k;
                    }
                    zones[c] = zone;
                    order[k] = c;
                    ++n;
                    hull = vec2(min(hull.x, zone.x), max(hull.y, zone.y));
                }
            }
            if (surface < NO_SURFACE) {
                vec3 pos = viewDir * surface;
                shadowT *= getCloudShadowSample(v, pos, lightDir, surface * texelAngle());
            }
        }
        if (surface < NO_SURFACE) {
            float alpha = shadowFactor * (1.0 - shadowT);
            if (alpha > 1.0 / 256.0)
                imageStore(cloudShadow, q, vec4(alpha));
        }
        if (n == 0)
            continue;
        if (q != marched) {
            imageStore(cloudDepth, q, vec4(reverseDepthAt(hull.x, viewDir), reverseDepthAt(hull.y, viewDir), 0, 0));
            continue;
        }
        vec3 S = vec3(0.0);
        float T = 1.0;
        vec2 range = vec2(NO_SURFACE, 0.0);
        int steps = 0;
        for (int k = 0; k < n && T >= 0.001 && steps < maxSteps; ++k) {
            int c = order[k];
            CloudVolume v = getCloudVolume(c);
            vec2 zone = zones[c];
            CloudSegment seg = integrateCloud(v, zone.x, zone.y, viewDir, lightDir, zone.y * texelAngle(), T,
                                              maxSteps - steps);
            steps += seg.steps;
            if (seg.range.y > seg.range.x || seg.transmittance < 1.0) {
                S += T * seg.scattering;
                T *= seg.transmittance;
                range = vec2(min(range.x, seg.range.x), max(range.y, seg.range.y));
            }
        }
        if (range.y < range.x) {
            // Nothing met: the texel is clear. It keeps the zone's bounds with no colour, so that the temporal fill
            // takes that as its history rather than the colour of a cloudy neighbour.
            imageStore(cloudDepth, q, vec4(reverseDepthAt(hull.x, viewDir), reverseDepthAt(hull.y, viewDir), 0, 0));
            continue;
        }
        float alpha = 1.0 - smoothstep(transmittanceThresholds.x, transmittanceThresholds.y, T);
        if (any(isnan(S)) || any(isinf(S)) || isnan(alpha))
            continue;
        imageStore(cloudColor, q, vec4(S, alpha));
        imageStore(cloudDepth, q, vec4(reverseDepthAt(range.x, viewDir), reverseDepthAt(range.y, viewDir), 0, 0));
    }
}
