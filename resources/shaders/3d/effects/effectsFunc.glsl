// Shared functions of the effect programs: the particle hash and random numbers, life curves, hose segments, glow
// sprite sizes and power-line tessellation levels. Compiled as a shader object of its own; the stages that call it
// declare the prototypes (effectsFuncHeader.glsl).

uint effectHash(uint x)
{
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    return (x >> 16) ^ x;
}

float hashToUnit(uint h)
{
    return uintBitsToFloat((h & 0x007FFFFFu) | 0x3F800000u) - 1.0;
}

float effectRandom(float x)
{
    return hashToUnit(effectHash(floatBitsToUint(x)));
}

float effectRandom(vec2 v)
{
    return hashToUnit(effectHash(floatBitsToUint(v.x) ^ effectHash(floatBitsToUint(v.y))));
}

int hoseSegmentCount(float lengthMeters)
{
    if (!(lengthMeters > 0.0))
        return 1;
    float ls = min(lengthMeters, 26.0);
    return max(1, min(int(2.0 * ls + 0.0001), 53));
}

// x: clamped point size in pixels, y: intensity scale (projected / clamped)^2 / (pi 0.1^2), z: projected size.
vec3 imposterSize(float distanceMeters, float pixelsPerMeter)
{
    float d = max(distanceMeters, 1e-4);
    float projected = 2.0 * 0.1 * pixelsPerMeter / d;
    float size = clamp(projected, 4.0, 16.0);
    float ratio = projected / size;
    return vec3(size, ratio * ratio / (3.14159265358979 * 0.01), projected);
}

// x: 1 when drawn, y: segments along, z: segments around (1 for the thin-line program).
vec3 powerLineLevels(float widthPixels, float lengthPixels, bool lowProgram)
{
    if (widthPixels < (lowProgram ? 0.1 : 1.0))
        return vec3(0.0);
    float along = mix(2.0, 16.0, lengthPixels / 100.0);
    float around = lowProgram ? 1.0 : mix(3.0, 8.0, widthPixels / 20.0);
    return vec3(1.0, along, around);
}

float powerLineCoverage(float widthPixels)
{
    return smoothstep(0.1, 0.5, widthPixels);
}
