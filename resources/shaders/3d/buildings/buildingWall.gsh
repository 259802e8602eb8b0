// Walls from the footprint's edges: a basement band and the wall with its window cells on edges facing the camera,
// the parapet's inner face on edges facing away. The shadow variant (SHADOW_PASS) writes every edge as one quad into
// each cascade in use; the lidar variant (LIDAR_CUBE_PASS, with lidarCubeFace.glsl) into the six faces of a
// sensor's depth cube map.
#if defined(SHADOW_PASS) || defined(LIDAR_CUBE_PASS)
#define DEPTH_ONLY_PASS
#endif
layout(lines) in;
#if defined(LIDAR_CUBE_PASS)
layout(invocations = 6) in;
#elif defined(SHADOW_PASS)
layout(invocations = 4) in;
#endif
layout(triangle_strip, max_vertices = 8) out;

layout(location = 1) uniform vec2 resolution;

in WallVertex
{
    flat mat4 matrix;
    flat float alpha;
    flat float turn;
    flat int type;
    flat int randomIndex;
    vec2 point;
}
vIn[];

#ifndef DEPTH_ONLY_PASS
out WallFragment
{
    vec2 decalCoord;
    vec2 cellCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat float alpha;
    flat int materialId;
    flat int material;
    flat int windowMaterial;
    flat int randomIndex;
    flat vec2 cellSize;
    flat vec2 windowSize;
    flat vec2 windowRect;
}
gOut;
#endif

mat4 M;

#ifdef DEPTH_ONLY_PASS
int cascade;
#ifdef LIDAR_CUBE_PASS
out vec3 sensorPosition;
#endif
void emitPoint(vec3 metres)
{
    gl_Layer = cascade;
#ifdef LIDAR_CUBE_PASS
    gl_Position = lidarCubePosition(buildingPoint(M, metres), cascade, sensorPosition);
#else
    gl_Position = lightProjection[cascade] * vec4(buildingPoint(M, metres), 1.0);
#endif
    EmitVertex();
}

void main()
{
    cascade = gl_InvocationID;
#ifndef LIDAR_CUBE_PASS
    if (splitRange[cascade].y <= splitRange[cascade].x)
        return;
#endif
    vec2 a = vIn[0].turn < 0.0 ? vIn[1].point : vIn[0].point, b = vIn[0].turn < 0.0 ? vIn[0].point : vIn[1].point;
    if (distance(a, b) < 1e-4 || vIn[0].type >= buildingTypeCount)
        return;
    M = vIn[0].matrix;
    BuildingSettings T = buildingSettingsAt(vIn[0].type);
    float parapet = T.defaultRoofType == _BorderFlatRoof_ ? PARAPET_HEIGHT : 0.0;
    float top = T.defaultHeight + parapet;
    emitPoint(vec3(a, BUILDING_BASE_HEIGHT));
    emitPoint(vec3(b, BUILDING_BASE_HEIGHT));
    emitPoint(vec3(a, top));
    emitPoint(vec3(b, top));
    EndPrimitive();
}
#else
vec3 gNormal, gTangent, gBitangent;
float gLength;
vec2 gWallSize, gCellShift;

void emitWall(vec2 p, float h, float along)
{
    vec3 c = buildingPoint(M, vec3(p, h));
    gl_Position = projectPos(c);
    vec2 wall = vec2(along, h - BUILDING_BASE_HEIGHT);
    gOut.decalCoord = wall / gWallSize;
    gOut.cellCoord = vec2(along, h) - gCellShift;
    gOut.viewDepth = -c.z * camera.unitsToMeters;
    gOut.normal = gNormal;
    gOut.tangent = gTangent;
    gOut.bitangent = gBitangent;
    EmitVertex();
}

void emitBand(vec2 a, vec2 b, float h0, float h1, bool reversed)
{
    float l0 = reversed ? gLength : 0.0, l1 = gLength - l0;
    emitWall(a, h0, l0);
    emitWall(b, h0, l1);
    emitWall(a, h1, l0);
    emitWall(b, h1, l1);
    EndPrimitive();
}

