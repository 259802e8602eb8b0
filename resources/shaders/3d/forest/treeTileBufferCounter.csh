// One invocation per listed forest tile: the tile's draw command from its instance count, which the GPU reads from
// the tile's counter itself (the CPU never waits for the tile's generation). The count is capped at the instances
// the tile's image holds.
layout(local_size_x = 1) in;

uniform int tileIndirectIndex;
uniform uint maxTreesOnTile = 65536u;

struct IndirectDrawArrays
{
    uint vertexCount;
    uint instanceCount;
    uint baseVertex;
    uint baseInstance;
};
layout(std430, binding = 9) writeonly buffer TileCommands
{
    IndirectDrawArrays commands[];
};
layout(std140, binding = 18) uniform TileCounter
{
    uvec2 treesOnTile; // x: the tile's instance count
};

void main()
{
    if (tileIndirectIndex < 0 || tileIndirectIndex >= commands.length())
        return;
    IndirectDrawArrays c;
    c.vertexCount = min(treesOnTile.x, maxTreesOnTile);
    c.instanceCount = 1u;
    c.baseVertex = 0u;
    c.baseInstance = 0u;
    commands[tileIndirectIndex] = c;
}
