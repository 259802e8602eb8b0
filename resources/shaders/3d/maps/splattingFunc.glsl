// Helpers of the splatting that need no material sampling: the region table, the height blend, the normal
// blend and the snow noise.

struct ResourceRegionBlock
{
    int splattingMaterials[8];
    int roadMarkingMaterials[4];
    int forestIndex;
    int fieldIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 9) readonly buffer ResourceRegionBuffer
{
    ResourceRegionBlock regions[];
};

uint validRegion(uint region)
{
    return int(region) < regions.length() ? region : 0u;
}

int regionFieldIndex(uint region)
{
    return regions.length() > 0 ? regions[validRegion(region)].fieldIndex : 0;
}

// The region's material of a ground type, -1 when there is none.
int regionMaterial(uint region, int type)
{
    if (regions.length() == 0)
        return -1;
    return regions[validRegion(region)].splattingMaterials[type];
}

float blendWithDepth(float h1, float a1, float h2, float a2, float depth)
{
    h1 += a1;
    h2 += a2;
    float m = max(h1, h2) - depth;
    float b1 = max(h1 - m, 0.0);
    float b2 = max(h2 - m, 0.0);
    return b2 / (b1 + b2);
}

float getLuminance(vec3 c);

float blendWithDepth(vec3 t1, float a1, vec3 t2, float a2, float depth)
{
    return blendWithDepth(getLuminance(t1), a1, getLuminance(t2), a2, depth);
}

vec3 blendNormals(vec3 n1, vec3 n2, float f)
{
    return normalize(vec3(mix(n1.xy * n2.z, n2.xy * n1.z, f), n1.z * n2.z));
}

// 2D simplex noise in -1..1.
vec3 splattingPermute(vec3 x)
{
    return mod(((x * 34.0) + 1.0) * x, 289.0);
}

float splattingSimplex(vec2 v)
{
    const vec4 C = vec4(0.211324865405187, 0.366025403784439, -0.577350269189626, 0.024390243902439);
    vec2 i = floor(v + dot(v, C.yy));
    vec2 x0 = v - i + dot(i, C.xx);
    vec2 i1 = (x0.x > x0.y) ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
    vec4 x12 = x0.xyxy + C.xxzz;
    x12.xy -= i1;
    i = mod(i, 289.0);
    vec3 p = splattingPermute(splattingPermute(i.y + vec3(0.0, i1.y, 1.0)) + i.x + vec3(0.0, i1.x, 1.0));
    vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x12.xy, x12.xy), dot(x12.zw, x12.zw)), 0.0);
    m = m * m;
    m = m * m;
    vec3 x = 2.0 * fract(p * C.www) - 1.0;
    vec3 h = abs(x) - 0.5;
    vec3 ox = floor(x + 0.5);
    vec3 a0 = x - ox;
    m *= 1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h);
    vec3 g;
    g.x = a0.x * x0.x + h.x * x0.y;
    g.yz = a0.yz * x12.xz + h.yz * x12.yw;
    return 130.0 * dot(m, g);
}

// 8 octaves of simplex noise, each clamped to 0..1, amplitude 0.5 falling by 0.707, frequency rising by 2.5789.
float splattingNoise(vec2 p)
{
    float sum = 0.0;
    float amplitude = 0.5;
    for (int i = 0; i < 8; ++i) {
        sum += clamp(splattingSimplex(p), 0.0, 1.0) * amplitude;
        amplitude *= 0.707;
        p *= 2.5789;
    }
    return sum;
}
