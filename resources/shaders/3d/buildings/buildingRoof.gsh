// Roofs over four-point footprints, by roof type: flat (with or without parapet), single slope with its side walls,
// gable with its gable walls, hip, and the pyramid for the round kinds; roof faces overhang by 0.5 m. A roof whose
// longest edge projects below 0.4 pixels is dropped. The shadow variant (SHADOW_PASS) writes the faces of the
// pitched roofs into each cascade in use; the lidar variant (LIDAR_CUBE_PASS, with lidarCubeFace.glsl) every roof
// into the six faces of a sensor's depth cube map, whatever its size on the screen.
#if defined(SHADOW_PASS) || defined(LIDAR_CUBE_PASS)
#define DEPTH_ONLY_PASS
#endif
layout(points) in;
#if defined(LIDAR_CUBE_PASS)
layout(invocations = 6) in;
#elif defined(SHADOW_PASS)
layout(invocations = 4) in;
#endif
layout(triangle_strip, max_vertices = 14) out;

layout(location = 1) uniform vec2 resolution;

struct IndirectDrawArray
{
    uint vertexCount;
    uint instanceCount;
    uint firstVertex;
    uint baseInstance;
};
layout(std430, binding = 14) readonly buffer WallCommands
{
    IndirectDrawArray wallCommands[];
};
layout(std430, binding = 17) readonly buffer BuildingVertices
{
    vec2 buildingVertices[];
};
layout(std430, binding = 18) readonly buffer BuildingRecords
{
    PackedProceduralContour buildingRecords[];
};
layout(std430, binding = 19) readonly buffer BuildingMatrices
{
    mat4 buildingMatrices[];
};

in RoofVertex
{
    flat uint command;
    flat float snow;
}
vIn[];

#ifdef LIDAR_CUBE_PASS
out vec3 sensorPosition;
#endif
#ifndef DEPTH_ONLY_PASS
out RoofFragment
{
    vec2 texCoord;
    vec2 decalCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat float alpha;
    flat int material;
    flat int isRoof;
    flat int randomIndex;
    flat float snow;
}
gOut;
#endif

mat4 M;
int roofMaterial, wallMaterial;
vec3 centre;
vec2 axisA, axisB;
int cascade;

// A roof corner pushed out by the overhang, away from the footprint's centre along its two axes.
vec3 overhang(vec3 p)
{
    vec2 d = p.xy - centre.xy;
    float sa = abs(dot(d, axisA)) > 1e-3 ? sign(dot(d, axisA)) : 0.0;
    float sb = abs(dot(d, axisB)) > 1e-3 ? sign(dot(d, axisB)) : 0.0;
    return p + vec3(ROOF_OVERHANG * (sa * axisA + sb * axisB), 0.0);
}

void emitCorner(vec3 p, vec3 origin, vec3 u, vec3 v, vec2 decal)
{
    vec3 c = buildingPoint(M, p);
#if defined(LIDAR_CUBE_PASS)
    gl_Layer = cascade;
    gl_Position = lidarCubePosition(c, cascade, sensorPosition);
#elif defined(SHADOW_PASS)
    gl_Layer = cascade;
    gl_Position = lightProjection[cascade] * vec4(c, 1.0);
#else
    gl_Position = projectPos(c);
    gOut.texCoord = vec2(dot(p - origin, u), dot(p - origin, v));
    gOut.decalCoord = decal;
    gOut.viewDepth = -c.z * camera.unitsToMeters;
#endif
    EmitVertex();
}

// A face given as a loop of three or four corners (building metres); wound so that it faces away from the inside
// point, its frame from its first edge.
void emitFace(vec3 p0, vec3 p1, vec3 p2, vec3 p3, bool triangle, vec3 inside, bool roofFace)
{
    vec3 n = normalize(cross(p1 - p0, p2 - p0));
    if (dot(n, p0 - inside) < 0.0) {
        vec3 t = p1;
        if (triangle) {
            p1 = p2;
            p2 = t;
        } else {
            p1 = p3;
            p3 = t;
        }
        n = -n;
    }
    vec3 u = normalize(p1 - p0);
    vec3 v = cross(n, u);
#ifndef DEPTH_ONLY_PASS
    gOut.normal = normalize(mat3(M) * n);
    gOut.tangent = normalize(mat3(M) * u);
    gOut.bitangent = normalize(mat3(M) * v);
    gOut.isRoof = roofFace ? 1 : 0;
    gOut.material = roofFace ? roofMaterial : wallMaterial;
#endif
    emitCorner(p0, p0, u, v, vec2(0.0, 0.0));
    emitCorner(p1, p0, u, v, vec2(1.0, 0.0));
    if (triangle) {
        emitCorner(p2, p0, u, v, vec2(0.5, 1.0));
    } else {
        emitCorner(p3, p0, u, v, vec2(0.0, 1.0));
        emitCorner(p2, p0, u, v, vec2(1.0, 1.0));
    }
    EndPrimitive();
}

