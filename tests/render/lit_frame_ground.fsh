// Test content of the lit-frame tests: the Earth's surface (terrain material) seen from the camera, sky where the
// view ray misses it; a dark box in the lower-left corner marks orientation.
in vec2 fullScreenUV;
layout(location = 0) out vec4 emission;
layout(location = 1) out uvec4 packedSurface;
layout(location = 3) out vec2 velocity;

void main()
{
    vec4 h = camera.inverseProjectionMatrix * vec4(fullScreenUV * 2.0 - 1.0, 0.5, 1.0);
    vec3 dir = normalize(h.xyz / h.w);
    // The sphere of radius 1 (Earth radii) around the Earth's centre: t^2 + 2 b t + c = 0 from the camera.
    vec3 fromCentre = -camera.earthCenter.xyz;
    float b = dot(fromCentre, dir);
    float c = dot(fromCentre, fromCentre) - 1.0;
    float D = b * b - c;
    if (D <= 0.0 || b >= 0.0)
        discard;
    float t = c / (-b + sqrt(D)); // the near root, kept precise
    vec3 p = dir * t;
    vec3 up = normalize(p - camera.earthCenter.xyz);
    gl_FragDepth = camera.nearPlane / -p.z;
    vec2 gradientMeters = vec2(dFdx(p.z), dFdy(p.z)) * camera.unitsToMeters;
    bool mark = fullScreenUV.x < 0.125 && fullScreenUV.y < 0.125;
    vec3 albedoSRGB = mark ? vec3(0.05) : vec3(0.25, 0.4, 0.15);
    // terrain: specular 0.04, no water, no occlusion, roughness 0.8
    packedSurface = packGBuffer(up, gradientMeters, albedoSRGB, 255u, vec4(0.04, 0.0, 0.0, 0.2));
    emission = vec4(0.0);
    velocity = vec2(0.0);
}
