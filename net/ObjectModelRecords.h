// The resources of 3D object models as object answers and tile answers carry them: one byte array per model (its
// materials with their properties and texture records), per mesh and per light.
//
// Every record is its own big-endian Qt data stream of version Qt_5_12 read at single precision: a float is a
// 4-byte IEEE single here (the vector tiles and the effect descriptions travel their floats as 8-byte doubles).
// "Raw" arrays (mesh vertices, triangles and ranges, distribution samples) are copied as the sender had them in
// memory: little-endian. An empty byte array stands for the record's defaults.
//
// The readers check every count, length and index against the bytes that are left and against the record's own
// fields before anything is allocated, and report a record that does not hold together (a count beyond its data,
// arrays of unequal length, an index past the vertices, a range past the triangles, a record cut short) as bad:
// the caller drops it whole. Encoded images and compressed layers are size-checked before they are decoded.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QVector2D>
#include <QVector3D>
#include <QVector>
#include <QtGlobal>

#include <array>

namespace modelrecords
{
// The largest width or height of a texture (the GL limit of the platform).
constexpr int kMaxTextureSide = 16384;
// The texture data hands its layer count on in one byte.
constexpr int kMaxTextureLayers = 255;
// Texel bytes one texture may decode to, all layers and levels together (an 8192 x 8192 map with its mip levels
// fits).
constexpr qint64 kMaxTextureBytes = qint64(512) << 20;
// Stochastic texturing data of one layer: the look-up table of the largest texture (128 x 14 RGBA floats) and its
// colour-space vectors fit many times over.
constexpr qint64 kMaxStochasticBytesPerLayer = qint64(1) << 20;
} // namespace modelrecords

// ---------------------------------------------------------------- textures

// Flag word of a texture record.
namespace texrecord
{
constexpr quint32 kSourceKindMask = 0xFu; // bits 0-3: 10 = texels in the GPU format, else an encoded image
constexpr int kTexelSourceKind = 10;      //
constexpr int kWrapSShift = 4;            // bits 4-6: sampling option (wrap S)
constexpr int kWrapTShift = 7;            // bits 7-9: sampling option (wrap T)
constexpr quint32 kLinearize = 1u << 10;  // decoded image from sRGB to linear (single stored level only)
constexpr int kFormatShift = 11;          // bits 11-14: GPU internal format index
constexpr quint32 kAlphaAsAO = 1u << 15;  //
constexpr quint32 kAlphaAsHeight = 1u << 16;
constexpr quint32 kNoTransform = 1u << 17; // no 3 x 4 transform follows
constexpr quint32 kGreyscale = 1u << 18;   // greyscale albedo
constexpr quint32 kReadyMipLevels = 1u << 19;
constexpr quint32 kCompressedLayers = 1u << 20; // each layer in Qt's compressed form
constexpr int kLevelCountShift = 21;            // bits 21-24: stored mip levels, 0: one level, the rest generated
constexpr quint32 kStochasticData = 1u << 25;
constexpr quint32 kAlphaAsOpacity = 1u << 29;
constexpr quint32 kAlphaAsRoughness = 1u << 30;
} // namespace texrecord

struct STextureLayerRecord
{
    QByteArray data;
    QUuid id; // not used for drawing
};

struct STextureRecord
{
    QVector<STextureLayerRecord> layers;
    quint32 flags = 0;
    quint16 width = 0; // level 0
    quint16 height = 0;
    // Three rows of four (the fourth column the translation); the identity when none follows. Kept with the
    // record, it has no effect on drawing.
    std::array<float, 12> transform{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}};

    int sourceKind() const { return int(flags & texrecord::kSourceKindMask); }
    bool texelSource() const { return sourceKind() == texrecord::kTexelSourceKind; }
    int wrapS() const { return int((flags >> texrecord::kWrapSShift) & 7u); }
    int wrapT() const { return int((flags >> texrecord::kWrapTShift) & 7u); }
    int formatIndex() const { return int((flags >> texrecord::kFormatShift) & 15u); }
    int storedLevelCount() const { return int((flags >> texrecord::kLevelCountShift) & 15u); }
    bool has(quint32 flag) const { return (flags & flag) != 0; }
};

