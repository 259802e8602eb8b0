// One invocation per gathered footprint: drops footprints a loaded child tile draws, fades the coarsest level's
// footprints with the camera's LOD, stores the building frame and writes the wall command and the roof's element or
// command. A footprint naming a type beyond the table is dropped; counts never pass the capacities.
layout(local_size_x = 128) in;

layout(location = 0) uniform int numInvocations;
layout(location = 1) uniform vec2 resolution;
uniform int maxQuads;
uniform int maxPolygons;

struct IndirectDrawArray
{
    uint vertexCount;
    uint instanceCount;
    uint firstVertex;
    uint baseInstance;
};
struct IndirectDrawElement
{
    uint count;
    uint instanceCount;
    uint firstIndex;
    uint baseVertex;
    uint baseInstance;
};

layout(std430, binding = 9) writeonly buffer WallCommands
{
    IndirectDrawArray wallCommands[];
};
layout(std430, binding = 10) writeonly buffer BuildingMatrices
{
    mat4 buildingMatrices[];
};
layout(std430, binding = 11) writeonly buffer QuadRoofInstances
{
    uint quadRoofs[];
};
layout(std430, binding = 12) writeonly buffer PolygonRoofCommands
{
    IndirectDrawElement polygonCommands[];
};
layout(std430, binding = 13) readonly buffer RecordOffsets
{
    ivec4 recordOffsets[];
};
layout(std430, binding = 17) readonly buffer BuildingVertices
{
    vec2 buildingVertices[];
};
layout(std430, binding = 18) readonly buffer BuildingRecords
{
    PackedProceduralContour buildingRecords[];
};

layout(binding = 0, offset = 0) uniform atomic_uint wallCounter;
layout(binding = 0, offset = 4) uniform atomic_uint polygonCounter;
layout(binding = 1, offset = 0) uniform atomic_uint quadCounter;

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= numInvocations)
        return;
    ivec4 offsets = recordOffsets[i];
    BuidingDataBlock b = unpackBuildingData(buildingRecords[i]);
    if (int(b.territoryIndex) >= buildingTypeCount)
        return;
    Tile tile = tiles[offsets.w];
    int level = tile.level;
    if (level < MAX_VECTOR_DATA_LEVEL && culledByChildrenInTile(tile, b.uv))
        return;
    mat4 m = calcMatrix(tile, b.uv, b.rotation_rad);
    vec3 origin = m[3].xyz;
    float alpha = getFadeAlpha(level, minBuildingLevel, origin);
    if (alpha <= 0.0)
        return;
    BuildingSettings type = buildingSettingsAt(b.territoryIndex);

    uint w = atomicCounterIncrement(wallCounter);
    vec2 o = toPixels(projectPos(origin), resolution);
    vec2 up = toPixels(projectPos(buildingPoint(m, vec3(0.0, 0.0, type.defaultHeight))), resolution);
    vec2 across = toPixels(projectPos(buildingPoint(m, vec3(type.defaultHeight, 0.0, 0.0))), resolution);
    float pixels = max(distance(o, up), distance(o, across));
    IndirectDrawArray wall;
    wall.vertexCount = b.contourSize;
    wall.instanceCount = pixels > 1.0 ? 1u : 0u;
    wall.firstVertex = uint(offsets.x) + b.contourOffset;
    wall.baseInstance = uint(i);
    wallCommands[w] = wall;
    // The footprint's turning sense (counter-clockwise seen from above: +1) travels in the matrix's free element.
    float area = 0.0;
    uint first = uint(offsets.x) + b.contourOffset;
    for (uint k = 0u; k < b.contourSize; ++k) {
        vec2 p = buildingVertices[first + k], q = buildingVertices[first + (k + 1u) % b.contourSize];
        area += p.x * q.y - q.x * p.y;
    }
    m[2][3] = area >= 0.0 ? 1.0 : -1.0;
    m[3][3] = alpha;
    buildingMatrices[w] = m;

    vec2 snowUV = getBorderedUV(b.uv, 4.0 / 256.0);
    float snow = textureLod(surfaceMask, vec3(snowUV, float(tile.lodLayers.x)), 0.0).a;
    uint roofWord = (w & 0xFFFFFFu) | (uint(clamp(snow, 0.0, 1.0) * 255.0) << 24u);
    if (b.contourSize == 4u) {
        uint q = atomicCounterIncrement(quadCounter);
        if (int(q) < maxQuads)
            quadRoofs[q] = roofWord;
    } else {
        uint p = atomicCounterIncrement(polygonCounter);
        if (int(p) < maxPolygons) {
            IndirectDrawElement c;
            c.count = b.indexCount;
            c.instanceCount = 1u;
            c.firstIndex = uint(offsets.y) + b.firstIndex;
            c.baseVertex = uint(offsets.x) + b.contourOffset;
            c.baseInstance = roofWord;
            polygonCommands[p] = c;
        }
    }
}
