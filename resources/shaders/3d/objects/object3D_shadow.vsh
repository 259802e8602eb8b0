// Sun-shadow casters: camera-space positions with the node's cascade mask and fades.

layout(location = 0) in vec3 position;
layout(location = 2) in vec2 texCoord;

out ShadowVertex
{
    vec3 position;
    vec2 uv;
    flat uint mask;
    flat vec4 fades;
    flat int material;
    flat float determinant;
}
vs_out;

void main()
{
    Candidate cand = candidates[gl_BaseInstanceARB];
    mat4 packedMv = nodeTransforms[cand.nodeIndex].modelView;
    mat4 modelView = unpackedModelView(packedMv);
    vs_out.position = (modelView * vec4(position, 1.0)).xyz;
    vs_out.uv = texCoord;
    vs_out.mask = nodeShadowMask(packedMv);
    vs_out.fades = nodeCascadeFades(packedMv);
    vs_out.material = int(cand.materialIndex);
    vs_out.determinant = determinant(mat3(modelView));
    gl_Position = vec4(vs_out.position, 1.0);
}
