// Records of the pixel classification and of the tile light lists (layouts in render/deferred/DeferredMath.h).

// One pixel record: bits 0-3 sample mask, bits 4-17 x, bits 18-31 y.
uint packPixelRecord(uint sampleMask, uvec2 pixel)
{
    return (sampleMask & 0xFu) | ((pixel.x & 0x3FFFu) << 4) | ((pixel.y & 0x3FFFu) << 18);
}

uint getPixelRecordMask(uint record)
{
    return record & 0xFu;
}

uvec2 getPixelRecordCoord(uint record)
{
    return uvec2((record >> 4) & 0x3FFFu, record >> 18);
}

// Index of the n-th record of a class in the pixel-class buffer of 5 x pixelCount records: objects grow from 0,
// water objects backwards from 4N - 1, sky from 4N, water sky backwards from 5N - 1.
uint getPixelRecordIndex(uint pixelClass, uint n, uint pixelCount)
{
    if (pixelClass == 0u)
        return n;
    if (pixelClass == 1u)
        return 4u * pixelCount - 1u - n;
    if (pixelClass == 2u)
        return 4u * pixelCount + n;
    return 5u * pixelCount - 1u - n;
}

// Tile light record: (offset << 11) | count, so a full list of 1024 lights keeps its count.
uint packLightTileRecord(uint offset, uint count)
{
    return (offset << 11) | (count & 0x7FFu);
}

uint getLightTileOffset(uint record)
{
    return record >> 11;
}

uint getLightTileCount(uint record)
{
    return record & 0x7FFu;
}
