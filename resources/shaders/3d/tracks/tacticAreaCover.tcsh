// A cover triangle: each outer level from the arc of the opposite edge (one segment per 50 km, 1 to 64), the inner
// level the smallest of them.
layout(vertices = 3) out;

in int vIndex[];
out int tIndex[];

void main()
{
    tIndex[gl_InvocationID] = vIndex[gl_InvocationID];
    if (gl_InvocationID == 0) {
        dvec3 p0 = figurePositions[vIndex[0]].xyz;
        dvec3 p1 = figurePositions[vIndex[1]].xyz;
        dvec3 p2 = figurePositions[vIndex[2]].xyz;
        float l0 = clamp(figureArcMeters(p1, p2) / FIGURE_SEGMENT_METERS, 1.0, 64.0);
        float l1 = clamp(figureArcMeters(p2, p0) / FIGURE_SEGMENT_METERS, 1.0, 64.0);
        float l2 = clamp(figureArcMeters(p0, p1) / FIGURE_SEGMENT_METERS, 1.0, 64.0);
        gl_TessLevelOuter[0] = l0;
        gl_TessLevelOuter[1] = l1;
        gl_TessLevelOuter[2] = l2;
        gl_TessLevelInner[0] = min(l0, min(l1, l2));
    }
}
