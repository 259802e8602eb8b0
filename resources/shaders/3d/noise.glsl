// Small hashes of the post-process and cloud programs (CPU twins in render/deferred/DeferredMath).

// fract(sin(dot(c, (12.9898, 78.233) x 3.141)) x 43758.5453)
float rand(vec2 c)
{
    return fract(sin(dot(c, vec2(12.9898, 78.233) * 3.141)) * 43758.5453);
}

// Interleaved gradient noise of a pixel position.
float interleavedGradientNoise(vec2 p)
{
    return fract(52.9829189 * fract(dot(p, vec2(0.06711056, 0.00583715))));
}
