// The deck of one span: the top as wide as the bridge type, and the two sides hanging 0.5 m below its edges.
// The lidar variant (LIDAR_CUBE_PASS, with lidarCubeFace.glsl) writes the deck into the six faces of a sensor's
// depth cube map.
layout(points) in;
#ifdef LIDAR_CUBE_PASS
layout(invocations = 6) in;
out vec3 sensorPosition;
#endif
layout(triangle_strip, max_vertices = 12) out;

in BridgeSpan BRIDGE_SPAN_BLOCK vIn[];

out BridgeFragment
{
    vec2 texCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat int material;
}
gOut;

mat4 M;

void emitPoint(vec3 p, vec2 uv)
{
    vec3 c = buildingPoint(M, p);
#ifdef LIDAR_CUBE_PASS
    gl_Layer = gl_InvocationID;
    gl_Position = lidarCubePosition(c, gl_InvocationID, sensorPosition);
#else
    gl_Position = projectPos(c);
#endif
    gOut.texCoord = uv;
    gOut.viewDepth = -c.z * camera.unitsToMeters;
    EmitVertex();
}

void main()
{
    DataBlock r = bridgeRecords[vIn[0].bridge];
    if (r.territoryIndex >= bridgeTypeCount)
        return;
    BridgeSettings T = bridgeSettings[r.territoryIndex];
    M = calcMatrix(tiles[r.tileIndex], r.uv);
    vec3 a = vIn[0].start, b = vIn[0].end;
    vec3 along = b - a;
    float length = length(along.xy);
    if (length < 1e-3)
        return;
    vec3 dir = vec3(along.xy / length, 0.0);
    vec3 across = vec3(-dir.y, dir.x, 0.0) * 0.5 * T.defaultWidth;
    vec3 down = vec3(0.0, 0.0, -BRIDGE_DECK_THICKNESS);
    float w = T.defaultWidth;
    gOut.material = T.roadMatIndex;
    // Top (facing up): left edge is a + across.
    gOut.normal = normalize(mat3(M) * normalize(cross(along, across)));
    gOut.tangent = normalize(mat3(M) * dir);
    gOut.bitangent = normalize(mat3(M) * normalize(across));
    emitPoint(a - across, vec2(0.0, 0.0));
    emitPoint(b - across, vec2(length, 0.0));
    emitPoint(a + across, vec2(0.0, w));
    emitPoint(b + across, vec2(length, w));
    EndPrimitive();
    // Right side (facing -across) and left side (facing +across).
    gOut.normal = normalize(mat3(M) * -normalize(across));
    gOut.tangent = normalize(mat3(M) * dir);
    gOut.bitangent = normalize(mat3(M) * vec3(0.0, 0.0, 1.0));
    emitPoint(a - across + down, vec2(0.0, 0.0));
    emitPoint(b - across + down, vec2(length, 0.0));
    emitPoint(a - across, vec2(0.0, BRIDGE_DECK_THICKNESS));
    emitPoint(b - across, vec2(length, BRIDGE_DECK_THICKNESS));
    EndPrimitive();
    gOut.normal = normalize(mat3(M) * normalize(across));
    gOut.tangent = normalize(mat3(M) * -dir);
    emitPoint(b + across + down, vec2(0.0, 0.0));
    emitPoint(a + across + down, vec2(length, 0.0));
    emitPoint(b + across, vec2(0.0, BRIDGE_DECK_THICKNESS));
    emitPoint(a + across, vec2(length, BRIDGE_DECK_THICKNESS));
    EndPrimitive();
}
