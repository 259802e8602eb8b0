// Quad over the bound viewport from the vertex index (a 4-vertex triangle strip), with its texture coordinates.
out vec2 rectUV;

void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    rectUV = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
