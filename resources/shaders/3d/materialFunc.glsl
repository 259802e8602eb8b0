// The material sampling library: every form of sampling one material of the shared table and the multi-layer
// blend. Placed after ":/gl/bindless.glsl" and ":/materialHeader.glsl" in the library object of a stage (see
// materialHeader.glsl).

// ---------------------------------------------------------------- small helpers

bool materialHas(int m, uint flag)
{
    return (materialAt(m).flags & flag) != 0u;
}

// A layer asked for is taken as |layer| modulo the material's layer count.
int materialLayer(int m, int layer)
{
    return abs(layer) % max(materialAt(m).maxArrayLayers, 1);
}

float materialLuminance(vec3 c)
{
    return dot(vec3(0.212671, 0.715160, 0.072169), c);
}

vec3 decodeMaterialNormal(vec4 texel)
{
    vec2 xy = texel.xy * 2.0 - 1.0;
    return vec3(xy, sqrt(max(0.0, 1.0 - dot(xy, xy))));
}

vec4 materialLookup(uvec2 h, vec2 uv, int layer, int mode, float bias, vec2 ddx, vec2 ddy)
{
    vec3 c = vec3(uv, float(layer));
    if (mode == MATERIAL_LOOKUP_GRAD)
        return bindlessTexture2DArrayGrad(h, c, ddx, ddy);
#ifdef BINDLESS_FRAGMENT
    if (mode == MATERIAL_LOOKUP_BIAS)
        return bindlessTexture2DArrayBias(h, c, bias);
#endif
    return bindlessTexture2DArray(h, c);
}

// The level textureQueryLod reports for a map at uv, over its last level (0 outside fragment stages).
float materialLodFactor(uvec2 h, vec2 uv)
{
#ifdef BINDLESS_FRAGMENT
    int levels = bindlessTextureQueryLevels2DArray(h);
    return bindlessTextureQueryLod2DArray(h, uv).x / float(max(levels - 1, 1));
#else
    return 0.0;
#endif
}

// The mean colour of a map layer: the single texel of its last level.
vec4 materialMapMean(uvec2 h, int layer)
{
    int levels = bindlessTextureQueryLevels2DArray(h);
    return bindlessTexelFetch2DArray(h, ivec3(0, 0, layer), max(levels - 1, 0));
}

// ---------------------------------------------------------------- queries

vec2 getTextureMeterSize(int m)
{
    return 1.0 / materialAt(m).scaleFactor;
}

vec2 getTextureMeterScale(int m)
{
    return materialAt(m).scaleFactor;
}

bool hasHeightMap(int m)
{
    return materialHas(m, HEIGHT_MAP_FLAG | ALPHA_AS_HEIGHT_FLAG);
}

bool hasRoughnessMap(int m)
{
    return materialHas(m, ROUGHNESS_MAP_FLAG | ALPHA_AS_ROUGHNESS_FLAG);
}

bool hasNormalMap(int m)
{
    return materialHas(m, NORMAL_MAP_FLAG);
}

bool materialGrayScale(int m)
{
    return materialHas(m, GRAYSCALE_ALBEDO_FLAG);
}

bool isMaterialOriented(int m)
{
    return materialHas(m, ORIENTED_MATERIAL_FLAG);
}

int getMaterialLayerCount(int m)
{
    return materialAt(m).numExtraLayers + 1;
}

vec4 getAlbedoChannel(vec2 uv, int m, int layer)
{
    if (materialHas(m, ALBEDO_MAP_FLAG))
        return materialLookup(materialAt(m).albedoMap, uv, materialLayer(m, layer), MATERIAL_LOOKUP_IMPLICIT, 0.0,
                              vec2(0.0), vec2(0.0));
    return vec4(unpackUnorm4x8(materialAt(m).albedoColor).rgb, 1.0);
}

vec3 getAlbedoLastLod(int m, int layer)
{
    if (materialHas(m, ALBEDO_MAP_FLAG))
        return materialMapMean(materialAt(m).albedoMap, materialLayer(m, layer)).rgb;
    return unpackUnorm4x8(materialAt(m).albedoColor).rgb;
}

vec3 getMeanAlbedo(int m, int randomIndex)
{
    return getAlbedoLastLod(m, abs(randomIndex));
}

vec3 materialEmissionScale(int m)
{
    return unpackUnorm4x8(materialAt(m).emissionColor).rgb * materialAt(m).emissionIntensity
           * globalSettings.artificialLightIntensityFactor;
}

