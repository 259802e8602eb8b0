#extension GL_ARB_shader_draw_parameters : require
// Forest areas into the material work target: the forest type index is the draw's base instance.
layout(location = 0) in vec2 position;
flat out uint forestIndex;

vec4 applyViewport(vec2 p);

void main()
{
    forestIndex = uint(gl_BaseInstanceARB) & 255u;
    gl_Position = applyViewport(position);
}
