// Grass: one vertex per plant. gl_DrawIDARB picks the grass tile entry (the tile record and the field type),
// gl_BaseInstanceARB the grass kind, gl_VertexID the plant (its kind's plants follow the tile's earlier kinds) and
// gl_InstanceID the patch. A plant that is not drawn leaves with a zero size, which the geometry stage drops.
// Needs deferred_header.glsl, terrain_header.glsl, materialHeader.glsl, drawParameters.glsl and forestHash.glsl;
// links colorSpaces.glsl.
struct GrassTileEntry
{
    int index;      // of the tile record
    int fieldIndex; // the field type
};
layout(std430, binding = 17) readonly buffer GrassTiles
{
    GrassTileEntry grassTiles[];
};
layout(std430, binding = 16) readonly buffer PatchPositions
{
    vec2 uvBuffer[];
};
struct GrassIndexes
{
    int shapeIndex;
    int texIndex;
};
layout(std430, binding = 24) readonly buffer GrassKinds
{
    GrassIndexes grassKinds[];
};

uniform int MAX_PLANTS_PER_PATCH = 64;
uniform int GRASS_BASE_LEVEL = 24;
uniform int UNIQUE_PATCHES = 13;
uniform int MIN_GRASS_LEVEL = 20;
uniform int MAX_VECTOR_DATA_LEVEL = 18;
uniform float VIEWPORT_BORDER_FACTOR = 1.0322580337524414;
uniform int winterMode = 0;
uniform int groundNormalMaps = 0; // the tiles carry normal maps (the surface maps' high tier)

out GrassVertex
{
    vec3 position; // camera space, Earth radii
    vec3 up;       // camera space
    vec2 size;     // blade width and height, Earth radii; 0: not drawn
    vec3 tint;
    vec3 groundNormal; // camera space
    float mask;
    flat int material;
    flat uint randomIndex;
}
vOut;

void dropPlant()
{
    vOut.position = vec3(0.0);
    vOut.up = vec3(0.0, 0.0, 1.0);
    vOut.size = vec2(0.0);
    vOut.tint = vec3(1.0);
    vOut.groundNormal = vec3(0.0, 0.0, 1.0);
    vOut.mask = 0.0;
    vOut.material = 0;
    vOut.randomIndex = 0u;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}

