// Inside a water area: full water coverage, the water flag and body index, the water class, and the water level
// where the area's relief is harmonised.
flat in vec2 heightRange;
flat in uint waterIndex;
layout(location = 0) out vec4 mask;
layout(location = 1) out uvec4 material;
layout(location = 2) out uvec2 waterClass;
layout(location = 3) out vec2 waterHeight;

void main()
{
    gl_FragDepth = 1.0;
    mask = vec4(1.0, 0.0, 0.0, 0.0);
    material = uvec4(128u, 0u, 0u, waterIndex);
    waterClass = uvec2(1u, waterIndex);
    waterHeight = heightRange.x <= heightRange.y ? vec2(heightRange.x, 1.0) : vec2(0.0);
}
