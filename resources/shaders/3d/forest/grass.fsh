// Grass into the G-buffer: the kind's material (a layer chosen by the plant), alpha-tested at 0.5, tinted; lit with
// the ground's normal plus the material's tangent normal in the blade's frame; material id 3 with specular 0.04,
// roughness 1 and a self shadow that darkens the blade's foot.
// Needs deferred_header.glsl and materialHeader.glsl; links the material library, gBuffer_func.glsl and
// colorSpaces.glsl.
in GrassFragment
{
    vec2 uv;
    vec3 normal;
    vec3 across;
    vec3 along;
    vec3 tint;
    float mask;
    float viewDepth;
    flat int material;
    flat uint randomIndex;
}
gIn;

layout(location = 0) out vec4 emission;
layout(location = 1) out uvec4 packedSurface;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);

void main()
{
    int m = gIn.material;
    int layer = int(gIn.randomIndex % uint(max(getMaterialLayerCount(m), 1)));
    vec4 albedo = getAlbedoChannel(gIn.uv, m, layer);
    if (albedo.a < 0.5)
        discard;
    vec3 colour = clamp(albedo.rgb * gIn.tint, 0.0, 1.0);
    vec3 n = gIn.normal;
    if (hasNormalMap(m)) {
        vec4 unused;
        vec3 t;
        getMaterialSampleLeaf(gIn.uv, m, layer, unused, t);
        n += t.x * normalize(gIn.across) + t.y * normalize(gIn.along);
    }
    n = normalize(n);
    vec2 gradient = vec2(dFdxCoarse(gIn.viewDepth), dFdyCoarse(gIn.viewDepth));
    float selfShadow = max(0.75 - 1.5 * gIn.uv.y, 0.0) * gIn.mask;
    emission = vec4(0.0, 0.0, 0.0, 1.0);
    packedSurface = packGBuffer(n, gradient, linearToSRGB(colour), 3u, vec4(0.04, selfShadow, 0.0, 0.0));
}
