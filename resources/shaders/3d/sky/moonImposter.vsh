// The moon: one point, expanded by the geometry stage.
void main()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
