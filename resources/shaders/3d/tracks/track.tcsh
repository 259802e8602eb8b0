// Segments along a patch: 64 near, fewer with the distance of its middle point (1 from 50 km); quads are one
// segment across, isolines read the same levels. A patch with nothing to draw gets levels 0 (discarded).
layout(vertices = 1) out;

void main()
{
    int chunk;
    float first;
    float last;
    if (!trackPatchRange(gl_PrimitiveID, chunk, first, last)) {
        gl_TessLevelOuter[0] = 0.0;
        gl_TessLevelOuter[1] = 0.0;
        gl_TessLevelOuter[2] = 0.0;
        gl_TessLevelOuter[3] = 0.0;
        gl_TessLevelInner[0] = 0.0;
        gl_TessLevelInner[1] = 0.0;
        return;
    }
    vec3 middle = trackPoint(chunk, 0.5 * (first + last)).xyz;
    float distance = length((chunks[chunk].localToCamera * vec4(middle, 1.0)).xyz) * camera.unitsToMeters;
    float segments = float(clamp(int(64.0 * (1.0 - smoothstep(1000.0, 50000.0, distance))), 1, 64));
    gl_TessLevelOuter[0] = 1.0;
    gl_TessLevelOuter[1] = segments;
    gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelOuter[3] = segments;
    gl_TessLevelInner[0] = segments;
    gl_TessLevelInner[1] = 1.0;
}
