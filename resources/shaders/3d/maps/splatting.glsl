// The ground of the splatting: the region's ground materials chosen by the raster colour (palette weights in
// CIE94, each material's layers by CIEDE2000 to their mean albedo, sampled stochastically and blended by height),
// the water bottom and the snow material. Needs the material sampling library (MaterialSample,
// getMultiLayerStochasticMaterialSample, getAlbedoMultiStochasticLastLod), labColour.glsl and splattingFunc.glsl.
//
// With SPLAT_CONSTANT_GROUND defined it is the program for grounds whose materials are all constant ones (no maps,
// no extra layers), which the renderer draws with only then: it links no material library, whose sample of such a
// material is the material's constants and whose last-level albedo is its albedo colour, and gives the same values
// as the full program gives there. A software rasteriser runs every branch and every loop body of a shader for
// each pixel group whether a pixel takes it or not, so the full program pays for the library's loops even where it
// writes the constants out directly: about four fifths of its time.

struct GroundSample
{
    vec3 colour;
    vec3 normal;
    float roughness;
    float height;
    float specular;
    float grass;
};

uniform bool usePlainColor;

vec3 linearRGBToLab(vec3 c);
float deltaE2000(vec3 lab1, vec3 lab2);
void paletteWeights(vec3 linearColour, out float weights[5]);
float getLuminance(vec3 c);
int regionMaterial(uint region, int type);
float blendWithDepth(float h1, float a1, float h2, float a2, float depth);
float blendWithDepth(vec3 t1, float a1, vec3 t2, float a2, float depth);
vec3 blendNormals(vec3 n1, vec3 n2, float f);
#ifdef SPLAT_CONSTANT_GROUND
float materialLuminance(vec3 c)
{
    return dot(vec3(0.212671, 0.715160, 0.072169), c);
}
// The library's last-level albedo of a constant material, and its layer count.
vec3 groundAlbedoLastLod(int m, int layer)
{
    return unpackUnorm4x8(materialAt(m).albedoColor).rgb;
}
int groundLayerCount(int m)
{
    return 1;
}
#else
float materialLuminance(vec3 c);
vec3 groundAlbedoLastLod(int m, int layer)
{
    return getAlbedoMultiStochasticLastLod(m, layer);
}
int groundLayerCount(int m)
{
    return getMaterialLayerCount(m);
}
#endif

const int SPLATTING_MAX_LAYERS = 16;

// A software rasteriser runs every branch of a shader and leaves a loop only when no pixel of its group needs another
// turn, so each place that calls the material sampling costs a full sample per pixel whether its pixel needs it or
// not. The samples a pixel needs (the layers of its ground materials, its water bottom, its snow) are therefore
// taken in one loop with one call: a pixel pays for the samples it and its neighbours need, nothing for water or
// snow it has none of. Each sample is blended exactly as it would be in place; sample slots 0-3 are the ground types
// 1-4, slot 4 the water bottom, slot 5 the snow. Where every material a pixel samples is a constant one (no maps, no
// extra layers), its samples are written out directly, slot by slot with the slot a constant (an index that varies by
// pixel makes every access to the slot arrays a gather or scatter on a software rasteriser), and the library's loop
// turns no more.
const int GROUND_SLOTS = 4;
const int WATER_SLOT = 4;
const int SNOW_SLOT = 5;
const int SAMPLE_SLOTS = 6;

const uint SPLAT_MAP_FLAGS = ALBEDO_MAP_FLAG | ROUGHNESS_MAP_FLAG | NORMAL_MAP_FLAG | HEIGHT_MAP_FLAG | OPACITY_MAP_FLAG;

// A material without maps and extra layers: the library's sample of it is its constants at every place and layer.
bool constantMaterial(int m)
{
    return (materialAt(m).flags & SPLAT_MAP_FLAGS) == 0u
           && min(materialAt(m).numExtraLayers, MAX_MATERIAL_COUNT - 1 - m) <= 0;
}

// The library's sample (with heights) of a constant material, and its mean albedo.
void constantSample(int m, out MaterialSample s)
{
    s.albedo = unpackUnorm4x8(materialAt(m).albedoColor).rgb;
    s.roughness = materialAt(m).roughness;
    s.specular = unpackUnorm4x8(materialAt(m).specularColor).rgb;
    s.normal = vec3(0.0, 0.0, 1.0);
    s.opacity = 1.0;
    s.emission = vec3(0.0);
    s.height = (materialAt(m).flags & ALPHA_AS_HEIGHT_FLAG) == 0u
                   ? materialLuminance(s.albedo) * materialAt(m).heightFactor
                   : 0.0;
}

// Where a running job index falls: its slot and the layer inside the slot's material.
void splatJob(int i, int first[SAMPLE_SLOTS + 1], out int slot, out int layer)
{
    slot = 0;
    for (int k = 1; k < SAMPLE_SLOTS; ++k)
        if (i >= first[k])
            slot = k;
    layer = i - first[slot];
}

