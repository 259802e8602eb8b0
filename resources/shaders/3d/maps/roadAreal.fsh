// Areal roads: full coverage into the mask (mask pass), or the cover road's areal material (the road side's when
// there is no cover) sampled stochastically in metres at the record's layer (colour pass).
in RoadArealFragment
{
    vec2 metres;
    flat int record;
}
fIn;

uniform bool usePlainColor;
const uint NO_ROAD = 0xFFFFu;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outSurfaceData;

subroutine void RoadPass();
subroutine uniform RoadPass roadPass;

layout(index = 1) subroutine(RoadPass) void maskPass()
{
    outColor = vec4(0.0, 0.0, 1.0, 0.0);
    outNormal = vec4(0.0);
    outSurfaceData = vec4(0.0);
}

layout(index = 0) subroutine(RoadPass) void colorPass()
{
    SettingsBlock s = settings[fIn.record];
    uint road = s.roadIndices >> 16u;
    if (road == NO_ROAD)
        road = s.roadIndices & 0xFFFFu;
    if (road >= 4096u)
        discard;
    int m = roadAt(road).materialIndexAreal;
    if (m < 0 || m >= MAX_MATERIAL_COUNT)
        discard; // no road of that key described yet
    vec3 albedo;
    vec3 normal = vec3(0.0, 0.0, 1.0);
    float roughness = 1.0;
    float height = 0.0;
    {
        if (usePlainColor) {
            albedo = getAlbedoMultiStochasticLastLod(m, s.phaseStart);
        } else {
            vec2 uv = fIn.metres;
            MaterialSample ms;
            getMultiLayerStochasticMaterialSample(uv, dFdx(uv), dFdy(uv), m, s.phaseStart, ms, true);
            albedo = ms.albedo;
            normal = ms.normal;
            roughness = ms.roughness;
            height = ms.height;
        }
    }
    outColor = vec4(albedo, 1.0);
    outNormal = vec4(normal.xy, 0.0, normal.z);
    outSurfaceData = vec4(1.0 - roughness, min(1.2 * height, 1.0), 0.0, 1.0);
    gl_FragDepth = 1.0;
}

void main()
{
    if (fIn.record < 0 || fIn.record >= settings.length())
        discard;
    roadPass();
}
