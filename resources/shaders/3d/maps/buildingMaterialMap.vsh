// Building footprints into the building mask.
layout(location = 0) in vec2 position;

vec4 applyViewport(vec2 p);

void main()
{
    gl_Position = applyViewport(position);
}
