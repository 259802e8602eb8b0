// Water border: coverage ramps from 0 one half-width outside to 1 one half-width inside, times the border
// intensity; texels inside another water body keep that body.
in WaterBorderFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
    flat int record;
}
fIn;
layout(binding = 1) uniform usampler2D waterClassMap;
layout(location = 0) out vec4 mask;
layout(location = 1) out uvec4 material;
layout(location = 3) out vec2 waterHeight;

float segmentDistance(vec2 p, vec2 v0, vec2 v1, out float t);
float linearstep(float a, float b, float v);

void main()
{
    float t;
    float dist = segmentDistance(fIn.position, fIn.v0, fIn.v1, t);
    float d = clamp(1.0 - dist / fIn.r, 0.0, 1.0);
    if (d <= 0.0)
        discard;
    SettingsBlock s = settings[fIn.record];
    uvec2 inside = texelFetch(waterClassMap, ivec2(gl_FragCoord.xy), 0).rg;
    uint waterIndex = uint(s.waterIndex) & 255u;
    if (inside.r != 0u && inside.g != waterIndex)
        discard;
    gl_FragDepth = 0.5 * d * s.borderIntensity;
    float coverage = linearstep(0.0, 2.0 * fIn.r, fIn.r - dist);
    if (inside.r != 0u)
        coverage = 1.0 - coverage;
    coverage *= s.borderIntensity;
    mask = vec4(coverage, 0.0, 0.0, 0.0);
    material = uvec4(128u, 0u, 0u, waterIndex);
    waterHeight = s.minH <= s.maxH ? vec2(s.minH * coverage, coverage) : vec2(0.0);
}
