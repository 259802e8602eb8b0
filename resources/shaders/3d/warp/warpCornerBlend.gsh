// A quad of half-size 2 around the corner with local coordinates (-1..1).
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in int vCorner[];
flat out int gCorner;
out vec2 vLocal;

void main()
{
    vec2 c = gl_in[0].gl_Position.xy;
    for (int k = 0; k < 4; ++k) {
        vec2 local = vec2(float(k % 2) * 2.0 - 1.0, float(k / 2) * 2.0 - 1.0);
        gCorner = vCorner[0];
        vLocal = local;
        gl_Position = vec4(c + 2.0 * local, 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
