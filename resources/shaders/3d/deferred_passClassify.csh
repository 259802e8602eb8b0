// Pixel classification: every pixel of the multisampled G-buffer becomes one record per group of samples that
// shade alike (up to four), plus one record for its sky samples; pixels with a water surface go to the water
// classes. Each invocation takes its records' places in its work group's run of a class with one atomic add on
// shared memory, the group its runs with one global atomic add per class; then every invocation stores its own.
// A second dispatch (1, 1, 1) with writeIndirect turns the four counters into (groups, 1, 1) triples.

layout(local_size_x = 16, local_size_y = 16) in;

uniform bool writeIndirect;
uniform uint PIXEL_BUFFER_SIZE; // render width x height

layout(binding = 12) uniform usampler2DMS gbufferPacked;
layout(binding = 14) uniform sampler2DMS gbufferDepth;
layout(binding = 15) uniform sampler2D waterDepth;

layout(std430, binding = 10) writeonly buffer PixelBuffer
{
    uint pixelRecords[];
};
// Records per class: object, water object, sky, water sky (cleared before the pass).
layout(std430, binding = 11) buffer ClassCounters
{
    uint classCounters[4];
};
layout(std430, binding = 12) writeonly buffer IndirectBuffer
{
    uint indirectArgs[12];
};

// gBuffer_func.glsl, pack_unpackFunc.glsl
uint getMaterialId(uvec4 gbuffer);
vec3 getNormal(uvec4 gbuffer);
float getDepthGradient(uvec4 gbuffer);
float getViewZ(float depth);
uint packPixelRecord(uint sampleMask, uvec2 pixel);
uint getPixelRecordIndex(uint pixelClass, uint n, uint pixelCount);

shared uint groupCounts[4];
shared uint groupBases[4];

// What the grouping compares of one sample.
struct SSample
{
    bool sky;
    float z; // view z, 0 for the sky
    uint material;
    vec3 normal;
    float dz;
};

SSample readSample(ivec2 p, int s)
{
    float d = texelFetch(gbufferDepth, p, s).r;
    uvec4 g = texelFetch(gbufferPacked, p, s);
    return SSample(d == 0.0, d > 0.0 ? getViewZ(d) : 0.0, getMaterialId(g), getNormal(g), getDepthGradient(g));
}

// Whether sample b shades apart from the earlier sample a.
bool separate(SSample a, SSample b)
{
    return b.material != a.material || (a.material != 0u && abs(a.z - b.z) > 2.0 * a.dz)
        || dot(a.normal, b.normal) < 0.99;
}

void main()
{
    if (writeIndirect) {
        if (gl_LocalInvocationIndex < 4u) {
            uint c = gl_LocalInvocationIndex;
            indirectArgs[3u * c] = (classCounters[c] + 127u) / 128u;
            indirectArgs[3u * c + 1u] = 1u;
            indirectArgs[3u * c + 2u] = 1u;
        }
        return;
    }

    if (gl_LocalInvocationIndex < 4u)
        groupCounts[gl_LocalInvocationIndex] = 0u;
    barrier();

    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    int samples = min(textureSamples(gbufferDepth), 4);
    bool water = texelFetch(waterDepth, p, 0).r > 0.0;
    uint objectClass = water ? 1u : 0u;
    uint skyClass = water ? 3u : 2u;

    // Every sample read once into its own variables (no per-lane array indexing); the sample count is the same
    // for the whole dispatch, so the guards do not diverge.
    SSample s0 = readSample(p, 0);
    SSample s1 = samples > 1 ? readSample(p, 1) : s0;
    SSample s2 = samples > 2 ? readSample(p, 2) : s0;
    SSample s3 = samples > 3 ? readSample(p, 3) : s0;
    uint sky = (s0.sky ? 1u : 0u) | (samples > 1 && s1.sky ? 2u : 0u) | (samples > 2 && s2.sky ? 4u : 0u)
        | (samples > 3 && s3.sky ? 8u : 0u);
    uint skyIndex = sky != 0u ? atomicAdd(groupCounts[skyClass], 1u) : 0u;

    // Groups from the lowest sample still left: it takes every later sample left that shades like it.
    uint left = ((1u << uint(samples)) - 1u) & ~sky;
    uint group0 = 0u;
    if ((left & 1u) != 0u) {
        group0 = 1u | ((left & 2u) != 0u && !separate(s0, s1) ? 2u : 0u)
            | ((left & 4u) != 0u && !separate(s0, s2) ? 4u : 0u) | ((left & 8u) != 0u && !separate(s0, s3) ? 8u : 0u);
        left &= ~group0;
    }
    uint group1 = 0u;
    if ((left & 2u) != 0u) {
        group1 = 2u | ((left & 4u) != 0u && !separate(s1, s2) ? 4u : 0u)
            | ((left & 8u) != 0u && !separate(s1, s3) ? 8u : 0u);
        left &= ~group1;
    }
    uint group2 = 0u;
    if ((left & 4u) != 0u) {
        group2 = 4u | ((left & 8u) != 0u && !separate(s2, s3) ? 8u : 0u);
        left &= ~group2;
    }
    uint group3 = left & 8u;
    uint groups = uint(group0 != 0u) + uint(group1 != 0u) + uint(group2 != 0u) + uint(group3 != 0u);
    uint objectIndex = groups != 0u ? atomicAdd(groupCounts[objectClass], groups) : 0u;
    barrier();

    if (gl_LocalInvocationIndex < 4u) {
        uint c = gl_LocalInvocationIndex;
        groupBases[c] = groupCounts[c] > 0u ? atomicAdd(classCounters[c], groupCounts[c]) : 0u;
    }
    barrier();

    // Each invocation stores its own records: no copy of the group's records through shared memory, which on a
    // CPU driver cost as much as the rest of the pass.
    uvec2 pixel = uvec2(p);
    if (sky != 0u)
        pixelRecords[getPixelRecordIndex(skyClass, groupBases[skyClass] + skyIndex, PIXEL_BUFFER_SIZE)] =
            packPixelRecord(sky, pixel);
    uint n = groupBases[objectClass] + objectIndex;
    if (group0 != 0u)
        pixelRecords[getPixelRecordIndex(objectClass, n++, PIXEL_BUFFER_SIZE)] = packPixelRecord(group0, pixel);
    if (group1 != 0u)
        pixelRecords[getPixelRecordIndex(objectClass, n++, PIXEL_BUFFER_SIZE)] = packPixelRecord(group1, pixel);
    if (group2 != 0u)
        pixelRecords[getPixelRecordIndex(objectClass, n++, PIXEL_BUFFER_SIZE)] = packPixelRecord(group2, pixel);
    if (group3 != 0u)
        pixelRecords[getPixelRecordIndex(objectClass, n, PIXEL_BUFFER_SIZE)] = packPixelRecord(group3, pixel);
}
