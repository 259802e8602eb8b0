// Pixel classification: every pixel of the multisampled G-buffer becomes one record per group of samples that
// shade alike (up to four), plus one record for its sky samples; pixels with a water surface go to the water
// classes. Records are gathered per work group and flushed with one global atomic add per class.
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

shared uint groupRecords[4][1024];
shared uint groupCounts[4];
shared uint groupBases[4];

void append(uint pixelClass, uint record)
{
    uint i = atomicAdd(groupCounts[pixelClass], 1u);
    groupRecords[pixelClass][i] = record;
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

    float z[4];
    uint sky = 0u;
    for (int s = 0; s < samples; ++s) {
        float d = texelFetch(gbufferDepth, p, s).r;
        z[s] = d > 0.0 ? getViewZ(d) : 0.0;
        if (d == 0.0)
            sky |= 1u << uint(s);
    }
    if (sky != 0u)
        append(skyClass, packPixelRecord(sky, uvec2(p)));

    uint left = ((1u << uint(samples)) - 1u) & ~sky;
    while (left != 0u) {
        int a = findLSB(left);
        uint group = 1u << uint(a);
        left &= ~group;
        uvec4 ga = texelFetch(gbufferPacked, p, a);
        uint materialA = getMaterialId(ga);
        vec3 normalA = getNormal(ga);
        float dzA = getDepthGradient(ga);
        for (int b = a + 1; b < samples; ++b) {
            if ((left & (1u << uint(b))) == 0u)
                continue;
            uvec4 gb = texelFetch(gbufferPacked, p, b);
            bool separate = getMaterialId(gb) != materialA
                || (materialA != 0u && abs(z[a] - z[b]) > 2.0 * dzA)
                || dot(normalA, getNormal(gb)) < 0.99;
            if (!separate)
                group |= 1u << uint(b);
        }
        left &= ~group;
        append(objectClass, packPixelRecord(group, uvec2(p)));
    }
    barrier();

    if (gl_LocalInvocationIndex < 4u) {
        uint c = gl_LocalInvocationIndex;
        groupBases[c] = groupCounts[c] > 0u ? atomicAdd(classCounters[c], groupCounts[c]) : 0u;
    }
    barrier();

    for (uint c = 0u; c < 4u; ++c) {
        for (uint i = gl_LocalInvocationIndex; i < groupCounts[c]; i += 256u)
            pixelRecords[getPixelRecordIndex(c, groupBases[c] + i, PIXEL_BUFFER_SIZE)] = groupRecords[c][i];
    }
}
