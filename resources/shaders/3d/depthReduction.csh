// Depth reduction: one work group per light tile, each thread a 2 x 2 pixel block of the multisampled G-buffer.
// Writes per-pixel depth bounds, the resolved velocity, the half-size scattering depth and per-tile bounds with a
// 32-slice occupancy mask (z low and w high 16 bits), and folds the tile bounds into the frame's global depth bounds.
// Defines: LOCAL_COMPUTE_SIZE_X/Y (16), LIGHT_TILE_SIZE_X/Y (32).

layout(local_size_x = LOCAL_COMPUTE_SIZE_X, local_size_y = LOCAL_COMPUTE_SIZE_Y) in;

layout(binding = 14) uniform sampler2DMS gbufferDepth;
layout(binding = 15) uniform sampler2D waterDepth;
layout(binding = 1) uniform sampler2DMS gbufferVelocity;

layout(binding = 0, r32f) writeonly uniform image2DArray pixelDepthBounds; // 0 farthest non-sky, 1 nearest
layout(binding = 1, rg16f) writeonly uniform image2D resolvedVelocity;
layout(binding = 5, rgba32f) writeonly uniform image2D tileDepthBounds;
layout(binding = 3, r32f) writeonly uniform image2D scatteringDepth;

// Float bits (all depths are >= 0, so unsigned order is float order): minimum depth, minimum non-zero depth,
// maximum depth, maximum including water; cleared to (FLT_MAX, FLT_MAX, 0, 0) before the pass.
layout(std430, binding = 4) buffer DepthBoundsCounters
{
    uint depthBoundsBits[4];
};

layout(location = 22) uniform ivec2 TILE_SIZE_OFFSET; // log2 of the tile size: (5, 5)

shared uint tileMinBits;
shared uint tileMinNonZeroBits;
shared uint tileMaxBits;
shared uint tileMaxWaterBits;
shared uint tileSliceMask;

const uint FLT_MAX_BITS = 0x7F7FFFFFu;

int depthSlice(float distance, float nearDistance, float farDistance)
{
    float range = farDistance - nearDistance;
    if (range <= 0.0)
        return 0;
    return clamp(int(floor((distance - nearDistance) * 32.0 / range)), 0, 31);
}

void main()
{
    if (gl_LocalInvocationIndex == 0u) {
        tileMinBits = FLT_MAX_BITS;
        tileMinNonZeroBits = FLT_MAX_BITS;
        tileMaxBits = 0u;
        tileMaxWaterBits = 0u;
        tileSliceMask = 0u;
    }
    barrier();

    ivec2 half_ = ivec2(gl_GlobalInvocationID.xy);
    ivec2 base = half_ * 2;
    int samples = textureSamples(gbufferDepth);

    float blockMin = 3.402823e38;
    float blockMaxWater = 0.0;
    float blockNear = 0.0;       // nearest surface of the block (largest depth)
    float blockFar = 3.402823e38; // farthest surface (smallest non-zero depth)
    for (int i = 0; i < 4; ++i) {
        ivec2 p = base + ivec2(i & 1, i >> 1);
        float dMin = 3.402823e38;
        float dMinNonZero = 3.402823e38;
        float dMax = 0.0;
        int closest = 0;
        for (int s = 0; s < samples; ++s) {
            float d = texelFetch(gbufferDepth, p, s).r;
            dMin = min(dMin, d);
            if (d > 0.0)
                dMinNonZero = min(dMinNonZero, d);
            if (d > dMax) {
                dMax = d;
                closest = s;
            }
        }
        bool surface = dMax > 0.0;
        if (!surface)
            dMinNonZero = 1.0;
        float water = texelFetch(waterDepth, p, 0).r;
        imageStore(pixelDepthBounds, ivec3(p, 0), vec4(dMinNonZero));
        imageStore(pixelDepthBounds, ivec3(p, 1), vec4(dMax));
        vec2 velocity = vec2(0.0);
        if (surface && water <= dMax)
            velocity = texelFetch(gbufferVelocity, p, closest).xy;
        imageStore(resolvedVelocity, p, vec4(velocity, 0.0, 0.0));

        blockMin = min(blockMin, dMin);
        blockMaxWater = max(blockMaxWater, max(dMax, water));
        if (surface) {
            blockNear = max(blockNear, dMax);
            blockFar = min(blockFar, dMinNonZero);
        }
    }
    // Checkerboard of the half-size scattering depth: the nearest (with water) and the farthest of each block.
    imageStore(scatteringDepth, half_, vec4(((half_.x + half_.y) & 1) != 0 ? blockMin : blockMaxWater));

    atomicMin(tileMinBits, floatBitsToUint(blockMin));
    atomicMax(tileMaxWaterBits, floatBitsToUint(blockMaxWater));
    bool blockHasSurface = blockNear > 0.0;
    if (blockHasSurface) {
        atomicMax(tileMaxBits, floatBitsToUint(blockNear));
        atomicMin(tileMinNonZeroBits, floatBitsToUint(blockFar));
    }
    barrier();

    float tileMax = uintBitsToFloat(tileMaxBits);
    float tileMinNonZero = uintBitsToFloat(tileMinNonZeroBits);
    bool tileHasSurface = tileMax > 0.0;
    if (tileHasSurface && blockHasSurface) {
        float nearDistance = camera.nearPlane / tileMax;
        float farDistance = camera.nearPlane / tileMinNonZero;
        int nearSlice = depthSlice(camera.nearPlane / blockNear, nearDistance, farDistance);
        int farSlice = depthSlice(camera.nearPlane / blockFar, nearDistance, farDistance);
        atomicOr(tileSliceMask, (1u << uint(nearSlice)) | (1u << uint(farSlice)));
    }
    barrier();

    if (gl_LocalInvocationIndex == 0u) {
        ivec2 tile = base >> TILE_SIZE_OFFSET;
        if (tileHasSurface) {
            // The slice mask as two exact 16-bit halves: as float bits it could be a denormal or a NaN pattern
            // that the hardware may flush or canonicalise.
            imageStore(tileDepthBounds, tile,
                       vec4(tileMinNonZero, tileMax, float(tileSliceMask & 0xFFFFu), float(tileSliceMask >> 16)));
            atomicMin(depthBoundsBits[1], tileMinNonZeroBits);
            atomicMax(depthBoundsBits[2], tileMaxBits);
        } else {
            imageStore(tileDepthBounds, tile, vec4(0.0));
        }
        atomicMin(depthBoundsBits[0], tileMinBits);
        atomicMax(depthBoundsBits[3], tileMaxWaterBits);
    }
}
