// Shared fragment work of the object draw programs: G-buffer outputs and the normal-map frame.

layout(location = 0) out vec4 outEmission; // emission, alpha (alpha to coverage)
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv);
vec4 bindlessTexture2DArray(uvec2 h, vec3 c);

// A tangent-space normal into camera space through the cotangent frame of the screen derivatives; the vertex normal
// where the frame is degenerate.
vec3 applyNormalMap(vec3 n, vec3 position, vec2 uv, vec3 mapNormal)
{
    vec3 dp1 = dFdx(position);
    vec3 dp2 = dFdy(position);
    vec2 duv1 = dFdx(uv);
    vec2 duv2 = dFdy(uv);
    vec3 dp2perp = cross(dp2, n);
    vec3 dp1perp = cross(n, dp1);
    vec3 t = dp2perp * duv1.x + dp1perp * duv2.x;
    vec3 b = dp2perp * duv1.y + dp1perp * duv2.y;
    float m = max(dot(t, t), dot(b, b));
    if (!(m > 1e-30))
        return n;
    float invmax = inversesqrt(m);
    return normalize(mat3(t * invmax, b * invmax, n) * mapNormal);
}

void writeObjectSurface(vec3 emission, float alpha, vec3 normal, vec3 position, vec3 albedo, vec3 specular,
                        float roughness, uint materialId, vec2 velocity)
{
    vec2 depthGradient = vec2(dFdx(-position.z), dFdy(-position.z)) * camera.unitsToMeters;
    outEmission = vec4(emission, alpha);
    outSurface = packGBuffer(normal, depthGradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), materialId,
                             vec4(specular, 1.0 - roughness));
    outVelocity = velocity;
}
