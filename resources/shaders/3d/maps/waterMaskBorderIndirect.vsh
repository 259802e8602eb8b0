#extension GL_ARB_shader_draw_parameters : require
// Borders of water areas: line strips of positions, the area's record by base instance.
layout(location = 3) in vec2 position;
out WaterBorderVertex
{
    vec2 position;
    flat int record;
}
vOut;

void main()
{
    vOut.position = position;
    vOut.record = gl_BaseInstanceARB;
    gl_Position = vec4(position, 0.0, 1.0);
}
