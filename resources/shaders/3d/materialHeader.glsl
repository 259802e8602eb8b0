// The shared material table and the declarations of the material sampling library: flags, records, the blocks it
// reads and the functions it offers. A header text placed in front of each shader object of a stage that calls the
// library (after ":/deferred_header.glsl", whose global settings block the library reads); a second copy in one
// object is skipped. The functions live in one library object of the stage: ":/gl/bindless.glsl" (it defines the
// substitute's functions, so it goes into one object only), ":/proceduralTexturing.glsl" for the stochastic forms,
// then ":/materialFunc.glsl" (every form) or ":/getMaterials2.glsl" (the same, and the mean albedo of a multi-layer
// material), optionally followed by ":/getMaterialsStochastic.glsl". A material is named by its index in the
// table.
//
// Fragment stages define BINDLESS_FRAGMENT before the bindless header: they then get the level-of-detail factors
// of the maps and the bias forms. Elsewhere (compute and vertex stages) maps are read at level 0 and a map's
// level-of-detail factor is 0.

#ifndef MATERIAL_HEADER_GLSL
#define MATERIAL_HEADER_GLSL

#define MAX_MATERIAL_COUNT 512

#define FACE_NORMAL_FLAG 1u
#define TWO_SIDED_FLAG 2u
#define ROUGHNESS_MAP_FLAG 4u
#define NORMAL_MAP_FLAG 8u
#define OPACITY_MAP_FLAG 16u
#define EMISSION_MAP_FLAG 32u
#define HEIGHT_MAP_FLAG 64u
#define ALPHA_AS_ROUGHNESS_FLAG 128u
#define ALPHA_AS_OPACITY_FLAG 256u
#define ALBEDO_MAP_FLAG 512u
#define ALPHA_AS_HEIGHT_FLAG 1024u
#define STOCHASTIC_BY_HEIHGT_FLAG 2048u
#define ORIENTED_MATERIAL_FLAG 4096u
#define METALNESS_MAP_FLAG 8192u
#define AMBIENT_OCCLUSION_MAP_FLAG 16384u
#define ALPHA_AS_AO_FLAG 32768u
#define GRAYSCALE_ALBEDO_FLAG 65536u
#define METER_UV_FLAG 131072u

struct Material // 128 bytes
{
    uint flags;
    uint albedoColor;   // packed unorm RGBA, linear
    uint specularColor;
    uint emissionColor;
    float roughness;
    float opacity;
    float emissionIntensity;
    float heightFactor;
    vec2 scaleFactor;   // texture repetitions per metre in u and v
    vec2 padding0;
    int stochasticIndex; // -1: not stochastic
    int numExtraLayers;  // the materials after this one that are laid over it
    int maxArrayLayers;
    int padding1;
    uvec2 albedoMap;     // handles of 2D-array textures
    uvec2 specularMap;
    uvec2 roughnessMap;
    uvec2 normalMap;
    uvec2 opacityMap;
    uvec2 emissionMap;
    uvec2 heightMap;
    uvec2 ambientOcclusionMap;
};

// Words, eight a material, read with materialAt(m) (as the light table in ":/deferred_header.glsl", and for the
// same reason).
layout(std140, binding = 9) uniform MaterialBlock
{
    uvec4 materialWords[MAX_MATERIAL_COUNT * 8];
};
#define MATERIAL_WORD(i, k) materialWords[8 * int(i) + (k)]
#define materialAt(i)                                                                                                 \
    Material(MATERIAL_WORD(i, 0).x, MATERIAL_WORD(i, 0).y, MATERIAL_WORD(i, 0).z, MATERIAL_WORD(i, 0).w,              \
             uintBitsToFloat(MATERIAL_WORD(i, 1).x), uintBitsToFloat(MATERIAL_WORD(i, 1).y),                          \
             uintBitsToFloat(MATERIAL_WORD(i, 1).z), uintBitsToFloat(MATERIAL_WORD(i, 1).w),                          \
             uintBitsToFloat(MATERIAL_WORD(i, 2).xy), uintBitsToFloat(MATERIAL_WORD(i, 2).zw),                        \
             int(MATERIAL_WORD(i, 3).x), int(MATERIAL_WORD(i, 3).y), int(MATERIAL_WORD(i, 3).z),                      \
             int(MATERIAL_WORD(i, 3).w), MATERIAL_WORD(i, 4).xy, MATERIAL_WORD(i, 4).zw, MATERIAL_WORD(i, 5).xy,      \
             MATERIAL_WORD(i, 5).zw, MATERIAL_WORD(i, 6).xy, MATERIAL_WORD(i, 6).zw, MATERIAL_WORD(i, 7).xy,          \
             MATERIAL_WORD(i, 7).zw)

