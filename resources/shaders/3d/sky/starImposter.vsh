// Stars as sized points: the star buffer holds a sky-frame direction and an intensity per star.
layout(std430, binding = 11) readonly buffer StarBlock
{
    vec4 stars[];
};
uniform mat4 modelViewMatrix;
uniform float fovFactor;
uniform float defaultStarSize;

out float starIntensity;

void main()
{
    vec4 star = stars[gl_VertexID];
    float size = clamp(float(int(defaultStarSize)) * fovFactor, 3.0, defaultStarSize);
    gl_PointSize = float(int(size));
    vec3 c = (modelViewMatrix * vec4(star.xyz, 0.0)).xyz;
    vec4 P = camera.projectionRow;
    gl_Position = vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
    starIntensity = star.w;
}
