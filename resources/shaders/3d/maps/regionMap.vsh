#extension GL_ARB_shader_draw_parameters : require
// Region polygons: the draw's base instance is the region index.
layout(location = 0) in vec2 position;
flat out uint region;

vec4 applyViewport(vec2 p);

void main()
{
    region = uint(gl_BaseInstanceARB);
    gl_Position = applyViewport(position);
}
