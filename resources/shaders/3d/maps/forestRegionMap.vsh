// Full-screen strip over the 384 foreground: the metre position in the tile's east-north frame from the corners of
// the tile with its margin, and the direction of the last corner from the first in that frame.
uniform vec3 coords[4]; // (x0, y0), (x1, y0), (x0, y1), (x1, y1), metres
out ForestRegionFragment
{
    vec2 metres;
    flat vec2 east;
}
vOut;

void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    vec3 e = coords[1] - coords[0];
    vec3 n = coords[2] - coords[0];
    vec3 p = mix(mix(vec3(0.0), e, corner.x), mix(n, coords[3] - coords[0], corner.x), corner.y);
    vec3 ex = length(e) > 0.0 ? normalize(e) : vec3(1.0, 0.0, 0.0);
    vec3 ny = length(n) > 0.0 ? normalize(n) : vec3(0.0, 1.0, 0.0);
    vOut.metres = vec2(dot(p, ex), dot(p, ny));
    vec3 d = coords[3] - coords[0];
    vec2 east = vec2(dot(d, ex), dot(d, ny));
    vOut.east = dot(east, east) > 0.0 ? normalize(east) : vec2(1.0, 0.0);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
