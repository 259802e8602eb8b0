// One point per segment of an edge-blend curve.
flat out int vSample;

void main()
{
    vSample = gl_VertexID;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
