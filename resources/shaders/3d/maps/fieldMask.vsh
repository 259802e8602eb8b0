#extension GL_ARB_shader_draw_parameters : require
// Field areas into the mask (green) and the water class.
layout(location = 0) in vec2 position;

vec4 applyViewport(vec2 p);

void main()
{
    gl_Position = applyViewport(position);
}
