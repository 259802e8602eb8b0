// Marking settings records (one per draw, storage binding 10) and the marking table (uniform binding 11).
struct SettingsBlock
{
    vec2 uvCoords0; // metres of the four corners of the tile-local frame
    vec2 uvCoords1;
    vec2 uvCoords2;
    vec2 uvCoords3;
    uint markingIndex;
    int phaseStart; // linear markings: the phase array's offset; areal markings and borders: the material layer
};
layout(std430, binding = 10) readonly buffer MarkingSettings
{
    SettingsBlock settings[];
};

struct RoadMarkingBlock
{
    float width;
    float strokeLength;
    float strokeInterval;
    uint materialIndexType; // bits 0-15 type, bits 16-31 material
};
// Words, one a marking, read with markingAt(i) (as the light table in ":/deferred_header.glsl", and for the same
// reason).
layout(std140, binding = 11) uniform RoadMarkingBuffer
{
    uvec4 markingWords[4096];
};
#define markingAt(i)                                                                                                  \
    RoadMarkingBlock(uintBitsToFloat(markingWords[int(i)].x), uintBitsToFloat(markingWords[int(i)].y),                \
                     uintBitsToFloat(markingWords[int(i)].z), markingWords[int(i)].w)

const int MARKING_SOLID = 0;
const int MARKING_DASHED = 1;
const int MARKING_POINT = 2;
const int MARKING_AREAL_TILED = 3;
const int MARKING_STRETCHED_POINT = 4;
const int MARKING_SOLID_SYMMETRICAL = 5;
const int MARKING_DASHED_SYMMETRICAL = 6;
const float BORDER_WIDTH = 0.05;
const vec2 MARKING_EDGE_MASK_SIZE = vec2(3.0, 0.05);

layout(binding = 11) uniform sampler2D markingEdgeMask;

void writeMarking(int m, vec3 albedo, vec3 n, float roughness, float bump, float alpha);
vec3 alongToTile(vec3 n, vec2 direction);
float boxMask(float x, float start, float stop, float r);
bool dashVisible(float along, float stroke, float interval);