// The normalised weight of a ground layer (0 for the water and snow slots).
float jobWeight(int k, int j, float layerWeights[GROUND_SLOTS * SPLATTING_MAX_LAYERS], float layerSums[GROUND_SLOTS])
{
    if (k >= GROUND_SLOTS)
        return 0.0;
    float sum = layerSums[k];
    return sum > 0.0 ? layerWeights[k * SPLATTING_MAX_LAYERS + j] / sum : 0.0;
}

// A sample taken: a ground layer blended by height over the layers before it, the water bottom and snow kept.
void takeSample(int k, float w, MaterialSample s, inout GroundSample types[GROUND_SLOTS],
                inout float accumulatedLayers[GROUND_SLOTS], inout MaterialSample waterSample,
                inout MaterialSample snowSample)
{
    if (k == WATER_SLOT) {
        waterSample = s;
    } else if (k == SNOW_SLOT) {
        snowSample = s;
    } else {
        accumulatedLayers[k] += w;
        float share = w / accumulatedLayers[k];
        float f = blendWithDepth(types[k].height, 1.0 - share, s.height, share, 0.1);
        types[k].colour = mix(types[k].colour, s.albedo, f);
        types[k].normal = blendNormals(types[k].normal, s.normal, f);
        types[k].roughness = mix(types[k].roughness, s.roughness, f);
        types[k].height = mix(types[k].height, s.height, f);
    }
}

// A slot of one constant layer (when sampled): its constants taken with the weight 1. Called with a constant slot.
void constantSlot(int k, int material[SAMPLE_SLOTS], int count[SAMPLE_SLOTS], inout GroundSample types[GROUND_SLOTS],
                  inout float accumulatedLayers[GROUND_SLOTS], inout MaterialSample waterSample,
                  inout MaterialSample snowSample)
{
    if (count[k] <= 0)
        return;
    MaterialSample s;
    constantSample(material[k], s);
    takeSample(k, 1.0, s, types, accumulatedLayers, waterSample, snowSample);
}

