layout(lines) in;
layout(line_strip, max_vertices = 4) out;

uniform float halfWidth; // tile units

in vec2 vNormal[];
in vec2 vPos[];

void main()
{
    for (int side = 0; side < 2; ++side)
    {
        float s = side == 0 ? 1.0 : -1.0;
        placeVertex(vPos[0] + s * vNormal[0] * halfWidth);
        EmitVertex();
        placeVertex(vPos[1] + s * vNormal[1] * halfWidth);
        EmitVertex();
        EndPrimitive();
    }
}
