// Tile light maps: each light record is one triangle (centre, centre + x axis, centre + y axis, tile units); the
// draw's base instance is the footprint's slot in the light-map array.
#extension GL_ARB_shader_draw_parameters : require
layout(location = 3) in vec2 position;
flat out int vSlot;

void main()
{
    vSlot = gl_BaseInstanceARB;
    gl_Position = vec4(position, 0.0, 1.0);
}
