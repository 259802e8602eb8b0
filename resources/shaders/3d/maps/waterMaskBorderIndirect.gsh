// A wide line along each border segment, as wide as the record's radius (at least half a pixel).
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 21) uniform float RASTER_SIZE;
in WaterBorderVertex
{
    vec2 position;
    flat int record;
}
gIn[];
out WaterBorderFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
    flat int record;
}
gOut;

vec4 applyViewport(vec2 p);
vec2 wideLineCorner(vec2 v0, vec2 v1, float r, int corner);

void main()
{
    vec2 v0 = gIn[0].position;
    vec2 v1 = gIn[1].position;
    if (v0 == v1)
        return;
    float r = max(settings[gIn[0].record].radius, 0.5 / RASTER_SIZE);
    for (int corner = 0; corner < 4; ++corner) {
        vec2 p = wideLineCorner(v0, v1, r, corner);
        gOut.position = p;
        gOut.v0 = v0;
        gOut.v1 = v1;
        gOut.r = r;
        gOut.record = gIn[0].record;
        gl_Position = applyViewport(p);
        EmitVertex();
    }
    EndPrimitive();
}
