// Casters of one local shadow map: camera-space positions taken into the light's frame with the axes remapped to
// (y, z, -x), as the culling tests them and the lighting looks the map up, then projected with the map's frustum.

layout(location = 0) in vec3 position;
layout(location = 2) in vec2 texCoord;

layout(location = 0) uniform int shadowMapIndex;

layout(std140, binding = 13) uniform ShadowMapBlock
{
    ShadowMap shadowMaps[LOCAL_SHADOW_MAP_CAPACITY];
};

out LocalShadowVertex
{
    vec2 uv;
    flat int material;
}
vs_out;

void main()
{
    Candidate cand = candidates[gl_BaseInstanceARB];
    mat4 modelView = unpackedModelView(nodeTransforms[cand.nodeIndex].modelView);
    int m = clamp(shadowMapIndex, 0, LOCAL_SHADOW_MAP_CAPACITY - 1);
    int instance = shadowMaps[m].lightInstanceIndex;
    if (shadowMaps[m].lightNodeIndex >= 0 && shadowMaps[m].lightNodeIndex < lightNodes.length())
        instance = lightNodes[shadowMaps[m].lightNodeIndex].instanceIndex;
    vs_out.uv = texCoord;
    vs_out.material = int(cand.materialIndex);
    if (instance < 0 || instance >= lightInstances.length()) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0); // no light: outside the map
        return;
    }
    mat4 cameraToLight = mat4(lightInstances[instance].viewModelMatrix);
    cameraToLight[3].w = 1.0;
    vec4 light = cameraToLight * modelView * vec4(position, 1.0);
    gl_Position = shadowMaps[m].projection * vec4(light.y, light.z, -light.x, 1.0);
}
