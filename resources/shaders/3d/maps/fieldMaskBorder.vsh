#extension GL_ARB_shader_draw_parameters : require
// Field borders: line strips of positions, the field's record by draw index.
layout(location = 3) in vec2 position;
out FieldBorderVertex
{
    vec2 position;
    flat int record;
}
vOut;

void main()
{
    vOut.position = position;
    vOut.record = gl_DrawIDARB;
    gl_Position = vec4(position, 0.0, 1.0);
}
