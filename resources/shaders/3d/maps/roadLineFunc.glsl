// The quad of one segment of a linear road or marking, shared by their geometry stages: the segment in tile
// units widened by a half-width in metres plus two target texels and lengthened by the two texels, each corner carrying its metre position,
// its length along the line (the phase at the first end plus the distance along the segment) and its signed
// distance from the line in metres (positive to the left). A degenerate segment emits nothing.
layout(location = 21) uniform float RASTER_SIZE;
layout(std430, binding = 2) readonly buffer PhaseBuffer
{
    float lengths[];
};

vec4 applyViewport(vec2 p);
vec2 bilinearInterpolation(vec2 uv, vec2 c0, vec2 c1, vec2 c2, vec2 c3);

// The accumulated length in metres at a vertex of a line whose phase entry starts at start; 0 past the block.
float linePhase(int start, int vertex)
{
    int i = start + vertex;
    return i >= 0 && i < lengths.length() ? lengths[i] : 0.0;
}

struct LineCorner
{
    vec2 position; // tile units
    vec2 metres;
    vec2 alongAcross;
    float segmentU; // 0 at the first end, 1 at the second
};

// The four corners of the segment's quad, in strip order; false for a degenerate segment. A one-sided quad
// runs from the line to the left only (the side of the point one metre off it).
bool lineQuad(vec4 a, vec4 b, float phase0, float halfWidthMetres, vec2 c0, vec2 c1, vec2 c2, vec2 c3,
              bool oneSided, out LineCorner corners[4], out vec2 directionMetres)
{
    vec2 p0 = a.zw;
    vec2 p1 = b.zw;
    vec2 m0 = bilinearInterpolation(p0, c0, c1, c2, c3);
    vec2 m1 = bilinearInterpolation(p1, c0, c1, c2, c3);
    float lengthUnits = distance(p0, p1);
    float lengthMetres = distance(m0, m1);
    if (lengthUnits <= 0.0 || lengthMetres <= 0.0)
        return false;
    float unitsPerMetre = length(a.xy - a.zw);
    if (unitsPerMetre <= 0.0)
        unitsPerMetre = lengthUnits / lengthMetres;
    vec2 d = (p1 - p0) / lengthUnits;
    vec2 n = vec2(-d.y, d.x);
    float margin = 2.0 / RASTER_SIZE;
    float r = halfWidthMetres * unitsPerMetre + margin;
    vec2 right = oneSided ? vec2(0.0) : -n * r;
    vec2 offsets[4] = vec2[4](n * r - d * margin, right - d * margin, n * r + d * margin, right + d * margin);
    for (int k = 0; k < 4; ++k) {
        vec2 p = (k < 2 ? p0 : p1) + offsets[k];
        vec2 rel = p - p0;
        corners[k].position = p;
        corners[k].metres = bilinearInterpolation(p, c0, c1, c2, c3);
        corners[k].alongAcross = vec2(phase0 + dot(rel, d) / unitsPerMetre, dot(rel, n) / unitsPerMetre);
        corners[k].segmentU = dot(rel, d) / lengthUnits;
    }
    directionMetres = (m1 - m0) / lengthMetres;
    return true;
}