vec3 getEmission(int m, vec2 uv, int layer)
{
    vec3 e = materialEmissionScale(m);
    if (materialHas(m, EMISSION_MAP_FLAG))
        e *= bindlessTexture2DArray(materialAt(m).emissionMap, vec3(uv, float(materialLayer(m, layer)))).rgb;
    return e;
}

float findRoughnessLod(vec2 uv, int m)
{
    if (materialHas(m, ALPHA_AS_ROUGHNESS_FLAG))
        return materialLodFactor(materialAt(m).albedoMap, uv);
    if (materialHas(m, ROUGHNESS_MAP_FLAG))
        return materialLodFactor(materialAt(m).roughnessMap, uv);
    return 0.0;
}

// ---------------------------------------------------------------- one material

// The full sample with heights (needHeightMap) or without; mode, bias and derivatives say how maps are read.
void materialSampleFull(vec2 uv, int m, int layer, bool needHeightMap, int mode, float bias, vec2 ddx, vec2 ddy,
                        out MaterialSample s)
{
    int l = materialLayer(m, layer);
    uint flags = materialAt(m).flags;
    s.albedo = unpackUnorm4x8(materialAt(m).albedoColor).rgb;
    s.roughness = materialAt(m).roughness;
    s.specular = unpackUnorm4x8(materialAt(m).specularColor).rgb;
    s.normal = vec3(0.0, 0.0, 1.0);
    s.opacity = 1.0;
    s.height = 0.0;
    // Without heights the emission starts before the maps are read (an early return keeps it).
    s.emission = needHeightMap ? vec3(0.0) : materialEmissionScale(m);

    if ((flags & ALBEDO_MAP_FLAG) != 0u) {
        vec4 t = materialLookup(materialAt(m).albedoMap, uv, l, mode, bias, ddx, ddy);
        s.albedo = t.rgb;
        // The alpha is the opacity before it is the roughness, and the roughness before it is the height.
        if ((flags & ALPHA_AS_OPACITY_FLAG) != 0u)
            s.opacity = t.a;
        else if ((flags & ALPHA_AS_ROUGHNESS_FLAG) != 0u)
            s.roughness = t.a;
        else if (needHeightMap && (flags & ALPHA_AS_HEIGHT_FLAG) != 0u)
            s.height = t.a * materialAt(m).heightFactor;
    }
    if ((flags & OPACITY_MAP_FLAG) != 0u)
        s.opacity = materialLookup(materialAt(m).opacityMap, uv, l, mode, bias, ddx, ddy).r;
    if (s.opacity == 0.0) {
        if (needHeightMap) {
            s.albedo = vec3(0.0);
            s.roughness = 1.0;
            s.emission = vec3(0.0);
            s.height = 0.0;
        }
        return;
    }
    if ((flags & ROUGHNESS_MAP_FLAG) != 0u)
        s.roughness = materialLookup(materialAt(m).roughnessMap, uv, l, mode, bias, ddx, ddy).r;
    if ((flags & NORMAL_MAP_FLAG) != 0u)
        s.normal = decodeMaterialNormal(materialLookup(materialAt(m).normalMap, uv, l, mode, bias, ddx, ddy));
    if (needHeightMap) {
        if ((flags & HEIGHT_MAP_FLAG) != 0u)
            s.height =
                materialLookup(materialAt(m).heightMap, uv, l, mode, bias, ddx, ddy).r * materialAt(m).heightFactor;
        else if ((flags & ALPHA_AS_HEIGHT_FLAG) == 0u)
            s.height = materialLuminance(s.albedo) * materialAt(m).heightFactor;
        s.emission = materialEmissionScale(m);
    }
    if ((flags & EMISSION_MAP_FLAG) != 0u)
        s.emission *= materialLookup(materialAt(m).emissionMap, uv, l, mode, bias, ddx, ddy).rgb;
}

void getMaterialSample(vec2 uv, int m, int layer, out MaterialSample s)
{
    materialSampleFull(uv, m, layer, false, MATERIAL_LOOKUP_IMPLICIT, 0.0, vec2(0.0), vec2(0.0), s);
}

void getMaterialSample(vec2 uv, int m, int layer, out MaterialSample s, bool needHeightMap)
{
    materialSampleFull(uv, m, layer, needHeightMap, MATERIAL_LOOKUP_IMPLICIT, 0.0, vec2(0.0), vec2(0.0), s);
}

void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s)
{
    materialSampleFull(uv, m, layer, false, MATERIAL_LOOKUP_GRAD, 0.0, ddx, ddy, s);
}

