// Signal noise: a disturbed video signal over the resolved colour, mix(line(uv, n^2), white(uv, t), n^5) with n the
// scene's noise level and t the camera time in seconds.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 5) uniform sampler2D noiseCopy;
uniform float factor;

float white(vec2 uv, float t)
{
    float e = fract(0.01 * t);
    float cx = uv.x * e;
    float cy = uv.y * e;
    return clamp(fract(23.0 * fract(2.0 / fract(fract(cx * 2.4 / cy * 23.0 + pow(abs(cy / 22.4), 3.3)) *
                                                fract(cx * t / pow(abs(cy), 0.05))))),
                 0.0, 1.0);
}

vec3 line(vec2 uv, float f, float t)
{
    float T = mod(t, 360.0);
    float r1 = rand(vec2(T, T));
    float r2 = rand(vec2(T, r1));
    float r1xy = rand(vec2(r1 * uv.x, r2 * uv.y));
    float r2xy = rand(vec2(r1 * uv.y, r2 * uv.x));
    float r1y = rand(vec2(r1 * uv.y, r2));
    float r2y = rand(vec2(r1y, r1y));
    float d = (uv.y - r1) * 100.0 * f;
    float x = uv.x - r1 * r2 * 0.15 * f * exp(-d * d / 50.0);
    if (r2y / 100.0 > r1y) {
        if (r2xy < 0.2 * f)
            return vec3(r1xy);
        return textureLod(noiseCopy, vec2(x, uv.y), 0.0).rgb;
    }
    return textureLod(noiseCopy, vec2(x + r1y * (f / 115.0) * sin(PI * uv.y), uv.y), 0.0).rgb;
}

void main()
{
    float t = camera.timeStamp / 1000.0;
    float n = factor;
    vec3 c = mix(line(fullScreenUV, n * n, t), vec3(white(fullScreenUV, t)), pow(n, 5.0));
    // The formula divides by the pixel's coordinates; the first row and column must not show what that gives.
    if (any(isnan(c)) || any(isinf(c)))
        c = vec3(0.0);
    outColor = vec4(c, 1.0);
}
