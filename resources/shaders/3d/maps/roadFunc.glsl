// What the road colour programs share: the edge masks, the materials of a road sampled in metres (or as their plain
// colour) and the composition of cover over road side with the width-ranked depth. The road table is
// ":/roadHeader.glsl"'s.

layout(binding = 11) uniform sampler2D asphaltMask;  // 3.0 m along x 0.1 m across
layout(binding = 12) uniform sampler2D roadSideMask; // alpha, 3.16 m x 0.5 m
uniform bool usePlainColor;

const uint NO_ROAD = 0xFFFFu;
const vec2 ASPHALT_MASK_SIZE = vec2(3.0, 0.1);
const vec2 ROAD_SIDE_MASK_SIZE = vec2(3.16, 0.5);

struct RoadLayer
{
    vec3 albedo;
    vec3 normal; // along frame: x along, y to the left
    float roughness;
    float height;
    bool hasHeight;
};

bool validMaterial(int m)
{
    return m >= 0 && m < MAX_MATERIAL_COUNT;
}

// A road index of a record, or NO_ROAD where it names no road with an areal material (past the table, or an entry
// not described yet).
uint usableRoad(uint road)
{
    return road < 4096u && validMaterial(roadAt(road).materialIndexAreal) ? road : NO_ROAD;
}

// The areal material of a usable road in metres at a layer.
RoadLayer roadArealLayer(uint road, vec2 metres, int layer)
{
    RoadLayer l;
    l.albedo = vec3(0.0);
    l.normal = vec3(0.0, 0.0, 1.0);
    l.roughness = 1.0;
    l.height = 0.0;
    l.hasHeight = false;
    int m = roadAt(road).materialIndexAreal;
    if (!validMaterial(m))
        return l;
    if (usePlainColor) {
        l.albedo = getAlbedoMultiLastLod(m, layer);
        return l;
    }
    MaterialSample s;
    getMultiLayerMaterialSample(metres, m, layer, s, true);
    l.albedo = s.albedo;
    l.normal = s.normal;
    l.roughness = s.roughness;
    l.height = s.height;
    l.hasHeight = hasHeightMap(m);
    return l;
}

// The linear material of a road in its along frame (u scale its metre scale, v scale given, v from an origin).
bool roadLinearLayer(uint road, vec2 alongAcross, float vScale, float vOrigin, out RoadLayer l, out int m)
{
    m = roadAt(road).materialIndexLinear;
    l.albedo = vec3(1.0);
    l.normal = vec3(0.0, 0.0, 1.0);
    l.roughness = 1.0;
    l.height = 0.0;
    l.hasHeight = false;
    if (!validMaterial(m) || usePlainColor)
        return false;
    MaterialSample s;
    vec2 uv = vec2(alongAcross.x * materialAt(m).scaleFactor.x, (alongAcross.y - vOrigin) * vScale);
    getMaterialSample(uv, m, 0, s, true);
    l.albedo = s.albedo;
    l.normal = s.normal;
    l.roughness = s.roughness;
    l.height = s.height;
    l.hasHeight = hasHeightMap(m);
    return true;
}

// An edge between full coverage inside `inner` and none beyond `outer` (distances from the line) at fine filter
// widths: the edge mask texture in between, thresholded when asked.
float edgeMask(sampler2D mask, vec2 maskSize, float along, float d, float inner, float outer, bool threshold,
               bool alpha)
{
    if (d <= inner)
        return 1.0;
    if (d >= outer)
        return 0.0;
    vec4 t = texture(mask, vec2(along / maskSize.x, (d - inner) / maskSize.y));
    float v = alpha ? t.a : t.r;
    return threshold ? step(0.5, v) : v;
}
