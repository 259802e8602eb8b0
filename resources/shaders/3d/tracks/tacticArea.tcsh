// An edge from point i to point i + 1: clamp(ceil(arc / 50 km), 2, 64) segments along it (quads one segment
// high; isolines read the same levels).
layout(vertices = 1) out;

in int vIndex[];
patch out int tIndex;

void main()
{
    int i = vIndex[0];
    tIndex = i;
    float arc = figureArcMeters(figurePositions[i].xyz, figurePositions[i + 1].xyz);
    float segments = clamp(ceil(arc / FIGURE_SEGMENT_METERS), 2.0, 64.0);
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = segments;
    gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelOuter[3] = segments;
    gl_TessLevelInner[0] = segments;
    gl_TessLevelInner[1] = 1.0;
}
