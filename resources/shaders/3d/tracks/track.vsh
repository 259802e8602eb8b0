// The patches take their chunk and place from gl_PrimitiveID in the control stage; nothing to pass on here.
void main()
{
    gl_Position = vec4(0.0);
}
