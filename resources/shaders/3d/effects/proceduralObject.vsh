// One patch vertex per procedural object record (the instance index).
flat out int vRecord;

void main()
{
    vRecord = gl_InstanceID;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
