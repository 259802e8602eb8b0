layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units
uniform float shift;     // offset of the line along its normals, tile units
uniform float texScale;  // pattern repeats per tile unit

in vec2 vNormal[];
in vec2 vPos[];
in float vLength[];
out vec2 text; // x: along the pattern, y: +1 and -1 on the two long edges

void main()
{
    vec2 p0 = vPos[0] + vNormal[0] * shift;
    vec2 p1 = vPos[1] + vNormal[1] * shift;
    vec2 segment = p1 - p0;
    if (dot(segment, segment) <= 0.0)
        return;
    vec2 dir = normalize(segment);
    for (int i = 0; i < 2; ++i)
    {
        vec2 p = i == 0 ? p0 : p1;
        vec2 n = (i == 0 ? vNormal[0] : vNormal[1]) * halfWidth;
        float len = i == 0 ? vLength[0] : vLength[1];
        text = vec2(len + texScale * dot(dir, n), 1.0);
        placeVertex(p + n);
        EmitVertex();
        text = vec2(len - texScale * dot(dir, n), -1.0);
        placeVertex(p - n);
        EmitVertex();
    }
    EndPrimitive();
}
