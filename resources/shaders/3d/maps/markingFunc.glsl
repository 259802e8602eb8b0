// What the marking programs share: the underlying normal of the texel and the outputs of a marking sample over
// it (premultiplied colour, the normal blended where the material has a normal map, surface data).
layout(binding = 5) uniform sampler2DMS normals;
layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outNormal;
layout(location = 2) out vec4 outSurfaceData;

vec3 blendNormals(vec3 n1, vec3 n2, float f);

// n is the marking's normal in the tile frame; bump the surface data's second value before the coverage.
void writeMarking(int m, vec3 albedo, vec3 n, float roughness, float bump, float alpha)
{
    vec4 under = texelFetch(normals, ivec2(gl_FragCoord.xy), 0);
    vec3 normal = vec3(under.xy, under.w);
    if (hasNormalMap(m))
        normal = blendNormals(normal, n, alpha);
    outColor = vec4(albedo * alpha, alpha);
    outNormal = vec4(normal.xy, 0.0, normal.z);
    outSurfaceData = vec4(1.0 - roughness, bump, 0.0, 1.0) * alpha;
}
