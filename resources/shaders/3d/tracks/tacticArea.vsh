// One vertex per patch: the index of the edge's first point.
out int vIndex;

void main()
{
    vIndex = gl_VertexID;
    gl_Position = vec4(0.0);
}
