// The particle emitters' wind at a camera-space point: the emitters the particle-field culling listed for the
// point's screen tile (the tile texture at unit 157 holds their count, the index list at storage 26 gives each tile
// MAX_EMITTERS_PER_TILE entries from (row x tiles per row + column) x MAX_EMITTERS_PER_TILE on), each pushing the air
// outward from its field's centre, at its wind speed there and falling off to nothing at the field's edge.
// Returns m/s in camera axes. Needs deferred_header.glsl; links particleFieldBounds.glsl.
layout(location = 21) uniform uint MAX_EMITTERS_PER_TILE;
layout(location = 22) uniform ivec2 TILE_SIZE_OFFSET;
layout(location = 23) uniform uint totalEmitterCount;
layout(binding = 157) uniform usampler2D emitterFieldTiles;
layout(std430, binding = 26) readonly buffer EmitterFieldIndexBuffer
{
    uint emitterFieldIndices[];
};

vec4 getEmitterFieldBounds(uint emitter);
vec4 getEmitterFieldWind(uint emitter);

vec3 getParticleWind(vec3 p)
{
    if (totalEmitterCount == 0u || MAX_EMITTERS_PER_TILE == 0u || p.z >= 0.0)
        return vec3(0.0);
    // The point's pixel, then its tile.
    vec4 P = camera.projectionRow;
    vec2 ndc = vec2(P.x * p.x + P.y * p.z, P.z * p.y + P.w * p.z) / -p.z;
    ivec2 tiles = textureSize(emitterFieldTiles, 0);
    if (any(lessThan(tiles, ivec2(1))))
        return vec3(0.0);
    vec2 pixel = clamp(ndc * 0.5 + 0.5, 0.0, 1.0) * vec2(camera.viewport.zw);
    ivec2 tile = clamp(ivec2(pixel) >> TILE_SIZE_OFFSET, ivec2(0), tiles - 1);
    uint count = min(texelFetch(emitterFieldTiles, tile, 0).r, MAX_EMITTERS_PER_TILE);
    uint first = uint(tile.y * tiles.x + tile.x) * MAX_EMITTERS_PER_TILE;
    count = min(count, uint(max(int(emitterFieldIndices.length()) - int(first), 0)));
    vec3 wind = vec3(0.0);
    for (uint i = 0u; i < count; ++i) {
        uint e = emitterFieldIndices[first + i];
        if (e >= totalEmitterCount)
            continue;
        vec4 field = getEmitterFieldBounds(e);
        vec3 d = p - field.xyz;
        float r = length(d);
        if (field.w <= 0.0 || r >= field.w || r <= 0.0)
            continue;
        float falloff = 1.0 - r / field.w;
        wind += d / r * getEmitterFieldWind(e).x * falloff * falloff;
    }
    return wind;
}
