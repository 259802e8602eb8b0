/*
 * Computes the sizes, coverage ramps, stripe layouts and per-texel decisions of the surface maps
 * with functions that share no state. The apply functions edit one texel in place, so their call
 * order decides the result: water and road assign the flags and erase earlier bits, while field
 * and forest add theirs to what is there.
 */
#include "terrain/maps/SurfaceContent.h"

#include <algorithm>
#include <cmath>

namespace surfacemap
{
int buildingMapSize(int level)
{
    const double f = std::min((kBuildingMapMaxLevel - level) / 3.0, 1.0);
    return std::min(1024, int((f * 1.5 + 1.5) * 384.0));
}

double tileMetres(int level)
{
    return 10007543.398010286 / std::ldexp(1.0, level);
}

float wideLineRadius(float radius, float rasterSize)
{
    return std::max(radius, 0.5f / rasterSize);
}

float wideLineFalloff(float distance, float radius)
{
    return std::clamp(1.0f - distance / radius, 0.0f, 1.0f);
}

namespace
{
float linearstep(float a, float b, float v)
{
    return std::clamp((v - a) / (b - a), 0.0f, 1.0f);
}
} // namespace

float borderCoverage(float distance, float radius, bool inside)
{
    // The distance is unsigned, so the ramp itself only falls from 0.5 to 0 and the inside is its
    // mirror: at half the radius c is 0.25, giving 0.25 outside and 0.75 inside.
    const float c = linearstep(0.0f, 2.0f * radius, radius - distance);
    return inside ? 1.0f - c : c;
}

SLaneData unpackLaneData(quint32 packed, float width)
{
    SLaneData d;
    d.numLanes = int(packed >> 24);
    d.laneWidth = float(packed & 0xFFu) / 255.0f * width;
    d.interLaneWidth = float((packed >> 8) & 0xFFu) / 255.0f * width;
    d.coveredWidth = float((packed >> 16) & 0xFFu) / 255.0f * width;
    return d;
}

quint32 packLaneData(int numLanes, quint8 lane, quint8 interLane, quint8 covered)
{
    return (quint32(numLanes & 0xFF) << 24) | (quint32(covered) << 16) | (quint32(interLane) << 8) | lane;
}

std::vector<SLaneStripe> laneStripes(const SLaneData& d)
{
    std::vector<SLaneStripe> out;
    if (d.numLanes < 2)
        return out;
    const bool strip = d.interLaneWidth > 0.0f;
    const float half = d.interLaneWidth / 2.0f;
    // Two or three lanes get a dashed centre; from four on it is a double stripe, or none where an
    // inter-lane strip takes the middle.
    if (d.numLanes < 4)
        out.push_back({0.0f, DashedStripe});
    else if (!strip)
        out.push_back({0.0f, DoubleStripe});
    const auto mirrored = [&out](float offset, EStripeKind kind) {
        out.push_back({-offset, kind});
        out.push_back({offset, kind});
    };
    mirrored(half + float(d.numLanes / 2) * d.laneWidth, SolidStripe);
    if (strip)
        mirrored(half + 1.0f, SolidStripe);
    if (d.numLanes >= 4) {
        const float base = strip ? half + 1.0f : 0.0f;
        // Stripes are added in pairs, so the loop runs only while both still fit. Four lanes of
        // 3.5 m without a strip give the double centre, edges at -7 and 7 and dashes at -3.5 and
        // 3.5.
        for (int i = 1; i <= d.numLanes / 2 - 1 && int(out.size()) + 1 < kMaxLaneStripes; ++i)
            mirrored(base + d.laneWidth * float(i), DashedStripe);
    }
    return out;
}

bool dashVisible(float along, float stroke, float interval)
{
    const float period = stroke + interval;
    const float x = along / period;
    // Taking the fraction with floor also wraps negative lengths. With stroke 3 and interval 6,
    // length 10 falls at 1 and shows, while 13 falls at 4 and does not.
    return (x - std::floor(x)) * period <= stroke;
}

float roadDepth(float sideMask, float cover, float width)
{
    const float rank = sideMask * 0.5f + (1.0f - sideMask * 0.5f) * cover;
    return ((rank * 2.0f - 1.0f) * (width / 2.0f / 100.0f)) * 0.5f + 0.5f;
}

void applyWater(SMaterialTexel& t, quint8 waterIndex)
{
    t.flags = WaterFlag;
    t.waterIndex = waterIndex;
}

void applyRegionField(SMaterialTexel& t, quint8 regionFieldIndex)
{
    t.fieldIndex = regionFieldIndex;
}

void applyField(SMaterialTexel& t, quint8 fieldIndex, const SMaskTexel* mask)
{
    // Returning here keeps the index applyRegionField wrote. A null mask keeps nothing off, and a
    // field yields to far less road than a forest does.
    if (mask && (mask->water > 0.5f || mask->road > 1.0f / 32.0f))
        return;
    t.flags |= FieldFlag;
    t.fieldIndex = fieldIndex;
}

void applyForest(SMaterialTexel& t, quint8 forestIndex, const SMaskTexel* mask, bool onBuilding)
{
    if (onBuilding || (mask && (mask->water > 0.5f || mask->road > 0.5f)))
        return;
    t.flags |= ForestFlag;
    t.forestIndex = forestIndex;
}

void applyRoad(SMaterialTexel& t, const SMaskTexel& mask)
{
    if (mask.road >= 0.5f && mask.water <= 0.5f)
        t.flags = RoadFlag;
}

bool constantGroundMaterial(quint32 flags, qint32 extraLayers, int slot)
{
    // Slot 511 has no room above it, so its extra layers count as 0; slot 510 with 3 layers counts
    // 1 and is not constant.
    return (flags & kSplatMapFlags) == 0u && std::min<qint64>(extraLayers, kSplatMaterialSlots - 1 - slot) <= 0;
}

std::vector<int> splattingMaterialSlots(const std::vector<std::array<qint32, 5>>& regionGrounds,
                                        const std::vector<qint32>& waterBottoms)
{
    std::vector<int> slots{0};
    const auto add = [&slots](qint32 m) {
        if (m >= 0 && m < kSplatMaterialSlots)
            slots.push_back(int(m));
    };
    for (const auto& grounds : regionGrounds)
        for (qint32 m : grounds)
            add(m);
    for (qint32 m : waterBottoms)
        add(m);
    // std::unique removes only adjacent duplicates, so the sort must come first.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
}

float forestDensity(quint8 mask)
{
    return std::clamp(float(mask) / 255.0f * 2.55f, 0.0f, 1.0f);
}
} // namespace surfacemap
