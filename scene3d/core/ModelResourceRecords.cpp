/*
 * Turns material and light records into the structures the shaders read. A material goes through
 * two steps: assembleMaterial decodes its properties, builds texture data within a byte budget and
 * fills in defaults, then buildMaterialRecords turns that result into flags, factors and texture
 * handles obtained from a callback. Lights take one step, convertLight, which also derives their
 * bounds and samples their distribution curves. The colour and packing helpers serve both paths,
 * so a change to them alters materials and lights alike.
 */
#include "scene3d/core/ModelResourceRecords.h"

#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;
// Candela to the shaders' intensity unit, for lights and emission.
constexpr float kIntensityScale = 3.141592e-5f;

// Maps 0..1 to 0..255 with rounding, so 0.5 gives 127.5 and then 128. The negated test also sends
// NaN to 0, which an ordinary "v <= 0" would let through to the conversion.
quint8 unorm8(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return quint8(std::lround(v * 255.0f));
}

// NaN fails both comparisons and comes out unchanged; unorm8 then turns it into 0 when the value
// is packed.
float clamp01(double v)
{
    return float(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
}

void fail(QString* error, const QString& reason)
{
    // The first reason wins: text already in the string is kept, so a caller that reuses the
    // string must clear it first. A null pointer means that the caller wants no reason.
    if (error && error->isEmpty())
        *error = reason;
}

// Specular is not among these kinds, so assembleMaterial takes only a colour from it, even when
// its record has texture layers.
bool usesTexture(int kind)
{
    switch (kind) {
    case AlbedoProperty:
    case NormalMapProperty:
    case EmissionProperty:
    case RoughnessProperty:
    case RoughnessOverrideProperty:
    case TransparencyProperty:
    case HeightMapProperty:
        return true;
    default:
        return false;
    }
}

// Kinds 20, 22 and 30 have a texture whenever the record has layers; the others only when its source kind is
// not 0 as well.
bool recordHasTexture(int kind, const STextureRecord& texture)
{
    if (texture.layers.isEmpty())
        return false;
    if (kind == AlbedoProperty || kind == SpecularProperty || kind == EmissionProperty)
        return true;
    return texture.sourceKind() != 0;
}
} // namespace

// The standard sRGB curve: linear near black, a power above it. A component of 0.5 becomes about
// 0.214.
double srgbToLinear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Red goes into the lowest byte and alpha into the highest, so (1, 0, 0, 1) packs to 0xFF0000FF.
quint32 packUnorm4x8(float r, float g, float b, float a)
{
    return quint32(unorm8(r)) | (quint32(unorm8(g)) << 8) | (quint32(unorm8(b)) << 16) | (quint32(unorm8(a)) << 24);
}

// Only the three colour components are linearised. Alpha is stored as given, since it carries a
// plain factor such as opacity or a percentage, not a colour.
quint32 packLinearColour(const QColor& colour, float alpha)
{
    return packUnorm4x8(float(srgbToLinear(clamp01(colour.redF()))), float(srgbToLinear(clamp01(colour.greenF()))),
                        float(srgbToLinear(clamp01(colour.blueF()))), alpha);
}

// Counts all mip levels plus the stochastic table and vectors, because assembleMaterial charges
// this sum to the budget. The vector count is widened before the multiplication so that the
// product is computed in 64 bits.
qint64 textureDataBytes(const STextureData& data)
{
    qint64 bytes = 0;
    for (const QByteArray& level : data.levels)
        bytes += level.size();
    return bytes + data.stochasticTable.size() + qint64(data.stochasticVectors.size()) * qint64(sizeof(QVector3D));
}

