#extension GL_ARB_shader_draw_parameters : require
// Linear roads and markings: one centre-line vertex (xy the point one metre to its left, zw the centre, in tile
// units), the draw's record by its base instance and the vertex's place in its line for the phase array.
layout(location = 1) in vec4 line;
out RoadLineVertex
{
    vec4 line;
    flat int record;
    flat int vertex;
}
vOut;

void main()
{
    vOut.line = line;
    vOut.record = gl_BaseInstanceARB;
    vOut.vertex = gl_VertexID - gl_BaseVertexARB;
    gl_Position = vec4(line.zw, 0.0, 1.0);
}
