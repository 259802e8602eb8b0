// Walls: one line loop per wall command; each point of the footprint with its building's frame, fade and type.
layout(location = 0) in vec2 position;

layout(std430, binding = 18) readonly buffer BuildingRecords
{
    PackedProceduralContour buildingRecords[];
};
layout(std430, binding = 19) readonly buffer BuildingMatrices
{
    mat4 buildingMatrices[];
};

out WallVertex
{
    flat mat4 matrix;
    flat float alpha;
    flat float turn;
    flat int type;
    flat int randomIndex;
    vec2 point;
}
vOut;

void main()
{
    mat4 m = buildingMatrices[gl_DrawIDARB];
    BuidingDataBlock b = unpackBuildingData(buildingRecords[gl_BaseInstanceARB]);
    vOut.alpha = m[3][3];
    vOut.turn = m[2][3];
    m[3][3] = 1.0;
    m[2][3] = 0.0;
    vOut.matrix = m;
    vOut.type = int(b.territoryIndex);
    vOut.randomIndex = int(b.randomIndex);
    vOut.point = position;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
