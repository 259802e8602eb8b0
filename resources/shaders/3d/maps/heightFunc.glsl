// Tile heights: Thomas Wang's integer hash, the noise value of a grid cell and the refinement of a parent's grid.
// Needs CELL_SIZE.

const float HEIGHT_EARTH_RADIUS = 6371000.0;
const float HEIGHT_PI = 3.14159265358979;

uint wangHash(uint s)
{
    s = (s ^ 61u) ^ (s >> 16);
    s *= 9u;
    s = s ^ (s >> 4);
    s *= 0x27d4eb2du;
    s = s ^ (s >> 15);
    return s;
}

// In [0, 1): the mantissa of hash(hash(cx) + cy) as a float in [1, 2), less 1.
float cellRandom(uint cx, uint cy)
{
    return uintBitsToFloat((wangHash(wangHash(cx) + cy) & 0x007FFFFFu) | 0x3F800000u) - 1.0;
}

// The 4-point cubic midpoint of p1 and p2 (Earth radii), with a noise offset where the parent's segment from p1 to
// p2 is steep: the slope value is |y| of the segment's unit normal over a horizontal step of half a fine cell.
float refineMidpoint(float p0, float p1, float p2, float p3, uint cx, uint cy, int level)
{
    float h = 0.5625 * (p1 + p2) - 0.0625 * (p0 + p3);
    float cell = 0.5 * HEIGHT_PI * HEIGHT_EARTH_RADIUS / float(CELL_SIZE);
    float d = cell / exp2(float(level + 1));
    float rise = (p2 - p1) * HEIGHT_EARTH_RADIUS;
    float s = d / sqrt(d * d + rise * rise);
    if (s < 0.8) {
        float r = cellRandom(cx, cy);
        h += (1.0 - s) * (cell / 2.0) / exp2(float(level)) * (r - 0.5) / HEIGHT_EARTH_RADIUS;
    }
    return h;
}
