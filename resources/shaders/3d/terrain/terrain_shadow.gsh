// Terrain into the sun's shadow cascades: each triangle to every cascade in use, through its light projection.
layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;

in vec3 shadowPosition[];

void main()
{
    int s = gl_InvocationID;
    if (splitRange[s].y <= splitRange[s].x)
        return;
    for (int i = 0; i < 3; ++i) {
        gl_Layer = s;
        gl_Position = lightProjection[s] * vec4(shadowPosition[i], 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
