// Depth of field, gather and combine: a jittered disc of 32 samples over the pixel's own circle of confusion; a
// sample counts where its own circle reaches the pixel, so sharp surfaces do not bleed into a blurred one. The
// blur is blended over the input by alpha = clamp(|CoC| - 1, 0, 1): a CoC of 1 keeps the pixel.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D colorAndCoc; // rgb colour, a CoC in pixels

const int kSamples = 32;

void main()
{
    ivec2 size = textureSize(colorAndCoc, 0);
    vec2 p = gl_FragCoord.xy;
    vec4 centre = texelFetch(colorAndCoc, ivec2(p), 0);
    float radius = abs(centre.a);
    float alpha = clamp(radius - 1.0, 0.0, 1.0);
    if (alpha <= 0.0) {
        outColor = vec4(centre.rgb, 1.0);
        return;
    }
    vec3 sum = centre.rgb;
    float weight = 1.0;
    float jitter = 2.0 * PI * interleavedGradientNoise(p);
    for (int i = 0; i < kSamples; ++i) {
        float r = sqrt((float(i) + 0.5) / float(kSamples)) * radius;
        float a = float(i) * 2.39996323 + jitter;
        vec2 q = p + r * vec2(cos(a), sin(a));
        if (any(lessThan(q, vec2(0.0))) || any(greaterThanEqual(q, vec2(size))))
            continue;
        vec4 s = texelFetch(colorAndCoc, ivec2(q), 0);
        float w = clamp(abs(s.a) - r + 1.0, 0.0, 1.0);
        sum += s.rgb * w;
        weight += w;
    }
    outColor = vec4(mix(centre.rgb, sum / weight, alpha), 1.0);
}
