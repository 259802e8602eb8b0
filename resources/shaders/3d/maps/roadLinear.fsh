// Linear roads: the road's coverage into the mask (mask pass), or its cover (pavement) over its road side with
// procedural lane markings into the colour, normal and surface-data targets (colour pass). alongAcross is the
// length along the line and the signed distance from it in metres.
in RoadFragment
{
    vec2 metres;
    vec2 alongAcross;
    flat vec2 direction;
    flat int record;
}
fIn;

struct ResourceRegionBlock
{
    int splattingMaterials[8];
    int roadMarkingMaterials[4];
    int forestIndex;
    int fieldIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 9) readonly buffer ResourceRegionBuffer
{
    ResourceRegionBlock regions[];
};
layout(binding = 30) uniform usampler2D regionMap;
uniform vec2 renderTargetSize = vec2(384.0);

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
uniform bool usePlainColor;
const uint NO_ROAD = 0xFFFFu;
const vec2 ASPHALT_MASK_SIZE = vec2(3.0, 0.1);
const vec2 ROAD_SIDE_MASK_SIZE = vec2(3.16, 0.5);
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outSurfaceData;

bool validMaterial(int m);
uint usableRoad(uint road);
RoadLayer roadArealLayer(uint road, vec2 metres, int layer);
bool roadLinearLayer(uint road, vec2 alongAcross, float vScale, float vOrigin, out RoadLayer l, out int m);
float edgeMask(sampler2D mask, vec2 maskSize, float along, float d, float inner, float outer, bool threshold,
               bool alpha);
vec3 alongToTile(vec3 n, vec2 direction);
float boxMask(float x, float start, float stop, float r);
float linearstep(float a, float b, float v);
vec3 blendNormals(vec3 n1, vec3 n2, float f);
vec3 mixNormals(vec3 base, vec3 detail);
float getLuminance(vec3 c);

subroutine void RoadPass();
subroutine uniform RoadPass roadPass;

float coverBox(SettingsBlock s, LaneData lanes, float y, float r)
{
    if ((s.roadIndices >> 16u) == NO_ROAD)
        return 0.0;
    return boxMask(y, -lanes.coveredWidth * 0.5, lanes.coveredWidth * 0.5, r);
}

// The mask pass: coverage in blue, full over the cover and falling to the road's edge beyond it.
layout(index = 1) subroutine(RoadPass) void maskPass()
{
    SettingsBlock s = settings[fIn.record];
    LaneData lanes = unpackLaneData(s.packedLaneData, s.width);
    float y = fIn.alongAcross.y;
    float r = max(abs(dFdx(y)) + abs(dFdy(y)), 1e-4);
    float road = boxMask(y, -s.width * 0.5, s.width * 0.5, r);
    if (road <= 0.0)
        discard;
    float coverage = mix(1.0 - linearstep(lanes.coveredWidth * 0.5, s.width * 0.5, abs(y)), 1.0,
                         coverBox(s, lanes, y, r))
                     * road;
    outColor = vec4(0.0, 0.0, coverage, 0.0);
    outNormal = vec4(0.0);
    outSurfaceData = vec4(0.0);
}

// One procedural stripe laid over the cover: its material in the along frame, its width 1 / v scale.
void layStripe(int m, float offset, vec2 alongAcross, float r, inout vec3 albedo, inout vec3 normal,
               inout float roughness)
{
    if (!validMaterial(m))
        return;
    float vScale = max(materialAt(m).scaleFactor.y, 1e-3);
    float halfWidth = 0.5 / vScale;
    float y = alongAcross.y - offset;
    float coverage = boxMask(y, -halfWidth, halfWidth, r);
    if (coverage <= 0.0)
        return;
    MaterialSample s;
    getMaterialSample(vec2(alongAcross.x * materialAt(m).scaleFactor.x, y * vScale + 0.5), m, 0, s, false);
    float a = s.opacity * coverage;
    albedo = mix(albedo, s.albedo, a);
    normal = blendNormals(normal, s.normal, a);
    roughness = mix(roughness, s.roughness, a);
}

