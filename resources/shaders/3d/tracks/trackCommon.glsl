// Shared declarations of the track programs (after deferred_header.glsl): the frame's chunk records, the track's
// point store and the draw's uniforms.
//
// A chunk is one row of 1024 points in the store; a point is x, y, z in the chunk's local frame (Earth radii, z up)
// and the negated roll angle in degrees.

#define TRACK_CHUNK_POINTS 1024
#define TRACK_PATCH_POINTS 64
#define TRACK_PATCHES_PER_CHUNK 16

struct ChunkDataBlock
{
    mat4 localToCamera;
    mat4 cameraToLocal;
    int size;  // points in the chunk
    float time; // start time, ms
    int padding0;
    int padding1;
};

layout(std430, binding = 18) readonly buffer TrackChunks
{
    ChunkDataBlock chunks[];
};

layout(std430, binding = 19) readonly buffer TrackPoints
{
    vec4 trackPoints[];
};

uniform int type;          // 1 line, 2 band, 3 wall
uniform int baseInstance;  // the first chunk drawn
uniform int instances;     // chunks drawn
uniform int batchChunk;    // the first chunk of this draw call (16 patches a chunk)
uniform float firstTexCoord; // first point index in the first chunk
uniform float lastTexCoord;  // last point index in the last chunk
uniform vec2 resolution;   // render target, pixels
uniform vec4 color;
uniform int _Track_No_;
uniform int _Track_Line_;
uniform int _Track_Band_;
uniform int _Track_Wall_;

// The point at fractional index c of a chunk: a mix of the two points around it, both kept within the chunk.
vec4 trackPoint(int chunk, float c)
{
    int last = max(chunks[chunk].size - 1, 0);
    float fc = floor(c);
    int i0 = clamp(int(fc), 0, last);
    int i1 = clamp(int(fc) + 1, 0, last);
    int base = chunk * TRACK_CHUNK_POINTS;
    return mix(trackPoints[base + i0], trackPoints[base + i1], clamp(c - fc, 0.0, 1.0));
}

// The points a patch covers: patches are drawn 16 a chunk from the draw's first chunk; patch p of a chunk
// covers points 64 p .. 64 p + 64, cut to the drawn range (the first chunk from firstTexCoord, the last one up to
// lastTexCoord, every chunk within its points). False when nothing is left of it. The control and evaluation
// stages both derive it from gl_PrimitiveID.
bool trackPatchRange(int primitive, out int chunk, out float first, out float last)
{
    chunk = batchChunk + primitive / TRACK_PATCHES_PER_CHUNK;
    int p = primitive % TRACK_PATCHES_PER_CHUNK;
    float lo = float(p * TRACK_PATCH_POINTS);
    float hi = float(p * TRACK_PATCH_POINTS + TRACK_PATCH_POINTS);
    float begin = 0.0;
    float end = float(chunks[chunk].size - 1);
    if (chunk == baseInstance)
        begin = max(begin, firstTexCoord);
    if (chunk == baseInstance + instances - 1)
        end = min(end, lastTexCoord);
    first = max(lo, begin);
    last = min(hi, end);
    return last > first;
}
