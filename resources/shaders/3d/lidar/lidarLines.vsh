// Scan lines: one vertex per patch, the patch index gives the azimuth.
void main()
{
    gl_Position = vec4(0.0);
}
