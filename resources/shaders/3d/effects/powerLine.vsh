// One patch vertex per power-line span (the vertex index).
flat out int vSpan;

void main()
{
    vSpan = gl_VertexID;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
