// One light's illuminance on the horizontal plane of its object (z = 0 of the object frame, metres) within
// `radius` of the origin, divided by pi: the footprint of a light-map group. Needs the deferred header and the
// light functions (getLightDistribution).
layout(location = 0) uniform float lightIntensityFactor;
layout(location = 1) uniform float radius;
layout(location = 2) uniform int lightIndex;
uniform mat4 lightTransform;   // light frame to object frame
uniform mat4 inverseTransform; // object frame to light frame

in vec2 footprintUV;
layout(location = 0) out vec4 fragColor;

void main()
{
    fragColor = vec4(0.0);
    if (lightIndex < 0 || lightIndex >= 819)
        return;
    vec3 point = vec3(footprintUV * radius, 0.0);
    vec3 toLight = lightTransform[3].xyz - point;
    float dist = length(toLight);
    if (dist <= 0.0)
        return;
    Light light = lightAt(lightIndex);
    vec3 fromLight = normalize(mat3(inverseTransform) * -toLight);
    float atPoint = getLightDistribution(light, fromLight) / max(dist * dist, max(light.minRange * light.minRange, 1e-4));
    float cosine = max(0.0, toLight.z / dist);
    vec3 colour = unpackUnorm4x8(light.color).rgb;
    fragColor = vec4((1.0 / PI) * light.intensity * lightIntensityFactor * atPoint * cosine * colour, 1.0);
}
