// The moon's sphere, lit by the sun: fragments of the square outside the sphere's disc are discarded.
#define MOON_RADIUS_METERS (2.0 * 1737100.0)

in vec3 moonCameraPosition;
in vec2 moonUV;
layout(binding = 6) uniform sampler2D moonTexture;
layout(location = 0) out vec4 colour;

void main()
{
    vec3 p0 = camera.moonDirection.xyz * camera.moonDirection.w;
    float r = MOON_RADIUS_METERS * camera.metersToUnits;
    vec3 v = normalize(moonCameraPosition);
    float b = dot(v, -p0);
    float c = dot(p0, p0) - r * r;
    float D = b * b - c;
    if (D <= 0.0 || (b > 0.0 && c > 0.0))
        discard;
    float t1 = b < 0.0 ? c / (-b + sqrt(D)) : -b - sqrt(D);
    vec3 q = t1 * v;
    vec3 n = normalize(q - p0);
    vec3 sunPosition = camera.sunDirection.xyz * camera.sunDirection.w;
    vec3 l = normalize(sunPosition - q);
    const float S = 135000.0 * PI * 1e-5;
    vec3 albedo = texture(moonTexture, moonUV).rgb;
    colour = vec4(albedo * globalSettings.moonLuminanceIntensityFactor * max(0.0, dot(n, l)) * S / PI, 1.0);
}
