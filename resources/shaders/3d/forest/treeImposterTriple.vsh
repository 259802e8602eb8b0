// Triple imposters: one point per tree of a listed tile (the draw id selects the list entry, the vertex id the texel
// of the tile's instance image). The point covers the silhouettes of the three views nearest to the eye; the
// fragment stage maps its pixels onto each view's plane. Point-sprite imposters (POINT_SPRITE) use the best view
// alone and fade in by their size.
flat out mat3 vScreenMap[3];   // screen (ndc, 1) to each view's plane
flat out ivec3 vViews;
flat out vec3 vWeights;
flat out mat4 vModelView;      // tree frame (metres) to camera space
flat out vec4 vPacked;         // fade, snow factor, random value, triple factor
flat out uint vIndexWord;      // material (bits 0-15), best light view (16-23), season (24-31)
flat out vec3 vShape;          // bounding sphere radius, vertical radius, lod

uniform bool winterMode = false;
uniform bool autumnMode = false;
uniform bool usePlainColor = false;
uniform vec2 resolution = vec2(1.0);

void dropTree()
{
    gl_Position = vec4(-2.0, -2.0, -2.0, 1.0);
    gl_PointSize = 1.0;
    vViews = ivec3(0);
    vWeights = vec3(0.0);
}

void main()
{
    TreeTileIndex entry = treeTiles[gl_DrawIDARB];
    Tile tile = tiles[entry.tileIndex];
    int layerSize = max(vertexHandleLayerSize, 1);
    uint texel = bindlessTexelFetchU2D(entry.vertexHandle, ivec2(gl_VertexID % layerSize, gl_VertexID / layerSize), 0).r;
    uint resourceIndex = min(texel & 0xFFFFu, 255u);
    TreeResourceBlock res = treeResources[resourceIndex];
    TreePlace place = placeTreeInstance(tile.level, tile.ij0, texel >> 16u, entry.order);
    if (!place.inside || (tile.level < MAX_VECTOR_DATA_LEVEL && treeCulledByChildren(tile, place.uv))) {
        dropTree();
        return;
    }
    mat4 mv = treeModelView(tile, place);
    float scale = length(mv[0].xyz) * camera.unitsToMeters; // metres of the tree frame per metre of the world
    float R = max(res.boundingSphereRadius, 0.01);
    float V = res.vertRadius;
    vec3 centre = (mv * vec4(0.0, 0.0, V, 1.0)).xyz;
    float radiusUnits = R * scale * camera.metersToUnits;
    if (sphereOutsideFrustum(centre, radiusUnits)
        || boxOutsideFrustum(mv, vec3(0.0, 0.0, V), vec3(res.horRadius, res.horRadius, res.vertRadius))) {
        dropTree();
        return;
    }
    float lodLevel = cameraLodLevel(centre);
    float pixelRadius = projectedRadiusPixels(centre, radiusUnits);
    float lod = imposterLod(pixelRadius);
#ifdef POINT_SPRITE
    float tripleFactor = 0.0;
    float fade = linear_step(4.75, 6.75, pixelRadius);
#else
    float tripleFactor = tile.level == IMPOSTER_MIX_LEVEL ? linear_step(17.0, 18.0, lodLevel) : 1.0;
    float fade = 1.0;
    if (!imposterDrawn(tile.level, lod, usePlainColor)) {
        dropTree();
        return;
    }
#endif

    // The eye and the sun in the tree frame.
    mat3 toTree = inverse(mat3(mv));
    vec3 eye = normalize(toTree * -centre);
    vec3 sun = normalize(toTree * camera.sunDirection.xyz);
    ImposterViews views = calcLayersOctahedron(eye);
    ImposterViews light = calcLayersOctahedron(sun);
#ifdef POINT_SPRITE
    vec3 weights = vec3(1.0, 0.0, 0.0);
    views.views = ivec3(views.best);
#else
    vec3 weights = mixViewWeights(views, tripleFactor);
#endif

    // Season and material.
    float snow = 0.0;
    if (winterMode)
        snow = textureLod(surfaceMask, vec3(place.uv * (1.0 - 8.0 / 256.0) + 4.0 / 256.0, float(tile.lodLayers.x)), 0.0).a;
    uint pair = res.imposterAutumnMaterialIndex_imposterWinterMaterialIndex;
    int season = treeSeason(winterMode, autumnMode, snow, place.randomIndex, (pair & 0xFFFFu) != NO_MATERIAL,
                            (pair >> 16u) != NO_MATERIAL);
    uint material = min(seasonImposterMaterial(res, season), 767u);

    // The point covers the boxes of the views in use.
    vec2 lo = vec2(1e30), hi = vec2(-1e30);
    for (int k = 0; k < 3; ++k) {
        vScreenMap[k] = imposterScreenMap(mv, views.views[k], R, V);
        if (weights[k] <= 0.0 && k > 0)
            continue;
        vec4 box = imposterBox(res, views.views[k]) * 2.0 - 1.0;
        mat3 A = inverse(vScreenMap[k]);
        for (int c = 0; c < 4; ++c) {
            vec3 h = A * vec3((c & 1) == 0 ? box.x : box.y, (c & 2) == 0 ? box.z : box.w, 1.0);
            if (h.z <= 0.0) {
                dropTree();
                return;
            }
            lo = min(lo, h.xy / h.z);
            hi = max(hi, h.xy / h.z);
        }
    }
    vec2 extent = (hi - lo) * 0.5 * resolution;
    float w = -centre.z;
    gl_Position = vec4((lo + hi) * 0.5 * w, camera.nearPlane, w);
    gl_PointSize = max(extent.x, extent.y) + 2.0;

    vViews = views.views;
    vWeights = weights;
    vModelView = mv;
    vPacked = vec4(fade, clamp(snow, 0.0, 1.0), place.f, tripleFactor);
    vIndexWord = material | (uint(light.best) << 16u) | (uint(season) << 24u);
    vShape = vec3(R, V, lod);
}
