// Light-space bounds of the sun cascades: every non-sky pixel's nearest and farthest surface goes to the cascade
// whose depth range holds it; its light-space position and view distance widen that cascade's box.
// Defines: REDUCE_BOUNDS_BLOCK_X/Y (8), PIXELS_PER_THREAD_X/Y (4).

layout(local_size_x = REDUCE_BOUNDS_BLOCK_X, local_size_y = REDUCE_BOUNDS_BLOCK_Y) in;

layout(binding = 9) uniform sampler2DArray pixelDepthBounds; // 0 farthest non-sky sample, 1 nearest

layout(std430, binding = 1) readonly buffer SplitData
{
    vec4 splits[4];
};
layout(std430, binding = 9) buffer SplitBounds
{
    int splitBounds[32];
};

shared int groupBounds[32];

// Widens the group's box of cascade c by this invocation's; an empty box (lo.x > hi.x) leaves it.
void mergeGroupBounds(int c, vec4 lo, vec4 hi)
{
    if (lo.x > hi.x)
        return;
    for (int k = 0; k < 4; ++k) {
        atomicMin(groupBounds[8 * c + k], floatToOrderedInt(lo[k]));
        atomicMax(groupBounds[8 * c + 4 + k], floatToOrderedInt(hi[k]));
    }
}

void main()
{
    if (gl_LocalInvocationIndex < 32u)
        groupBounds[gl_LocalInvocationIndex] = (gl_LocalInvocationIndex & 4u) == 0u ? 0x7FFFFFFF : int(0x80000000u);
    barrier();

    // One box per cascade in its own variables: a cascade chosen per pixel then selects among them instead of
    // indexing a private array, which costs a scatter and a gather per pixel on SIMD shader cores.
    vec4 lo0 = vec4(1e38), lo1 = vec4(1e38), lo2 = vec4(1e38), lo3 = vec4(1e38);
    vec4 hi0 = vec4(-1e38), hi1 = vec4(-1e38), hi2 = vec4(-1e38), hi3 = vec4(-1e38);
    float far0 = splits[0].y;
    float far1 = splits[1].y;
    float far2 = splits[2].y;
    float far3 = splits[3].y;
    ivec2 size = textureSize(pixelDepthBounds, 0).xy;
    vec2 renderSize = vec2(size);
    ivec2 base = ivec2(gl_GlobalInvocationID.xy) * ivec2(PIXELS_PER_THREAD_X, PIXELS_PER_THREAD_Y);
    for (int y = 0; y < PIXELS_PER_THREAD_Y; ++y) {
        for (int x = 0; x < PIXELS_PER_THREAD_X; ++x) {
            ivec2 p = base + ivec2(x, y);
            if (any(greaterThanEqual(p, size)))
                continue;
            float nearest = texelFetch(pixelDepthBounds, ivec3(p, 1), 0).r;
            if (nearest <= 0.0)
                continue; // sky
            float depths[2] = float[2](nearest, texelFetch(pixelDepthBounds, ivec3(p, 0), 0).r);
            for (int k = 0; k < 2; ++k) {
                vec3 position = getViewPosition(vec2(p) + 0.5, depths[k], renderSize);
                float distance = -position.z;
                int c = int(distance > far0) + int(distance > far1) + int(distance > far2);
                float far = c == 0 ? far0 : (c == 1 ? far1 : (c == 2 ? far2 : far3));
                if (!(far < 3.0e38) || distance > far)
                    continue;
                vec4 l = vec4((camera.cameraToLight * vec4(position, 1.0)).xyz, distance);
                bvec4 in0 = bvec4(c == 0);
                bvec4 in1 = bvec4(c == 1);
                bvec4 in2 = bvec4(c == 2);
                bvec4 in3 = bvec4(c == 3);
                lo0 = mix(lo0, min(lo0, l), in0);
                hi0 = mix(hi0, max(hi0, l), in0);
                lo1 = mix(lo1, min(lo1, l), in1);
                hi1 = mix(hi1, max(hi1, l), in1);
                lo2 = mix(lo2, min(lo2, l), in2);
                hi2 = mix(hi2, max(hi2, l), in2);
                lo3 = mix(lo3, min(lo3, l), in3);
                hi3 = mix(hi3, max(hi3, l), in3);
            }
        }
    }
    mergeGroupBounds(0, lo0, hi0);
    mergeGroupBounds(1, lo1, hi1);
    mergeGroupBounds(2, lo2, hi2);
    mergeGroupBounds(3, lo3, hi3);
    barrier();

    if (gl_LocalInvocationIndex < 32u) {
        uint i = gl_LocalInvocationIndex;
        if ((i & 4u) == 0u)
            atomicMin(splitBounds[i], groupBounds[i]);
        else
            atomicMax(splitBounds[i], groupBounds[i]);
    }
}
