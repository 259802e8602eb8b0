// Histogram-preserving tiling and blending of a texture (Heitz and Neyret): a map is read at three randomly offset
// copies on a triangle grid and the blend is taken back to the map's colours through its inverse look-up table. A
// text placed after ":/gl/bindless.glsl" (its prototypes are in ":/materialHeader.glsl").

// The triangle of the grid that holds uv, its three vertices and their weights (w1 + w2 + w3 = 1).
void triangleGrid(vec2 uv, out float w1, out float w2, out float w3, out ivec2 v1, out ivec2 v2, out ivec2 v3)
{
    vec2 p = uv * 3.464; // 2 sqrt(3)
    vec2 skewed = vec2(p.x - 0.57735027 * p.y, 1.15470054 * p.y);
    ivec2 base = ivec2(floor(skewed));
    vec3 f = vec3(fract(skewed), 0.0);
    f.z = 1.0 - f.x - f.y;
    if (f.z > 0.0) {
        w1 = f.z;
        w2 = f.y;
        w3 = f.x;
        v1 = base;
        v2 = base + ivec2(0, 1);
        v3 = base + ivec2(1, 0);
    } else {
        w1 = -f.z;
        w2 = 1.0 - f.y;
        w3 = 1.0 - f.x;
        v1 = base + ivec2(1, 1);
        v2 = base + ivec2(1, 0);
        v3 = base + ivec2(0, 1);
    }
}

// The random offset of a grid vertex.
vec2 stochasticHash(vec2 v)
{
    return fract(sin(vec2(127.1 * v.x + 311.7 * v.y, 269.5 * v.x + 183.3 * v.y)) * 43758.5453);
}

// Colour-space vector k of a layer: 0-2 the colour-space axes, 3 the centre, 4 the compression scalers (unused
// when its x is negative), 5 the layer's mean colour.
vec3 stochasticVector(uvec2 vectors, int layer, int k)
{
    return bindlessTexelFetch1DArray(vectors, ivec2(k, layer), 0).rgb;
}

// One map read stochastically with the given derivatives: the Gaussianised input, its inverse look-up table and
// its colour-space vectors.
vec3 sampleStochastic(uvec2 inputMap, uvec2 tinv, uvec2 vectors, vec2 uv, int layer, vec2 ddx, vec2 ddy)
{
    float w1, w2, w3;
    ivec2 v1, v2, v3;
    triangleGrid(uv, w1, w2, w3, v1, v2, v3);
    vec3 g = w1 * bindlessTexture2DArrayGrad(inputMap, vec3(uv + stochasticHash(vec2(v1)), float(layer)), ddx, ddy).rgb
             + w2 * bindlessTexture2DArrayGrad(inputMap, vec3(uv + stochasticHash(vec2(v2)), float(layer)), ddx, ddy).rgb
             + w3 * bindlessTexture2DArrayGrad(inputMap, vec3(uv + stochasticHash(vec2(v3)), float(layer)), ddx, ddy).rgb;
    g = (g - 0.5) / sqrt(w1 * w1 + w2 * w2 + w3 * w3);
    vec3 scalers = stochasticVector(vectors, layer, 4);
    if (scalers.x >= 0.0)
        g *= scalers;
    g += 0.5;
    float level = 0.0;
#ifdef BINDLESS_FRAGMENT
    level = bindlessTextureQueryLod2DArray(inputMap, uv).x;
#endif
    level /= float(max(bindlessTextureSize2D(tinv, 0).y, 1));
    vec3 c = vec3(bindlessTexture2DArray(tinv, vec3(g.r, level, float(layer))).r,
                  bindlessTexture2DArray(tinv, vec3(g.g, level, float(layer))).g,
                  bindlessTexture2DArray(tinv, vec3(g.b, level, float(layer))).b);
    return stochasticVector(vectors, layer, 3) + stochasticVector(vectors, layer, 0) * c.r
           + stochasticVector(vectors, layer, 1) * c.g + stochasticVector(vectors, layer, 2) * c.b;
}
