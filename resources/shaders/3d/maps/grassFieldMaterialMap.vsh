// Fields into the material work target: the field's record by draw index, the metre position from its corners.
// (GL_ARB_shader_draw_parameters is enabled by the header drawParameters.glsl.)
layout(location = 0) in vec2 position;
flat out int field;
out vec2 metres;

vec4 applyViewport(vec2 p);
vec2 bilinearInterpolation(vec2 uv, vec2 c0, vec2 c1, vec2 c2, vec2 c3);

void main()
{
    field = -1;
    metres = vec2(0.0);
    if (gl_DrawIDARB < fields.length()) {
        FieldDataBlock f = fields[gl_DrawIDARB];
        field = f.fieldIndex;
        metres = bilinearInterpolation(position, f.corners[0], f.corners[1], f.corners[2], f.corners[3]);
    }
    gl_Position = applyViewport(position);
}
