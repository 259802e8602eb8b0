// Tiled light culling: one work group of 32 x 32 threads per light tile. Each visible light instance is tested
// against the tile's frustum (four side planes and a camera-space box between the tile's nearest and farthest
// surface) and against the tile's depth-slice mask; survivors form the tile's list in the light index buffer.
// Defines: LOCAL_COMPUTE_SIZE_X/Y (32).

layout(local_size_x = LOCAL_COMPUTE_SIZE_X, local_size_y = LOCAL_COMPUTE_SIZE_Y) in;

#define LIST_CAPACITY (LOCAL_COMPUTE_SIZE_X * LOCAL_COMPUTE_SIZE_Y)

layout(binding = 9) uniform sampler2D tileDepthBounds;
layout(binding = 2, r32ui) writeonly uniform uimage2D lightTiles;
layout(std430, binding = 2) writeonly buffer LightIndexBuffer
{
    uint lightIndices[];
};
layout(std430, binding = 13) buffer LightListCounter
{
    uint lightListCounter; // cleared before the pass
};
layout(location = 21) uniform uint MAX_LIGHTS_PER_TILE;

shared uint listCount;
shared uint listBase;
shared uint list[LIST_CAPACITY];
shared float listDistance[LIST_CAPACITY];

uint sliceMaskOf(float nearDistance, float farDistance, float tileNear, float tileFar)
{
    float range = tileFar - tileNear;
    int s0 = 0;
    int s1 = 31;
    if (range > 0.0) {
        s0 = clamp(int(floor((nearDistance - tileNear) * 32.0 / range)), 0, 31);
        s1 = clamp(int(floor((farDistance - tileNear) * 32.0 / range)), 0, 31);
    }
    uint upper = s1 >= 31 ? 0xFFFFFFFFu : (2u << uint(s1)) - 1u;
    return upper & ~((1u << uint(s0)) - 1u);
}

vec3 cornerRay(vec2 pixel, vec2 renderSize)
{
    vec4 p = camera.inverseProjectionMatrix * vec4(pixel / renderSize * 2.0 - 1.0, 1.0, 1.0);
    return p.xyz / -p.z; // z = -1
}

void main()
{
    ivec2 tile = ivec2(gl_WorkGroupID.xy);
    vec4 bounds = texelFetch(tileDepthBounds, tile, 0);
    uint lightCount = lightDrawArgs.x;
    if (bounds.y <= 0.0 || lightCount == 0u)
        return; // all sky or no lights: the record keeps its cleared value

    if (gl_LocalInvocationIndex == 0u)
        listCount = 0u;

    vec2 renderSize = vec2(imageSize(lightTiles) * 32);
    vec2 p0 = vec2(tile * 32);
    vec2 p1 = p0 + 32.0;
    vec3 rays[4] = vec3[4](cornerRay(p0, renderSize), cornerRay(vec2(p1.x, p0.y), renderSize), cornerRay(p1, renderSize),
                           cornerRay(vec2(p0.x, p1.y), renderSize));
    vec3 centreRay = cornerRay(0.5 * (p0 + p1), renderSize);
    vec3 planes[4];
    for (int i = 0; i < 4; ++i) {
        vec3 n = normalize(cross(rays[i], rays[(i + 1) & 3]));
        planes[i] = dot(n, centreRay) < 0.0 ? -n : n; // pointing into the tile; the planes pass the origin
    }
    float tileNear = camera.nearPlane / bounds.y; // distances along the view axis
    float tileFar = camera.nearPlane / bounds.x;
    uint tileMask = getTileSliceMask(bounds);
    vec3 boxMin = vec3(1e30);
    vec3 boxMax = vec3(-1e30);
    for (int i = 0; i < 4; ++i) {
        boxMin = min(boxMin, min(rays[i] * tileNear, rays[i] * tileFar));
        boxMax = max(boxMax, max(rays[i] * tileNear, rays[i] * tileFar));
    }
    barrier();

    for (uint i = gl_LocalInvocationIndex; i < lightCount; i += uint(LIST_CAPACITY)) {
        LightInstance instance = lightInstances[i];
        if (instance.lightIndex < 0 || instance.lightIndex >= 819)
            continue;
        vec3 centre = instance.modelViewMatrix[3];
        float range = instance.maxRangeMeters * METERS_TO_UNITS;
        bool outside = false;
        for (int k = 0; k < 4; ++k)
            outside = outside || dot(planes[k], centre) < -range;
        vec3 nearest = clamp(centre, boxMin, boxMax);
        if (outside || dot(nearest - centre, nearest - centre) > range * range)
            continue;
        float zNear = -centre.z - range;
        float zFar = -centre.z + range;

        Light light = lights[instance.lightIndex];
        if (light.type != SPHERE_LIGHT || (light.flags & (CULL_Y_FLAG | CULL_Z_FLAG)) != 0u) {
            // the light's range-scaled box, in camera space
            vec3 lo = vec3(1e30);
            vec3 hi = vec3(-1e30);
            vec3 corners[8];
            for (int c = 0; c < 8; ++c) {
                vec3 local = mix(light.bboxMin.xyz, light.bboxMax.xyz, vec3(c & 1, (c >> 1) & 1, (c >> 2) & 1)) * range;
                corners[c] = instance.modelViewMatrix * vec4(local, 1.0);
                lo = min(lo, corners[c]);
                hi = max(hi, corners[c]);
            }
            if (any(greaterThan(lo, boxMax)) || any(lessThan(hi, boxMin)))
                continue;
            for (int k = 0; k < 4 && !outside; ++k) {
                bool allOut = true;
                for (int c = 0; c < 8; ++c)
                    allOut = allOut && dot(planes[k], corners[c]) < 0.0;
                outside = allOut;
            }
            if (outside)
                continue;
            zNear = max(zNear, -hi.z);
            zFar = min(zFar, -lo.z);
        }
        if (zFar < tileNear || zNear > tileFar || (sliceMaskOf(zNear, zFar, tileNear, tileFar) & tileMask) == 0u)
            continue;
        uint slot = atomicAdd(listCount, 1u);
        if (slot < uint(LIST_CAPACITY)) {
            list[slot] = i;
            listDistance[slot] = length(centre);
        }
    }
    barrier();

    uint kept = min(listCount, min(MAX_LIGHTS_PER_TILE, uint(LIST_CAPACITY)));
    if (listCount > kept) {
        // More lights than the list keeps: the nearest ones stay (bitonic sort by distance).
        uint i = gl_LocalInvocationIndex;
        if (i >= min(listCount, uint(LIST_CAPACITY)))
            listDistance[i] = 3.402823e38;
        barrier();
        for (uint k = 2u; k <= uint(LIST_CAPACITY); k <<= 1) {
            for (uint j = k >> 1; j > 0u; j >>= 1) {
                uint other = i ^ j;
                if (other > i) {
                    bool ascending = (i & k) == 0u;
                    float a = listDistance[i];
                    float b = listDistance[other];
                    if ((a > b) == ascending) {
                        listDistance[i] = b;
                        listDistance[other] = a;
                        uint t = list[i];
                        list[i] = list[other];
                        list[other] = t;
                    }
                }
                barrier();
            }
        }
    }

    if (gl_LocalInvocationIndex == 0u) {
        listBase = atomicAdd(lightListCounter, kept);
        imageStore(lightTiles, tile, uvec4(packLightTileRecord(listBase, kept)));
    }
    barrier();
    if (gl_LocalInvocationIndex < kept)
        lightIndices[listBase + gl_LocalInvocationIndex] = list[gl_LocalInvocationIndex];
}
