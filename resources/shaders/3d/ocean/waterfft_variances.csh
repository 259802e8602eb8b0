// The slope-variance table of the ocean surface: texel (a, b, c) of the n x n x n table holds the variance delta
// plus the slope variance of the four grids' spectrum filtered by w = 1 - exp(-0.5 fa kx^2 - fb kx ky - 0.5 fc ky^2)
// with fa = (a / (n - 1))^4 x 10, fc = (c / (n - 1))^4 x 10, fb = (2 b / (n - 1) - 1) sqrt(fa fc): the part of the
// slopes a pixel whose footprint has those screen derivatives does not resolve. x and y components are summed
// apart; the table stores x.

layout(local_size_x = 4, local_size_y = 4) in;

layout(rgba16f, binding = 0) readonly uniform image2D spectrum12;
layout(rgba16f, binding = 1) readonly uniform image2D spectrum34;
layout(r16f, binding = 2) writeonly uniform image3D slopeVariance;
layout(location = 0) uniform int fftSize;
layout(location = 1) uniform vec4 gridSizes;
layout(location = 2) uniform float varianceDelta;
layout(location = 3) uniform int tableSize;

vec2 filteredSlopes(vec2 h, vec2 k, float fa, float fb, float fc)
{
    float w = 1.0 - exp(-0.5 * fa * k.x * k.x - fb * k.x * k.y - 0.5 * fc * k.y * k.y);
    vec2 kw = k * w;
    return kw * kw * dot(h, h) * 2.0;
}

void main()
{
    ivec3 t = ivec3(gl_GlobalInvocationID);
    if (t.x >= tableSize || t.y >= tableSize || t.z >= tableSize)
        return;
    float last = float(tableSize - 1);
    float fa = pow(float(t.x) / last, 4.0) * 10.0;
    float fc = pow(float(t.z) / last, 4.0) * 10.0;
    float fb = (2.0 * float(t.y) / last - 1.0) * sqrt(fa * fc);
    vec2 variance = vec2(varianceDelta);
    for (int y = 0; y < fftSize; ++y) {
        for (int x = 0; x < fftSize; ++x) {
            vec2 ij = vec2(x >= fftSize / 2 ? x - fftSize : x, y >= fftSize / 2 ? y - fftSize : y);
            vec4 s12 = imageLoad(spectrum12, ivec2(x, y));
            vec4 s34 = imageLoad(spectrum34, ivec2(x, y));
            variance += filteredSlopes(s12.xy, ij * (6.28318530717958647692 / gridSizes.x), fa, fb, fc);
            variance += filteredSlopes(s12.zw, ij * (6.28318530717958647692 / gridSizes.y), fa, fb, fc);
            variance += filteredSlopes(s34.xy, ij * (6.28318530717958647692 / gridSizes.z), fa, fb, fc);
            variance += filteredSlopes(s34.zw, ij * (6.28318530717958647692 / gridSizes.w), fa, fb, fc);
        }
    }
    imageStore(slopeVariance, t, vec4(variance.x, 0.0, 0.0, 0.0));
}
