// Bloom downsample: 13 taps of the level read (the source at lod 0 for the first pass) combined as five 2 x 2 boxes,
// 0.5 x the inner box + 0.125 x each outer box. The passes reading the full-size image prefilter each tap (highlight
// compression and threshold) and weight the boxes by 1 / (1 + max(rgb)) against fireflies.
// While the frame's bloom factor is 0 (sun above the horizon) the composite adds nothing: every bloom pass discards.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D source;
// The frame's pre-exposure block (as deferred_header.glsl declares it): only the bloom factor is read.
layout(std140, binding = 3) uniform PreexposeBlock
{
    float preexposition;
    float mainLightIntensity;
    float moonFlag;
    float bloomFactor;
};
uniform vec4 resolution; // target w, h, 1 / w, 1 / h
uniform int level;       // level read (-1: the source); the renderer makes it the sampler's base level
uniform bool prefilter;
uniform float threshold;
uniform float invHighlight;

vec3 tap(vec2 uv, float lod)
{
    vec3 c = textureLod(source, uv, lod).rgb;
    if (level <= 0 && prefilter) {
        float m = max(c.r, max(c.g, c.b));
        c *= 1.0 / (1.0 + m * invHighlight);
        if (m < threshold)
            c = vec3(0.0);
    }
    return c;
}

vec3 box(vec3 a, vec3 b, vec3 c, vec3 d)
{
    if (level > 0)
        return (a + b + c + d) * 0.25;
    vec4 w = 1.0 / (1.0 + vec4(max(a.r, max(a.g, a.b)), max(b.r, max(b.g, b.b)), max(c.r, max(c.g, c.b)),
                               max(d.r, max(d.g, d.b))));
    return (a * w.x + b * w.y + c * w.z + d * w.w) / (w.x + w.y + w.z + w.w);
}

void main()
{
    if (bloomFactor <= 0.0)
        discard;
    float lod = 0.0;
    vec2 t = 1.0 / vec2(textureSize(source, 0));
    vec2 uv = (gl_FragCoord.xy) * resolution.zw;
    vec3 A = tap(uv + t * vec2(-2.0, -2.0), lod);
    vec3 B = tap(uv + t * vec2(0.0, -2.0), lod);
    vec3 C = tap(uv + t * vec2(2.0, -2.0), lod);
    vec3 D = tap(uv + t * vec2(-1.0, -1.0), lod);
    vec3 E = tap(uv + t * vec2(1.0, -1.0), lod);
    vec3 F = tap(uv + t * vec2(-2.0, 0.0), lod);
    vec3 G = tap(uv, lod);
    vec3 H = tap(uv + t * vec2(2.0, 0.0), lod);
    vec3 I = tap(uv + t * vec2(-1.0, 1.0), lod);
    vec3 J = tap(uv + t * vec2(1.0, 1.0), lod);
    vec3 K = tap(uv + t * vec2(-2.0, 2.0), lod);
    vec3 L = tap(uv + t * vec2(0.0, 2.0), lod);
    vec3 M = tap(uv + t * vec2(2.0, 2.0), lod);
    vec3 c = 0.5 * box(D, E, I, J) + 0.125 * (box(A, B, F, G) + box(B, C, G, H) + box(F, G, K, L) + box(G, H, L, M));
    outColor = vec4(c, 1.0);
}
