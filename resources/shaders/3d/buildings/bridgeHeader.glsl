// The bridge programs' records: bridge vertices (storage 17: x, y east and north metres from the bridge's position,
// z height in metres), draw records (storage 18, one per bridge = draw) and bridge types (storage 19).
#ifndef BRIDGE_HEADER_GLSL
#define BRIDGE_HEADER_GLSL
struct DataBlock
{
    vec2 uv;
    int contourOffset;
    int contourSize;
    int territoryIndex;
    int tileIndex;
    int spanNum;
    float endSpanLength;
};
struct BridgeSettings
{
    int roadMatIndex;
    int supportMatIndex;
    int defaultType;
    float defaultWidth;
    float step;
    float padding0;
    float padding1;
    float padding2;
};
layout(std430, binding = 17) readonly buffer BridgeVertices
{
    vec4 bridgeVertices[];
};
layout(std430, binding = 18) readonly buffer BridgeRecords
{
    DataBlock bridgeRecords[];
};
layout(std430, binding = 19) readonly buffer BridgeTypes
{
    BridgeSettings bridgeSettings[];
};
uniform int bridgeTypeCount = 0;

// The span's geometry passed from the vertex stage.
#define BRIDGE_SPAN_BLOCK                                                                                            \
    {                                                                                                                \
        flat vec3 start;                                                                                             \
        flat vec3 end;                                                                                               \
        flat int bridge;                                                                                             \
        flat int span;                                                                                               \
    }
#endif
