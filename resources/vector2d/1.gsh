layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units

in vec2 vNormal[];
in vec2 vPos[];
out float across; // +1 and -1 on the two long edges

void corner(vec2 p, float side)
{
    across = side;
    placeVertex(p);
    EmitVertex();
}

void main()
{
    vec2 n0 = vNormal[0] * halfWidth;
    vec2 n1 = vNormal[1] * halfWidth;
    corner(vPos[0] + n0, 1.0);
    corner(vPos[0] - n0, -1.0);
    corner(vPos[1] + n1, 1.0);
    corner(vPos[1] - n1, -1.0);
    EndPrimitive();
}
