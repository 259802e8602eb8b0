layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units
uniform float shift;     // offset of the line along its perpendicular, tile units

in vec2 vPos[];
in float vLength[];
out vec2 text; // x: along the pattern, y: +1 and -1 on the two long edges

void main()
{
    vec2 segment = vPos[1] - vPos[0];
    if (dot(segment, segment) <= 0.0)
        return;
    vec2 dir = normalize(segment);
    vec2 perp = vec2(-dir.y, dir.x);
    for (int i = 0; i < 2; ++i)
    {
        vec2 p = i == 0 ? vPos[0] : vPos[1];
        float len = i == 0 ? vLength[0] : vLength[1];
        text = vec2(len, 1.0);
        placeVertex(p + perp * (shift + halfWidth));
        EmitVertex();
        text = vec2(len, -1.0);
        placeVertex(p + perp * (shift - halfWidth));
        EmitVertex();
    }
    EndPrimitive();
}