void main()
{
    // Edges taken counter-clockwise seen from above: the outward side is then on the right.
    vec2 a = vIn[0].turn < 0.0 ? vIn[1].point : vIn[0].point, b = vIn[0].turn < 0.0 ? vIn[0].point : vIn[1].point;
    if (distance(a, b) < 1e-4 || vIn[0].type >= buildingTypeCount)
        return;
    M = vIn[0].matrix;
    BuildingSettings T = buildingSettingsAt(vIn[0].type);
    float parapet = T.defaultRoofType == _BorderFlatRoof_ ? PARAPET_HEIGHT : 0.0;

    vec3 ca = buildingPoint(M, vec3(a, 0.0)), cb = buildingPoint(M, vec3(b, 0.0));
    vec3 ct = buildingPoint(M, vec3(a, T.defaultHeight));
    vec2 dir = normalize(b - a);
    vec3 outward = mat3(M) * vec3(dir.y, -dir.x, 0.0);
    bool front = dot(ca, outward) < 0.0;
    vec2 pa = toPixels(projectPos(ca), resolution), pb = toPixels(projectPos(cb), resolution);
    vec2 pt = toPixels(projectPos(ct), resolution);
    vec2 pixelSize = vec2(distance(pa, pb), distance(pa, pt));
    float alpha = vIn[0].alpha * clamp((min(pixelSize.x, pixelSize.y) - 1.0) / (2.0 - 1.0), 0.0, 1.0);
    if (alpha <= 0.0)
        return;
    float basePixels = pixelSize.y * (T.baseAboveGround + 1.0) / max(T.defaultHeight, 1e-3);
    float parapetPixels = pixelSize.y * PARAPET_HEIGHT / max(T.defaultHeight, 1e-3);

    gLength = distance(a, b);
    gWallSize = vec2(gLength, T.defaultHeight + 1.0);
    vec2 frameDir = front ? dir : -dir;
    gTangent = normalize(mat3(M) * vec3(frameDir, 0.0));
    gNormal = normalize(mat3(M) * vec3(frameDir.y, -frameDir.x, 0.0));
    gBitangent = normalize(mat3(M) * vec3(0.0, 0.0, 1.0));

    vec2 cell = max(T.roomSize, vec2(0.1));
    gCellShift = vec2(mod(gLength, cell.x) / 2.0, 1.0 + T.baseAboveGround);
    vec2 window = vec2(0.0);
    ivec2 blocks = ivec2(0);
    if (T.hasWindows != 0) {
        window = 1.0 / materialAt(T.windowMatIndex).scaleFactor;
        if (gLength > cell.x && window.x == cell.x)
            window.x = gLength / round(gLength / cell.x) - 1.0 / 256.0;
        vec2 count = (gWallSize - gCellShift) / cell;
        blocks = ivec2(max(floor(count), vec2(0.0)));
        if (fract(count.y) > 0.9)
            blocks.y += 1;
    }

    gOut.alpha = alpha;
    gOut.randomIndex = vIn[0].randomIndex;
    gOut.cellSize = cell;
    gOut.windowSize = window;
    gOut.windowRect = vec2(blocks) * cell;
    if (front) {
        float h = BUILDING_BASE_HEIGHT;
        if (basePixels > 1.0 && T.baseAboveGround > 0.0) {
            gOut.materialId = 6;
            gOut.material = T.bottomMatIndex;
            gOut.windowMaterial = -1;
            emitBand(a, b, h, T.baseAboveGround, false);
            h = T.baseAboveGround;
        }
        gOut.materialId = 7;
        gOut.material = T.wallMatIndex;
        gOut.windowMaterial = (T.hasWindows != 0 && blocks.x > 0 && blocks.y > 0) ? T.windowMatIndex : -1;
        emitBand(a, b, h, T.defaultHeight + parapet, false);
    } else if (parapet > 0.0 && parapetPixels > 1.0) {
        gOut.materialId = 7;
        gOut.material = T.wallMatIndex;
        gOut.windowMaterial = -1;
        // The inner face looks inwards: wound the other way round.
        emitBand(b, a, T.defaultHeight, T.defaultHeight + parapet, true);
    }
}
#endif
