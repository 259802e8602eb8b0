// Field border: green coverage 0 one half-width outside, 0.5 on the line, 1 one half-width inside; the nearest
// border wins through the depth test.
in FieldBorderFragment
{
    vec2 position;
    flat vec2 v0;
    flat vec2 v1;
    flat float r;
}
fIn;
layout(binding = 1) uniform usampler2D waterClassMap;
layout(location = 0) out vec4 mask;

float segmentDistance(vec2 p, vec2 v0, vec2 v1, out float t);
float linearstep(float a, float b, float v);

void main()
{
    float t;
    float dist = segmentDistance(fIn.position, fIn.v0, fIn.v1, t);
    float d = clamp(1.0 - dist / fIn.r, 0.0, 1.0);
    if (d <= 0.0)
        discard;
    gl_FragDepth = 0.5 * d;
    bool inside = texelFetch(waterClassMap, ivec2(gl_FragCoord.xy), 0).r != 0u;
    float coverage = linearstep(0.0, 2.0 * fIn.r, fIn.r - dist);
    mask = vec4(0.0, inside ? 1.0 - coverage : coverage, 0.0, 0.0);
}
