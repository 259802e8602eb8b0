layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

uniform vec4 shift_size; // xy: anchor shift, zw: half size, tile units

in vec2 vPos[];
in vec2 vDirection[];
out vec2 uv;

void corner(vec2 offset, vec2 dir, vec2 texCoord)
{
    vec2 v = offset - shift_size.xy;
    uv = texCoord;
    placeVertex(vPos[0] + vec2(dir.x * v.x - dir.y * v.y, dir.y * v.x + dir.x * v.y));
    EmitVertex();
}

void main()
{
    // A direction without y keeps the symbol level on screen: it turns with the map rotation.
    vec2 dir = vDirection[0].y == 0.0 ? rotation : normalize(vDirection[0] / 127.0);
    vec2 h = shift_size.zw;
    corner(vec2(-h.x, h.y), dir, vec2(0.0, 1.0));
    corner(vec2(-h.x, -h.y), dir, vec2(0.0, 0.0));
    corner(vec2(h.x, h.y), dir, vec2(1.0, 1.0));
    corner(vec2(h.x, -h.y), dir, vec2(1.0, 0.0));
    EndPrimitive();
}
