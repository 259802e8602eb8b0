// Corner i of the output: 0 bottom-left, 1 bottom-right, 2 top-left, 3 top-right.
flat out int vCorner;

void main()
{
    vCorner = gl_VertexID;
    gl_Position = vec4(float(gl_VertexID % 2) * 2.0 - 1.0, float(gl_VertexID / 2) * 2.0 - 1.0, 0.0, 1.0);
}
