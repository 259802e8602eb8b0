// A strip over the viewport with texture coordinates 0..1.
out vec2 vUv;

void main()
{
    vec2 p = vec2(float(gl_VertexID % 2), float(gl_VertexID / 2));
    vUv = p;
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