void main()
{
#if defined(LIDAR_CUBE_PASS)
    cascade = gl_InvocationID;
#elif defined(SHADOW_PASS)
    cascade = gl_InvocationID;
    if (splitRange[cascade].y <= splitRange[cascade].x)
        return;
#endif
    uint index = vIn[0].command;
    IndirectDrawArray command = wallCommands[index];
    BuidingDataBlock b = unpackBuildingData(buildingRecords[command.baseInstance]);
    if (int(b.territoryIndex) >= buildingTypeCount)
        return;
    M = buildingMatrices[index];
    float alpha = M[3][3];
    M[3][3] = 1.0;
    M[2][3] = 0.0;
    BuildingSettings T = buildingSettingsAt(b.territoryIndex);
#if defined(SHADOW_PASS) && !defined(LIDAR_CUBE_PASS)
    if (T.defaultRoofType <= _BorderFlatRoof_)
        return;
#endif
    roofMaterial = T.roofMatIndex;
    wallMaterial = T.wallMatIndex;
    float H = T.defaultHeight, R = T.defaultRoofHeight;
    vec3 q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = vec3(buildingVertices[command.firstVertex + uint(3 - i)], H);
    int longest = 0;
    float best = -1.0;
    for (int i = 0; i < 4; ++i) {
        float l = distance(q[i].xy, q[(i + 1) % 4].xy);
        if (l > best) {
            best = l;
            longest = i;
        }
    }
    vec3 p0 = q[longest], p1 = q[(longest + 1) % 4], p2 = q[(longest + 2) % 4], p3 = q[(longest + 3) % 4];
#ifndef LIDAR_CUBE_PASS
    vec2 e0 = toPixels(projectPos(buildingPoint(M, p0)), resolution);
    vec2 e1 = toPixels(projectPos(buildingPoint(M, p1)), resolution);
#ifdef SHADOW_PASS
    vec4 l0 = lightProjection[cascade] * vec4(buildingPoint(M, p0), 1.0);
    vec4 l1 = lightProjection[cascade] * vec4(buildingPoint(M, p1), 1.0);
    e0 = (l0.xy / l0.w * 0.5 + 0.5) * resolution;
    e1 = (l1.xy / l1.w * 0.5 + 0.5) * resolution;
#endif
    if (distance(e0, e1) < MIN_ROOF_EDGE_PIXELS)
        return;
#endif
    centre = 0.25 * (p0 + p1 + p2 + p3);
    axisA = normalize(p1.xy - p0.xy);
    axisB = vec2(-axisA.y, axisA.x);
    if (dot(p3.xy - p0.xy, axisB) < 0.0)
        axisB = -axisB;
    vec3 up = vec3(0.0, 0.0, R);
    vec3 below = centre - vec3(0.0, 0.0, 1.0);
#ifndef DEPTH_ONLY_PASS
    gOut.alpha = alpha;
    gOut.randomIndex = int(b.randomIndex);
    gOut.snow = vIn[0].snow;
#endif
    int type = T.defaultRoofType;
    if (type <= _BorderFlatRoof_) {
        emitFace(p3, p0, p1, p2, false, below, true);
    } else if (type == _OnePlaneRoof_) {
        vec3 r1 = p1 + up, r2 = p2 + up;
        vec3 inside = centre + 0.5 * up;
        emitFace(p0, p1, r1, p0, true, inside, false);
        emitFace(p2, p3, r2, p2, true, inside, false);
        emitFace(p1, p2, r2, r1, false, inside, false);
        emitFace(overhang(p3), overhang(p0), overhang(r1), overhang(r2), false, below, true);
    } else if (type == _TwoPlaneRoof_ || type == _FourPlaneRoof_) {
        vec3 m12 = 0.5 * (p1 + p2) + up, m30 = 0.5 * (p3 + p0) + up;
        if (type == _TwoPlaneRoof_) {
            vec3 inside = centre + 0.5 * up;
            emitFace(p1, p2, m12, p1, true, inside, false);
            emitFace(p3, p0, m30, p3, true, inside, false);
            emitFace(overhang(p0), overhang(p1), overhang(m12), overhang(m30), false, below, true);
            emitFace(overhang(p2), overhang(p3), overhang(m30), overhang(m12), false, below, true);
        } else {
            vec3 along = normalize(m30 - m12);
            vec3 h12 = m12 + along * 0.5 * distance(p1, p2), h30 = m30 - along * 0.5 * distance(p3, p0);
            emitFace(overhang(p0), overhang(p1), overhang(h12), overhang(h30), false, below, true);
            emitFace(overhang(p2), overhang(p3), overhang(h30), overhang(h12), false, below, true);
            emitFace(overhang(p1), overhang(p2), overhang(h12), p1, true, below, true);
            emitFace(overhang(p3), overhang(p0), overhang(h30), p3, true, below, true);
        }
    } else {
        vec3 apex = centre + up;
        emitFace(overhang(p0), overhang(p1), apex, p0, true, below, true);
        emitFace(overhang(p1), overhang(p2), apex, p1, true, below, true);
        emitFace(overhang(p2), overhang(p3), apex, p2, true, below, true);
        emitFace(overhang(p3), overhang(p0), apex, p3, true, below, true);
    }
}
