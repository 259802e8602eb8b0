// Quad roofs and their gable and side walls into the G-buffer: the material at metre coordinates with a decal (the
// wall decal on walls, the roof decal on roof faces) and, in winter, snow on the roof faces.
layout(location = 0) out vec4 outEmission;
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

layout(binding = 20) uniform sampler2D wallDecals;
layout(binding = 21) uniform sampler2D roofDecals;
uniform bool usePlainColor = false;
uniform bool winterMode = false;

in RoofFragment
{
    vec2 texCoord;
    vec2 decalCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat float alpha;
    flat int material;
    flat int isRoof;
    flat int randomIndex;
    flat float snow;
}
fIn;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);
void snowBlend(vec2 uv, float k, inout vec3 albedo, inout vec3 normal);

void main()
{
    vec3 albedo, emission = vec3(0.0), specular = vec3(0.04);
    vec3 tangentNormal = vec3(0.0, 0.0, 1.0);
    float roughness = 1.0;
    if (usePlainColor) {
        albedo = getAlbedoLastLod(fIn.material, fIn.randomIndex);
    } else {
        MaterialSample s;
        getMaterialSample(fIn.texCoord / getTextureMeterSize(fIn.material), fIn.material, fIn.randomIndex, s);
        vec4 decal = fIn.isRoof != 0 ? texture(roofDecals, fIn.decalCoord) : texture(wallDecals, fIn.decalCoord);
        albedo = mix(s.albedo, decal.rgb, 0.5 * decal.a);
        emission = s.emission;
        specular = s.specular;
        roughness = s.roughness;
        tangentNormal = s.normal;
        if (winterMode && fIn.isRoof != 0)
            snowBlend(fIn.texCoord, fIn.snow, albedo, tangentNormal);
    }
    vec3 n = normalize(mat3(fIn.tangent, fIn.bitangent, fIn.normal) * tangentNormal);
    vec2 gradient = vec2(dFdxCoarse(fIn.viewDepth), dFdyCoarse(fIn.viewDepth));
    outEmission = vec4(emission, fIn.alpha);
    outSurface = packGBuffer(n, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), 9u, vec4(specular, 1.0 - roughness));
    outVelocity = vec2(0.0);
}
