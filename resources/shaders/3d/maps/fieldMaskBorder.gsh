// A wide line along each field border segment, half as wide as the field's blend zone (at least half a pixel).
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 21) uniform float RASTER_SIZE;
in FieldBorderVertex
{
    vec2 position;
    flat int record;
}
gIn[];
out FieldBorderFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
}
gOut;

struct FieldDataBlock
{
    float blendZoneRelativeSize;
    float fieldSize;
    int randomIndex;
    int fieldIndex;
    vec2 corners[4];
};
layout(std430, binding = 10) readonly buffer FieldSettings
{
    FieldDataBlock fields[];
};

vec4 applyViewport(vec2 p);
vec2 wideLineCorner(vec2 v0, vec2 v1, float r, int corner);

void main()
{
    vec2 v0 = gIn[0].position;
    vec2 v1 = gIn[1].position;
    if (v0 == v1)
        return;
    float r = max(fields[gIn[0].record].blendZoneRelativeSize, 0.5 / RASTER_SIZE);
    for (int corner = 0; corner < 4; ++corner) {
        vec2 p = wideLineCorner(v0, v1, r, corner);
        gOut.position = p;
        gOut.v0 = v0;
        gOut.v1 = v1;
        gOut.r = r;
        gl_Position = applyViewport(p);
        EmitVertex();
    }
    EndPrimitive();
}
