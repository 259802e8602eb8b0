// A full-target quad from the vertex index (4-vertex triangle strip); uv runs over [-1, 1]^2.
out vec2 footprintUV;

void main()
{
    vec2 c = vec2((gl_VertexID & 1) != 0 ? 1.0 : -1.0, (gl_VertexID & 2) != 0 ? 1.0 : -1.0);
    footprintUV = c;
    gl_Position = vec4(c, 0.0, 1.0);
}
