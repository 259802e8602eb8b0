// Segment i of an edge: the strip from curve A (alpha 0) to curve B (alpha 1), then from curve B to the screen edge.
layout(points) in;
layout(triangle_strip, max_vertices = 8) out;

flat in int vSample[];
out float vAlpha;

layout(binding = 1) uniform sampler1DArray curves; // layer 0 curve A, layer 1 curve B
uniform int numPoints;
uniform int side; // 0 top, 1 bottom, 2 left, 3 right

vec2 edgePoint(int i)
{
    float p = float(i) / float(numPoints - 1);
    vec2 e = side == 0 ? vec2(p, 1.0) : side == 1 ? vec2(p, 0.0) : side == 2 ? vec2(0.0, 1.0 - p) : vec2(1.0, 1.0 - p);
    return e * 2.0 - 1.0;
}

void emitAt(vec2 p, float alpha)
{
    vAlpha = alpha;
    gl_Position = vec4(p, 0.0, 1.0);
    EmitVertex();
}

void main()
{
    int i = vSample[0];
    int j = min(i + 1, numPoints - 1);
    vec2 a0 = texelFetch(curves, ivec2(i, 0), 0).xy * 2.0 - 1.0;
    vec2 a1 = texelFetch(curves, ivec2(j, 0), 0).xy * 2.0 - 1.0;
    vec2 b0 = texelFetch(curves, ivec2(i, 1), 0).xy * 2.0 - 1.0;
    vec2 b1 = texelFetch(curves, ivec2(j, 1), 0).xy * 2.0 - 1.0;
    emitAt(a0, 0.0);
    emitAt(b0, 1.0);
    emitAt(a1, 0.0);
    emitAt(b1, 1.0);
    EndPrimitive();
    emitAt(b0, 1.0);
    emitAt(edgePoint(i), 1.0);
    emitAt(b1, 1.0);
    emitAt(edgePoint(j), 1.0);
    EndPrimitive();
}