// The ground of a pixel (when wanted) and its snow material (when wanted): what groundMaterial and snowMaterial give,
// one material resolved per ground type to its layers weighted by how close their mean albedo is to the base
// colour, the types blended by the palette weights, the water bottom over them.
void splatGround(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                 bool wantGround, bool wantSnow, out GroundSample g, out vec3 snowColour, out vec3 snowNormal,
                 out float snowHeight)
{
    float typeWeights[5];
    paletteWeights(base, typeWeights);
    int material[SAMPLE_SLOTS];
    int count[SAMPLE_SLOTS];
    for (int k = 0; k < GROUND_SLOTS; ++k) {
        int m = regionMaterial(region, k + 1);
        bool used = wantGround && typeWeights[k + 1] > 0.0 && m >= 0 && m < MAX_MATERIAL_COUNT;
        material[k] = used ? m : -1;
        count[k] = used && !usePlainColor ? clamp(groundLayerCount(m), 1, SPLATTING_MAX_LAYERS) : 0;
    }
    bool waterUsed = wantGround && groundIndex >= 0 && groundIndex < MAX_MATERIAL_COUNT && water > 0.0;
    material[WATER_SLOT] = waterUsed ? groundIndex : -1;
    count[WATER_SLOT] = waterUsed && !usePlainColor ? 1 : 0;
    int snow = wantSnow ? regionMaterial(region, 0) : -1;
    bool snowUsed = snow >= 0 && snow < MAX_MATERIAL_COUNT;
    material[SNOW_SLOT] = snowUsed ? snow : -1;
    count[SNOW_SLOT] = snowUsed && !usePlainColor ? 1 : 0;
    int first[SAMPLE_SLOTS + 1];
    first[0] = 0;
    for (int k = 0; k < SAMPLE_SLOTS; ++k)
        first[k + 1] = first[k] + count[k];
    int groundJobs = first[GROUND_SLOTS];
    int jobs = first[SAMPLE_SLOTS];

    // The layer weights of the ground types: exp(-CIEDE2000 / 8) of each layer's mean albedo to the base colour. The
    // constant slots are of one layer, whose normalised weight is 1 (its own weight over itself): they need none.
    vec3 baseLab = linearRGBToLab(base);
    float layerWeights[GROUND_SLOTS * SPLATTING_MAX_LAYERS];
    float layerSums[GROUND_SLOTS] = float[GROUND_SLOTS](0.0, 0.0, 0.0, 0.0);
    bool constant = true;
#ifndef SPLAT_CONSTANT_GROUND
    for (int k = 0; k < SAMPLE_SLOTS; ++k)
        if (count[k] > 1 || (count[k] > 0 && !constantMaterial(material[k])))
            constant = false;
#endif

    GroundSample types[GROUND_SLOTS];
    float accumulatedLayers[GROUND_SLOTS];
    for (int k = 0; k < GROUND_SLOTS; ++k) {
        types[k].colour = vec3(0.5);
        types[k].normal = vec3(0.0, 0.0, 1.0);
        types[k].roughness = 1.0;
        types[k].height = 0.0;
        types[k].specular = 0.0;
        types[k].grass = 0.0;
        accumulatedLayers[k] = 0.0;
    }
    MaterialSample waterSample;
    MaterialSample snowSample;
    // The constant slots and the library's loops run as loops of their own (a loop that no pixel of a group turns is
    // skipped, a branch is not): one turn with every slot written out with its index known here, so that no array is
    // indexed per pixel.
    for (int once = 0; once < (constant ? 1 : 0); ++once) {
        constantSlot(0, material, count, types, accumulatedLayers, waterSample, snowSample);
        constantSlot(1, material, count, types, accumulatedLayers, waterSample, snowSample);
        constantSlot(2, material, count, types, accumulatedLayers, waterSample, snowSample);
        constantSlot(3, material, count, types, accumulatedLayers, waterSample, snowSample);
        constantSlot(WATER_SLOT, material, count, types, accumulatedLayers, waterSample, snowSample);
        constantSlot(SNOW_SLOT, material, count, types, accumulatedLayers, waterSample, snowSample);
    }
#ifndef SPLAT_CONSTANT_GROUND
    for (int i = 0; i < (constant ? 0 : groundJobs); ++i) {
        int k, j;
        splatJob(i, first, k, j);
        float w = exp(-deltaE2000(linearRGBToLab(getAlbedoMultiStochasticLastLod(material[k], j)), baseLab) / 8.0);
        layerWeights[k * SPLATTING_MAX_LAYERS + j] = w;
        layerSums[k] += w;
    }
    for (int i = 0; i < (constant ? 0 : jobs); ++i) {
        int k, j;
        splatJob(i, first, k, j);
        float w = jobWeight(k, j, layerWeights, layerSums);
        if (k < GROUND_SLOTS && w <= 0.0)
            continue;
        MaterialSample s;
        getMultiLayerStochasticMaterialSample(meterUV, dx, dy, material[k], j, s, true);
        takeSample(k, w, s, types, accumulatedLayers, waterSample, snowSample);
    }
#endif

    // The ground types over each other by their palette weights.
    g.colour = vec3(0.5);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 1.0;
    g.height = 0.0;
    float accumulated = 0.0;
    for (int k = 0; k < GROUND_SLOTS; ++k) {
        if (material[k] < 0)
            continue;
        if (usePlainColor)
            types[k].colour = groundAlbedoLastLod(material[k], 0);
        accumulated += typeWeights[k + 1];
        float share = typeWeights[k + 1] / accumulated;
        float f = usePlainColor ? share : blendWithDepth(g.colour, 1.0 - share, types[k].colour, share, 0.1);
        g.colour = mix(g.colour, types[k].colour, f);
        g.normal = blendNormals(g.normal, types[k].normal, f);
        g.roughness = mix(g.roughness, types[k].roughness, f);
        g.height = mix(g.height, types[k].height, f);
    }
    if (!usePlainColor)
        g.colour = clamp(g.colour * max(base, vec3(0.25)) * 3.5, 0.0, 1.0);

    float waterFactor = 0.0;
    if (waterUsed) {
        MaterialSample s = waterSample;
        if (usePlainColor) {
            s.albedo = groundAlbedoLastLod(groundIndex, 0);
            s.normal = vec3(0.0, 0.0, 1.0);
            s.roughness = 1.0;
            s.height = 0.0;
        }
        waterFactor = usePlainColor ? water : blendWithDepth(g.colour, 1.0 - water, s.albedo, water, 0.1);
        g.colour = mix(g.colour, s.albedo, waterFactor);
        g.normal = blendNormals(g.normal, s.normal, waterFactor);
        g.roughness = mix(g.roughness, s.roughness, waterFactor);
        g.height = mix(g.height, s.height, waterFactor);
    }
    g.grass = typeWeights[4] * (1.0 - waterFactor);
    g.roughness = mix(g.roughness, 1.0, g.grass);
    g.specular = mix(0.04, 0.0, g.grass);

    snowColour = vec3(0.9);
    snowNormal = vec3(0.0, 0.0, 1.0);
    snowHeight = 0.0;
    if (snowUsed) {
        snowColour = usePlainColor ? groundAlbedoLastLod(snow, 0) : snowSample.albedo;
        snowNormal = usePlainColor ? vec3(0.0, 0.0, 1.0) : snowSample.normal;
        snowHeight = usePlainColor ? 0.0 : snowSample.height;
    }
}
