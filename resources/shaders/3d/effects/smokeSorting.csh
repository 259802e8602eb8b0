// Smoke trails: each trail point is a camera-facing puff; one work group per 32 x 32 pixel tile gathers the puffs
// that overlap it (at most 1024), sorts them farthest first and composites them front to back into the smoke
// depth and colour images (layer 0). Needs the deferred header and the permutation table (effectsPerm.glsl).
layout(local_size_x = 32, local_size_y = 32) in;

struct SmokeNodeDataBlock // 160 bytes
{
    mat4 localToCamera;
    mat4 cameraToLocal;
    vec4 color; // rgb smoke colour, w puff lifetime in seconds
    float r0;
    float r1;
    float planeInitTime; // the trail's age, ms
    float padding;
};
layout(std430, binding = 17) readonly buffer SmokeNodes { SmokeNodeDataBlock smokeNodes[]; };
layout(std430, binding = 18) readonly buffer SmokePoints { vec4 smokePoints[]; };
layout(std430, binding = 19) readonly buffer SmokeIndexes { uint smokeIndexes[]; };
uniform int verticesCount;
layout(binding = 6) uniform sampler2DArray cloudNoise;
layout(r32f, binding = 6) uniform writeonly image2DArray smokeDepthImage;
layout(rgba16f, binding = 7) uniform writeonly image2DArray smokeColorImage;

int effectPermutation(int i);

#define TILE_LIST_SIZE 1024
#define IMAGE_LAYER 0

shared uint sIndex[TILE_LIST_SIZE];
shared float sDistance[TILE_LIST_SIZE];
shared uint sCount;

struct Puff
{
    vec3 centre; // camera space
    float radiusMeters;
    float fade;
    int layer;
    vec3 colour;
};

bool makePuff(uint i, out Puff puff)
{
    uint node = smokeIndexes[i];
    if (node >= uint(smokeNodes.length()))
        return false;
    SmokeNodeDataBlock n = smokeNodes[node];
    vec4 point = smokePoints[i];
    float age = n.planeInitTime - point.w;
    float life = max(n.color.w * 1000.0, 1e-3);
    puff.fade = smoothstep(0.0, 1.0, (life - age) / life);
    int k = int(floatBitsToUint(point.w) % 256u);
    int perm = effectPermutation(k);
    puff.radiusMeters = (pow(puff.fade, 10.0) * (1.0 - n.r1) + n.r0 * n.r1) * (1.0 + float(perm) / 256.0 * 0.5);
    puff.layer = perm % 16;
    puff.centre = (n.localToCamera * vec4(point.xyz, 1.0)).xyz;
    puff.colour = n.color.rgb;
    return puff.fade > 0.0 && puff.radiusMeters > 0.0;
}

void main()
{
    uint lane = gl_LocalInvocationIndex;
    ivec2 size = imageSize(smokeColorImage).xy;
    ivec2 tileOrigin = ivec2(gl_WorkGroupID.xy) * 32;
    ivec2 pixel = tileOrigin + ivec2(gl_LocalInvocationID.xy);
    if (lane == 0u)
        sCount = 0u;
    barrier();
    memoryBarrierShared();
    uint total = uint(max(verticesCount, 0));
    total = min(total, min(uint(smokePoints.length()), uint(smokeIndexes.length())));
    float pixelsPerUnit = camera.projectionMatrix[1][1] * 0.5 * float(size.y);
    for (uint i = lane; i < total; i += uint(TILE_LIST_SIZE)) {
        Puff puff;
        if (!makePuff(i, puff) || puff.centre.z >= -camera.nearPlane)
            continue;
        float radiusPixels = puff.radiusMeters * camera.metersToUnits * pixelsPerUnit / -puff.centre.z;
        if (2.0 * radiusPixels < 0.9)
            continue;
        vec4 clip = camera.projectionMatrix * vec4(puff.centre, 1.0);
        vec2 centre = (clip.xy / clip.w * 0.5 + 0.5) * vec2(size);
        if (centre.x + radiusPixels < float(tileOrigin.x) || centre.y + radiusPixels < float(tileOrigin.y)
            || centre.x - radiusPixels > float(tileOrigin.x + 32) || centre.y - radiusPixels > float(tileOrigin.y + 32))
            continue;
        uint slot = atomicAdd(sCount, 1u);
        if (slot < uint(TILE_LIST_SIZE)) {
            sIndex[slot] = i;
            sDistance[slot] = -puff.centre.z;
        }
    }
    barrier();
    memoryBarrierShared();
    uint count = min(sCount, uint(TILE_LIST_SIZE));
    uint n = 1u;
    while (n < count)
        n <<= 1;
    if (lane >= count && lane < n) {
        sDistance[lane] = -1.0 / 0.0;
        sIndex[lane] = 0xFFFFFFFFu;
    }
    barrier();
    memoryBarrierShared();
    for (uint k = 2u; k <= n; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            uint partner = lane ^ j;
            if (lane < n && partner > lane) {
                bool descending = (lane & k) == 0u;
                float a = sDistance[lane];
                float b = sDistance[partner];
                if ((a < b) == descending) {
                    sDistance[lane] = b;
                    sDistance[partner] = a;
                    uint t = sIndex[lane];
                    sIndex[lane] = sIndex[partner];
                    sIndex[partner] = t;
                }
            }
            barrier();
            memoryBarrierShared();
        }
    }
    if (pixel.x >= size.x || pixel.y >= size.y || count == 0u)
        return;
    vec2 ndc = (vec2(pixel) + 0.5) / vec2(size) * 2.0 - 1.0;
    vec2 sunScreen = camera.sunDirection.xy;
    sunScreen = length(sunScreen) > 0.0 ? normalize(sunScreen) : vec2(0.0, 1.0);
    vec4 colour = vec4(0.0);
    float nearestDepth = 0.0;
    bool contributed = false;
    for (int s = int(count) - 1; s >= 0; --s) {
        Puff puff;
        if (!makePuff(sIndex[s], puff))
            continue;
        vec2 at = vec2((ndc.x + camera.projectionMatrix[2][0]) * -puff.centre.z / camera.projectionMatrix[0][0],
                       (ndc.y + camera.projectionMatrix[2][1]) * -puff.centre.z / camera.projectionMatrix[1][1]);
        vec2 q = (at - puff.centre.xy) * camera.unitsToMeters / puff.radiusMeters; // -1..1 inside the quad
        if (any(greaterThan(abs(q), vec2(1.0))))
            continue;
        float noise = textureLod(cloudNoise, vec3(q * 0.5 + 0.5, float(puff.layer)), 0.0).r;
        float alpha = noise * noise * puff.fade;
        if (alpha <= 0.0)
            continue;
        float d = pow(clamp(dot(q, sunScreen) * 0.5 + 0.5, 0.0, 1.0), 1.25);
        vec4 pc = vec4(puff.colour * d * alpha, alpha);
        if (!contributed)
            nearestDepth = camera.nearPlane / -puff.centre.z;
        contributed = true;
        colour += (1.0 - colour.a) * pc;
        if (colour.a > 0.9)
            break;
    }
    if (!contributed)
        return;
    imageStore(smokeDepthImage, ivec3(pixel, IMAGE_LAYER), vec4(nearestDepth));
    imageStore(smokeColorImage, ivec3(pixel, IMAGE_LAYER), clamp(colour, 0.0, 1.0));
}
