// A water surface over the lower-right part of the lit-frame tests' ground (in front of it, 3 m deep), level and
// calm: coverage 1, roughness 0.1, water body 0.
in vec2 fullScreenUV;
layout(location = 0) out uvec4 waterSurface;

void main()
{
    if (fullScreenUV.x < 0.65 || fullScreenUV.y > 0.4)
        discard;
    vec4 h = camera.inverseProjectionMatrix * vec4(fullScreenUV * 2.0 - 1.0, 0.5, 1.0);
    vec3 dir = normalize(h.xyz / h.w);
    vec3 fromCentre = -camera.earthCenter.xyz;
    float b = dot(fromCentre, dir);
    float c = dot(fromCentre, fromCentre) - 1.0;
    float D = b * b - c;
    if (D <= 0.0 || b >= 0.0)
        discard;
    vec3 p = dir * (c / (-b + sqrt(D)));
    p -= dir * (0.05 * camera.metersToUnits); // just in front of the ground
    gl_FragDepth = camera.nearPlane / -p.z;
    vec3 up = normalize(p - camera.earthCenter.xyz);
    vec2 gradientMeters = vec2(dFdx(p.z), dFdy(p.z)) * camera.unitsToMeters;
    waterSurface = uvec4(packUnorm4x8(vec4(1.0, 0.1, 0.0, 0.0)), encodeNormal(up), packHalf2x16(gradientMeters),
                         packHalf2x16(vec2(3.0, 1.0)));
}
