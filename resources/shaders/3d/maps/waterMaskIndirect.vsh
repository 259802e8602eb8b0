#extension GL_ARB_shader_draw_parameters : require
// Water areas (standing water and river areas): the area's record by its base instance.
struct WaterSettingsBlock
{
    float minH;
    float maxH;
    float radius;
    float borderIntensity;
    int heightBufferStartIndex;
    int waterIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 10) readonly buffer WaterSettings
{
    WaterSettingsBlock settings[];
};
layout(location = 0) in vec2 position;
flat out vec2 heightRange;
flat out uint waterIndex;

vec4 applyViewport(vec2 p);

void main()
{
    WaterSettingsBlock s = settings[gl_BaseInstanceARB];
    heightRange = vec2(s.minH, s.maxH);
    waterIndex = uint(s.waterIndex) & 255u;
    gl_Position = applyViewport(position);
}