struct StochasticMaterial // 64 bytes
{
    uvec2 albedoColorSpaceVectors; // 1D arrays
    uvec2 heightColorSpaceVectors;
    uvec2 albedoMapTinv;           // 2D arrays
    uvec2 heightMapTinv;
    uvec2 roughnessMapTinv;
    uvec2 normalMapTinv;
    uvec2 roughnessColorSpaceVectors; // 1D arrays
    uvec2 normalColorSpaceVectors;
};

layout(std430, binding = 31) readonly buffer StochasticMaterialBlock
{
    StochasticMaterial stochasticMaterials[];
};

struct MaterialSample
{
    vec3 albedo;
    vec3 emission;
    vec3 normal; // tangent space, z away from the surface
    vec3 specular;
    float height;
    float opacity;
    float roughness;
};

struct MaterialSampleSimple
{
    vec3 albedo;
    vec3 normal;
    vec3 specular;
    float roughness;
};

// How a map is read: 0 with implicit derivatives, 1 with a level bias, 2 with given derivatives.
#define MATERIAL_LOOKUP_IMPLICIT 0
#define MATERIAL_LOOKUP_BIAS 1
#define MATERIAL_LOOKUP_GRAD 2

// ---------------------------------------------------------------- the library (":/materialFunc.glsl")

vec2 getTextureMeterSize(int m);
vec2 getTextureMeterScale(int m);
bool hasHeightMap(int m);
bool hasRoughnessMap(int m);
bool hasNormalMap(int m);
bool materialGrayScale(int m);
bool isMaterialOriented(int m);
int getMaterialLayerCount(int m);
vec4 getAlbedoChannel(vec2 uv, int m, int layer);
vec3 getAlbedoLastLod(int m, int layer);
vec3 getMeanAlbedo(int m, int randomIndex);
vec3 getEmission(int m, vec2 uv, int layer);
float findRoughnessLod(vec2 uv, int m);
void getMaterialSample(vec2 uv, int m, int layer, out MaterialSample s);
void getMaterialSample(vec2 uv, int m, int layer, out MaterialSample s, bool needHeightMap);
void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s);
void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s, bool needHeightMap);
#ifdef BINDLESS_FRAGMENT
void getMaterialSampleBias(vec2 uv, int m, int layer, out MaterialSample s, float bias);
void getMaterialSampleBias(vec2 uv, int m, int layer, out MaterialSample s, bool needHeightMap, float bias);
#endif
void getMaterialSample(vec2 uv, int m, int layer, out MaterialSampleSimple s);
void getMaterialSampleGrad(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSampleSimple s);
void getMaterialSample(vec2 uv, int m, int layer, out MaterialSampleSimple s, inout vec3 emission);
void getMaterialSample(vec2 uv, int m, out MaterialSampleSimple s, inout vec3 emission);
void getMaterialSampleLeaf(vec2 uv, int m, int layer, out vec4 albedoOpacity, out vec3 normal);
void getMultiLayerMaterialSample(vec2 meterUV, int m, int layer, out MaterialSample s, bool needHeightMap);
void getMultiLayerMaterialSample(vec2 meterUV, int m, int layer, out MaterialSample s);

// ":/getMaterials2.glsl" only
vec3 getAlbedoMultiLastLod(int m, int layer);

// ---------------------------------------------------------------- stochastic forms (":/getMaterialsStochastic.glsl")

void getMaterialSampleStochastic(vec2 uv, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s,
                                 bool needHeightMap);
void getMultiLayerStochasticMaterialSample(vec2 meterUV, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s,
                                           bool needHeightMap);
void getMultiLayerStochasticMaterialSample(vec2 meterUV, vec2 ddx, vec2 ddy, int m, int layer, out MaterialSample s);
vec3 getAlbedoMultiStochasticLastLod(int m, int layer);

// ":/proceduralTexturing.glsl"
void triangleGrid(vec2 uv, out float w1, out float w2, out float w3, out ivec2 v1, out ivec2 v2, out ivec2 v3);
vec2 stochasticHash(vec2 v);
vec3 stochasticVector(uvec2 vectors, int layer, int k);
vec3 sampleStochastic(uvec2 inputMap, uvec2 tinv, uvec2 vectors, vec2 uv, int layer, vec2 ddx, vec2 ddy);

#endif
