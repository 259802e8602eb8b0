// Cloud layer shell: the single vertex of the patch is a placeholder; the tessellation stages make the cap.
void main()
{
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
