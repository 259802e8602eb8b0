// Objects into a lidar cube map: the frame's object draw with eye-space positions for the layered geometry stage.
layout(location = 0) in vec3 position;

out vec3 shadowPosition;

void main()
{
    Candidate cand = candidates[gl_BaseInstanceARB];
    mat4 modelView = unpackedModelView(nodeTransforms[cand.nodeIndex].modelView);
    shadowPosition = (modelView * vec4(position, 1.0)).xyz;
    gl_Position = vec4(shadowPosition, 1.0);
}
