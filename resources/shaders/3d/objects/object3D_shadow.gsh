// One invocation per cascade: triangles of cascades outside the node's mask and faces turned away (unless
// two-sided) are dropped; the rest go to the cascade's layer with its light projection.

layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;

in ShadowVertex
{
    vec3 position;
    vec2 uv;
    flat uint mask;
    flat vec4 fades;
    flat int material;
    flat float determinant;
}
gs_in[];

out ShadowFragment
{
    vec2 uv;
    flat float fade;
    flat int material;
}
gs_out;

void main()
{
    int cascade = gl_InvocationID;
    if ((gs_in[0].mask & (1u << uint(cascade))) == 0u)
        return;
    vec3 faceNormal = cross(gs_in[1].position - gs_in[0].position, gs_in[2].position - gs_in[0].position);
    if (gs_in[0].determinant <= 0.0)
        faceNormal = -faceNormal;
    if (faceNormal.z < 0.0 && (materialAt(gs_in[0].material).flags & TWO_SIDED_FLAG) == 0u)
        return;
    for (int i = 0; i < 3; ++i) {
        gs_out.uv = gs_in[i].uv;
        gs_out.fade = gs_in[i].fades[cascade];
        gs_out.material = gs_in[i].material;
        gl_Layer = cascade;
        gl_Position = lightProjection[cascade] * vec4(gs_in[i].position, 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
