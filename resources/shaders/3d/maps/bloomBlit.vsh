// Full-screen four-vertex strip over the viewport (drawFullScreenQuad), texture coordinate 0..1.
out vec2 texCoord;

void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    texCoord = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
