// Quad roofs: one point per element; the element value is the packed roof word.
out RoofVertex
{
    flat uint command;
    flat float snow;
}
vOut;

void main()
{
    uint word = uint(gl_VertexID);
    vOut.command = word & 0xFFFFFFu;
    vOut.snow = float(word >> 24u) / 255.0;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
