#extension GL_ARB_shader_draw_parameters : require
// Fields into the material work target: the field's record by draw index.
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
layout(location = 0) in vec2 position;
flat out uint fieldIndex;

vec4 applyViewport(vec2 p);

void main()
{
    fieldIndex = uint(fields[gl_DrawIDARB].fieldIndex) & 255u;
    gl_Position = applyViewport(position);
}
