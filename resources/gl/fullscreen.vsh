// Full-screen primitive from the vertex index (drawFullScreenQuad): a 4-vertex strip covering the viewport, or
// with rectangle fill the first three vertices of it, whose bounding rectangle is the viewport.
out vec2 fullScreenUV;

void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    fullScreenUV = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
