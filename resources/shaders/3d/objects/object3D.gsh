// Per-triangle work of the "complex" object draws: face normals (mirrored transforms keep outward faces), back faces
// dropped unless two-sided (two-sided back faces get flipped normals), face-normal materials and metre texture
// coordinates.

layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

in VertexData
{
    vec3 position;
    vec3 normal;
    vec2 uv;
    vec2 velocity;
    flat vec3 lightColour;
    flat int candidate;
    flat int material;
    flat float fade;
    flat float determinant;
}
gs_in[];

out VertexData
{
    vec3 position;
    vec3 normal;
    vec2 uv;
    vec2 velocity;
    flat vec3 lightColour;
    flat int candidate;
    flat int material;
    flat float fade;
    flat float determinant;
}
gs_out;

void main()
{
    vec3 p0 = gs_in[0].position;
    vec3 e1 = gs_in[1].position - p0;
    vec3 e2 = gs_in[2].position - p0;
    vec3 faceNormal = normalize(cross(e1, e2));
    if (gs_in[0].determinant <= 0.0)
        faceNormal = -faceNormal;
    uint flags = materialAt(gs_in[0].material).flags;
    bool backFace = dot(faceNormal, -p0) < 0.0;
    if (backFace && (flags & TWO_SIDED_FLAG) == 0u)
        return;

    vec2 uvScale = vec2(1.0);
    if ((flags & METER_UV_FLAG) != 0u) {
        vec2 d1 = gs_in[1].uv - gs_in[0].uv;
        vec2 d2 = gs_in[2].uv - gs_in[0].uv;
        float det = d1.x * d2.y - d1.y * d2.x;
        if (abs(det) > 1e-20) {
            vec3 tangent = (e1 * d2.y - e2 * d1.y) / det;
            vec3 bitangent = (e2 * d1.x - e1 * d2.x) / det;
            uvScale = vec2(length(tangent), length(bitangent)) * camera.unitsToMeters
                      * materialAt(gs_in[0].material).scaleFactor;
        }
    }

    for (int i = 0; i < 3; ++i) {
        gs_out.position = gs_in[i].position;
        vec3 n = (flags & FACE_NORMAL_FLAG) != 0u ? faceNormal : gs_in[i].normal;
        gs_out.normal = backFace ? -n : n;
        gs_out.uv = gs_in[i].uv * uvScale;
        gs_out.velocity = gs_in[i].velocity;
        gs_out.lightColour = gs_in[i].lightColour;
        gs_out.candidate = gs_in[i].candidate;
        gs_out.material = gs_in[i].material;
        gs_out.fade = gs_in[i].fade;
        gs_out.determinant = gs_in[i].determinant;
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
    EndPrimitive();
}
