// Footprints of a tile's buildings in the building map. Quad footprints (indirect false) are instanced fans of four
// points read from the vertex list by their record (the instance); polygon footprints (indirect true) come as the
// vertex attribute of their indexed draw, whose base vertex is the footprint's first point, with their record by
// draw index. A point is turned by the building's rotation in the frame the 3D buildings stand in (east and north
// at the building's origin) and taken into the tile by the inverse of how the tile's square lies on the ground
// there: the square is spanned by its four corners with the margin (`coords`, metres on the sphere), so on faces
// whose axes run diagonal to east and north the footprint turns and shears as the ground does. The map covers the
// tile with its margin of 1/62 on each side, as the 384 colour target does.
layout(location = 0) in vec2 position;
layout(std430, binding = 17) readonly buffer BuildingVertices
{
    vec2 buildingVertices[];
};
layout(std430, binding = 18) readonly buffer BuildingRecords
{
    PackedProceduralContour buildingRecords[];
};
uniform bool indirect;
uniform vec2 scale;          // 1 / metres across the tile (used where the corners span no area)
uniform vec3 coords[4];      // the extended square's corners (x0, y0), (x1, y0), (x0, y1), (x1, y1), metres
uniform int buildingTypeCount;
out BuildingMapVertex
{
    flat int type;
    flat int randomIndex;
    flat int valid;
}
vOut;

void main()
{
    int record = indirect ? gl_DrawIDARB : gl_InstanceID;
    vOut.valid = 0;
    vOut.type = 0;
    vOut.randomIndex = 0;
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    if (record < 0 || record >= buildingRecords.length())
        return;
    PackedProceduralContour r = buildingRecords[record];
    int type = int(r.index_rotation & 0xFFFFu);
    uint size = r.i3 & 255u;
    vec2 p = position;
    if (!indirect) {
        if (size == 0u)
            return;
        uint vertex = r.contourOffset + uint(gl_VertexID) % size;
        if (r.contourOffset >= uint(buildingVertices.length()) || vertex >= uint(buildingVertices.length()))
            return;
        p = buildingVertices[vertex];
    }
    if (type >= buildingTypeCount)
        return;
    vec2 uv = clamp(vec2(float(r.uv & 0xFFFFu), float(r.uv >> 16u)) / 65535.0, 0.0, 1.0);
    float angle = 3.141592 * (2.0 * (float(r.index_rotation >> 16u) / 65535.0) - 1.0);
    float c = cos(angle), s = sin(angle);
    vec2 metres = vec2(p.x * c - p.y * s, p.x * s + p.y * c); // east and north of the building's origin
    vec2 origin = (uv * 62.0 + 1.0) / 64.0;
    // The ground at the origin and its change along the extended square's axes (metres per unit).
    vec3 ground = mix(mix(coords[0], coords[1], origin.x), mix(coords[2], coords[3], origin.x), origin.y);
    vec3 dx = mix(coords[1] - coords[0], coords[3] - coords[2], origin.y);
    vec3 dy = mix(coords[2] - coords[0], coords[3] - coords[1], origin.x);
    vec3 up = normalize(ground);
    vec3 east = normalize(cross(vec3(0.0, 1.0, 0.0), up));
    vec3 north = cross(up, east);
    mat2 toMetres = mat2(dot(dx, east), dot(dx, north), dot(dy, east), dot(dy, north));
    float det = determinant(toMetres);
    vec2 extended = abs(det) > 1e-6 && all(equal(ground, ground))
                        ? origin + inverse(toMetres) * metres
                        : origin + metres * scale * 62.0 / 64.0;
    gl_Position = vec4(extended * 2.0 - 1.0, 0.0, 1.0);
    vOut.type = type;
    vOut.randomIndex = int((r.i3 >> 16u) & 255u);
    vOut.valid = 1;
}
