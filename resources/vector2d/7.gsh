layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units
uniform float shift;     // offset of the line along its normals, tile units

in vec2 vNormal[];
in vec2 vPos[];
out float across; // +1 and -1 on the two long edges

void main()
{
    vec2 p0 = vPos[0] + vNormal[0] * shift;
    vec2 p1 = vPos[1] + vNormal[1] * shift;
    vec2 segment = p1 - p0;
    if (dot(segment, segment) <= 0.0)
        return;
    for (int i = 0; i < 2; ++i)
    {
        vec2 p = i == 0 ? p0 : p1;
        vec2 n = (i == 0 ? vNormal[0] : vNormal[1]) * halfWidth;
        across = 1.0;
        placeVertex(p + n);
        EmitVertex();
        across = -1.0;
        placeVertex(p - n);
        EmitVertex();
    }
    EndPrimitive();
}
