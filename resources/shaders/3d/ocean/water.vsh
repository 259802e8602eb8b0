// The water surface is drawn as one-vertex patches without attributes: patch 4 t + q is quadrant q of visible
// tile t (the tessellation stages read gl_PrimitiveID).
void main()
{
    gl_Position = vec4(0.0);
}
