// Shared helpers of the surface-map programs, compiled as a shader object of its own and linked into the vector
// programs (which declare the functions they call). Positions of the vector data run 0..1 over a tile's extended
// square: the tile with a margin of 1/62 of its side on each side.

layout(location = 4) uniform vec3 textureMeterSize;
layout(location = 19) uniform vec2 borderFactor;              // (32/31, 31/32)
layout(location = 20) uniform vec4 viewportScaleOffsetFactor; // (scale, scale, offset x, offset y)
layout(location = 21) uniform float RASTER_SIZE;              // target texels across the tile

// A position of the data's square to the clip position in the rendered tile's square: takes off the margin of the
// data's square, scales and offsets into the rendered tile and adds the margin of the target's square.
vec4 applyViewport(vec2 p)
{
    p = 2.0 * p - 1.0;
    p *= borderFactor.x;
    p = p / 2.0 + 0.5;
    p = p * viewportScaleOffsetFactor.xy + viewportScaleOffsetFactor.zw;
    p = 2.0 * p - 1.0;
    p *= borderFactor.y;
    return vec4(p, 0.0, 1.0);
}

vec2 getViewportUV(vec2 p)
{
    return p / 2.0 + 0.5;
}

vec4 bilinearInterpolation(vec2 uv, vec4 c0, vec4 c1, vec4 c2, vec4 c3)
{
    return mix(mix(c0, c1, uv.x), mix(c2, c3, uv.x), uv.y);
}

vec2 bilinearInterpolation(vec2 uv, vec2 c0, vec2 c1, vec2 c2, vec2 c3)
{
    return mix(mix(c0, c1, uv.x), mix(c2, c3, uv.x), uv.y);
}

float linearstep(float a, float b, float v)
{
    return clamp((v - a) / (b - a), 0.0, 1.0);
}

float heightBlendFactor(float h1, float h2, float alpha, float width)
{
    h1 += 1.0 - alpha;
    h2 += alpha;
    float start = max(h1, h2) - 0.2;
    float w1 = max(h1 - start, 0.0);
    float w2 = max(h2 - start, 0.0);
    return w2 / (w1 + w2);
}

float getLuminance(vec3 c)
{
    return dot(vec3(0.212671, 0.715160, 0.072169), c);
}

vec3 blendNormals(vec3 n1, vec3 n2, float f)
{
    return normalize(vec3(mix(n1.xy * n2.z, n2.xy * n1.z, f), n1.z * n2.z));
}

vec3 mixNormals(vec3 base, vec3 detail)
{
    base.z += 1.0;
    detail.xy = -detail.xy;
    return normalize(base * dot(base, detail) - detail * base.z);
}

float boxMask(float x, float start, float stop, float r)
{
    return smoothstep(-r, r, x - start) - smoothstep(-r, r, x - stop);
}

float stepMask(float x, float c, float r)
{
    return smoothstep(-r, r, x - c);
}

void getRoationMatrixToEastDirection(vec2 dir, out mat2 rot)
{
    vec2 d = normalize(dir);
    rot = mat2(vec2(d.x, -d.y), vec2(d.y, d.x));
}

// The quad of one wide-line segment (v0, v1) with half-width r: two corners behind v0 and two beyond v1.
vec2 wideLineCorner(vec2 v0, vec2 v1, float r, int corner)
{
    vec2 d = normalize(v1 - v0);
    vec2 n = vec2(-d.y, d.x);
    if (corner == 0)
        return v0 + (n - d) * r;
    if (corner == 1)
        return v0 + (-n - d) * r;
    if (corner == 2)
        return v1 + (n + d) * r;
    return v1 + (-n + d) * r;
}

// Distance of p from the segment and the position t (0..1) of its closest point.
float segmentDistance(vec2 p, vec2 v0, vec2 v1, out float t)
{
    vec2 s = v1 - v0;
    t = clamp(dot(p - v0, s) / dot(s, s), 0.0, 1.0);
    return distance(p, v0 + t * s);
}

// A normal of the along frame (x along the direction in metres, y to its left) in the tile's east-north frame.
vec3 alongToTile(vec3 n, vec2 direction)
{
    vec2 left = vec2(-direction.y, direction.x);
    return vec3(n.x * direction + n.y * left, n.z);
}

// Whether a dashed line shows at a length along it: the stroke, then the gap, repeated.
bool dashVisible(float along, float stroke, float interval)
{
    float period = stroke + interval;
    return fract(along / period) * period <= stroke;
}