// The texture a texture record describes, ready for the texture creator: per level, the data of every layer one
// after another in layer order, each texel as 4 RGBA bytes, or as blocks of the compressed GPU format.
struct STextureData
{
    int width = 0;
    int height = 0;
    int layers = 0;
    int formatIndex = 0;
    int wrapS = 0;
    int wrapT = 0;
    // Levels the texture is made with: the stored level count, or 0 for the full chain generated from level 0.
    int levelCount = 0;
    bool compressedTexels = false;
    // Level 0 was decoded from an image whose colours are to be taken from sRGB to linear before the upload
    // (unless the GPU format decodes sRGB itself).
    bool linearize = false;
    QVector<QByteArray> levels; // an empty entry is a level that could not be read (not uploaded)
    QVector<QSize> levelSizes;
    // Stochastic texturing data of all layers (layer after layer): the floats of the look-up tables in native
    // byte order and the colour-space vectors.
    bool hasStochasticData = false;
    QByteArray stochasticTable;
    QVector<QVector3D> stochasticVectors;
};

// GPU internal format index of a texture record (bits 11-14): channels of an uncompressed texel, whether the
// format is block-compressed (and its block bytes), whether it decodes sRGB.
int textureRecordChannels(int formatIndex);
int textureRecordBlockBytes(int formatIndex); // 0 for uncompressed formats
bool textureRecordIsSrgb(int formatIndex);
// Bytes of one layer of one level of w x h texels in the record's GPU format.
qint64 textureRecordLevelBytes(int formatIndex, int width, int height);

// Reads a texture record (layers, flags, size, transform) from a property stream. False, with a reason, when the
// layer count runs past the data or the record is cut short.
bool readTextureRecord(QDataStream& stream, STextureRecord& texture, QString* error = nullptr);

// Builds the texture of a record: decompresses layers (after checking the announced size), splits the stored
// levels, decodes images (after checking the size their headers announce) and converts texels to 4-byte RGBA.
// False, with a reason, for a texture that cannot be made at all: no layers, an empty or oversized size, more
// layers than kMaxTextureLayers, more stored levels than the size has, more than maxBytes of texels, or level data
// whose stated sizes run past the layer. A level whose data cannot be used (bad compression, an image that does not
// decode or has another size, texels of the wrong length) stays empty and is reported in warnings, once per texture.
bool buildTextureData(const STextureRecord& texture, STextureData& data, QString* error = nullptr,
                      QString* warnings = nullptr, qint64 maxBytes = modelrecords::kMaxTextureBytes);

// ---------------------------------------------------------------- models and materials

// Material property kinds.
enum MaterialPropertyKind : quint8
{
    AlbedoProperty = 20,
    SpecularProperty = 22,
    RoughnessProperty = 23,
    NormalMapProperty = 24,
    HeightMapProperty = 25,
    UnusedProperty26 = 26,
    UnusedProperty27 = 27,
    TransparencyProperty = 28,
    EmissionProperty = 30,
    RoughnessOverrideProperty = 31 // replaces 23 when both are present
};

// Flag bits of a material record.
namespace materialrecord
{
constexpr quint32 kFaceNormals = 1u << 2;
constexpr quint32 kTwoSided = 1u << 4;
constexpr quint32 kStochastic = 1u << 5;
constexpr quint32 kStochasticByHeight = 1u << 6;
constexpr quint32 kOriented = 1u << 7;
constexpr quint32 kMeterUV = 1u << 8;
} // namespace materialrecord

struct SMaterialProperty
{
    quint8 kind = 0;
    QByteArray data; // a stream of its own, read by readMaterialProperty
};

struct SMaterialRecord
{
    quint32 flags = 0;
    QVector<SMaterialProperty> properties;
    float textureMeterSize = 1.0f; // metres one repetition of the material's textures covers
};

// The data of one property. Which fields a kind carries: 20 and 22 colour and texture; 23, 24, 25, 26, 27, 28 and
// 31 value and texture; 30 colour, texture, percent (alpha of the emission colour) and intensity.
struct SMaterialPropertyValue
{
    QColor colour;
    float value = 0.0f;
    STextureRecord texture;
    quint8 percent = 0;
    float intensity = 0.0f;
};

