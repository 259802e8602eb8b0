// BC4 blocks of 16 values, shared by the colour (YCoCg alpha) and the two-channel compressors: the bounding box
// inset by (max - min) / 32 - (16/255) / 32, byte end points max first (halves rounded up), three-bit indices from
// the position between the ends remapped to BC4 order. Returns (end points | index bits 0-15, index bits 16-47).

uvec2 bc4Indices(float v[16], float minV, float maxV)
{
    uvec2 idx = uvec2(0u);
    float range = maxV - minV;
    if (range > 0.0) {
        float bias = maxV + range / 14.0;
        float scale = 1.0 / range;
        for (int i = 0; i < 6; ++i)
            idx.x |= uint(clamp((bias - v[i]) * scale, 0.0, 1.0) * 7.0) << uint(3 * i);
        for (int i = 6; i < 16; ++i)
            idx.y |= uint(clamp((bias - v[i]) * scale, 0.0, 1.0) * 7.0) << uint(3 * i - 18);
    }
    uvec2 i0 = idx & 0x09249249u;
    uvec2 i1 = (idx >> 1u) & 0x09249249u;
    uvec2 i2 = (idx >> 2u) & 0x09249249u;
    i2 ^= i0 & i1;
    i1 ^= i0;
    i0 ^= (i1 | i2);
    idx = (i2 << 2u) | (i1 << 1u) | i0;
    return uvec2(idx.x << 16u, (idx.y << 2u) | (idx.x >> 16u));
}

uvec2 encodeBC4(float v[16])
{
    float minV = v[0];
    float maxV = v[0];
    for (int i = 1; i < 16; ++i) {
        minV = min(minV, v[i]);
        maxV = max(maxV, v[i]);
    }
    float inset = (maxV - minV) / 32.0 - (16.0 / 255.0) / 32.0;
    minV = clamp(minV + inset, 0.0, 1.0);
    maxV = clamp(maxV - inset, 0.0, 1.0);
    uint ends = uint(floor(maxV * 255.0 + 0.5)) | (uint(floor(minV * 255.0 + 0.5)) << 8u);
    uvec2 idx = bc4Indices(v, minV, maxV);
    return uvec2(ends | idx.x, idx.y);
}
