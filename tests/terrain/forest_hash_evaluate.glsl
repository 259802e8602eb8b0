// The forest hash library under the function harness (a.x and a.y carry 32-bit values as float bits where noted).
vec4 evaluate(int fn, vec4 a, vec4 b)
{
    uint v = floatBitsToUint(a.x), w = floatBitsToUint(a.y);
    if (fn == 0) {
        uint h = wang_hash(v), r = randomFromUint2(uvec2(v, w));
        return vec4(float(h & 0xFFFFu), float(h >> 16u), float(r & 0xFFFFu), float(r >> 16u));
    }
    if (fn == 1)
        return vec4(floatConstruct(v), 0.0, 0.0, 0.0);
    ForestPlantSlot s = forestPlantSlot(uint(a.x), int(a.y), ivec2(int(a.z), int(a.w)));
    if (fn == 2)
        return vec4(vec2(s.patchCell), float(s.uvIndex), float(s.m));
    if (fn == 3)
        return vec4(s.scale, s.turn, float(s.randomIndex), 0.0);
    float pixels = forestPixelSize(a.x, a.y, a.z, a.w, b.x);
    float lod = forestImposterLod(b.y, pixels);
    return vec4(pixels, lod, lod < -0.5 ? 1.0 : 0.0, 0.0);
}