void main()
{
    GrassTileEntry entry = grassTiles[gl_DrawIDARB];
    Tile tile = tiles[entry.index];
    int L = tile.level;
    int S = abs(GRASS_BASE_LEVEL - L);
    uint cells = 1u << uint(S);
    uvec2 ij = uvec2(tile.ij0);
    uint patchIndex = uint(gl_InstanceID);
    uvec2 patchCell = L <= GRASS_BASE_LEVEL ? uvec2(patchIndex & (cells - 1u), patchIndex >> uint(S)) : uvec2(0u);
    uvec2 globalCell = L <= GRASS_BASE_LEVEL ? (ij << uint(S)) + patchCell : ij >> uint(S);
    uint h = randomFromUint2(globalCell);
    uint patchUsed = h % uint(UNIQUE_PATCHES);
    uint m = (uint(gl_VertexID) + h) % uint(MAX_PLANTS_PER_PATCH);
    uint uvIndex = wang_hash(patchUsed * uint(MAX_PLANTS_PER_PATCH) + m) % uint(UNIQUE_PATCHES * MAX_PLANTS_PER_PATCH);
    vec2 p = uvBuffer[uvIndex];
    vec2 t = L <= GRASS_BASE_LEVEL ? (p + vec2(patchCell)) / float(cells)
                                   : p * float(cells) - vec2(ij & (cells - 1u));
    if (any(lessThan(t, vec2(0.0))) || any(greaterThanEqual(t, vec2(1.0)))) {
        dropPlant();
        return;
    }
    // Quadrants drawn by visible children are not this tile's.
    uint quadrant = uint(t.x >= 0.5) | (uint(t.y >= 0.5) << 1);
    if ((tile.visibilityFlag & (1u << quadrant)) == 0u) {
        dropPlant();
        return;
    }
    int layer = tile.lodLayers.x;
    vec3 local = tilePosition(tile, t, getHeight(t, layer));
    vec3 c = (tile.tileToCamera * vec4(local, 1.0)).xyz;
    vec3 up = normalize(mat3(tile.tileToCamera) * vec3(normalize(tile.origin + dvec3(local))));
    float lodLevel = lodLevelOf(dot(c, c));
    float fade = clamp(lodLevel - float(MIN_GRASS_LEVEL) - 0.5, 0.0, 1.0);

    int material = clamp(grassKinds[gl_BaseInstanceARB].texIndex, 0, MAX_MATERIAL_COUNT - 1);
    vec2 metres = 1.0 / max(materialAt(material).scaleFactor, vec2(1e-3));
    vec2 size = metres * camera.metersToUnits * vec2(1.0, fade);
    float radius = max(size.x, size.y);
    // The view frustum, widened by the border factor and the blade.
    vec4 clip = projectCamera(c);
    if (fade <= 0.0 || clip.w <= radius) {
        dropPlant();
        return;
    }
    vec2 ndc = clip.xy / clip.w;
    vec2 reach = vec2(camera.projectionRow.x, camera.projectionRow.z) * radius / clip.w;
    if (any(greaterThan(abs(ndc), vec2(VIEWPORT_BORDER_FACTOR) + reach))) {
        dropPlant();
        return;
    }

    // The grass mask (second surface-mask channel), thinned by snow in winter, and the field the texel belongs to.
    vec3 maskCoord = vec3((t * 247.0 + 4.0) / 255.0, float(layer));
    vec4 surface = textureLod(surfaceMask, maskCoord, 0.0);
    float mask = pow(clamp((surface.g - 0.55) / 0.45, 0.0, 1.0), 0.5);
    if (winterMode != 0)
        mask *= pow(clamp((0.01 - surface.a) * 100.0, 0.0, 1.0), 8.0);
    uint territory = textureLod(materialMap, vec3(t, float(layer)), 0.0).b;
    if (int(territory) != entry.fieldIndex || mask < 1.0 / 255.0) {
        dropPlant();
        return;
    }

    // The tile's colour and normal maps at the grass colour level: grey materials take the ground's colour (the
    // colour map holds scaled YCoCg) as tint; every blade is lit with the ground's normal.
    int up20 = max(L - GRASS_COLOR_LEVEL, 0);
    vec2 a = t;
    for (int i = 0; i < up20; ++i)
        a = 0.5 * (a + vec2((tile.ij0 >> i) & 1));
    vec3 colourCoord = vec3(bordered(a, 4.0 / 256.0), float(tile.grassParent));
    vec3 tint = vec3(1.0);
    if ((materialAt(material).flags & GRAYSCALE_ALBEDO_FLAG) != 0u)
        tint = 2.0 * max(decodeScaledYCoCg(textureLod(colorMap, colourCoord, 0.0)), vec3(0.0));
    vec3 groundNormal = up;
    if (groundNormalMaps != 0) {
        // The map's normal is in the local east-north-up frame, laid over the ground's up as the terrain does.
        vec2 n2 = clamp(textureLod(normalMap, colourCoord, 0.0).xy, 0.0, 1.0) * 2.0 - 1.0;
        vec3 mapNormal = vec3(n2, sqrt(max(0.0, 1.0 - dot(n2, n2))));
        vec3 b = normalize(mat3(camera.cameraToLocal) * up) + vec3(0.0, 0.0, 1.0);
        vec3 d = mapNormal * vec3(-1.0, -1.0, 1.0);
        groundNormal = normalize(mat3(camera.localToCamera) * normalize(b * dot(b, d) - d * b.z));
    }

    vOut.position = c;
    vOut.up = up;
    vOut.size = size;
    vOut.tint = tint;
    vOut.groundNormal = groundNormal;
    vOut.mask = mask;
    vOut.material = material;
    vOut.randomIndex = wang_hash(uvIndex + 7919u * uint(gl_InstanceID) + h);
    gl_Position = clip;
}
