// Vector forests (triangles): the forest type is the draw's base instance, the record of metre corners comes by
// draw index. (GL_ARB_shader_draw_parameters is enabled by the header drawParameters.glsl.)
struct ForestSettingsBlock
{
    vec2 corners[4];
};
layout(std430, binding = 10) readonly buffer ForestSettings
{
    ForestSettingsBlock forestSettings[];
};
layout(location = 0) in vec2 position;
out ForestMapFragment
{
    vec2 metres;
    flat vec2 east;
    flat int type;
}
vOut;

vec4 applyViewport(vec2 p);
vec2 bilinearInterpolation(vec2 uv, vec2 c0, vec2 c1, vec2 c2, vec2 c3);

void main()
{
    vOut.type = -1;
    vOut.metres = vec2(0.0);
    vOut.east = vec2(1.0, 0.0);
    if (gl_DrawIDARB < forestSettings.length()) {
        ForestSettingsBlock s = forestSettings[gl_DrawIDARB];
        vOut.type = gl_BaseInstanceARB;
        vOut.metres = bilinearInterpolation(position, s.corners[0], s.corners[1], s.corners[2], s.corners[3]);
        vec2 e = s.corners[3] - s.corners[0];
        vOut.east = dot(e, e) > 0.0 ? normalize(e) : vec2(1.0, 0.0);
    }
    gl_Position = applyViewport(position);
}
