// A full-screen triangle strip from the vertex index; the view ray of each corner in camera space.
out vec3 viewRay;

void main()
{
    vec2 p = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1)) * 2.0 - 1.0;
    gl_Position = vec4(p, 0.0, 1.0);
    vec4 v = camera.inverseProjectionMatrix * vec4(p, 0.5, 1.0);
    viewRay = v.xyz / v.w;
}
