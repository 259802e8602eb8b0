// Bridge decks and supports into the G-buffer: the material (multi-layer) at metre coordinates, specular 0.04,
// alpha 1. BRIDGE_MATERIAL_ID is 4 for decks, 5 for supports.
layout(location = 0) out vec4 outEmission;
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

uniform bool usePlainColor = false;

in BridgeFragment
{
    vec2 texCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat int material;
}
fIn;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);

void main()
{
    vec3 albedo;
    vec3 tangentNormal = vec3(0.0, 0.0, 1.0);
    float roughness = 1.0;
    if (usePlainColor) {
        albedo = getAlbedoLastLod(fIn.material, 0);
    } else {
        MaterialSample s;
        getMultiLayerMaterialSample(fIn.texCoord, fIn.material, 0, s);
        albedo = s.albedo;
        roughness = s.roughness;
        tangentNormal = s.normal;
    }
    vec3 n = normalize(mat3(fIn.tangent, fIn.bitangent, fIn.normal) * tangentNormal);
    vec2 gradient = vec2(dFdxCoarse(fIn.viewDepth), dFdyCoarse(fIn.viewDepth));
    outEmission = vec4(0.0, 0.0, 0.0, 1.0);
    outSurface = packGBuffer(n, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), uint(BRIDGE_MATERIAL_ID),
                             vec4(vec3(0.04), 1.0 - roughness));
    outVelocity = vec2(0.0);
}
