#extension GL_ARB_shader_draw_parameters : require
// River centre lines: per vertex the two stroke edge points (up = xy, down = zw), the river area's record by draw
// index.
layout(location = 1) in vec4 edges;
out RiverVertex
{
    vec4 edges;
    flat int record;
    flat int vertex;
}
vOut;

void main()
{
    vOut.edges = edges;
    vOut.record = gl_DrawIDARB;
    vOut.vertex = gl_VertexID - gl_BaseVertexARB;
    gl_Position = vec4(edges.xy, 0.0, 1.0);
}
