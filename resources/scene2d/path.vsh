// Track line strip: the points of one track are read from its storage buffer by vertex index and placed on the
// screen relative to the camera centre, in double precision.
layout(std430, binding = 10) readonly buffer coordsBlock
{
    dvec2 coords[];
};

uniform dvec2 cameraCenter;
uniform dvec2 scale;
uniform dvec2 bottomLeft;
uniform dvec2 topRight;

void main()
{
    dvec2 p = (coords[gl_VertexID] - cameraCenter) / scale;
    gl_Position = vec4(vec2(p), 0.0, 1.0);
}