// On failure the material is reset to empty, so a caller never sees a half-filled one. The budget
// may be null; otherwise it is lowered in place by each texture built, which lets successive calls
// share one allowance. What was taken before a failure is not given back.
bool assembleMaterial(const SMaterialRecord& record, SAssembledMaterial& material, QString* error, QString* warnings,
                      qint64 maxTextureBytes, qint64* budget)
{
    material = SAssembledMaterial();
    const quint32 f = record.flags;
    // Translates flag by flag instead of copying the word, so the record's bits and the assembled
    // bits need not have the same positions.
    auto moved = [&](quint32 from, quint32 to) { return (f & from) ? to : 0u; };
    material.flags = moved(materialrecord::kFaceNormals, assembledflags::kFaceNormals)
                     | moved(materialrecord::kTwoSided, assembledflags::kTwoSided)
                     | moved(materialrecord::kStochastic, assembledflags::kStochastic)
                     | moved(materialrecord::kStochasticByHeight, assembledflags::kStochasticByHeight)
                     | moved(materialrecord::kOriented, assembledflags::kOriented)
                     | moved(materialrecord::kMeterUV, assembledflags::kMeterUV);
    material.textureMeterSize = record.textureMeterSize;

    for (const SMaterialProperty& property : record.properties) {
        const int kind = property.kind;
        SMaterialPropertyValue value;
        QString reason;
        if (!readMaterialProperty(property.kind, property.data, value, &reason)) {
            // For these kinds an unreadable property fails the whole material. The middle test is
            // a numeric range, so renumbering the property kinds can change which failures are
            // fatal.
            if (kind == AlbedoProperty || kind == SpecularProperty || kind == EmissionProperty
                || (kind >= RoughnessProperty && kind <= TransparencyProperty) || kind == RoughnessOverrideProperty) {
                fail(error, QStringLiteral("property %1: %2").arg(kind).arg(reason));
                material = SAssembledMaterial();
                return false;
            }
            continue; // other kinds are ignored
        }
        SMaterialPropertyEntry entry;
        switch (kind) {
        case AlbedoProperty:
        case SpecularProperty:
            entry.colour = packLinearColour(value.colour, clamp01(value.colour.alphaF()));
            break;
        case EmissionProperty:
            entry.value = value.intensity;
            // The percentage travels in the alpha byte: 50 becomes 0.5 and is stored as 128. The
            // intensity stays unscaled here and is converted in buildMaterialRecords.
            entry.colour = packLinearColour(value.colour, float(value.percent) / 100.0f);
            break;
        default:
            entry.value = value.value;
            break;
        }
        if (usesTexture(kind) && recordHasTexture(kind, value.texture)) {
            QString reasonTexture;
            // The tighter of the two limits applies. With a maximum of 100 bytes and 30 left in
            // the budget, the texture may take 30, and a failure then mentions the budget in its
            // reason.
            const qint64 limit = budget ? qMin(maxTextureBytes, *budget) : maxTextureBytes;
            if (!buildTextureData(value.texture, entry.texture, &reasonTexture, warnings, limit)) {
                if (budget && limit < maxTextureBytes)
                    reasonTexture += QStringLiteral(" (what is left of the answer's budget)");
                fail(error, QStringLiteral("property %1: %2").arg(kind).arg(reasonTexture));
                material = SAssembledMaterial();
                return false;
            }
            if (budget)
                *budget -= textureDataBytes(entry.texture);
            entry.hasTexture = true;
            entry.textureFlags = value.texture.flags;
        }
        // A later property of the same kind replaces the earlier entry, though the texture of both
        // has been charged to the budget.
        material.properties.insert(kind, entry);
    }

    // Default reflectance of 4 percent: 0.04 * 255 = 10.2, so each colour byte is 10 and the
    // packed value is 0x000A0A0A.
    if (!material.properties.contains(SpecularProperty)) {
        SMaterialPropertyEntry specular;
        specular.colour = packUnorm4x8(0.04f, 0.04f, 0.04f, 0.0f);
        material.properties.insert(SpecularProperty, specular);
    }
    if (material.properties.contains(RoughnessOverrideProperty)) {
        // The whole entry is copied, texture and flags included, so later code needs to look only
        // at RoughnessProperty. This must follow the loop, because the two kinds can arrive in
        // either order.
        material.properties.insert(RoughnessProperty, material.properties.value(RoughnessOverrideProperty));
    } else if (!material.properties.contains(RoughnessProperty)) {
        SMaterialPropertyEntry roughness;
        // Without any roughness property the surface is fully rough.
        roughness.value = 1.0f;
        material.properties.insert(RoughnessProperty, roughness);
    }
    return true;
}

