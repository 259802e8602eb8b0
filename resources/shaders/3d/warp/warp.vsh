// One point per cell of the 80 x 80 warp mesh; the vertex id gives the cell.
flat out ivec2 vCell;

void main()
{
    vCell = ivec2(gl_VertexID % 80, gl_VertexID / 80);
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
