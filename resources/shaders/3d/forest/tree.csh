// The near trees of one level-18 tile (one group of 64): each of the tile's first instances that lies in the view
// and is large enough on screen to replace its imposter becomes a near-tree instance with a trunk and a leaf draw
// command. Needs ":/deferred_header.glsl", ":/frameTileBlock.glsl", ":/plantResources.glsl" and ":/forestHash.glsl"
// in front.
layout(local_size_x = 64) in;

uniform int vertexHandleLayerSize = 64;
uniform int MAX_VECTOR_DATA_LEVEL = 18;
uniform int FOREST_BASE_LEVEL = 18;
uniform int orderedNoiseSize = 16;
uniform int MAX_TREE_COUNT = 8192;
uniform int IMPOSTER_TEXTURE_SIZE = 128;

uniform int tileIndex;
uniform int treeResourceCount; // records of the tree treeResource table in use
uniform int winterMode;

// The terrain maps of the frame (the terrain's units).
layout(binding = 0) uniform sampler2DArray surfaceMask;
layout(binding = 2) uniform sampler2DArray coordMap;
layout(binding = 4) uniform sampler2DArray heightMap;
layout(binding = 31) uniform usampler2D instanceImage; // the tile's instances, 64 per row

struct MeshBlock
{
    int trunkOffset;
    int leafOffset;
    int trunkCount;
    int leafCount;
};
layout(std430, binding = 20) readonly buffer TreeMeshes
{
    MeshBlock meshes[];
};

struct IndirectDrawArrays
{
    uint vertexCount;
    uint instanceCount;
    uint baseVertex;
    uint baseInstance;
};
layout(std430, binding = 9) writeonly buffer TrunkCommands
{
    IndirectDrawArrays trunkCommands[];
};
layout(std430, binding = 10) writeonly buffer LeafCommands
{
    IndirectDrawArrays leafCommands[];
};

struct TreePointBlock
{
    mat4 modelView; // model metres to camera space (Earth radii): placement, turn and scale
    uint texIndex_randomIndex;
    float alpha;
    float snowFactor;
    float randomScale;
};
layout(std430, binding = 18) writeonly buffer NearTrees
{
    TreePointBlock nearTrees[];
};

layout(std140, binding = 18) uniform TileCounter
{
    uvec2 treesOnTile; // x: the tile's instance count
};

layout(binding = 0, offset = 0) uniform atomic_uint nearTreeCounter;

vec2 coordTexCoord(vec2 t)
{
    float s = float(textureSize(coordMap, 0).x);
    return (t * (s - 3.0) + 1.5) / s;
}

vec2 heightTexCoord(vec2 t)
{
    float s = float(textureSize(heightMap, 0).x);
    return (t * (s - 5.0) + 2.5) / s;
}

// The terrain point of a tile coordinate relative to the tile's origin (units, world axes), from the tile's first
// level-of-detail layer.
vec3 groundInTile(Tile tile, vec2 t)
{
    float layer = float(tile.lodLayers.x);
    vec3 p = textureLod(coordMap, vec3(coordTexCoord(t), layer), 0.0).xyz;
    float h = textureLod(heightMap, vec3(heightTexCoord(t), layer), 0.0).r;
    dvec3 w = normalize(tile.origin + dvec3(p));
    return vec3(w * double(h) + (w - tile.origin));
}

// True when all eight corners of the box lie outside one plane of the view frustum.
bool boxOutsideFrustum(mat4 mvp, vec3 lo, vec3 hi)
{
    vec4 c[8];
    for (int k = 0; k < 8; ++k)
        c[k] = mvp * vec4((k & 1) != 0 ? hi.x : lo.x, (k & 2) != 0 ? hi.y : lo.y, (k & 4) != 0 ? hi.z : lo.z, 1.0);
    for (int axis = 0; axis < 3; ++axis) {
        bool allBelow = true, allAbove = true;
        for (int k = 0; k < 8; ++k) {
            allBelow = allBelow && c[k][axis] < -c[k].w;
            allAbove = allAbove && c[k][axis] > c[k].w;
        }
        if (allBelow || allAbove)
            return true;
    }
    return false;
}