void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s, bool needHeightMap)
{
    materialSampleFull(uv, m, layer, needHeightMap, MATERIAL_LOOKUP_GRAD, 0.0, ddx, ddy, s);
}

#ifdef BINDLESS_FRAGMENT
void getMaterialSampleBias(vec2 uv, int m, int layer, out MaterialSample s, float bias)
{
    materialSampleFull(uv, m, layer, false, MATERIAL_LOOKUP_BIAS, bias, vec2(0.0), vec2(0.0), s);
}

void getMaterialSampleBias(vec2 uv, int m, int layer, out MaterialSample s, bool needHeightMap, float bias)
{
    materialSampleFull(uv, m, layer, needHeightMap, MATERIAL_LOOKUP_BIAS, bias, vec2(0.0), vec2(0.0), s);
}
#endif

// The simple sample: albedo, roughness (the map, or the albedo alpha), specular and normal; no opacity or height.
void materialSampleSimple(vec2 uv, int m, int l, int mode, vec2 ddx, vec2 ddy, out MaterialSampleSimple s)
{
    uint flags = materialAt(m).flags;
    s.albedo = unpackUnorm4x8(materialAt(m).albedoColor).rgb;
    s.roughness = materialAt(m).roughness;
    s.specular = unpackUnorm4x8(materialAt(m).specularColor).rgb;
    s.normal = vec3(0.0, 0.0, 1.0);
    if ((flags & ALBEDO_MAP_FLAG) != 0u) {
        vec4 t = materialLookup(materialAt(m).albedoMap, uv, l, mode, 0.0, ddx, ddy);
        s.albedo = t.rgb;
        if ((flags & (ALPHA_AS_OPACITY_FLAG | ALPHA_AS_ROUGHNESS_FLAG)) == ALPHA_AS_ROUGHNESS_FLAG)
            s.roughness = t.a;
    }
    if ((flags & ROUGHNESS_MAP_FLAG) != 0u)
        s.roughness = materialLookup(materialAt(m).roughnessMap, uv, l, mode, 0.0, ddx, ddy).r;
    if ((flags & NORMAL_MAP_FLAG) != 0u)
        s.normal = decodeMaterialNormal(materialLookup(materialAt(m).normalMap, uv, l, mode, 0.0, ddx, ddy));
}

void getMaterialSample(vec2 uv, int m, int layer, out MaterialSampleSimple s)
{
    materialSampleSimple(uv, m, materialLayer(m, layer), MATERIAL_LOOKUP_IMPLICIT, vec2(0.0), vec2(0.0), s);
}

void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSampleSimple s)
{
    materialSampleSimple(uv, m, materialLayer(m, layer), MATERIAL_LOOKUP_GRAD, ddx, ddy, s);
}

// The caller's emission times the emission colour, intensity, global factor and (with a map) the map's texel.
void getMaterialSample(vec2 uv, int m, int layer, out MaterialSampleSimple s, inout vec3 emission)
{
    int l = materialLayer(m, layer);
    materialSampleSimple(uv, m, l, MATERIAL_LOOKUP_IMPLICIT, vec2(0.0), vec2(0.0), s);
    emission *= materialEmissionScale(m);
    if (materialHas(m, EMISSION_MAP_FLAG))
        emission *= bindlessTexture2DArray(materialAt(m).emissionMap, vec3(uv, float(l))).rgb;
}

// Layer 0; the caller's emission times the emission map's texel only.
void getMaterialSample(vec2 uv, int m, out MaterialSampleSimple s, inout vec3 emission)
{
    materialSampleSimple(uv, m, 0, MATERIAL_LOOKUP_IMPLICIT, vec2(0.0), vec2(0.0), s);
    if (materialHas(m, EMISSION_MAP_FLAG))
        emission *= bindlessTexture2DArray(materialAt(m).emissionMap, vec3(uv, 0.0)).rgb;
}

void getMaterialSampleLeaf(vec2 uv, int m, int layer, out vec4 albedoOpacity, out vec3 normal)
{
    int l = materialLayer(m, layer);
    vec4 albedo = getAlbedoChannel(uv, m, l);
    float opacity = 1.0;
    if (materialHas(m, OPACITY_MAP_FLAG))
        opacity = bindlessTexture2DArray(materialAt(m).opacityMap, vec3(uv, float(l))).r;
    else if (materialHas(m, ALPHA_AS_OPACITY_FLAG))
        opacity = albedo.a;
    normal = vec3(0.0, 0.0, 1.0);
    if (opacity == 0.0) {
        albedoOpacity = vec4(0.0);
        return;
    }
    albedoOpacity = vec4(albedo.rgb, opacity);
    if (materialHas(m, NORMAL_MAP_FLAG))
        normal = decodeMaterialNormal(bindlessTexture2DArray(materialAt(m).normalMap, vec3(uv, float(l))));
}

