// Ground symbol: one point a symbol; the geometry stage makes the disc's square.
void main()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
