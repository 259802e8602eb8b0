// The light record's triangle (c, r, t) becomes the footprint quad c -+ 50 (r - c) -+ 50 (t - c) (50 m half-size
// along each axis); positions map to clip space as 2 p - 1 (times vieportScaleFactor). A slot outside the
// light-map array draws nothing.
layout(triangles) in;
layout(triangle_strip, max_vertices = 4) out;
layout(binding = 0) uniform sampler2DArray lightmapArray;
layout(location = 20) uniform float vieportScaleFactor = 1.0;

flat in int vSlot[];
out vec2 footprintCoord;
flat out int slot;

void main()
{
    int layer = vSlot[0];
    if (layer < 0 || layer >= textureSize(lightmapArray, 0).z)
        return;
    vec2 c = gl_in[0].gl_Position.xy;
    vec2 x = 50.0 * (gl_in[1].gl_Position.xy - c);
    vec2 y = 50.0 * (gl_in[2].gl_Position.xy - c);
    const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
    for (int i = 0; i < 4; ++i) {
        vec2 p = c + corners[i].x * x + corners[i].y * y;
        footprintCoord = corners[i];
        slot = layer;
        gl_Position = vec4((2.0 * p - 1.0) * vieportScaleFactor, 0.0, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
