// A wide line per segment carrying the profile heights of its two ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 21) uniform float RASTER_SIZE;
in LinearWaterVertex
{
    vec2 position;
    flat int record;
    flat int vertex;
}
gIn[];
out LinearWaterFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
    flat int record;
    flat vec2 heights;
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
    SettingsBlock s = settings[gIn[0].record];
    float r = max(s.radius, 0.5 / RASTER_SIZE);
    vec2 heights = vec2(profileHeight(s.heightBufferStartIndex, gIn[0].vertex),
                        profileHeight(s.heightBufferStartIndex, gIn[1].vertex));
    for (int corner = 0; corner < 4; ++corner) {
        vec2 p = wideLineCorner(v0, v1, r, corner);
        gOut.position = p;
        gOut.v0 = v0;
        gOut.v1 = v1;
        gOut.r = r;
        gOut.record = gIn[0].record;
        gOut.heights = heights;
        gl_Position = applyViewport(p);
        EmitVertex();
    }
    EndPrimitive();
}
