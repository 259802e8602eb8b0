// Each segment of a centre line becomes the quad between its stroke edges, with the profile heights of its ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
in RiverVertex
{
    vec4 edges;
    flat int record;
    flat int vertex;
}
gIn[];
out RiverFragment
{
    float height;
    flat int record;
}
gOut;

vec4 applyViewport(vec2 p);

void main()
{
    SettingsBlock s = settings[gIn[0].record];
    float h[2] = float[2](profileHeight(s.heightBufferStartIndex, gIn[0].vertex),
                          profileHeight(s.heightBufferStartIndex, gIn[1].vertex));
    for (int k = 0; k < 4; ++k) {
        int end = k / 2;
        vec2 p = (k & 1) == 0 ? gIn[end].edges.xy : gIn[end].edges.zw;
        gOut.height = h[end];
        gOut.record = gIn[0].record;
        gl_Position = applyViewport(p);
        EmitVertex();
    }
    EndPrimitive();
}
