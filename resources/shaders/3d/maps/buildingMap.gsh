// Dilates each footprint triangle by half a pixel, so that buildings narrower than a texel still leave their mark
// (conservative rasterisation by triangle dilation): each edge line is pushed outwards by the half pixel along its
// normal's axes, the new corners are where neighbouring lines meet, and the fragments keep within the triangle's
// box grown by the half pixel. A triangle without area, or whose pushed edges do not meet, is dropped.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
uniform vec2 u_halfPixelSize;
in BuildingMapVertex
{
    flat int type;
    flat int randomIndex;
    flat int valid;
}
gIn[];
out BuildingMapFragment
{
    vec2 position;
    flat vec4 box;
    flat int type;
    flat int randomIndex;
}
gOut;

void main()
{
    if (gIn[0].valid == 0 || gIn[1].valid == 0 || gIn[2].valid == 0)
        return;
    vec2 v[3] = vec2[3](gl_in[0].gl_Position.xy, gl_in[1].gl_Position.xy, gl_in[2].gl_Position.xy);
    vec2 e1 = v[1] - v[0], e2 = v[2] - v[0];
    float area = e1.x * e2.y - e1.y * e2.x;
    if (abs(area) < 1e-12)
        return;
    if (area < 0.0) {
        vec2 t = v[1];
        v[1] = v[2];
        v[2] = t;
    }
    // Edge i runs from corner i to corner i + 1; with the corners counter-clockwise its outward normal is the
    // edge turned clockwise.
    vec3 lines[3];
    for (int i = 0; i < 3; ++i) {
        vec2 e = v[(i + 1) % 3] - v[i];
        vec2 n = vec2(e.y, -e.x);
        float d = dot(n, v[i]) + dot(abs(n), u_halfPixelSize);
        lines[i] = vec3(n, d);
    }
    vec2 corners[3];
    for (int i = 0; i < 3; ++i) {
        vec3 a = lines[(i + 2) % 3], b = lines[i];
        float det = a.x * b.y - a.y * b.x;
        if (abs(det) < 1e-20)
            return;
        corners[i] = vec2(a.z * b.y - a.y * b.z, a.x * b.z - a.z * b.x) / det;
    }
    vec4 box = vec4(min(min(v[0], v[1]), v[2]) - u_halfPixelSize, max(max(v[0], v[1]), v[2]) + u_halfPixelSize);
    for (int i = 0; i < 3; ++i) {
        gOut.position = corners[i];
        gOut.box = box;
        gOut.type = gIn[0].type;
        gOut.randomIndex = gIn[0].randomIndex;
        gl_Position = vec4(corners[i], 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
