// The conversions behind the model resources, free of GL: a material record assembled into its properties, the GPU
// material record built from them, a light record turned into the GPU light record with its reach and its
// distribution texels. CModelResources puts them into the shared tables.
#pragma once

#include "net/ObjectModelRecords.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/ResourceEntries.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <functional>

// Four unsigned normalised bytes in memory order red, green, blue, alpha (the shaders' unpackUnorm4x8).
quint32 packUnorm4x8(float r, float g, float b, float a);
// A colour's red, green and blue (clamped to [0, 1]) from sRGB to linear, packed with the given alpha.
quint32 packLinearColour(const QColor& colour, float alpha);
double srgbToLinear(double c);

// One property of an assembled material: its value (a float, or a packed colour with intensity for emission) and
// the texture its record describes.
struct SMaterialPropertyEntry
{
    float value = 0.0f;
    quint32 colour = 0; // packed, kinds 20, 22 and 30
    bool hasTexture = false;
    quint32 textureFlags = 0; // the texture record's flags (alpha uses, greyscale, stochastic data)
    STextureData texture;

    bool textureHas(quint32 flag) const { return hasTexture && (textureFlags & flag) != 0; }
};

// Material flag bits after assembly (the record's bits 2, 4, 5, 6, 7, 8 moved to 1, 3, 4, 5, 6, 7).
namespace assembledflags
{
constexpr quint32 kFaceNormals = 1u << 1;
constexpr quint32 kTwoSided = 1u << 3;
constexpr quint32 kStochastic = 1u << 4;
constexpr quint32 kStochasticByHeight = 1u << 5;
constexpr quint32 kOriented = 1u << 6;
constexpr quint32 kMeterUV = 1u << 7;
} // namespace assembledflags

struct SAssembledMaterial
{
    quint32 flags = 0;
    float textureMeterSize = 1.0f;
    QMap<int, SMaterialPropertyEntry> properties; // by property kind
};

// Reads a material's properties and the textures they describe, adds the defaults (specular 0.04 grey with alpha 0,
// roughness 1.0) and gives roughness to kind 23 from kind 31 when both are present. Kinds that have no effect on
// the GPU record (22's texture, 26, 27, unknown kinds) build no texture. False, with a reason, when a property or a
// texture cannot be read (the model is then dropped whole); levels that cannot be used are reported in warnings.
// Each texture may decode to at most maxTextureBytes; with budget given, all textures together at most *budget,
// which shrinks by what each one decodes (checked before it is decoded).
bool assembleMaterial(const SMaterialRecord& record, SAssembledMaterial& material, QString* error = nullptr,
                      QString* warnings = nullptr, qint64 maxTextureBytes = modelrecords::kMaxTextureBytes,
                      qint64* budget = nullptr);
// Bytes of texels a texture's data holds (all levels and layers).
qint64 textureDataBytes(const STextureData& data);

// The textures of one property of one material: the texture itself, and with stochastic data its look-up table and
// its colour-space vectors (three items).
using MaterialTextureSource =
    std::function<QList<STextureItem>(quint8 kind, const SMaterialPropertyEntry& entry, bool stochastic)>;

struct SMaterialRecords
{
    Material gpu;      // the material buffer's record; stochasticIndex still -1
    SModelEntry entry; // the slot's entry (not loaded)
    bool stochastic = false;
    StochasticMaterial stochasticRecord;
};

// The GPU record and the slot entry of material index of a model of materialCount materials. Textures come from
// source in the order albedo, normal, emission, roughness, transparency, height; a map whose texture has no handle
// is left out (its flag is not set), so a texture that could not be made never reads handle 0.
SMaterialRecords buildMaterialRecords(const SAssembledMaterial& material, int index, int materialCount,
                                      const MaterialTextureSource& source);

// ---------------------------------------------------------------- lights

constexpr int kLightDistributionTexels = 32;

struct SLightConversion
{
    Light gpu;
    float boxMin[3] = {0, 0, 0}; // the entry's box: the GPU box scaled by the maximum range
    float boxMax[3] = {0, 0, 0};
    int distributionLayers = 0;        // 0: no distribution texture
    QVector<float> distributionTexels; // kLightDistributionTexels a layer, layer after layer
};

// The GPU light of a record and its distributions (as many as its distribution mode reads: none, one, or two).
SLightConversion convertLight(const SLightRecord& record, const QVector<SLightDistribution>& distributions);
// A distribution's relative intensity at an angle (degrees): 0 outside [minAngle, maxAngle], else its samples
// interpolated linearly.
float lightDistributionAt(const SLightDistribution& distribution, double degrees);
