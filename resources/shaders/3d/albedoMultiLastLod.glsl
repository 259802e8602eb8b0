// The mean albedo of a multi-layer material without stochastic layers. The build appends it to the texts of
// ":/materialHeader.glsl" and ":/materialFunc.glsl" to make ":/getMaterials2.glsl" (see materials.cmake).

vec3 getAlbedoMultiLastLod(int m, int layer)
{
    vec3 albedo = getAlbedoLastLod(m, layer);
    int extra = min(materialAt(m).numExtraLayers, MAX_MATERIAL_COUNT - 1 - m);
    for (int e = m + 1; e <= m + extra; ++e) {
        if (!materialHas(e, ALBEDO_MAP_FLAG))
            continue;
        vec3 mean = materialMapMean(materialAt(e).albedoMap, materialLayer(e, layer)).rgb;
        albedo *= mean / max(materialLuminance(mean), 1e-4);
    }
    return albedo;
}
