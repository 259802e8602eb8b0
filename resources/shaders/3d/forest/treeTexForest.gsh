// Canopy atlas: a screen-aligned quad of half-size 2 x radius around each plant.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in int vPositionIndex[];
flat in float vRadius[];
flat in int vSkip[];

flat out int gPositionIndex;
out vec2 gQuad;

void main()
{
    if (vSkip[0] != 0)
        return;
    float h = 2.0 * vRadius[0];
    for (int i = 0; i < 4; ++i) {
        vec2 corner = vec2(float(i & 1), float(i >> 1));
        gPositionIndex = vPositionIndex[0];
        gQuad = corner;
        gl_Position = vec4(gl_in[0].gl_Position.xy + (corner * 2.0 - 1.0) * h, 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