// The colour pass.
layout(index = 0) subroutine(RoadPass) void colorPass()
{
    SettingsBlock s = settings[fIn.record];
    LaneData lanes = unpackLaneData(s.packedLaneData, s.width);
    uint sideRoad = usableRoad(s.roadIndices & 0xFFFFu);
    uint coverRoad = usableRoad(s.roadIndices >> 16u);
    float along = fIn.alongAcross.x;
    float y = fIn.alongAcross.y;
    float ay = abs(y);
    float r = max(abs(dFdx(y)) + abs(dFdy(y)), 1e-4);
    float halfCover = lanes.coveredWidth * 0.5;

    // 1. Cover mask with its edge tilt, the inter-lane strip cut out.
    float cover = 0.0;
    float coverBorderY = 0.0;
    if (coverRoad != NO_ROAD) {
        if (r >= 0.1) {
            cover = boxMask(y, -(halfCover - 0.05), halfCover - 0.05, r);
        } else {
            cover = edgeMask(asphaltMask, ASPHALT_MASK_SIZE, along, ay, halfCover - 0.1, halfCover, true, false);
            float m = ay > halfCover - 0.1 && ay < halfCover ? (ay - (halfCover - 0.1)) / 0.1 : 0.0;
            coverBorderY = (1.0 - clamp(2.0 * m - 1.0, 0.0, 1.0)) * (m > 0.0 ? 1.0 : 0.0) * sign(y);
        }
        if (lanes.interLaneWidth > 0.0) {
            float h = lanes.interLaneWidth * 0.5 - 1.0;
            float strip = r >= 0.1 ? boxMask(y, -h, h, r)
                                   : edgeMask(asphaltMask, ASPHALT_MASK_SIZE, along, ay, h - 0.05, h + 0.05, false,
                                              false);
            cover *= 1.0 - strip;
        }
    }
    // 2. Road-side mask.
    float side = 0.0;
    float halfWidth = s.width * 0.5;
    if (sideRoad != NO_ROAD) {
        side = r >= 0.1 ? boxMask(y, -(halfWidth - 0.25), halfWidth - 0.25, r)
                        : edgeMask(roadSideMask, ROAD_SIDE_MASK_SIZE, along, ay, halfWidth - 0.5, halfWidth, false,
                                   true);
    }

    // 3. Cover material, its linear material and the procedural markings.
    RoadLayer c;
    c.albedo = vec3(0.0);
    c.normal = vec3(0.0, 0.0, 1.0);
    c.roughness = 1.0;
    c.height = 0.0;
    if (coverRoad != NO_ROAD && cover > 0.0) {
        c = roadArealLayer(coverRoad, fIn.metres, 0);
        float vOrigin = 0.0;
        if (lanes.numLanes == 1)
            vOrigin = -lanes.laneWidth * 0.5;
        else if (lanes.numLanes == 2)
            vOrigin = -lanes.laneWidth;
        if (lanes.interLaneWidth > 0.0)
            vOrigin = y < 0.0 ? -lanes.interLaneWidth * 0.5 : lanes.interLaneWidth * 0.5;
        RoadLayer l;
        int lm;
        if (roadLinearLayer(coverRoad, fIn.alongAcross, 1.0 / max(2.0 * lanes.laneWidth, 1e-3), vOrigin, l, lm)) {
            vec3 mean = getAlbedoLastLod(lm, 0);
            c.albedo *= l.albedo / max(getLuminance(mean), 1e-4);
            c.normal = mixNormals(c.normal, l.normal);
            if (l.hasHeight)
                c.height = 0.5 * (c.height + l.height);
            if (hasRoughnessMap(lm))
                c.roughness = mix(c.roughness, l.roughness, clamp(findRoughnessLod(fIn.metres, lm), 0.0, 1.0));
        }
        if (lanes.numLanes > 1) {
            ivec2 texel = ivec2(gl_FragCoord.xy / renderTargetSize * vec2(textureSize(regionMap, 0)));
            uint region = texelFetch(regionMap, texel, 0).r;
            if (int(region) < regions.length()) {
                float offsets[MAX_LANE_STRIPES];
                int kinds[MAX_LANE_STRIPES];
                int n = laneStripes(lanes, offsets, kinds);
                for (int k = 0; k < n; ++k)
                    layStripe(regions[region].roadMarkingMaterials[kinds[k]], offsets[k], fIn.alongAcross, r,
                              c.albedo, c.normal, c.roughness);
            }
        }
        c.normal = normalize(vec3(c.normal.x, c.normal.y + coverBorderY, c.normal.z));
    }

    // 4. Road-side material.
    RoadLayer sd;
    sd.albedo = vec3(0.0);
    sd.normal = vec3(0.0, 0.0, 1.0);
    sd.roughness = 1.0;
    sd.height = 0.0;
    if (sideRoad != NO_ROAD && side > 0.0 && cover < 1.0) {
        sd = roadArealLayer(sideRoad, fIn.metres, 0);
        RoadLayer l;
        int lm;
        if (validMaterial(roadAt(sideRoad).materialIndexLinear)) {
            float vScale = materialAt(roadAt(sideRoad).materialIndexLinear).scaleFactor.y;
            if (roadLinearLayer(sideRoad, fIn.alongAcross, vScale, -0.5 / max(vScale, 1e-3), l, lm)) {
                sd.normal = mixNormals(sd.normal, l.normal);
                if (l.hasHeight)
                    sd.height = 0.5 * (sd.height + l.height);
                if (hasRoughnessMap(lm))
                    sd.roughness = mix(sd.roughness, l.roughness, clamp(findRoughnessLod(fIn.metres, lm), 0.0, 1.0));
            }
        }
        sd.normal = blendNormals(vec3(0.0, 0.0, 1.0), sd.normal, side);
    }

    // 5. Cover over side.
    vec4 colour = vec4(sd.albedo, 1.0) * side * (1.0 - cover) + vec4(c.albedo, 1.0) * cover;
    if (colour.a < 1.0 / 255.0)
        discard;
    vec3 normal = alongToTile(blendNormals(sd.normal, c.normal, cover), fIn.direction);
    float bump = mix(sd.height * side, c.height, cover);
    float gloss = mix((1.0 - sd.roughness) * side, 1.0 - c.roughness, cover);
    outColor = colour;
    outNormal = vec4(normal.xy, 0.0, normal.z);
    outSurfaceData = vec4(gloss, bump, 0.0, colour.a);
    gl_FragDepth = ((mix(side * 0.5, 1.0, cover) * 2.0 - 1.0) * (halfWidth / 100.0)) * 0.5 + 0.5;
}

void main()
{
    if (fIn.record < 0 || fIn.record >= settings.length())
        discard;
    roadPass();
}
