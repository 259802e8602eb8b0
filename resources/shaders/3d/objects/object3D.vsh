// Object meshes with the geometry stage: one draw per candidate (the base instance).

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texCoord;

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
vs_out;

void main()
{
    int c = gl_BaseInstanceARB;
    Candidate cand = candidates[c];
    mat4 packedMv = nodeTransforms[cand.nodeIndex].modelView;
    mat4 modelView = unpackedModelView(packedMv);
    mat4 viewModel = nodeTransforms[cand.nodeIndex].viewModel;
    vec4 p = modelView * vec4(position, 1.0);

    vs_out.position = p.xyz;
    vs_out.normal = normal * mat3(viewModel);
    vs_out.uv = texCoord;
    vs_out.velocity = vec2(0.0);
    int previous = nodePrevTransformIndex(packedMv);
    if (previous >= 0 && previous < previousTransforms.length()) {
        vec2 current = clipToScreen(camera.prevFrameMVP * p);
        vec2 before = clipToScreen(previousTransforms[previous] * vec4(position, 1.0));
        vs_out.velocity = current - before;
    }
    vs_out.lightColour = candidateLightColour(cand);
    vs_out.candidate = c;
    vs_out.material = int(cand.materialIndex);
    vs_out.fade = nodeFade(packedMv);
    vs_out.determinant = determinant(mat3(modelView));
    gl_Position = projectObjectVertex(p.xyz);
}
