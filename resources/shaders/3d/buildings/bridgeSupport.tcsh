// One isoline patch per span: as many support elements as the bridge kind has within its distance (none for arch
// and flying bridges, none beyond 1.2 times the distance).
layout(vertices = 1) out;

in BridgeSpan BRIDGE_SPAN_BLOCK vIn[];
patch out vec3 spanStart;
patch out vec3 spanEnd;
patch out int spanBridge;
patch out int spanIndex;

void main()
{
    DataBlock r = bridgeRecords[vIn[0].bridge];
    int elements = 0;
    float within = 0.0;
    if (r.territoryIndex < bridgeTypeCount) {
        int kind = bridgeSettings[r.territoryIndex].defaultType;
        if (kind == _Cable_Braced_) {
            elements = 16;
            within = 4000.0;
        } else if (kind == _AutoRoad_) {
            elements = 32;
            within = 2500.0;
        } else if (kind == _RailWayRoad_) {
            elements = 4;
            within = 4000.0;
        }
    }
    mat4 m = calcMatrix(tiles[r.tileIndex], r.uv);
    float distance = length(m[3].xyz) * camera.unitsToMeters;
    float level = (elements > 0 && distance <= 1.2 * within) ? float(elements) : 0.0;
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = level;
    spanStart = vIn[0].start;
    spanEnd = vIn[0].end;
    spanBridge = vIn[0].bridge;
    spanIndex = vIn[0].span;
}
