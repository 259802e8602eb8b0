// The supports of one element of a span, by bridge kind: towers, hangers and cables of cable-braced bridges; piers,
// rails and posts of road bridges; piers, chords and diagonals of railway trusses. Every piece is a box of square
// section around its axis of which only the long faces turned towards the camera are drawn. The lidar variant
// (LIDAR_CUBE_PASS, with lidarCubeFace.glsl) writes the faces turned towards the sensor into the six faces of its
// depth cube map.
layout(points) in;
#ifdef LIDAR_CUBE_PASS
layout(invocations = 6) in;
out vec3 sensorPosition;
#endif
layout(triangle_strip, max_vertices = 40) out;

in SupportElement
{
    flat vec3 start;
    flat vec3 end;
    flat int bridge;
    flat int span;
    flat int element;
    flat int elements;
}
eIn[];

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
vec3 up = vec3(0.0, 0.0, 1.0);

// The eye the faces are turned towards: the camera, or the sensor (its place in camera space).
vec3 eye = vec3(0.0);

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

// A box of half-width t around the axis a-b; of its four long faces those turned towards the camera.
void box(vec3 a, vec3 b, float t)
{
    vec3 e = b - a;
    float l = length(e);
    if (l < 1e-4)
        return;
    e /= l;
    vec3 n1 = abs(e.z) > 0.9 ? vec3(1.0, 0.0, 0.0) : normalize(cross(e, up));
    vec3 n2 = cross(e, n1);
    vec3 normals[4] = vec3[4](n1, n2, -n1, -n2);
    for (int f = 0; f < 4; ++f) {
        vec3 n = normals[f];
        vec3 cn = mat3(M) * n;
        vec3 centre = buildingPoint(M, 0.5 * (a + b) + t * n);
        if (dot(cn, eye - centre) <= 0.0)
            continue; // turned away from the camera
        vec3 s = cross(e, n);
        gOut.normal = normalize(cn);
        gOut.tangent = normalize(mat3(M) * s);
        gOut.bitangent = normalize(mat3(M) * e);
        emitPoint(a + t * n - t * s, vec2(0.0, 0.0));
        emitPoint(a + t * n + t * s, vec2(t, 0.0));
        emitPoint(b + t * n - t * s, vec2(0.0, l));
        emitPoint(b + t * n + t * s, vec2(t, l));
        EndPrimitive();
    }
}

float cableHeight(float i, float n, int span, int spans)
{
    if (span == 0)
        return (10.0 - 0.2 + 0.1) * (i / n) * (i / n) - 0.1;
    if (span == spans - 1)
        return (10.0 - 0.2 + 0.1) * ((n - i) / n) * ((n - i) / n) - 0.1;
    float x = (i - n / 2.0) / n * 2.0;
    return 10.0 - 7.0 * (1.0 - x * x) - 0.2;
}

void main()
{
#ifdef LIDAR_CUBE_PASS
    eye = inverse(omniView)[3].xyz;
#endif
    DataBlock r = bridgeRecords[eIn[0].bridge];
    if (r.territoryIndex >= bridgeTypeCount)
        return;
    BridgeSettings T = bridgeSettings[r.territoryIndex];
    M = calcMatrix(tiles[r.tileIndex], r.uv);
    gOut.material = T.supportMatIndex;
    vec3 a = eIn[0].start, b = eIn[0].end;
    float l = length(b.xy - a.xy);
    if (l < 1e-3)
        return;
    vec3 dir = vec3((b.xy - a.xy) / l, 0.0);
    vec3 side = vec3(-dir.y, dir.x, 0.0);
    float halfWidth = 0.5 * T.defaultWidth;
    int k = eIn[0].element, n = eIn[0].elements, span = eIn[0].span, spans = r.spanNum;
    // Height of the deck along the span.
    vec3 deck0 = a, deck1 = b;
    if (T.defaultType == _Cable_Braced_) {
        if (k >= n)
            return;
        float inset = halfWidth - 0.25 - 0.01;
        for (int s = -1; s <= 1; s += 2) {
            vec3 o = side * (float(s) * inset);
            vec3 p = mix(deck0, deck1, float(k) / float(n)) + o;
            vec3 q = mix(deck0, deck1, float(k + 1) / float(n)) + o;
            if (k == 0 && span > 0)
                box(deck0 + o - 20.0 * up, deck0 + o + 10.0 * up, 0.25);
            else if (k > 0)
                box(p, p + up * cableHeight(float(k), float(n), span, spans), 0.08);
            box(p + up * cableHeight(float(k), float(n), span, spans),
                q + up * cableHeight(float(k + 1), float(n), span, spans), 0.10);
        }
    } else if (T.defaultType == _AutoRoad_) {
        for (int s = -1; s <= 1; s += 2) {
            if (k == 0) {
                if (span > 0) {
                    vec3 o = side * (float(s) * (halfWidth - 0.5 - 0.01)) + dir * 0.5;
                    box(deck0 + o - 0.5 * up, deck0 + o - 20.0 * up, 0.5);
                }
                vec3 o = side * (float(s) * (halfWidth - 0.05 - 0.01));
                box(deck0 + o + up, deck1 + o + up, 0.05);
            } else {
                vec3 o = side * (float(s) * (halfWidth - 0.05 - 0.01));
                vec3 p = deck0 + dir * (0.025 + float(k - 1) * (l - 0.05) / 31.0) + o;
                box(p, p + up, 0.05);
            }
        }
    } else if (T.defaultType == _RailWayRoad_) {
        if (span == 0 || k >= 4)
            return;
        float height = l / 3.0;
        bool truss = span < spans - 1;
        for (int s = -1; s <= 1; s += 2) {
            vec3 o = side * (float(s) * halfWidth);
            if (k == 0) {
                box(deck0 + o - 0.25 * up, deck0 + o - 20.0 * up, 1.0);
                if (truss) {
                    if (span == 1)
                        box(deck0 + o, deck1 + o + height * up, 0.4);
                    else if (span == spans - 2)
                        box(deck0 + o + height * up, deck1 + o, 0.4);
                    else
                        box(deck0 + o + height * up, deck1 + o + height * up, 0.4);
                }
            } else if (truss) {
                vec3 p = mix(deck0, deck1, float(k - 1) / 3.0) + o, q = mix(deck0, deck1, float(k) / 3.0) + o;
                box(p, q + height * up, 0.20);
            }
        }
    }
}
