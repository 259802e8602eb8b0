// Terrain into the sun's shadow cascades: each triangle to every cascade in use, through its light projection.
layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;

in vec3 shadowPosition[];

void main()
{
    int s = gl_InvocationID;
    if (splitRange[s].y <= splitRange[s].x)
        return;
    vec4 p[3];
    for (int i = 0; i < 3; ++i)
        p[i] = lightProjection[s] * vec4(shadowPosition[i], 1.0);
    // A triangle whose three corners lie beyond one side of the cascade's x or y range is what the clipper would drop
    // whole: it is not emitted, which spares the clipper most of the terrain around a small cascade. Depth is clamped,
    // so z does not count.
    vec3 x = vec3(p[0].x, p[1].x, p[2].x);
    vec3 y = vec3(p[0].y, p[1].y, p[2].y);
    vec3 w = vec3(p[0].w, p[1].w, p[2].w);
    if (all(greaterThan(x, w)) || all(lessThan(x, -w)) || all(greaterThan(y, w)) || all(lessThan(y, -w)))
        return;
    for (int i = 0; i < 3; ++i) {
        gl_Layer = s;
        gl_Position = p[i];
        EmitVertex();
    }
    EndPrimitive();
}
