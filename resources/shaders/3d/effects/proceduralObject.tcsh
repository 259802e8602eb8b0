// Tessellation levels per shape (outer vertical x outer horizontal): plane 1 x 1, pyramid 2 x 4, cylinder 2 x 64,
// hose 53 x 64, sphere and cone 64 x 64; the inner levels follow the outer ones. Other types and records outside
// the buffer draw nothing.
layout(vertices = 1) out;
flat in int vRecord[];
flat out int tRecord[];

void main()
{
    int r = vRecord[0];
    tRecord[gl_InvocationID] = r;
    vec2 levels = vec2(0.0); // vertical, horizontal
    if (r >= 0 && r < proceduralNodes.length()) {
        int type = proceduralNodes[r].type;
        if (type == SHAPE_PLANE)
            levels = vec2(1.0, 1.0);
        else if (type == SHAPE_PYRAMID)
            levels = vec2(2.0, 4.0);
        else if (type == SHAPE_CYLINDER)
            levels = vec2(2.0, 64.0);
        else if (type == SHAPE_HOSE)
            levels = vec2(53.0, 64.0);
        else if (type == SHAPE_SPHERE || type == SHAPE_CONE)
            levels = vec2(64.0, 64.0);
        if (length(proceduralNodes[r].dir.xyz) <= 0.0)
            levels = vec2(0.0);
    }
    gl_TessLevelOuter[0] = levels.x;
    gl_TessLevelOuter[2] = levels.x;
    gl_TessLevelOuter[1] = levels.y;
    gl_TessLevelOuter[3] = levels.y;
    gl_TessLevelInner[0] = levels.y;
    gl_TessLevelInner[1] = levels.x;
}
