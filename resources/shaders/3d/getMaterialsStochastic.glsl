// Stochastic sampling of the materials whose stochasticIndex is not -1. Placed in the library object after the
// texts of ":/proceduralTexturing.glsl" and ":/materialFunc.glsl" or ":/getMaterials2.glsl", whose helpers it uses.

// One material sampled stochastically: albedo, roughness and normal maps under their flags, heights as the full
// sample makes them with the height map read stochastically; opacity maps and emission are not read.
void getMaterialSampleStochastic(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s,
                                 bool needHeightMap)
{
    int l = materialLayer(m, layer);
    uint flags = materialAt(m).flags;
    StochasticMaterial st = stochasticMaterials[materialAt(m).stochasticIndex];
    s.albedo = unpackUnorm4x8(materialAt(m).albedoColor).rgb;
    s.roughness = materialAt(m).roughness;
    s.specular = unpackUnorm4x8(materialAt(m).specularColor).rgb;
    s.normal = vec3(0.0, 0.0, 1.0);
    s.opacity = 1.0;
    s.height = 0.0;
    s.emission = vec3(0.0);
    if ((flags & ALBEDO_MAP_FLAG) != 0u)
        s.albedo = sampleStochastic(materialAt(m).albedoMap, st.albedoMapTinv, st.albedoColorSpaceVectors, uv, l, ddx,
                                    ddy);
    if ((flags & ROUGHNESS_MAP_FLAG) != 0u)
        s.roughness = sampleStochastic(materialAt(m).roughnessMap, st.roughnessMapTinv, st.roughnessColorSpaceVectors,
                                       uv, l, ddx, ddy)
                          .r;
    if ((flags & NORMAL_MAP_FLAG) != 0u)
        s.normal = decodeMaterialNormal(vec4(
            sampleStochastic(materialAt(m).normalMap, st.normalMapTinv, st.normalColorSpaceVectors, uv, l, ddx, ddy),
            1.0));
    if (needHeightMap) {
        if ((flags & HEIGHT_MAP_FLAG) != 0u)
            s.height = sampleStochastic(materialAt(m).heightMap, st.heightMapTinv, st.heightColorSpaceVectors, uv, l,
                                        ddx, ddy)
                           .r
                       * materialAt(m).heightFactor;
        else if ((flags & ALPHA_AS_HEIGHT_FLAG) == 0u)
            s.height = materialLuminance(s.albedo) * materialAt(m).heightFactor;
    }
}

// A stochastic extra layer laid over the blend so far: the albedo scaled by the layer's mean, roughness and normal
// as for a plain layer, heights summed.
void blendStochasticLayer(vec2 meterUV, vec2 ddx, vec2 ddy, int e, int layer, bool needHeightMap,
                          inout MaterialSample s, inout float r)
{
    vec2 uv = meterUV * materialAt(e).scaleFactor;
    vec2 dx = ddx * materialAt(e).scaleFactor;
    vec2 dy = ddy * materialAt(e).scaleFactor;
    int l = materialLayer(e, layer);
    uint flags = materialAt(e).flags;
    StochasticMaterial st = stochasticMaterials[materialAt(e).stochasticIndex];
    float candidate = s.roughness;
    float re = r;
    if ((flags & ALBEDO_MAP_FLAG) != 0u) {
        vec3 mean = stochasticVector(st.albedoColorSpaceVectors, l, 5);
        s.albedo *= sampleStochastic(materialAt(e).albedoMap, st.albedoMapTinv, st.albedoColorSpaceVectors, uv, l, dx,
                                     dy)
                    / max(materialLuminance(mean), 1e-4);
    }
    if ((flags & NORMAL_MAP_FLAG) != 0u) {
        vec3 n = decodeMaterialNormal(vec4(
            sampleStochastic(materialAt(e).normalMap, st.normalMapTinv, st.normalColorSpaceVectors, uv, l, dx, dy),
            1.0));
        s.normal.xy += n.xy;
        s.normal.z *= max(0.0, 1.0 - dot(n.xy, n.xy));
    }
    if ((flags & ROUGHNESS_MAP_FLAG) != 0u) {
        candidate = sampleStochastic(materialAt(e).roughnessMap, st.roughnessMapTinv, st.roughnessColorSpaceVectors,
                                     uv, l, dx, dy)
                        .r;
        re = materialLodFactor(materialAt(e).roughnessMap, uv);
    }
    s.roughness = mix(s.roughness, candidate, clamp(r, 0.0, 1.0));
    r = re;
    if (needHeightMap && (flags & HEIGHT_MAP_FLAG) != 0u)
        s.height += sampleStochastic(materialAt(e).heightMap, st.heightMapTinv, st.heightColorSpaceVectors, uv, l, dx,
                                     dy)
                        .r
                    * materialAt(e).heightFactor;
}

void getMultiLayerStochasticMaterialSample(vec2 meterUV, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s,
                                           bool needHeightMap)
{
    vec2 uv = meterUV * materialAt(m).scaleFactor;
    vec2 dx = ddx * materialAt(m).scaleFactor;
    vec2 dy = ddy * materialAt(m).scaleFactor;
    if (materialAt(m).stochasticIndex != -1)
        getMaterialSampleStochastic(uv, dx, dy, m, layer, s, needHeightMap);
    else
        materialSampleFull(uv, m, layer, needHeightMap, MATERIAL_LOOKUP_GRAD, 0.0, dx, dy, s);
    int extra = min(materialAt(m).numExtraLayers, MAX_MATERIAL_COUNT - 1 - m);
    if (extra <= 0)
        return;
    s.normal.z *= s.normal.z;
    float r = findRoughnessLod(uv, m);
    for (int e = m + 1; e <= m + extra; ++e) {
        if (materialAt(e).stochasticIndex != -1)
            blendStochasticLayer(meterUV, ddx, ddy, e, layer, needHeightMap, s, r);
        else
            blendExtraLayer(meterUV, e, layer, needHeightMap, MATERIAL_LOOKUP_GRAD, ddx, ddy, s, r);
    }
    s.normal = normalize(vec3(s.normal.xy, sqrt(s.normal.z)));
}

void getMultiLayerStochasticMaterialSample(vec2 meterUV, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s)
{
    getMultiLayerStochasticMaterialSample(meterUV, ddx, ddy, m, layer, s, false);
}

// The mean albedo of a multi-layer material: the base's mean colour, times each extra layer's mean colour over its
// luminance.
vec3 getAlbedoMultiStochasticLastLod(int m, int layer)
{
    vec3 albedo;
    if (materialAt(m).stochasticIndex != -1 && materialHas(m, ALBEDO_MAP_FLAG))
        albedo = stochasticVector(stochasticMaterials[materialAt(m).stochasticIndex].albedoColorSpaceVectors,
                                  materialLayer(m, layer), 5);
    else
        albedo = getAlbedoLastLod(m, layer);
    int extra = min(materialAt(m).numExtraLayers, MAX_MATERIAL_COUNT - 1 - m);
    for (int e = m + 1; e <= m + extra; ++e) {
        if (!materialHas(e, ALBEDO_MAP_FLAG))
            continue;
        int l = materialLayer(e, layer);
        vec3 mean = materialAt(e).stochasticIndex != -1
                        ? stochasticVector(stochasticMaterials[materialAt(e).stochasticIndex].albedoColorSpaceVectors,
                                           l, 5)
                        : materialMapMean(materialAt(e).albedoMap, l).rgb;
        albedo *= mean / max(materialLuminance(mean), 1e-4);
    }
    return albedo;
}
