// Flat roofs of polygon footprints: the footprint's own triangles at wall height; the base instance is the packed
// roof word (wall command index and snow factor). The lidar variant (LIDAR_CUBE_PASS) hands the camera-space
// position to the cube map's geometry stage.
layout(location = 0) in vec2 position;
#ifdef LIDAR_CUBE_PASS
out vec3 shadowPosition;
#endif

struct IndirectDrawArray
{
    uint vertexCount;
    uint instanceCount;
    uint firstVertex;
    uint baseInstance;
};
layout(std430, binding = 14) readonly buffer WallCommands
{
    IndirectDrawArray wallCommands[];
};
layout(std430, binding = 18) readonly buffer BuildingRecords
{
    PackedProceduralContour buildingRecords[];
};
layout(std430, binding = 19) readonly buffer BuildingMatrices
{
    mat4 buildingMatrices[];
};

out FlatRoofVertex
{
    vec2 texCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat float alpha;
    flat int material;
    flat int randomIndex;
    flat float snow;
}
vOut;

void main()
{
    uint word = uint(gl_BaseInstanceARB);
    uint index = word & 0xFFFFFFu;
    IndirectDrawArray command = wallCommands[index];
    BuidingDataBlock b = unpackBuildingData(buildingRecords[command.baseInstance]);
    mat4 m = buildingMatrices[index];
    vOut.alpha = m[3][3];
    m[3][3] = 1.0;
    m[2][3] = 0.0;
    int type = min(int(b.territoryIndex), max(buildingTypeCount - 1, 0));
    BuildingSettings T = buildingSettingsAt(type);
    vec3 c = buildingPoint(m, vec3(position, T.defaultHeight));
    gl_Position = projectPos(c);
#ifdef LIDAR_CUBE_PASS
    shadowPosition = c;
#endif
    vOut.texCoord = position;
    vOut.viewDepth = -c.z * camera.unitsToMeters;
    vOut.normal = normalize(mat3(m) * vec3(0.0, 0.0, 1.0));
    vOut.tangent = normalize(mat3(m) * vec3(1.0, 0.0, 0.0));
    vOut.bitangent = normalize(mat3(m) * vec3(0.0, 1.0, 0.0));
    vOut.material = T.roofMatIndex;
    vOut.randomIndex = int(b.randomIndex);
    vOut.snow = float(word >> 24u) / 255.0;
}
