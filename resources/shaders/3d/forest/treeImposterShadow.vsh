// Imposter shadows: one point per tree of a listed tile, placed as for the imposters. With BEST_LOD (the triple
// list) a level-18 tree casts from here only at camera lod level 17.5 and above, mixing its depth towards the back
// of the crown; without it (the shadow list, levels 15 to 18) only below 17.5, fading in from level 14.
out TreeShadow
{
    flat mat4 modelView;
    flat vec4 shape;     // bounding sphere radius, vertical radius, horizontal radius, depth-mix factor
    flat vec4 box;       // the light view's bounding box (min u, max u, min v, max v)
    flat ivec2 material; // imposter material, best light view
    flat float fade;
    flat int keep;
}
vOut;

void main()
{
    vOut.keep = 0;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    TreeTileIndex entry = treeTiles[gl_DrawIDARB];
    Tile tile = tiles[entry.tileIndex];
    int layerSize = max(vertexHandleLayerSize, 1);
    uint texel = bindlessTexelFetchU2D(entry.vertexHandle, ivec2(gl_VertexID % layerSize, gl_VertexID / layerSize), 0).r;
    TreeResourceBlock res = treeResources[min(texel & 0xFFFFu, 255u)];
    TreePlace place = placeTreeInstance(tile.level, tile.ij0, texel >> 16u, entry.order);
    if (!place.inside || (tile.level < MAX_VECTOR_DATA_LEVEL && treeCulledByChildren(tile, place.uv)))
        return;
    mat4 mv = treeModelView(tile, place);
    float V = res.vertRadius;
    vec3 centre = (mv * vec4(0.0, 0.0, V, 1.0)).xyz;
    float lodLevel = cameraLodLevel(centre);
#ifdef BEST_LOD
    if (!shadowDrawn(true, tile.level, lodLevel))
        return;
    float depthMix = linear_step(17.5, 18.5, lodLevel);
    float fade = 1.0;
#else
    if (!shadowDrawn(false, tile.level, lodLevel))
        return;
    float depthMix = 0.0;
    float fade = linear_step(14.0, 14.5, lodLevel);
#endif
    if (fade <= 0.0)
        return;
    vec3 sun = normalize(inverse(mat3(mv)) * camera.sunDirection.xyz);
    int lightView = calcLayersOctahedron(sun).best;
    vOut.modelView = mv;
    vOut.shape = vec4(max(res.boundingSphereRadius, 0.01), V, res.horRadius, depthMix);
    vOut.box = imposterBox(res, lightView);
    vOut.material = ivec2(int(min(res.imposterMaterialIndex, 767u)), lightView);
    vOut.fade = fade;
    vOut.keep = 1;
}
