// Areal roads and markings: triangles of positions (tile units, normalised 16-bit), the draw's record by its
// base instance, the metre position from the record's corners.
// (GL_ARB_shader_draw_parameters is enabled by the header drawParameters.glsl, before the record header.)
layout(location = 0) in vec2 position;
out RoadArealFragment
{
    vec2 metres;
    flat int record;
}
vOut;

vec4 applyViewport(vec2 p);
vec2 bilinearInterpolation(vec2 uv, vec2 c0, vec2 c1, vec2 c2, vec2 c3);

void main()
{
    int record = gl_BaseInstanceARB;
    vOut.record = record;
    vOut.metres = vec2(0.0);
    if (record >= 0 && record < settings.length()) {
        SettingsBlock s = settings[record];
        vOut.metres = bilinearInterpolation(position, s.uvCoords0, s.uvCoords1, s.uvCoords2, s.uvCoords3);
    }
    gl_Position = applyViewport(position);
}
