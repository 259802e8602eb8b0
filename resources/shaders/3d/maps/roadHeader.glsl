// Road settings records (one per draw, storage binding 10), the road table (uniform binding 11) and the lane data
// of a linear road.
struct SettingsBlock
{
    vec2 uvCoords0; // metres of the four corners of the tile-local frame
    vec2 uvCoords1;
    vec2 uvCoords2;
    vec2 uvCoords3;
    uint roadIndices; // bits 0-15 road side, bits 16-31 cover; 0xFFFF none
    int phaseStart;   // linear roads: the phase array's offset; areal roads and borders: the material layer
    float width;      // metres
    uint packedLaneData;
};
layout(std430, binding = 10) readonly buffer RoadSettings
{
    SettingsBlock settings[];
};

struct RoadBlock
{
    uint shade;
    int materialIndexAreal;
    int materialIndexLinear;
    int reserve;
};
// Words, one a road, read with roadAt(i) (as the light table in ":/deferred_header.glsl", and for the same reason).
layout(std140, binding = 11) uniform RoadBuffer
{
    uvec4 roadWords[4096];
};
#define roadAt(i) RoadBlock(roadWords[int(i)].x, int(roadWords[int(i)].y), int(roadWords[int(i)].z), \
                            int(roadWords[int(i)].w))

struct LaneData
{
    int numLanes;
    float laneWidth;
    float interLaneWidth;
    float coveredWidth;
};

const int MAX_LANE_STRIPES = 16;
const int SOLID_STRIPE = 0;
const int DASHED_STRIPE = 1;
const int DOUBLE_STRIPE = 2;

LaneData unpackLaneData(uint packedLanes, float width);
int laneStripes(LaneData lanes, out float offsets[MAX_LANE_STRIPES], out int kinds[MAX_LANE_STRIPES]);
bool dashVisible(float along, float stroke, float interval);