// Expects a material completed by assembleMaterial. The source callback turns texture data into
// items with handles; a kind for which it returns nothing, or a first handle of 0, is treated as
// untextured.
SMaterialRecords buildMaterialRecords(const SAssembledMaterial& material, int index, int materialCount,
                                      const MaterialTextureSource& source)
{
    SMaterialRecords out;
    Material& m = out.gpu;
    SModelEntry& entry = out.entry;
    // 255 means that the slot has no item of this kind; texturesOf replaces it when a texture is
    // appended.
    entry.firstAlbedoItem = 255;
    entry.firstNormalItem = 255;
    entry.textureMeterSize = material.textureMeterSize;
    out.stochastic = (material.flags & assembledflags::kStochastic) != 0;

    const quint32 f = material.flags;
    if (f & assembledflags::kFaceNormals)
        m.flags |= FACE_NORMAL_FLAG;
    if (f & assembledflags::kTwoSided)
        m.flags |= TWO_SIDED_FLAG;
    if (f & assembledflags::kStochasticByHeight)
        m.flags |= STOCHASTIC_BY_HEIHGT_FLAG;
    if (f & assembledflags::kOriented)
        m.flags |= ORIENTED_MATERIAL_FLAG;
    if (f & assembledflags::kMeterUV)
        m.flags |= METER_UV_FLAG;

    const float inverseMeters = 1.0f / material.textureMeterSize;
    m.scaleFactor[0] = inverseMeters;
    m.scaleFactor[1] = inverseMeters;
    int maxLayers = 1;

    // The texture items of a kind appended to the slot's list; the first item's handle, 0 when there is none.
    auto texturesOf = [&](int kind, bool stochasticKind, quint8* firstItem, QList<STextureItem>* items) -> quint64 {
        const auto it = material.properties.constFind(kind);
        if (it == material.properties.constEnd() || !it->hasTexture)
            return 0;
        // Three conditions must agree: the material is stochastic, the caller allows it for this
        // kind, and the texture has the extra data. Emission and transparency pass false, so they
        // get plain textures.
        const bool stochastic = out.stochastic && stochasticKind && it->texture.hasStochasticData;
        const QList<STextureItem> made = source(quint8(kind), *it, stochastic);
        if (made.isEmpty() || made.first().handle == 0)
            return 0;
        // Taken before the append, so it is the index of the first new item. The cap at 254 keeps
        // 255 free for "no item".
        if (firstItem)
            *firstItem = quint8(qMin(entry.textures.size(), 254));
        entry.textures += made;
        if (items)
            *items = made;
        maxLayers = qMax(maxLayers, it->texture.layers);
        // Keeps texels square: a 1024 x 512 texture with a meter size of 2 gives factors 0.5 and 2
        // / 2 = 1, so it spans 2 m by 1 m. Each further texture overwrites this, so the last one
        // taken in decides.
        m.scaleFactor[1] = float(it->texture.width) / float(it->texture.height) / material.textureMeterSize;
        return made.first().handle;
    };
    auto stochasticHandles = [](const QList<STextureItem>& items, quint64* tinv, quint64* vectors) {
        // Item 0 is the texture itself, item 1 its inverse table and item 2 its colour space
        // vectors. A shorter list leaves the record's two handles as they were.
        if (items.size() >= 3) {
            *tinv = items[1].handle;
            *vectors = items[2].handle;
        }
    };
    const SMaterialPropertyEntry none;
    const SMaterialPropertyEntry& albedo =
        material.properties.contains(AlbedoProperty) ? material.properties[AlbedoProperty] : none;
    StochasticMaterial& s = out.stochasticRecord;

    // Albedo.
    m.albedoColor = albedo.colour;
    QList<STextureItem> items;
    if (const quint64 h = texturesOf(AlbedoProperty, true, &entry.firstAlbedoItem, &items)) {
        m.albedoMap = h;
        m.flags |= ALBEDO_MAP_FLAG;
        if (albedo.textureHas(texrecord::kGreyscale))
            m.flags |= GRAYSCALE_ALBEDO_FLAG;
        // The alpha channel gets at most one meaning. When several flags are set, the first in
        // this chain wins: opacity, roughness, height, then ambient occlusion.
        if (albedo.textureHas(texrecord::kAlphaAsOpacity))
            m.flags |= ALPHA_AS_OPACITY_FLAG;
        else if (albedo.textureHas(texrecord::kAlphaAsRoughness))
            m.flags |= ALPHA_AS_ROUGHNESS_FLAG;
        else if (albedo.textureHas(texrecord::kAlphaAsHeight))
            m.flags |= ALPHA_AS_HEIGHT_FLAG;
        else if (albedo.textureHas(texrecord::kAlphaAsAO))
            m.flags |= ALPHA_AS_AO_FLAG;
        stochasticHandles(items, &s.albedoMapTinv, &s.albedoColorSpaceVectors);
    }
    // Normal map.
    items.clear();
    if (const quint64 h = texturesOf(NormalMapProperty, true, &entry.firstNormalItem, &items)) {
        m.normalMap = h;
        m.flags |= NORMAL_MAP_FLAG;
        stochasticHandles(items, &s.normalMapTinv, &s.normalColorSpaceVectors);
    }
    // Specular: the colour only.
    m.specularColor = material.properties.value(SpecularProperty).colour;
    // Emission.
    if (material.properties.contains(EmissionProperty)) {
        const SMaterialPropertyEntry& emission = material.properties[EmissionProperty];
        m.emissionIntensity = emission.value * kIntensityScale;
        m.emissionColor = emission.colour;
        if (const quint64 h = texturesOf(EmissionProperty, false, nullptr, nullptr)) {
            m.emissionMap = h;
            m.flags |= EMISSION_MAP_FLAG;
        }
    }
    // Roughness (kind 31 already stands in kind 23 when it was given).
    m.roughness = material.properties.value(RoughnessProperty).value;
    items.clear();
    if (const quint64 h = texturesOf(RoughnessProperty, true, nullptr, &items)) {
        m.roughnessMap = h;
        m.flags |= ROUGHNESS_MAP_FLAG;
        stochasticHandles(items, &s.roughnessMapTinv, &s.roughnessColorSpaceVectors);
    }
    // Transparency.
    if (material.properties.contains(TransparencyProperty)) {
        // The record stores transparency and the shader takes opacity: 0.25 becomes 0.75. The
        // map's handle is passed on without such an inversion.
        m.opacity = 1.0f - material.properties[TransparencyProperty].value;
        if (const quint64 h = texturesOf(TransparencyProperty, false, nullptr, nullptr)) {
            m.opacityMap = h;
            m.flags |= OPACITY_MAP_FLAG;
        }
    }
    // Height.
    if (material.properties.contains(HeightMapProperty)) {
        m.heightFactor = material.properties[HeightMapProperty].value;
        items.clear();
        if (const quint64 h = texturesOf(HeightMapProperty, true, nullptr, &items)) {
            m.heightMap = h;
            m.flags |= HEIGHT_MAP_FLAG;
            stochasticHandles(items, &s.heightMapTinv, &s.heightColorSpaceVectors);
        }
    }

    m.maxArrayLayers = maxLayers;
    // Only the first of several materials carries the count of the others: with three materials,
    // index 0 gets 2 and the rest get 0.
    m.numExtraLayers = (index == 0 && materialCount > 1) ? materialCount - 1 : 0;
    // No index is assigned here, even to a stochastic material; its record goes back to the caller
    // in stochasticRecord, with the stochastic flag beside it.
    m.stochasticIndex = -1;
    entry.alphaAsOpacity = (m.flags & ALPHA_AS_OPACITY_FLAG) ? 1 : 0;
    entry.reserved = 0;
    entry.loaded = 0;
    return out;
}

