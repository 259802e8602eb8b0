#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPair>
#include <QVector3D>
#include <QVector>
#include <QtGlobal>
#include <QtGui/qopengl.h>

// Texture creation for the renderers that sample through 64-bit bindless handles, and image helpers.
// Where the context lacks GL_ARB_bindless_texture the handles come from the substitute layer
// (BindlessSubstitute.h, docs/bindless-substitute.md): textures then live as layers of shared pools and the
// returned texture name is a view of those layers, so uploads, mip generation and rendering into it are seen
// through the handle.

// Flag word of STextureDescription.
namespace texflags
{
constexpr quint32 kLayerMask = 0xFFu;          // bits 0-7: layer count
constexpr int kWrapSShift = 8;                 // bits 8-10: wrap S index
constexpr int kWrapTShift = 11;                // bits 11-13: wrap T index
constexpr int kFormatShift = 14;               // bits 14-17: internal format index
constexpr int kAnisotropyShift = 18;           // bits 18-20: anisotropy exponent
constexpr quint32 kGenerateMipmaps = 1u << 21; // generate mipmaps after the upload (levels > 1)
constexpr quint32 kCompressed = 1u << 23;      // levelData is block-compressed in the internal format
constexpr quint32 kGreenAsGrey = 1u << 26;     // two or more channels: red and blue read green
// Sampled only through normalised coordinates: on the substitute the texture is stored in a shared shape (see
// bindless::createSharedShapeTexture), so that textures of any size and format share a few units.
constexpr quint32 kSharedShape = 1u << 27;

constexpr quint32 make(int layers, int wrapS, int wrapT, int formatIndex, int anisotropyExp = 0, quint32 extra = 0)
{
    return (static_cast<quint32>(layers) & kLayerMask) | (static_cast<quint32>(wrapS & 7) << kWrapSShift)
           | (static_cast<quint32>(wrapT & 7) << kWrapTShift) | (static_cast<quint32>(formatIndex & 15) << kFormatShift)
           | (static_cast<quint32>(anisotropyExp & 7) << kAnisotropyShift) | extra;
}
} // namespace texflags

#ifndef GL_SR8_EXT
#define GL_SR8_EXT 0x8FBD
#endif
#ifndef GL_SRG8_EXT
#define GL_SRG8_EXT 0x8FBE
#endif

// Internal format of flag bits 14-17 and its channel count; index 0..15.
GLenum textureFormatOfIndex(int index);
int textureChannelsOfIndex(int index);
// Wrap mode of a 3-bit wrap index (0 clamp to edge, 1 repeat, 2 mirrored repeat, 3 clamp to border); other
// values fall back to clamp to edge.
GLenum textureWrapOfIndex(int index);

struct STextureDescription
{
    quint16 width = 0;
    quint16 height = 0;
    quint32 flags = 0;
    int levels = 0;                      // 0: floor(log2(max(width, height))) + 1
    QList<QByteArray> levelData;         // per mip level given: all layers of that level
    QVector<QPair<int, int>> levelSizes; // (width, height) per entry of levelData
    QByteArray tableData;                // floats of createTextureStochastic
    QVector<QVector3D> vectorData;       // vectors of createTextureVectors

    int layers() const { return static_cast<int>(flags & texflags::kLayerMask); }
    int formatIndex() const { return static_cast<int>((flags >> texflags::kFormatShift) & 15u); }
};

struct SBindlessTexture
{
    quint64 handle = 0; // 0 when none
    GLuint texture = 0;
};

// Full level count of a size: floor(log2(max(width, height))) + 1 (1 for an empty size).
int fullMipLevelCount(int width, int height);

// A 2D-array texture from a description (formats, levels, swizzles, wrap, anisotropy, mipmaps). Data entries too
// short for their level are not uploaded (logged). Logs "create bindless Texture error" when no handle results.
SBindlessTexture createBindlessTexture(const STextureDescription& description);
// A float RGBA 2D-array look-up table of 128 columns and floor(log2(max(w, h))) rows per layer.
SBindlessTexture createTextureStochastic(const STextureDescription& description);
// A 1D-array texture of RGB16F texels: vectorData split evenly over the layers.
SBindlessTexture createTextureVectors(const STextureDescription& description);
// Makes every handle of the hash resident that is not; on the substitute also binds the texture pools on the
// current context. Renderers call it before draws that sample those handles.
template <typename Key>
void makeTextureHandlesResident(const QHash<Key, quint64>& handles);
void makeTextureHandlesResident(const QVector<quint64>& handles);
// Deliberately empty: once resident, handles stay resident.
template <typename Key>
void makeTextureHandlesNonResident(const QHash<Key, quint64>&)
{}
// Releases a texture made by the creators (its handle and its pool layers on the substitute) and zeroes the record.
void releaseBindlessTexture(SBindlessTexture& texture);

// In place: colour bytes times alpha (in linear light with srgb). Premultiplied formats are left unchanged.
void premultiplyAlpha(QImage& image, bool srgb);
// In place: colour bytes of an 8-bit image from sRGB to linear. Returns at once when srgb is set (the target
// format decodes sRGB itself) or the image is not 8 bits per channel.
void linearizeImage(QImage& image, bool srgb);
// Packed ARGB of the colour (red v[2], green v[1], blue v[0], alpha) as QColor::fromRgbF builds it.
QRgb rgbaFromBgrFloats(const float v[3], float alpha);

// sRGB transfer functions used above.
double srgbDecode(double v);
double srgbEncode(double v);

void makeTextureHandlesResidentList(const quint64* handles, int count);

template <typename Key>
void makeTextureHandlesResident(const QHash<Key, quint64>& handles)
{
    const QHash<Key, quint64> copy = handles;
    QVector<quint64> list;
    list.reserve(copy.size());
    for (auto it = copy.cbegin(); it != copy.cend(); ++it)
        list.append(it.value());
    makeTextureHandlesResidentList(list.constData(), list.size());
}
