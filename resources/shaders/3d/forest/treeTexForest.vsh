// Canopy atlas: instance n draws triangle n % 4 (west, north, east, south) of atlas cell n / 4 with the plants of
// its edge pattern; vertex i is plant i of the pattern.
layout(location = 6) uniform int MAX_PLANTS_ON_TILE = 64;
layout(location = 5) uniform float pixelScale;
uniform int numTrees;
uniform int treeIndex;
uniform int instanceOffset;

const int tileOrder[16] = int[16](0, 2, 4, 1, 5, 11, 6, 7, 3, 10, 14, 15, 9, 8, 12, 13);
const float SQRT2 = 1.41421356237;

flat out int vPositionIndex;
flat out float vRadius;
flat out int vSkip;

int wangPattern(int tile, int side)
{
    if (side == 0)
        return tile & 1;
    if (side == 1)
        return 2 + ((tile >> 1) & 1);
    if (side == 2)
        return (tile >> 2) & 1;
    return 2 + ((tile >> 3) & 1);
}

void main()
{
    int n = gl_InstanceID;
    int k = n / 4;
    int side = n % 4;
    int column = k % 4;
    int row = k / 4;
    int plant = gl_VertexID + instanceOffset;
    vSkip = ((side == 0 && column != 0) || (side == 3 && row != 0) || gl_VertexID >= numTrees
             || plant >= MAX_PLANTS_ON_TILE) ? 1 : 0;
    int pattern = wangPattern(tileOrder[k], side);
    vPositionIndex = plant + pattern * MAX_PLANTS_PER_PATCH;
    vec2 p = patchPositions[min(vPositionIndex, UNIQUE_PATCHES * MAX_PLANTS_PER_PATCH - 1)];
    vec2 c = p * 2.0 - 1.0;
    c = vec2(c.x - c.y, c.x + c.y) / SQRT2; // rotated by 45 degrees
    c /= 4.0;
    const vec2 offsets[4] = vec2[4](vec2(-SQRT2, 0.0), vec2(0.0, SQRT2), vec2(SQRT2, 0.0), vec2(0.0, -SQRT2));
    c += offsets[side] / 4.0;
    c = c / SQRT2 - 0.75 + vec2(float(column), float(row)) * 0.5;
    vRadius = pixelScale * 2.0 / (4.0 * SQRT2) * treeResources[treeIndex].boundingSphereRadius;
    gl_Position = vec4(c, 0.0, 1.0);
}
