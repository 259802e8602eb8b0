// Borders of areal roads: the cover's edge at the border line over the road side beyond it, with the areal
// materials at the record's layer; across runs from 0 on the line outwards.
in RoadFragment
{
    vec2 metres;
    vec2 alongAcross;
    flat vec2 direction;
    flat int record;
}
fIn;

struct RoadLayer
{
    vec3 albedo;
    vec3 normal;
    float roughness;
    float height;
    bool hasHeight;
};
layout(binding = 11) uniform sampler2D asphaltMask;
layout(binding = 12) uniform sampler2D roadSideMask;
const uint NO_ROAD = 0xFFFFu;
const vec2 ASPHALT_MASK_SIZE = vec2(3.0, 0.1);
const vec2 ROAD_SIDE_MASK_SIZE = vec2(3.16, 0.5);
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outSurfaceData;

uint usableRoad(uint road);
RoadLayer roadArealLayer(uint road, vec2 metres, int layer);
float edgeMask(sampler2D mask, vec2 maskSize, float along, float d, float inner, float outer, bool threshold,
               bool alpha);
vec3 alongToTile(vec3 n, vec2 direction);
float stepMask(float x, float c, float r);
vec3 blendNormals(vec3 n1, vec3 n2, float f);

void main()
{
    if (fIn.record < 0 || fIn.record >= settings.length())
        discard;
    SettingsBlock s = settings[fIn.record];
    uint sideRoad = usableRoad(s.roadIndices & 0xFFFFu);
    uint coverRoad = usableRoad(s.roadIndices >> 16u);
    float along = fIn.alongAcross.x;
    float y = max(fIn.alongAcross.y, 0.0);
    float r = max(abs(dFdx(fIn.alongAcross.y)) + abs(dFdy(fIn.alongAcross.y)), 1e-4);
    float halfWidth = s.width * 0.5;

    float cover = 0.0;
    float coverBorderY = 0.0;
    if (coverRoad != NO_ROAD) {
        if (r > 0.05) {
            cover = 1.0 - stepMask(y, 0.05, r);
        } else {
            cover = edgeMask(asphaltMask, ASPHALT_MASK_SIZE, along, y, 0.0, 0.1, true, false);
            float m = y > 0.0 && y < 0.1 ? y / 0.1 : 0.0;
            coverBorderY = m > 0.0 ? 1.0 - clamp(2.0 * m - 1.0, 0.0, 1.0) : 0.0;
        }
    }
    float side = 0.0;
    if (sideRoad != NO_ROAD)
        side = r >= 0.1 ? 1.0 - stepMask(y, halfWidth - 0.25, r)
                        : edgeMask(roadSideMask, ROAD_SIDE_MASK_SIZE, along, y, halfWidth - 0.5, halfWidth, false,
                                   true);

    RoadLayer c;
    c.albedo = vec3(0.0);
    c.normal = vec3(0.0, 0.0, 1.0);
    c.roughness = 1.0;
    c.height = 0.0;
    if (coverRoad != NO_ROAD && cover > 0.0) {
        c = roadArealLayer(coverRoad, fIn.metres, s.phaseStart);
        c.normal = normalize(vec3(c.normal.x, c.normal.y + coverBorderY, c.normal.z));
    }
    RoadLayer sd;
    sd.albedo = vec3(0.0);
    sd.normal = vec3(0.0, 0.0, 1.0);
    sd.roughness = 1.0;
    sd.height = 0.0;
    if (sideRoad != NO_ROAD && side > 0.0 && cover < 1.0) {
        sd = roadArealLayer(sideRoad, fIn.metres, s.phaseStart);
        sd.normal = blendNormals(vec3(0.0, 0.0, 1.0), sd.normal, side);
    }

    vec4 colour = vec4(sd.albedo, 1.0) * side * (1.0 - cover) + vec4(c.albedo, 1.0) * cover;
    if (colour.a < 1.0 / 255.0)
        discard;
    vec3 normal = alongToTile(blendNormals(sd.normal, c.normal, cover), fIn.direction);
    outColor = colour;
    outNormal = vec4(normal.xy, 0.0, normal.z);
    outSurfaceData = vec4(mix((1.0 - sd.roughness) * side, 1.0 - c.roughness, cover),
                          mix(sd.height * side, c.height, cover), 0.0, colour.a);
    gl_FragDepth = mix(side * 0.5, 1.0, cover);
}