// Model data: quint8 material count, then the material records (flags, quint8 property count, properties of a
// quint8 kind and a byte array each, float texture metre size). Empty data gives one material with the defaults.
bool readModelData(const QByteArray& data, QVector<SMaterialRecord>& materials, QString* error = nullptr);
// Property data of a kind (see SMaterialPropertyValue); empty data gives the kind's defaults (value 1.0 for
// roughness and normal strength). Kinds without a layout here give false.
bool readMaterialProperty(quint8 kind, const QByteArray& data, SMaterialPropertyValue& value, QString* error = nullptr);

// ---------------------------------------------------------------- meshes

// A triangle of a mesh: three vertex indices relative to the mesh's first vertex. The records carry 16-bit indices
// (32-bit ones for meshes of more than 65536 vertices); they are kept at 32 bits, the width of the mesh pool.
struct SMeshTriangle
{
    quint32 a = 0;
    quint32 b = 0;
    quint32 c = 0;
};

// A sub-mesh of one material: a range of triangles relative to the mesh.
struct SMeshRange
{
    quint32 firstTriangle = 0;
    quint32 triangleCount = 0;
};

// An object mesh as a mesh record delivers it.
struct SObjectMesh
{
    QVector3D bboxMin;
    QVector3D bboxMax;
    QVector<QVector3D> positions;
    QVector<QVector2D> texCoords;
    QVector<QVector3D> normals;
    QVector<SMeshTriangle> triangles;
    QVector<SMeshRange> ranges; // one per material, in material order
};

static_assert(sizeof(SMeshTriangle) == 12, "three 32-bit indices");
static_assert(sizeof(SMeshRange) == 8, "8-byte range records");
Q_DECLARE_TYPEINFO(SMeshTriangle, Q_PRIMITIVE_TYPE);
Q_DECLARE_TYPEINFO(SMeshRange, Q_PRIMITIVE_TYPE);

// Mesh data: box minimum and maximum (QVector3D); quint32 vertex count and raw positions (3 floats); quint32 count
// and raw texture coordinates (2 floats); quint32 count and raw normals (3 floats); quint32 triangle count and raw
// triangles (3 uint16 each); quint32 range count and raw ranges (first triangle, triangle count: uint32 each).
// The three vertex arrays must have the vertex count, every index must name a vertex and every range must lie
// within the triangles. A mesh of more than 65536 vertices may carry 3 uint32 a triangle instead: the width is
// the one whose layout fills the record exactly. Empty data gives an empty mesh with a zero box.
bool readObjectMesh(const QByteArray& data, SObjectMesh& mesh, QString* error = nullptr);

// ---------------------------------------------------------------- lights

// A light as the object answer describes it; the member initialisers are the defaults of an empty record.
struct SLightRecord
{
    quint32 flags = 0;    // bits 0-1 shape, 3-4 distribution, 5 auto switch-off, 6 hide imposter, 7 cull y, 8 cull z
    float angle1 = 45.0f; // full opening angles in degrees
    float angle2 = 45.0f;
    float minRange = 0.01f;
    float maxRange = -1.0f;      // negative: derived from the intensity
    quint32 color = 0xFFFFFFFFu; // ARGB
    float intensity = 100.0f;    // candela
    quint16 colorTemperature = 6500;
    QByteArray distributionData;

    int shape() const { return int(flags & 3u); }
    int distributionMode() const { return int((flags >> 3) & 3u); }
};

// One intensity distribution: relative intensities sampled evenly from minAngle to maxAngle (degrees).
struct SLightDistribution
{
    float minAngle = 0.0f;
    float maxAngle = 180.0f;
    QVector<float> samples{0.0f, 0.0f};
    QString name;
};

// Light data: quint32 flags, float angle1, angle2, minRange, maxRange, quint32 colour, float intensity, quint16
// colour temperature, byte array of distribution data. Empty data gives the defaults.
bool readLightRecord(const QByteArray& data, SLightRecord& light, QString* error = nullptr);
// count distributions read one after another from a light's distribution data: float minimum and maximum angle,
// quint32 n, n raw floats, QString name. Empty data gives count defaults.
bool readLightDistributions(const QByteArray& data, int count, QVector<SLightDistribution>& distributions,
                            QString* error = nullptr);

// Whether an angle counts as 180 degrees: |a - 180| x 100000 <= min(|a|, 180).
bool isHalfSpaceAngle(float degrees);
