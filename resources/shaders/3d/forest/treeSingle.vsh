// Imposter capture: one patch vertex per trunk or leaf record; the record is the vertex id.
flat out int vRecord;

void main()
{
    vRecord = gl_VertexID;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