// ---------------------------------------------------------------- multi-layer materials

// The state of a multi-layer blend between its layers: the roughness level factor of the layer below.
void blendExtraLayer(vec2 meterUV, int e, int layer, bool needHeightMap, int mode, vec2 ddx, vec2 ddy,
                     inout MaterialSample s, inout float r)
{
    vec2 uv = meterUV * materialAt(e).scaleFactor;
    vec2 dx = ddx * materialAt(e).scaleFactor;
    vec2 dy = ddy * materialAt(e).scaleFactor;
    int l = materialLayer(e, layer);
    uint flags = materialAt(e).flags;
    float candidate = s.roughness;
    float re = r;
    float height = s.height;
    if ((flags & OPACITY_MAP_FLAG) != 0u)
        s.opacity *= materialLookup(materialAt(e).opacityMap, uv, l, mode, 0.0, dx, dy).r;
    if ((flags & ALBEDO_MAP_FLAG) != 0u) {
        vec4 t = materialLookup(materialAt(e).albedoMap, uv, l, mode, 0.0, dx, dy);
        float meanLuminance = materialLuminance(materialMapMean(materialAt(e).albedoMap, l).rgb);
        s.albedo *= t.rgb / max(meanLuminance, 1e-4);
        if ((flags & ALPHA_AS_OPACITY_FLAG) != 0u) {
            s.opacity *= t.a;
        } else if ((flags & ALPHA_AS_ROUGHNESS_FLAG) != 0u) {
            candidate = t.a;
            re = materialLodFactor(materialAt(e).albedoMap, uv);
        } else if (needHeightMap && (flags & ALPHA_AS_HEIGHT_FLAG) != 0u) {
            height = (s.height + t.a * materialAt(e).heightFactor) / 2.0;
        }
    }
    if (s.opacity == 0.0)
        return;
    s.height = height;
    if ((flags & NORMAL_MAP_FLAG) != 0u) {
        vec3 n = decodeMaterialNormal(materialLookup(materialAt(e).normalMap, uv, l, mode, 0.0, dx, dy));
        s.normal.xy += n.xy;
        s.normal.z *= max(0.0, 1.0 - dot(n.xy, n.xy));
    }
    if ((flags & ROUGHNESS_MAP_FLAG) != 0u) {
        candidate = materialLookup(materialAt(e).roughnessMap, uv, l, mode, 0.0, dx, dy).r;
        re = materialLodFactor(materialAt(e).roughnessMap, uv);
    }
    s.roughness = mix(s.roughness, candidate, clamp(r, 0.0, 1.0));
    r = re;
    if (needHeightMap && (flags & HEIGHT_MAP_FLAG) != 0u)
        s.height = (s.height + materialLookup(materialAt(e).heightMap, uv, l, mode, 0.0, dx, dy).r
                                   * materialAt(e).heightFactor)
                   / 2.0;
}

void getMultiLayerMaterialSample(vec2 meterUV, int m, int layer, out MaterialSample s, bool needHeightMap)
{
    vec2 uv = meterUV * materialAt(m).scaleFactor;
    materialSampleFull(uv, m, layer, needHeightMap, MATERIAL_LOOKUP_IMPLICIT, 0.0, vec2(0.0), vec2(0.0), s);
    int extra = min(materialAt(m).numExtraLayers, MAX_MATERIAL_COUNT - 1 - m);
    if (s.opacity == 0.0 || extra <= 0)
        return;
    s.normal.z *= s.normal.z;
    float r = findRoughnessLod(uv, m);
    for (int e = m + 1; e <= m + extra; ++e)
        blendExtraLayer(meterUV, e, layer, needHeightMap, MATERIAL_LOOKUP_IMPLICIT, vec2(0.0), vec2(0.0), s, r);
    s.normal = normalize(vec3(s.normal.xy, sqrt(s.normal.z)));
}

void getMultiLayerMaterialSample(vec2 meterUV, int m, int layer, out MaterialSample s)
{
    getMultiLayerMaterialSample(meterUV, m, layer, s, false);
}
