// Near trees: one patch vertex per trunk or leaf record (the vertex id), the draw id is the tree.
flat out int vRecord;
flat out int vTree;

void main()
{
    vRecord = gl_VertexID;
    vTree = gl_DrawIDARB;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
