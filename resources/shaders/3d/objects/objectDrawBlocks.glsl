// The blocks the object draw programs read (after the deferred header, the material header and the object records).

layout(std430, binding = 0) readonly buffer CandidateBlock
{
    Candidate candidates[];
};
layout(std430, binding = 2) readonly buffer NodeTransformBlock
{
    NodeTransform nodeTransforms[];
};
layout(std430, binding = 6) readonly buffer LightNodeBlock
{
    LightNode lightNodes[];
};
// The previous frame's projection x model-view of each node, by previous-transform index.
layout(std430, binding = 27) readonly buffer PreviousTransformBlock
{
    mat4 previousTransforms[];
};

struct ObjectVertex
{
    vec3 position; // camera space
    vec3 normal;
    vec2 uv;
    vec2 velocity; // pixels
};

// Projection with the camera's projection row: infinite far plane, reversed depth.
vec4 projectObjectVertex(vec3 p)
{
    vec4 r = camera.projectionRow;
    return vec4(r.x * p.x + r.y * p.z, r.z * p.y + r.w * p.z, camera.nearPlane, -p.z);
}

vec2 clipToScreen(vec4 clip)
{
    return (clip.xy / clip.w * 0.5 + 0.5) * vec2(camera.viewport.zw);
}

// Light colour times intensity of a candidate's light node, zero without one.
vec3 candidateLightColour(Candidate c)
{
    if (c.lightNodeIndex < 0 || c.lightNodeIndex >= lightNodes.length())
        return vec3(0.0);
    int l = lightNodes[c.lightNodeIndex].lightIndex;
    if (l < 0 || l >= 819)
        return vec3(0.0);
    return unpackUnorm4x8(lightAt(l).color).rgb * lightAt(l).intensity;
}
