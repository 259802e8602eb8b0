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

void main()
{
    ivec2 tile = ivec2(gl_WorkGroupID.xy);
    vec4 bounds = texelFetch(tileDepthBounds, tile, 0);
    uint lightCount = min(lightDrawArgs.x, uint(lightInstances.length())); // the count goes on past a full buffer
    if (bounds.y <= 0.0 || lightCount == 0u)
        return; // all sky or no lights: the record keeps its cleared value

    if (gl_LocalInvocationIndex == 0u)
        listCount = 0u;

    TileFrustum frustum = getTileFrustum(tile, vec2(imageSize(lightTiles) * 32), bounds);
    barrier();

    for (uint i = gl_LocalInvocationIndex; i < lightCount; i += uint(LIST_CAPACITY)) {
        LightInstance instance = lightInstances[i];
        if (instance.lightIndex < 0 || instance.lightIndex >= 819)
            continue;
        vec3 centre = instance.modelViewMatrix[3];
        float range = instance.maxRangeMeters * METERS_TO_UNITS;
        if (!sphereTouchesTile(frustum, centre, range))
            continue;
        float zNear = -centre.z - range;
        float zFar = -centre.z + range;

        Light light = lightAt(instance.lightIndex);
        if (light.type != SPHERE_LIGHT || (light.flags & (CULL_Y_FLAG | CULL_Z_FLAG)) != 0u) {
            // the light's range-scaled box, in camera space; the box is in the light's frame, whose units the
            // light-to-camera matrix scales to camera units (metres of a model: its columns are 1 m long)
            float unitsPerLightUnit = length(instance.modelViewMatrix[0]);
            float localRange = unitsPerLightUnit > 0.0 ? range / unitsPerLightUnit : range;
            vec3 lo = vec3(1e30);
            vec3 hi = vec3(-1e30);
            vec3 corners[8];
            for (int c = 0; c < 8; ++c) {
                vec3 local = mix(light.bboxMin.xyz, light.bboxMax.xyz, vec3(c & 1, (c >> 1) & 1, (c >> 2) & 1))
                             * localRange;
                corners[c] = instance.modelViewMatrix * vec4(local, 1.0);
                lo = min(lo, corners[c]);
                hi = max(hi, corners[c]);
            }
            if (any(greaterThan(lo, frustum.boxMax)) || any(lessThan(hi, frustum.boxMin)))
                continue;
            bool outside = false;
            for (int k = 0; k < 4 && !outside; ++k) {
                bool allOut = true;
                for (int c = 0; c < 8; ++c)
                    allOut = allOut && dot(frustum.planes[k], corners[c]) < 0.0;
                outside = allOut;
            }
            if (outside)
                continue;
            zNear = max(zNear, -hi.z);
            zFar = min(zFar, -lo.z);
        }
        if (!rangeTouchesTile(frustum, zNear, zFar))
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
        // More lights passed than the list keeps: the kept ones go nearest first (bitonic sort by distance).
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
