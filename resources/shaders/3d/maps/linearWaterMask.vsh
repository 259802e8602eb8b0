#extension GL_ARB_shader_draw_parameters : require
// Linear water: lines of positions, the record by draw index, the vertex's place in its line for the profile.
layout(location = 3) in vec2 position;
out LinearWaterVertex
{
    vec2 position;
    flat int record;
    flat int vertex;
}
vOut;

void main()
{
    vOut.position = position;
    vOut.record = gl_DrawIDARB;
    vOut.vertex = gl_VertexID - gl_BaseVertexARB;
    gl_Position = vec4(position, 0.0, 1.0);
}
