#pragma once

// The GPU records of the shared resource tables, laid out as the shaders declare them: Material (uniform block
// MaterialBlock, std140, binding 9), StochasticMaterial (storage block StochasticMaterialBlock, std430,
// binding 31), Light (uniform block LightDataUniformBlock, std140, binding 8) and BBox (storage block BBoxBlock,
// std430, binding 10). The writers copy them byte for byte into persistently mapped buffers.

#include <QtGlobal>

#include <cstddef>

// Material flag bits.
enum MaterialFlag : quint32
{
    FACE_NORMAL_FLAG = 1u << 0,
    TWO_SIDED_FLAG = 1u << 1,
    ROUGHNESS_MAP_FLAG = 1u << 2,
    NORMAL_MAP_FLAG = 1u << 3,
    OPACITY_MAP_FLAG = 1u << 4,
    EMISSION_MAP_FLAG = 1u << 5,
    HEIGHT_MAP_FLAG = 1u << 6,
    ALPHA_AS_ROUGHNESS_FLAG = 1u << 7,
    ALPHA_AS_OPACITY_FLAG = 1u << 8,
    ALBEDO_MAP_FLAG = 1u << 9,
    ALPHA_AS_HEIGHT_FLAG = 1u << 10,
    STOCHASTIC_BY_HEIHGT_FLAG = 1u << 11,
    ORIENTED_MATERIAL_FLAG = 1u << 12,
    METALNESS_MAP_FLAG = 1u << 13,
    AMBIENT_OCCLUSION_MAP_FLAG = 1u << 14,
    ALPHA_AS_AO_FLAG = 1u << 15,
    GRAYSCALE_ALBEDO_FLAG = 1u << 16,
    METER_UV_FLAG = 1u << 17
};

// Light types and flag bits.
enum LightType : qint32
{
    SPHERE_LIGHT = 0,
    CONE_LIGHT = 1,
    FRUSTUM_LIGHT = 2,
    HALF_SPHERE_LIGHT = 3
};

enum LightFlag : quint32
{
    USE_DISTRIBUTION_FLAG = 1u << 0,
    AUTO_SWITCH_OFF_FLAG = 1u << 1,
    USE_DISTRIBUTION_2D = 1u << 2,
    HIDE_LIGHT_IMPOSTER = 1u << 3,
    CULL_Y_FLAG = 1u << 4,
    CULL_Z_FLAG = 1u << 5
};

// One material slot (128 bytes). Colours are packed unorm RGBA bytes; the eight maps are bindless handles of
// 2D-array textures.
struct Material
{
    quint32 flags = 0;
    quint32 albedoColor = 0;
    quint32 specularColor = 0;
    quint32 emissionColor = 0;
    float roughness = 0.0f;
    float opacity = 0.0f;
    float emissionIntensity = 0.0f;
    float heightFactor = 0.0f;
    float scaleFactor[2] = {0.0f, 0.0f};
    float padding0[2] = {0.0f, 0.0f};
    qint32 stochasticIndex = -1; // -1: not stochastic
    qint32 numExtraLayers = 0;
    qint32 maxArrayLayers = 0;
    qint32 padding1 = 0;
    quint64 albedoMap = 0;
    quint64 specularMap = 0;
    quint64 roughnessMap = 0;
    quint64 normalMap = 0;
    quint64 opacityMap = 0;
    quint64 emissionMap = 0;
    quint64 heightMap = 0;
    quint64 ambientOcclusionMap = 0;
};

// The stochastic texturing handles of one material (64 bytes): 1D arrays of colour-space vectors and 2D arrays
// of inverse transforms.
struct StochasticMaterial
{
    quint64 albedoColorSpaceVectors = 0;
    quint64 heightColorSpaceVectors = 0;
    quint64 albedoMapTinv = 0;
    quint64 heightMapTinv = 0;
    quint64 roughnessMapTinv = 0;
    quint64 normalMapTinv = 0;
    quint64 roughnessColorSpaceVectors = 0;
    quint64 normalColorSpaceVectors = 0;
};

// One light (80 bytes).
struct Light
{
    float cosAngles[2] = {0.0f, 0.0f};
    float minRange = 0.0f;
    float maxRange = 0.0f;
    float bboxMin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float bboxMax[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    qint32 type = SPHERE_LIGHT;
    quint32 flags = 0;
    quint32 color = 0; // packed unorm RGBA
    float intensity = 0.0f;
    quint64 distribution = 0; // handle of a 1D-array texture, 0: none
    float reserve[2] = {0.0f, 0.0f};
};

// The bounding box of one mesh of the mesh pool (32 bytes; each vec3 padded to 16 bytes).
struct BBox
{
    float min[3] = {0.0f, 0.0f, 0.0f};
    float padding0 = 0.0f;
    float max[3] = {0.0f, 0.0f, 0.0f};
    float padding1 = 0.0f;
};

static_assert(sizeof(Material) == 128 && alignof(Material) == 8, "Material layout");
static_assert(offsetof(Material, roughness) == 16 && offsetof(Material, scaleFactor) == 32
                  && offsetof(Material, stochasticIndex) == 48 && offsetof(Material, numExtraLayers) == 52
                  && offsetof(Material, maxArrayLayers) == 56 && offsetof(Material, albedoMap) == 64
                  && offsetof(Material, specularMap) == 72 && offsetof(Material, roughnessMap) == 80
                  && offsetof(Material, normalMap) == 88 && offsetof(Material, opacityMap) == 96
                  && offsetof(Material, emissionMap) == 104 && offsetof(Material, heightMap) == 112
                  && offsetof(Material, ambientOcclusionMap) == 120,
              "Material layout");
static_assert(sizeof(StochasticMaterial) == 64 && offsetof(StochasticMaterial, heightColorSpaceVectors) == 8
                  && offsetof(StochasticMaterial, albedoMapTinv) == 16
                  && offsetof(StochasticMaterial, normalMapTinv) == 40
                  && offsetof(StochasticMaterial, normalColorSpaceVectors) == 56,
              "StochasticMaterial layout");
static_assert(sizeof(Light) == 80 && offsetof(Light, minRange) == 8 && offsetof(Light, maxRange) == 12
                  && offsetof(Light, bboxMin) == 16 && offsetof(Light, bboxMax) == 32 && offsetof(Light, type) == 48
                  && offsetof(Light, flags) == 52 && offsetof(Light, color) == 56 && offsetof(Light, intensity) == 60
                  && offsetof(Light, distribution) == 64 && offsetof(Light, reserve) == 72,
              "Light layout");
static_assert(sizeof(BBox) == 32 && offsetof(BBox, max) == 16, "BBox layout");
static_assert(METER_UV_FLAG == 131072u && GRAYSCALE_ALBEDO_FLAG == 65536u && STOCHASTIC_BY_HEIHGT_FLAG == 2048u,
              "material flag bits");
