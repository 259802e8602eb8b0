// The procedural line markings of a linear road with more than one lane: a dashed centre line below four lanes, a
// double one from four lanes on without an inter-lane strip; solid edge lines at +-(strip / 2 + (lanes / 2) lane
// width); solid strip edges one metre beyond the strip; dashed separators between the lanes of each side from four
// lanes on. Offsets are metres across the road, mirrored stripes listed left then right. The same as
// surfacemap::laneStripes.

LaneData unpackLaneData(uint packedLanes, float width)
{
    LaneData d;
    d.numLanes = int(packedLanes >> 24u);
    d.laneWidth = float(packedLanes & 255u) / 255.0 * width;
    d.interLaneWidth = float((packedLanes >> 8u) & 255u) / 255.0 * width;
    d.coveredWidth = float((packedLanes >> 16u) & 255u) / 255.0 * width;
    return d;
}

int laneStripes(LaneData d, out float offsets[MAX_LANE_STRIPES], out int kinds[MAX_LANE_STRIPES])
{
    for (int i = 0; i < MAX_LANE_STRIPES; ++i) {
        offsets[i] = 0.0;
        kinds[i] = SOLID_STRIPE;
    }
    if (d.numLanes < 2)
        return 0;
    int n = 0;
    bool strip = d.interLaneWidth > 0.0;
    float halfStrip = d.interLaneWidth / 2.0;
    if (d.numLanes < 4) {
        kinds[n++] = DASHED_STRIPE;
    } else if (!strip) {
        kinds[n++] = DOUBLE_STRIPE;
    }
    float edge = halfStrip + float(d.numLanes / 2) * d.laneWidth;
    offsets[n] = -edge;
    offsets[n + 1] = edge;
    n += 2;
    if (strip) {
        offsets[n] = -(halfStrip + 1.0);
        offsets[n + 1] = halfStrip + 1.0;
        n += 2;
    }
    if (d.numLanes >= 4) {
        float base = strip ? halfStrip + 1.0 : 0.0;
        for (int i = 1; i <= d.numLanes / 2 - 1 && n + 1 < MAX_LANE_STRIPES; ++i) {
            float o = base + d.laneWidth * float(i);
            offsets[n] = -o;
            kinds[n] = DASHED_STRIPE;
            offsets[n + 1] = o;
            kinds[n + 1] = DASHED_STRIPE;
            n += 2;
        }
    }
    return n;
}
