// The per-frame records of the terrain draws that the scene writes into its triple-buffered GPU blocks: tile
// records (storage block 3), cloud layer records (uniform block 31) and rain point records (storage block 11).
#pragma once

#include "geo/Matrix4x4D.h"

#include <QList>
#include <QSize>
#include <QtGlobal>

#include <functional>

struct STile3D_2;
struct SVisualCloud;

// One tile of the frame (std430, 160 bytes).
struct STileRecord
{
    qint32 level;
    quint32 visibilityFlag;
    qint32 lodCount;
    qint32 fieldDataOffsetOld;
    float tessFactor;
    float maxWaterHeight;
    qint32 ij0[2];
    double origin[3];
    double originPad;
    float tileToCamera[16];
    qint32 lodLayers[4];
    qint32 rasterParent;
    qint32 rasterParentLod;
    qint32 grassParent;
    qint32 reserve;
};
static_assert(sizeof(STileRecord) == 160, "a tile record is 160 bytes");

// One cloud layer (std140, 208 bytes).
struct SCloudLayerRecord
{
    float localToCamera[16];
    float cameraToLocal[16];
    float cloudToPrevCamera[16];
    float depth;
    float radius;
    float altitude;
    qint32 type;
};
static_assert(sizeof(SCloudLayerRecord) == 208, "a cloud layer record is 208 bytes");

// One rain or snow area (std430, 80 bytes).
struct SRainPointRecord
{
    float cameraToCloud[16];
    float depth;
    float radius;
    float altitude;
    qint32 type;
};
static_assert(sizeof(SRainPointRecord) == 80, "a rain point record is 80 bytes");

namespace framerecords
{
// Bits of a visible tile's visibility flag.
enum EVisibilityBit : quint32
{
    QuarterMask = 0x0Fu,
    WaterBit = 0x80u,
    ColorModifyFlag = 0x100u,
    RasterModifyFlag = 0x200u,
    LightMapFlag = 0x400u,
};

// The visibility flag of a visible tile from its mask byte, its own cached tile's flag word and content flags.
quint32 visibilityFlag(quint8 mask, quint32 flagWord, quint32 contentFlags);

// Writes the records of a frame's tiles in order: visible tiles, object tiles, further tiles. At most capacity
// records are written; the first tile beyond it is logged once per writer and the rest are dropped.
class CTileBlockWriter
{
public:
    CTileBlockWriter(STileRecord* records, int capacity, const Matrix4x4D& view);
    void addVisible(const STile3D_2& tile);
    // An object tile without its own cached tile keeps its place with an unwritten record.
    void addObject(const STile3D_2& tile);
    void addFurther(const STile3D_2& tile);

    int count() const { return m_count; }
    // Visible tiles whose own cached tile carries water were added.
    bool waterVisible() const { return m_waterVisible; }
    bool capped() const { return m_capped; }

private:
    STileRecord* next();
    void writeCommon(STileRecord& r, const STile3D_2& tile, bool layers);

    STileRecord* m_records;
    int m_capacity;
    int m_count = 0;
    Matrix4x4D m_view;
    bool m_waterVisible = false;
    bool m_capped = false;
};

// The cloud's frame: view x geoPointFrame(cloud latitude, longitude) (the frame itself for an identity view).
Matrix4x4D cloudFrame(const SVisualCloud& cloud, const Matrix4x4D& view);
// altitude: terrain height of the cloud's object entry (metres, 0 without one) plus the cloud's height.
void writeCloudLayer(SCloudLayerRecord& r, const SVisualCloud& cloud, const Matrix4x4D& view,
                     const Matrix4x4D& previousView, float terrainHeight);
void writeRainPoint(SRainPointRecord& r, const SVisualCloud& cloud, const Matrix4x4D& view, float terrainHeight);

// The cloud and rain records of a frame: one cloud layer per cloud but the special cloud (type 14), and a rain point
// for each cloud with a class. terrainHeight(i) gives the terrain height of the object entry of list index i; the
// record functions give the record of a count, or null past their slots (the cloud is then not counted).
struct SCloudCounts
{
    int cloudLayers = 0;
    int rainPoints = 0;
};
SCloudCounts fillCloudRecords(const QList<SVisualCloud>& clouds, const std::function<float(int)>& terrainHeight,
                              const Matrix4x4D& view, const Matrix4x4D& previousView,
                              const std::function<SCloudLayerRecord*(int)>& cloudRecord,
                              const std::function<SRainPointRecord*(int)>& rainRecord);

// Star size factor of a render size and fields of view (degrees): the larger of the pixels per unit tangent across
// and up the image, relative to a 1920 x 1080 image of 80 x 45 degrees.
struct SStarScale
{
    double px = 0.0;
    double py = 0.0;
    float fovFactor = 0.0f;
};
SStarScale starScale(const QSize& renderSize, double fovxDeg, double fovyDeg);
} // namespace framerecords