// ---------------------------------------------------------------- lights

float lightDistributionAt(const SLightDistribution& d, double degrees)
{
    // Samples are taken as evenly spaced from minAngle to maxAngle. With three samples over 0 to
    // 90, an angle of 60 gives position 1.33 and so two thirds of sample 1 plus one third of
    // sample 2. Outside the range, or with no samples, the result is 0.
    const int n = d.samples.size();
    if (n == 0 || degrees < d.minAngle || degrees > d.maxAngle)
        return 0.0f;
    const double span = double(d.maxAngle) - double(d.minAngle);
    // A range of zero width would divide by zero, so it uses the first sample.
    const double position = span > 0.0 ? (degrees - d.minAngle) / span * (n - 1) : 0.0;
    const double base = std::floor(position);
    const int i0 = qBound(0, int(base), n - 1);
    // At maxAngle the upper neighbour would lie one past the end; the bound folds it back onto the
    // last sample.
    const int i1 = qBound(0, int(base) + 1, n - 1);
    const double t = position - base;
    return float(d.samples[i0] * (1.0 - t) + d.samples[i1] * t);
}

SLightConversion convertLight(const SLightRecord& record, const QVector<SLightDistribution>& distributions)
{
    SLightConversion out;
    Light& l = out.gpu;
    int type = record.shape();
    const bool halfSpace1 = isHalfSpaceAngle(record.angle1);
    const bool halfSpace2 = isHalfSpaceAngle(record.angle2);
    // Both angles must be half-space angles. With only one, the light keeps its type and that
    // angle simply gets a cosine of 0 below.
    if ((type == CONE_LIGHT || type == FRUSTUM_LIGHT) && halfSpace1 && halfSpace2)
        type = HALF_SPHERE_LIGHT;
    l.type = type;

    const quint32 f = record.flags;
    const int mode = record.distributionMode();
    if (f & (1u << 7))
        l.flags |= CULL_Y_FLAG;
    if (f & (1u << 8))
        l.flags |= CULL_Z_FLAG;
    if (f & (1u << 6))
        l.flags |= HIDE_LIGHT_IMPOSTER;
    if (f & (1u << 5))
        l.flags |= AUTO_SWITCH_OFF_FLAG;
    if (mode != 0)
        l.flags |= USE_DISTRIBUTION_FLAG;
    if (mode >= 2)
        l.flags |= USE_DISTRIBUTION_2D;

    l.minRange = record.minRange;
    // Only the stored value is scaled. The derived range uses the record's own intensity: 1000
    // gives sqrt(1000 * 0.8 / pi / 0.1), about 50.5.
    l.intensity = record.intensity * kIntensityScale;
    // A negative range is derived from the intensity (a negative intensity reaches nowhere).
    l.maxRange = record.maxRange >= 0.0f ? record.maxRange
                                         : float(std::sqrt(qMax(0.0, double(record.intensity) * 0.8 / kPi / 0.1)));

    const QColor colour = QColor::fromRgb(record.color);
    const double r = srgbToLinear(colour.redF());
    const double g = srgbToLinear(colour.greenF());
    const double b = srgbToLinear(colour.blueF());
    // Alpha holds the luminance of the linear colour, so pure green stores 0.7152, or 182 as a
    // byte.
    l.color = packUnorm4x8(float(r), float(g), float(b), clamp01(0.2126 * r + 0.7152 * g + 0.0722 * b));

    // The angles are full opening angles in degrees, hence the halving: 60 gives cos 30, about
    // 0.866. A half-space angle gets exactly 0.
    const double c1 = halfSpace1 ? 0.0 : std::cos(double(record.angle1) / 2.0 * kPi / 180.0);
    const double c2 = halfSpace2 ? 0.0 : std::cos(double(record.angle2) / 2.0 * kPi / 180.0);
    l.cosAngles[0] = float(c1);
    l.cosAngles[1] = float(c2);
    const bool shaped = type == CONE_LIGHT || type == FRUSTUM_LIGHT;
    const float s1 = shaped ? float(std::sqrt(qMax(0.0, 1.0 - c1 * c1))) : 1.0f;
    const float s2 = shaped ? float(std::sqrt(qMax(0.0, 1.0 - c2 * c2))) : 1.0f;
    // Bounds for a range of 1, with the light's axis along x; the fourth element holds the
    // distance range instead of a coordinate. For a cone of 60 degrees, y runs from -0.5 to 0.5,
    // and culling y raises the lower bound to 0.
    const float min[4] = {type == SPHERE_LIGHT ? -1.0f : 0.0f, (l.flags & CULL_Y_FLAG) ? 0.0f : -s1,
                          (l.flags & CULL_Z_FLAG) ? 0.0f : -s2, l.minRange};
    const float max[4] = {1.0f, s1, s2, l.maxRange};
    for (int i = 0; i < 4; ++i) {
        l.bboxMin[i] = min[i];
        l.bboxMax[i] = max[i];
    }
    for (int i = 0; i < 3; ++i) {
        // Only the three coordinates are scaled by the range: at a range of 10, that cone's y
        // bounds become -5 and 5.
        out.boxMin[i] = min[i] * l.maxRange;
        out.boxMax[i] = max[i] * l.maxRange;
    }

    // The distribution texture: 32 texels from the axis (i = 0) out to the light's opening angle (i = 31), evenly
    // in the cosine; a second layer for the second plane when there are two distributions.
    if (mode != 0 && !distributions.isEmpty()) {
        // A second layer needs mode 2 and two distributions; otherwise only the first curve is
        // sampled.
        out.distributionLayers = (mode == 2 && distributions.size() >= 2) ? 2 : 1;
        out.distributionTexels.resize(kLightDistributionTexels * out.distributionLayers);
        const double cosines[2] = {c1, c2};
        for (int layer = 0; layer < out.distributionLayers; ++layer)
            for (int i = 0; i < kLightDistributionTexels; ++i) {
                // For a half-space angle the cosine is 0, so texel 15 has x = 1 - 15 / 31 = 0.516,
                // about 59 degrees, and texel 31 is at 90 degrees. A reader of the texture must
                // use the same mapping.
                const double x = 1.0 - (1.0 - cosines[layer]) * i / double(kLightDistributionTexels - 1);
                // The bound keeps rounding from pushing x outside the domain of acos, which would
                // give NaN.
                const double degrees = std::acos(qBound(-1.0, x, 1.0)) * 180.0 / kPi;
                out.distributionTexels[layer * kLightDistributionTexels + i] =
                    lightDistributionAt(distributions[layer], degrees);
            }
    }
    return out;
}
