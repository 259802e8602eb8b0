// Rebases the records appended for one tile: they are written tile-relative and placed behind the frame's records.
// offsets: where the tile's candidates, nodes, light nodes and power-line nodes start; counts: how many of each it
// brought; tileIndex: the tile's place in the frame's tile list. Nothing past a buffer's length is written.

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(location = 0) uniform ivec4 offsets;
layout(location = 1) uniform ivec4 counts;
layout(location = 2) uniform int tileIndex;

struct PowerLineNode // 160 bytes
{
    mat4 modelToTileMatrix;
    mat4 modelToTileMatrixNext;
    vec2 uv;
    int tileIndex;
    int lightIndex;
    int shadowMapIndex;
    int fadeLevel;
    uint visible;
    int instanceIndex;
};

layout(std430, binding = 0) buffer CandidateBlock
{
    Candidate candidates[];
};
layout(std430, binding = 4) buffer NodeBlock
{
    Node nodes[];
};
layout(std430, binding = 6) buffer LightNodeBlock
{
    LightNode lightNodes[];
};
layout(std430, binding = 7) buffer PowerLineNodeBlock
{
    PowerLineNode powerLineNodes[];
};

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i < counts.x && offsets.x + i < candidates.length()) {
        candidates[offsets.x + i].nodeIndex += uint(offsets.y);
        if (candidates[offsets.x + i].lightNodeIndex >= 0)
            candidates[offsets.x + i].lightNodeIndex += offsets.z;
    }
    if (i < counts.y && offsets.y + i < nodes.length())
        nodes[offsets.y + i].tileIndex = tileIndex;
    if (i < counts.z && offsets.z + i < lightNodes.length())
        lightNodes[offsets.z + i].tileIndex = tileIndex;
    if (i < counts.w && offsets.w + i < powerLineNodes.length())
        powerLineNodes[offsets.w + i].tileIndex = tileIndex;
}
