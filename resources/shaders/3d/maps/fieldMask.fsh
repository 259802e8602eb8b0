layout(location = 0) out vec4 mask;
layout(location = 2) out uvec2 waterClass;

void main()
{
    gl_FragDepth = 1.0;
    mask = vec4(0.0, 1.0, 0.0, 0.0);
    waterClass = uvec2(1u, 0u);
}
