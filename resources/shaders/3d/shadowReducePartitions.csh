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

void main()
{
    if (gl_LocalInvocationIndex < 32u)
        groupBounds[gl_LocalInvocationIndex] = (gl_LocalInvocationIndex & 4u) == 0u ? 0x7FFFFFFF : int(0x80000000u);
    barrier();

    vec4 lo[4];
    vec4 hi[4];
    for (int c = 0; c < 4; ++c) {
        lo[c] = vec4(1e38);
        hi[c] = vec4(-1e38);
    }
    ivec2 size = textureSize(pixelDepthBounds, 0).xy;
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
                vec3 position = getViewPosition(vec2(p) + 0.5, depths[k], vec2(size));
                float distance = -position.z;
                int c = int(distance > splits[0].y) + int(distance > splits[1].y) + int(distance > splits[2].y);
                if (!(splits[c].y < 3.0e38) || distance > splits[c].y)
                    continue;
                vec4 l = vec4((camera.cameraToLight * vec4(position, 1.0)).xyz, distance);
                lo[c] = min(lo[c], l);
                hi[c] = max(hi[c], l);
            }
        }
    }
    for (int c = 0; c < 4; ++c) {
        if (lo[c].x > hi[c].x)
            continue;
        for (int k = 0; k < 4; ++k) {
            atomicMin(groupBounds[8 * c + k], floatToOrderedInt(lo[c][k]));
            atomicMax(groupBounds[8 * c + 4 + k], floatToOrderedInt(hi[c][k]));
        }
    }
    barrier();

    if (gl_LocalInvocationIndex < 32u) {
        uint i = gl_LocalInvocationIndex;
        if ((i & 4u) == 0u)
            atomicMin(splitBounds[i], groupBounds[i]);
        else
            atomicMax(splitBounds[i], groupBounds[i]);
    }
}