void main()
{
    uint i = gl_LocalInvocationID.x;
    uint t = atomicCounter(nearTreeCounter);
    uint remaining = t < uint(MAX_TREE_COUNT) ? uint(MAX_TREE_COUNT) - t : 0u;
    if (i >= min(remaining, treesOnTile.x))
        return;
    if (tileIndex < 0 || tileIndex >= tiles.length())
        return;
    Tile tile = tiles[tileIndex];

    uint instanceWord = texelFetch(instanceImage, ivec2(int(i) % vertexHandleLayerSize, int(i) / vertexHandleLayerSize), 0).r;
    uint r = instanceWord & 0xFFFFu;
    if (int(r) >= min(treeResourceCount, 256))
        return;
    ForestPlantSlot s = forestPlantSlot(instanceWord >> 16u, FOREST_BASE_LEVEL, tile.ij0);
    vec2 position = forestPlantPosition(s, 1, FOREST_BASE_LEVEL);
    if (!forestInsideTile(position))
        return;
    TreeResourceBlock treeResource = treeResources[r];
    int species = treeResource.formType;
    if (species < 0 || species >= meshes.length())
        return;

    // Tree frame: x east, y north, turned about the tile's up; scaled; metres to units.
    vec3 ground = groundInTile(tile, position);
    vec3 up = normalize(vec3(tile.origin) + ground);
    vec3 east = cross(vec3(0.0, 1.0, 0.0), up);
    east = dot(east, east) > 1e-12 ? normalize(east) : vec3(1.0, 0.0, 0.0);
    vec3 north = cross(up, east);
    float c = cos(s.turn), sn = sin(s.turn);
    float k = s.scale * camera.metersToUnits;
    mat4 model = mat4(vec4((c * east + sn * north) * k, 0.0), vec4((-sn * east + c * north) * k, 0.0),
                      vec4(up * k, 0.0), vec4(ground, 1.0));
    mat4 modelView = tile.tileToCamera * model;

    vec3 lo = vec3(-treeResource.horRadius, -treeResource.horRadius, 0.0);
    vec3 hi = vec3(treeResource.horRadius, treeResource.horRadius, 2.0 * treeResource.vertRadius);
    if (boxOutsideFrustum(camera.projectionMatrix * modelView, lo, hi))
        return;

    // Near tree only where the imposter would be magnified: lod < -0.5.
    vec3 centre = (modelView * vec4(0.0, 0.0, treeResource.vertRadius, 1.0)).xyz;
    float pixels = forestPixelSize(treeResource.boundingSphereRadius * k, length(centre), camera.nearPlane,
                                   camera.projectionMatrix[1][1], float(camera.viewport.w));
    if (forestImposterLod(float(IMPOSTER_TEXTURE_SIZE), pixels) >= -0.5)
        return;

    float snow = 0.0;
    if (winterMode != 0) {
        vec2 uv = position * (1.0 - 8.0 / 256.0) + 4.0 / 256.0;
        snow = textureLod(surfaceMask, vec3(uv, float(tile.lodLayers.x)), 0.0).a;
    }

    uint n = atomicCounterIncrement(nearTreeCounter);
    if (n >= uint(MAX_TREE_COUNT))
        return;
    MeshBlock mesh = meshes[species];
    trunkCommands[n] = IndirectDrawArrays(uint(max(mesh.trunkCount, 0)), 1u, uint(max(mesh.trunkOffset, 0)), 0u);
    leafCommands[n] = IndirectDrawArrays(uint(max(mesh.leafCount, 0)), 1u, uint(max(mesh.leafOffset, 0)), 0u);
    TreePointBlock b;
    b.modelView = modelView;
    b.texIndex_randomIndex = r | (s.randomIndex << 16u);
    b.alpha = 1.0;
    b.snowFactor = snow;
    b.randomScale = s.scale;
    nearTrees[n] = b;
}
