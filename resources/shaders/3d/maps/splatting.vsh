// Full-screen strip over the 256 x 256 splatting targets: the tile with its margin. Passes the texture coordinate,
// the clip position and the metre position in the tile's east-north frame (from the corners in metres).
uniform vec3 coords[4]; // (x0, y0), (x1, y0), (x0, y1), (x1, y1) of the tile with its margin, metres

out vec2 texCoord;
out vec2 clipPosition;
out vec2 meterPosition;

void main()
{
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    texCoord = corner;
    clipPosition = corner * 2.0 - 1.0;
    vec3 east = coords[1] - coords[0];
    vec3 north = coords[2] - coords[0];
    vec3 p = mix(mix(vec3(0.0), east, corner.x), mix(north, coords[3] - coords[0], corner.x), corner.y);
    meterPosition = vec2(dot(p, normalize(east)), dot(p, normalize(north)));
    gl_Position = vec4(clipPosition, 0.0, 1.0);
}
