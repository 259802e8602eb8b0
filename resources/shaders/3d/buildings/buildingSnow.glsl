// Snow over a roof by height blending: the roof's luminance against the snow's height, weighted by the snow factor k.
// The snow is the material snowMaterial (none: plain white and flat).
#ifndef BUILDING_SNOW_GLSL
#define BUILDING_SNOW_GLSL
uniform int snowMaterial = -1;

void snowBlend(vec2 uv, float k, inout vec3 albedo, inout vec3 normal)
{
    const vec3 Y = vec3(0.212671, 0.715160, 0.072169);
    vec3 snowAlbedo = vec3(0.9);
    vec3 snowNormal = vec3(0.0, 0.0, 1.0);
    float snowHeight = 0.5;
    if (snowMaterial >= 0) {
        MaterialSample s;
        getMaterialSample(uv / getTextureMeterSize(snowMaterial), snowMaterial, 0, s, true);
        snowAlbedo = s.albedo;
        snowNormal = s.normal;
        snowHeight = s.height;
    }
    float a1 = 1.0 - k, a2 = k;
    float t1 = dot(albedo, Y), t2 = dot(vec3(snowHeight), Y);
    float m = max(t1 + a1, t2 + a2) - 0.19;
    float b1 = max(t1 + a1 - m, 0.0), b2 = max(t2 + a2 - m, 0.0);
    float f = clamp(b2 / max(b1 + b2, 1e-6), 0.0, 1.0);
    albedo = mix(albedo, snowAlbedo, f);
    vec3 r = normal, s = snowNormal;
    normal = normalize(vec3(mix(r.xy * s.z, s.xy * r.z, f), r.z * s.z));
}
#endif
