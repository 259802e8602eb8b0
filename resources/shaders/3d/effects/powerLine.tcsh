// Per span: both pole origins in camera space, the cable's largest on-screen width (at both poles and mid-span) and
// its on-screen length give the tessellation levels (powerLineLevels); a span that is too thin, hidden, behind the
// camera or outside the buffers draws nothing. POWER_LINE_LOW: one isoline, else a tube.
layout(vertices = 1) out;
flat in int vSpan[];
patch out vec3 pStart; // camera space, Earth radii
patch out vec3 pEnd;
patch out vec3 pDown;  // the local frame's down direction in camera space
patch out float pSag;  // sag at mid-span, Earth radii

vec3 powerLineLevels(float widthPixels, float lengthPixels, bool lowProgram);

// Pixels per camera-space unit at a point (0 behind the near plane).
float pixelsPerUnit(vec3 p)
{
    float w = -p.z;
    if (w <= camera.nearPlane)
        return 0.0;
    return 0.5 * resolution.y * abs(camera.projectionMatrixUnjittered[1][1]) / w;
}

vec2 toPixels(vec3 p)
{
    vec4 c = camera.projectionMatrixUnjittered * vec4(p, 1.0);
    return (c.xy / c.w * 0.5 + 0.5) * resolution;
}

void main()
{
    int s = vSpan[0];
    vec3 levels = vec3(0.0);
    if (s >= 0 && s < powerLineNodes.length() && powerLineNodes[s].visible != 0u) {
        PowerLineNode node = powerLineNodes[s];
        mat4 toCamera = mat4(1.0);
        bool placed = true;
        if (node.tileIndex >= 0) {
            if (node.tileIndex < powerLineTiles.length())
                toCamera = powerLineTiles[node.tileIndex].tileToCamera;
            else
                placed = false;
        }
        if (placed) {
            vec3 p0 = (toCamera * node.modelToTileMatrix * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
            vec3 p1 = (toCamera * node.modelToTileMatrixNext * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
            vec3 up = mat3(camera.localToCamera) * vec3(0.0, 0.0, 1.0);
            vec3 down = length(up) > 0.0 ? -normalize(up) : vec3(0.0, -1.0, 0.0);
            float span = length(p1 - p0);
            float sag = 0.01 * span;
            vec3 mid = 0.5 * (p0 + p1) + down * sag;
            float cable = 2.0 * radius * camera.metersToUnits;
            float width = cable * max(pixelsPerUnit(p0), max(pixelsPerUnit(p1), pixelsPerUnit(mid)));
            // The on-screen length of the part in front of the near plane.
            float n = camera.nearPlane * 1.0001;
            vec3 a = p0;
            vec3 b = p1;
            bool visible = !(-a.z <= n && -b.z <= n);
            if (visible && -a.z <= n)
                a = mix(a, b, (-n - a.z) / (b.z - a.z));
            if (visible && -b.z <= n)
                b = mix(b, a, (-n - b.z) / (a.z - b.z));
            float len = visible ? length(toPixels(b) - toPixels(a)) : 0.0;
#ifdef POWER_LINE_LOW
            const bool low = true;
#else
            const bool low = false;
#endif
            if (visible && span > 0.0)
                levels = powerLineLevels(width, len, low);
            pStart = p0;
            pEnd = p1;
            pDown = down;
            pSag = sag;
        }
    }
#ifdef POWER_LINE_LOW
    gl_TessLevelOuter[0] = levels.x > 0.0 ? 1.0 : 0.0; // one line
    gl_TessLevelOuter[1] = levels.x > 0.0 ? levels.y : 0.0;
#else
    float along = levels.x > 0.0 ? levels.y : 0.0;
    float around = levels.x > 0.0 ? levels.z : 0.0;
    gl_TessLevelOuter[0] = around;
    gl_TessLevelOuter[2] = around;
    gl_TessLevelOuter[1] = along;
    gl_TessLevelOuter[3] = along;
    gl_TessLevelInner[0] = along;
    gl_TessLevelInner[1] = around;
#endif
}
