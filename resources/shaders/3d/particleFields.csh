// Particle-field culling: one work group of 32 x 32 threads per light tile. Each particle emitter's field (a
// camera-space sphere) is tested against the tile's frustum and depth-slice mask; the survivors fill the tile's own
// region of the index buffer, (row x tiles per row + column) x MAX_EMITTERS_PER_TILE, and the tile texture keeps
// their number. Defines: LOCAL_COMPUTE_SIZE_X/Y (32).
//
// The particle system supplies the field of an emitter: camera-space centre (xyz) and radius (w) in Earth radii,
// a radius of 0 or less for an emitter without a field this frame.
vec4 getEmitterFieldBounds(uint emitter);

layout(local_size_x = LOCAL_COMPUTE_SIZE_X, local_size_y = LOCAL_COMPUTE_SIZE_Y) in;

#define LIST_CAPACITY (LOCAL_COMPUTE_SIZE_X * LOCAL_COMPUTE_SIZE_Y)

layout(binding = 9) uniform sampler2D tileDepthBounds;
layout(binding = 2, r32ui) writeonly uniform uimage2D fieldTiles;
layout(std430, binding = 2) writeonly buffer FieldIndexBuffer
{
    uint fieldIndices[];
};
layout(location = 4) uniform uint emitterCount;
layout(location = 21) uniform uint MAX_EMITTERS_PER_TILE;

shared uint listCount;

void main()
{
    ivec2 tile = ivec2(gl_WorkGroupID.xy);
    vec4 bounds = texelFetch(tileDepthBounds, tile, 0);
    if (bounds.y <= 0.0 || emitterCount == 0u)
        return; // all sky or no emitters: the count keeps its cleared 0

    if (gl_LocalInvocationIndex == 0u)
        listCount = 0u;
    ivec2 tiles = imageSize(fieldTiles);
    TileFrustum frustum = getTileFrustum(tile, vec2(tiles * 32), bounds);
    uint capacity = min(MAX_EMITTERS_PER_TILE, uint(LIST_CAPACITY));
    uint region = uint(tile.y * tiles.x + tile.x) * MAX_EMITTERS_PER_TILE;
    barrier();

    for (uint e = gl_LocalInvocationIndex; e < emitterCount; e += uint(LIST_CAPACITY)) {
        vec4 field = getEmitterFieldBounds(e);
        if (field.w <= 0.0 || !sphereTouchesTile(frustum, field.xyz, field.w)
            || !rangeTouchesTile(frustum, -field.z - field.w, -field.z + field.w))
            continue;
        uint slot = atomicAdd(listCount, 1u);
        if (slot < capacity)
            fieldIndices[region + slot] = e;
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u)
        imageStore(fieldTiles, tile, uvec4(min(listCount, capacity)));
}
