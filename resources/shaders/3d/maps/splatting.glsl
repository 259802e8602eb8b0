// The ground of the splatting: the region's ground materials chosen by the raster colour (palette weights in
// CIE94, each material's layers by CIEDE2000 to their mean albedo, sampled stochastically and blended by height),
// the water bottom and the snow material. Needs the material sampling library (MaterialSample,
// getMultiLayerStochasticMaterialSample, getAlbedoMultiStochasticLastLod), labColour.glsl and splattingFunc.glsl.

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

const int SPLATTING_MAX_LAYERS = 16;

// One material resolved to one sample: its layers weighted by how close their mean albedo is to the base colour.
void closestColourSample(int m, vec3 base, vec2 meterUV, vec2 dx, vec2 dy, out GroundSample g)
{
    g.colour = vec3(0.5);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 1.0;
    g.height = 0.0;
    if (usePlainColor) {
        g.colour = getAlbedoMultiStochasticLastLod(m, 0);
        return;
    }
    int layers = clamp(getMaterialLayerCount(m), 1, SPLATTING_MAX_LAYERS);
    vec3 baseLab = linearRGBToLab(base);
    float weights[SPLATTING_MAX_LAYERS];
    float sum = 0.0;
    for (int j = 0; j < layers; ++j) {
        weights[j] = exp(-deltaE2000(linearRGBToLab(getAlbedoMultiStochasticLastLod(m, j)), baseLab) / 8.0);
        sum += weights[j];
    }
    float accumulated = 0.0;
    for (int j = 0; j < layers; ++j) {
        float w = sum > 0.0 ? weights[j] / sum : 0.0;
        if (w <= 0.0)
            continue;
        accumulated += w;
        float share = w / accumulated;
        MaterialSample s;
        getMultiLayerStochasticMaterialSample(meterUV, dx, dy, m, j, s, true);
        float f = blendWithDepth(g.height, 1.0 - share, s.height, share, 0.1);
        g.colour = mix(g.colour, s.albedo, f);
        g.normal = blendNormals(g.normal, s.normal, f);
        g.roughness = mix(g.roughness, s.roughness, f);
        g.height = mix(g.height, s.height, f);
    }
}

void groundMaterial(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                    out GroundSample g)
{
    float weights[5];
    paletteWeights(base, weights);
    g.colour = vec3(0.5);
    g.normal = vec3(0.0, 0.0, 1.0);
    g.roughness = 1.0;
    g.height = 0.0;
    float accumulated = 0.0;
    for (int type = 1; type < 5; ++type) {
        int m = regionMaterial(region, type);
        if (weights[type] <= 0.0 || m < 0 || m >= MAX_MATERIAL_COUNT)
            continue;
        accumulated += weights[type];
        float share = weights[type] / accumulated;
        GroundSample t;
        closestColourSample(m, base, meterUV, dx, dy, t);
        float f = usePlainColor ? share : blendWithDepth(g.colour, 1.0 - share, t.colour, share, 0.1);
        g.colour = mix(g.colour, t.colour, f);
        g.normal = blendNormals(g.normal, t.normal, f);
        g.roughness = mix(g.roughness, t.roughness, f);
        g.height = mix(g.height, t.height, f);
    }
    if (!usePlainColor)
        g.colour = clamp(g.colour * max(base, vec3(0.25)) * 3.5, 0.0, 1.0);

    float waterFactor = 0.0;
    if (groundIndex >= 0 && groundIndex < MAX_MATERIAL_COUNT && water > 0.0) {
        MaterialSample s;
        getMultiLayerStochasticMaterialSample(meterUV, dx, dy, groundIndex, 0, s, true);
        if (usePlainColor) {
            s.albedo = getAlbedoMultiStochasticLastLod(groundIndex, 0);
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
    g.grass = weights[4] * (1.0 - waterFactor);
    g.roughness = mix(g.roughness, 1.0, g.grass);
    g.specular = mix(0.04, 0.0, g.grass);
}

void snowMaterial(uint region, vec2 meterUV, vec2 dx, vec2 dy, out vec3 colour, out vec3 normal, out float height)
{
    colour = vec3(0.9);
    normal = vec3(0.0, 0.0, 1.0);
    height = 0.0;
    int m = regionMaterial(region, 0);
    if (m < 0 || m >= MAX_MATERIAL_COUNT)
        return;
    MaterialSample s;
    getMultiLayerStochasticMaterialSample(meterUV, dx, dy, m, 0, s, true);
    colour = usePlainColor ? getAlbedoMultiStochasticLastLod(m, 0) : s.albedo;
    normal = usePlainColor ? vec3(0.0, 0.0, 1.0) : s.normal;
    height = usePlainColor ? 0.0 : s.height;
}
