// One point per rotor record (the vertex index).
flat out int vRecord;

void main()
{
    vRecord = gl_VertexID;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
