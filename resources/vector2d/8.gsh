layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units
uniform float texScale;  // pattern repeats per tile unit

in vec2 vNormal[];
in vec2 vPos[];
in float vLength[];
out vec2 text; // x: along the pattern, y: +1 and -1 on the two long edges

void main()
{
    vec2 segment = vPos[1] - vPos[0];
    if (dot(segment, segment) <= 0.0)
        return;
    vec2 dir = normalize(segment);
    for (int i = 0; i < 2; ++i)
    {
        vec2 p = vPos[i];
        vec2 n = vNormal[i] * halfWidth;
        text = vec2(vLength[i] + texScale * dot(dir, n), 1.0);
        placeVertex(p + n);
        EmitVertex();
        text = vec2(vLength[i] - texScale * dot(dir, n), -1.0);
        placeVertex(p - n);
        EmitVertex();
    }
    EndPrimitive();
}
