// Depth of field, first pass, at the 16-aligned size: the resolved colour (colour 0) and the circle of confusion of
// the nearest surface without water (colour 1), 0.5 (depth - centre) / half range in pixels clamped to -32..32, 0
// where it is under 1 (in focus); negative in front of the focus range. Pixels beyond the render size repeat its
// edge.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outCoc;

layout(binding = 0) uniform sampler2D resolvedColor;
layout(binding = 1) uniform sampler2D nearestDepth;
uniform vec2 cocParams; // in-focus centre and half range, metres

void main()
{
    ivec2 p = min(ivec2(gl_FragCoord.xy), textureSize(resolvedColor, 0) - 1);
    vec3 c = texelFetch(resolvedColor, p, 0).rgb;
    float depth = texelFetch(nearestDepth, p, 0).r;
    float meters = depth > 0.0 ? -getViewZ(depth) * camera.unitsToMeters : 1.0e9;
    float coc = clamp(0.5 * (meters - cocParams.x) / cocParams.y, -32.0, 32.0);
    if (abs(coc) < 1.0)
        coc = 0.0;
    outColor = vec4(c, 1.0);
    outCoc = vec4(coc, 0.0, 0.0, 1.0);
}
