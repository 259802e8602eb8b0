// One point per visible light instance; the geometry stage takes the instance from the primitive index.
void main()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
