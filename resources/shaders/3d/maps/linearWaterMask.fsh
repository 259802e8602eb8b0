// Linear water: coverage falls smoothly from the line to its half-width, times the border intensity; the water
// level along the line where it has a profile.
in LinearWaterFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
    flat int record;
    flat vec2 heights;
}
fIn;
layout(location = 0) out vec4 mask;
layout(location = 1) out uvec4 material;
layout(location = 3) out vec2 waterHeight;

float segmentDistance(vec2 p, vec2 v0, vec2 v1, out float t);

void main()
{
    float t;
    float dist = segmentDistance(fIn.position, fIn.v0, fIn.v1, t);
    float d = clamp(1.0 - dist / fIn.r, 0.0, 1.0);
    if (d <= 0.0)
        discard;
    SettingsBlock s = settings[fIn.record];
    float coverage = smoothstep(0.0, 1.0, d) * s.borderIntensity;
    gl_FragDepth = coverage;
    mask = vec4(coverage, 0.0, 0.0, 0.0);
    material = uvec4(128u, 0u, 0u, uint(s.waterIndex) & 255u);
    waterHeight = s.heightBufferStartIndex != -1 ? vec2(coverage * mix(fIn.heights.x, fIn.heights.y, t), coverage)
                                                 : vec2(0.0);
}
