/*
 * Builds textures that shaders sample through 64-bit handles, makes those handles resident,
 * releases the textures, and converts 8-bit image pixels on the CPU. A creator decodes its
 * description, allocates either an own texture or layers of a pool, uploads the data, and for an
 * own texture takes the handle last. bindless::substituteActive() picks the path, and a texture
 * must be released under the same answer it was created under. Everything that touches GL works on
 * the current context, and handles have to be resident before a draw samples them.
 */
#include "app/BindlessTexture.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "app/SGLExtensionTable.h"

#include <QColor>
#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// The channel count only steers the swizzle. It says nothing about upload size, since uncompressed
// data arrives as four bytes per texel for every format.
struct FormatEntry
{
    GLenum format;
    int channels;
};

// The position in this array is the 4-bit format index stored in the flag word, so reordering
// entries would change what existing descriptions mean. Index 3, for example, selects GL_R8 with
// one channel.
const FormatEntry kFormats[16] = {
    {GL_SRGB8_ALPHA8, 4},
    {GL_SRGB8, 3},
    {GL_RGB8, 3},
    {GL_R8, 1},
    {GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 4},
    {GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 3},
    {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 4},
    {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 3},
    {GL_RGBA8, 4},
    {GL_COMPRESSED_RED_RGTC1, 1},
    {GL_RG8, 2},
    {GL_COMPRESSED_RG_RGTC2, 2},
    {GL_COMPRESSED_RGBA_BPTC_UNORM, 4},
    {GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 4},
    {GL_SR8_EXT, 1},
    {GL_SRG8_EXT, 2},
};

const GLenum kWraps[4] = {GL_CLAMP_TO_EDGE, GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_BORDER};

// The order of the tests decides overlaps: a one-channel format ignores kGreenAsGrey, and
// GL_SRG8_EXT with that flag becomes green-grey instead of grey-alpha. GL_RG8 without the flag
// keeps red and green as they are.
bindless::Swizzle swizzleFor(const STextureDescription& d)
{
    const int index = d.formatIndex();
    const int channels = textureChannelsOfIndex(index);
    if (channels == 1)
        return bindless::SwizzleGreyOpaque;
    if (channels >= 2 && (d.flags & texflags::kGreenAsGrey))
        return bindless::SwizzleGreenGrey;
    if (textureFormatOfIndex(index) == GL_SRG8_EXT)
        return bindless::SwizzleGreyAlpha;
    return bindless::SwizzleNone;
}

// Serves textures created here directly; pooled ones hand their swizzle to createPooledTexture
// instead. Channels not named in a case keep GL's identity default, so the texture must be one
// whose swizzle has not been set before.
void applySwizzle(QOpenGLFunctions_4_5_Compatibility* gl, GLuint texture, bindless::Swizzle swizzle)
{
    switch (swizzle) {
    case bindless::SwizzleGreyOpaque:
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_G, GL_RED);
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_B, GL_RED);
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_A, GL_ONE);
        break;
    case bindless::SwizzleGreenGrey:
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_R, GL_GREEN);
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_B, GL_GREEN);
        break;
    case bindless::SwizzleGreyAlpha:
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_G, GL_RED);
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_B, GL_RED);
        gl->glTextureParameteri(texture, GL_TEXTURE_SWIZZLE_A, GL_GREEN);
        break;
    case bindless::SwizzleNone:
        break;
    }
}

// GL_ARB_bindless_texture freezes a texture's parameters once a handle has been taken, so filters,
// wraps and swizzle must be set before this call. Yields 0 without an extension table, entry point
// or texture.
quint64 handleOf(GLuint texture)
{
    const SGLExtensionTable* t = currentGLExtensions();
    if (t && t->glGetTextureHandleARB && texture)
        return t->glGetTextureHandleARB(texture);
    return 0;
}

// An own texture's handle, taken once its data is in (pooled textures come with theirs); a texture left without
// a handle is reported with the message.
void finishHandle(SBindlessTexture& result, const char* errorMessage)
{
    // On the substitute the handle was stored at allocation and is kept, so a zero there means
    // that no pool layers were obtained.
    if (!bindless::substituteActive())
        result.handle = handleOf(result.texture);
    if (result.handle == 0)
        qDebug() << errorMessage << result.texture << result.handle;
}

// A one-level table texture, GL_TEXTURE_2D_ARRAY of width x height x layers or GL_TEXTURE_1D_ARRAY of width x
// layers, with one filter and clamped to the edge: from the pools while the substitute is active, else an own
// texture (its handle comes with finishHandle once the data is in).
SBindlessTexture allocateTableTexture(QOpenGLFunctions_4_5_Compatibility* gl, GLenum target, GLenum format, int width,
                                      int height, int layers, GLenum filter)
{
    SBindlessTexture result;
    if (bindless::substituteActive()) {
        // The wrap defaults of PoolSampling are already clamp to edge, matching what the
        // own-texture path sets below.
        bindless::PoolSampling sampling;
        sampling.minFilter = filter;
        sampling.magFilter = filter;
        const bindless::PooledTexture p =
            bindless::createPooledTexture(target, 1, format, width, height, layers, sampling);
        result.texture = p.view;
        result.handle = p.handle;
        return result;
    }
    gl->glCreateTextures(target, 1, &result.texture);
    gl->glTextureParameteri(result.texture, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    gl->glTextureParameteri(result.texture, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    gl->glTextureParameteri(result.texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    // A 1D array has no T axis: its layer count takes the height argument of the 2D storage call,
    // and the height parameter goes unused.
    if (target == GL_TEXTURE_1D_ARRAY) {
        gl->glTextureStorage2D(result.texture, 1, format, width, layers);
    } else {
        gl->glTextureParameteri(result.texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl->glTextureStorage3D(result.texture, 1, format, width, height, layers);
    }
    return result;
}

// Tells createSharedShapeTexture whether sampling the source decodes sRGB. An sRGB format added to
// kFormats must be added here too.
bool isSrgbFormat(GLenum format)
{
    switch (format) {
    case GL_SRGB8_ALPHA8:
    case GL_SRGB8:
    case GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT:
    case GL_COMPRESSED_SRGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
    case GL_SR8_EXT:
    case GL_SRG8_EXT:
        return true;
    default:
        return false;
    }
}

// Bytes a compressed level of w x h x layers needs (4 x 4 blocks of 8 or 16 bytes).
qint64 compressedLevelBytes(GLenum format, int w, int h, int layers)
{
    // Partial blocks count as whole ones. A 5 x 5 level has 2 x 2 blocks per layer, 64 bytes at 16
    // bytes a block, and a 1 x 1 level still takes a full block.
    const qint64 blocks = static_cast<qint64>((w + 3) / 4) * ((h + 3) / 4) * layers;
    switch (format) {
    case GL_COMPRESSED_SRGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_RGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_RED_RGTC1:
        return blocks * 8;
    default:
        return blocks * 16;
    }
}
} // namespace

GLenum textureFormatOfIndex(int index)
{
    // The mask keeps any index inside the table: 16 reads entry 0.
    return kFormats[index & 15].format;
}

int textureChannelsOfIndex(int index)
{
    return kFormats[index & 15].channels;
}

GLenum textureWrapOfIndex(int index)
{
    // The flag field is three bits wide, so 4 to 7 can arrive here although only four modes exist.
    return index >= 0 && index < 4 ? kWraps[index] : GL_CLAMP_TO_EDGE;
}

// Halves the larger side, rounding down, until it reaches 1: 300 x 200 goes 300, 150, 75, 37, 18,
// 9, 4, 2, 1 and gives 9 levels.
int fullMipLevelCount(int width, int height)
{
    int size = qMax(width, height);
    int levels = 1;
    while (size > 1) {
        size >>= 1;
        ++levels;
    }
    return levels;
}

// Runs in a fixed order: allocate, upload, set parameters, generate mipmaps, then resample into a
// shared shape or take the handle. Later steps depend on the earlier ones being complete.
SBindlessTexture createBindlessTexture(const STextureDescription& d)
{
    SBindlessTexture result;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const int layers = d.layers();
    if (!gl || d.width == 0 || d.height == 0 || layers == 0) {
        qDebug() << "create bindless Texture error" << 0 << 0 << "(empty description)";
        return result;
    }
    const GLenum format = textureFormatOfIndex(d.formatIndex());
    const int levelCount = d.levels > 0 ? d.levels : fullMipLevelCount(d.width, d.height);
    const GLenum wrapS = textureWrapOfIndex(static_cast<int>((d.flags >> texflags::kWrapSShift) & 7u));
    const GLenum wrapT = textureWrapOfIndex(static_cast<int>((d.flags >> texflags::kWrapTShift) & 7u));
    // The field is a power-of-two exponent: 3 asks for 8x anisotropy, while 0 leaves the sampling
    // at 1.0.
    const int anisotropyExp = static_cast<int>((d.flags >> texflags::kAnisotropyShift) & 7u);
    const bindless::Swizzle swizzle = swizzleFor(d);
    const bool compressed = (d.flags & texflags::kCompressed) != 0;

    bindless::PoolSampling sampling;
    sampling.wrapS = wrapS;
    sampling.wrapT = wrapT;
    sampling.minFilter = GL_LINEAR_MIPMAP_LINEAR;
    sampling.magFilter = GL_LINEAR;
    // Where anisotropic sampling does not finish on this renderer the flag word's anisotropy is left out.
    sampling.anisotropy =
        anisotropyExp && anisotropicFilteringUsable() ? static_cast<float>(1 << anisotropyExp) : 1.0f;
    // One clamped-to-border axis is enough to need the border colour.
    sampling.border = wrapS == GL_CLAMP_TO_BORDER || wrapT == GL_CLAMP_TO_BORDER;

    // On the substitute a texture of a shared shape is made as a texture of its own first and then resampled into
    // its shape; other textures go straight into a pool of their exact shape.
    const bool sharedShape = bindless::substituteActive() && (d.flags & texflags::kSharedShape);
    // Also decides who sets the sampling state: a pooled texture receives it through
    // createPooledTexture, while an own texture, including the source of a shared shape, gets it
    // after the upload.
    const bool pooled = bindless::substituteActive() && !sharedShape;
    if (pooled) {
        const bindless::PooledTexture p = bindless::createPooledTexture(GL_TEXTURE_2D_ARRAY, levelCount, format,
                                                                        d.width, d.height, layers, sampling, swizzle);
        result.texture = p.view;
        result.handle = p.handle;
        if (!p.view) {
            qDebug() << "create bindless Texture error" << result.texture << result.handle;
            return result;
        }
    } else {
        gl->glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &result.texture);
        gl->glTextureStorage3D(result.texture, levelCount, format, d.width, d.height, layers);
    }

    // Entries beyond the allocated levels are ignored. A level with an empty size or too little
    // data is skipped without stopping the ones after it.
    for (int i = 0; i < d.levelData.size() && i < levelCount; ++i) {
        // The two lists run in parallel, so once the sizes run out no later level has one either.
        if (i >= d.levelSizes.size()) {
            qWarning() << "create bindless Texture: level" << i << "has no size; not uploaded";
            break;
        }
        const int w = d.levelSizes[i].first;
        const int h = d.levelSizes[i].second;
        const QByteArray& data = d.levelData[i];
        if (w <= 0 || h <= 0)
            continue;
        // The cast makes the product 64-bit, because 16-bit sides times up to 255 layers can
        // exceed an int. A 16 x 16 level with 2 layers needs 2048 bytes uncompressed, even for
        // GL_R8.
        const qint64 needed =
            compressed ? compressedLevelBytes(format, w, h, layers) : static_cast<qint64>(w) * h * layers * 4;
        // The uncompressed upload passes GL no data length, so a short array would be read past
        // its end.
        if (data.size() < needed) {
            qWarning() << "create bindless Texture: level" << i << "holds" << data.size() << "bytes of" << needed
                       << "; not uploaded";
            continue;
        }
        if (compressed)
            gl->glCompressedTextureSubImage3D(result.texture, i, 0, 0, 0, w, h, layers, format, data.size(),
                                              data.constData());
        else
            gl->glTextureSubImage3D(result.texture, i, 0, 0, 0, w, h, layers, GL_RGBA, GL_UNSIGNED_BYTE,
                                    data.constData());
    }

    // Must come before the handle is taken and before the shared-shape resampling, which applies
    // the source's swizzle.
    if (!pooled) {
        gl->glTextureParameteri(result.texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTextureParameteri(result.texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        if (sampling.anisotropy > 1.0f)
            gl->glTextureParameterf(result.texture, GL_TEXTURE_MAX_ANISOTROPY, sampling.anisotropy);
        gl->glTextureParameteri(result.texture, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrapS));
        gl->glTextureParameteri(result.texture, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrapT));
        applySwizzle(gl, result.texture, swizzle);
        if (sampling.border) {
            const GLfloat zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            gl->glTextureParameterfv(result.texture, GL_TEXTURE_BORDER_COLOR, zero);
        }
    }
    // Follows the uploads because it derives every smaller level from level 0, replacing any that
    // were uploaded. It also precedes the resampling, which reads the source's levels.
    if ((d.flags & texflags::kGenerateMipmaps) && levelCount > 1)
        gl->glGenerateTextureMipmap(result.texture);
    if (sharedShape) {
        // The name goes to an owning wrapper before result.texture is overwritten with the view;
        // otherwise the intermediate texture could no longer be deleted.
        const GLTexture source = GLTexture::adopt(result.texture);
        const bindless::PooledTexture p =
            bindless::createSharedShapeTexture(source, d.width, d.height, layers, isSrgbFormat(format), sampling);
        result.texture = p.view;
        result.handle = p.handle;
        if (!p.view)
            qDebug() << "create bindless Texture error" << result.texture << result.handle;
        return result;
    }
    finishHandle(result, "create bindless Texture error");
    return result;
}

// Width and height only set the number of rows. A 256 x 256 texture has 9 levels and so 8 rows,
// which takes 128 x 8 x 16 = 16384 bytes per layer; a 1 x 1 size has no rows and is rejected.
SBindlessTexture createTextureStochastic(const STextureDescription& d)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const int layers = d.layers();
    const int rows = fullMipLevelCount(d.width, d.height) - 1;
    const qint64 needed = static_cast<qint64>(128) * rows * layers * 4 * static_cast<qint64>(sizeof(float));
    if (!gl || layers == 0 || rows <= 0 || d.tableData.size() < needed) {
        qDebug() << "createTextureStochastic error" << 0 << 0 << "(table of" << d.tableData.size() << "bytes," << needed
                 << "needed)";
        return SBindlessTexture();
    }
    // The table holds floats whatever the format of the texture it inverts.
    SBindlessTexture result = allocateTableTexture(gl, GL_TEXTURE_2D_ARRAY, GL_RGBA32F, 128, rows, layers, GL_LINEAR);
    // If allocation failed, the upload is skipped and finishHandle reports the zero handle.
    if (result.texture)
        gl->glTextureSubImage3D(result.texture, 0, 0, 0, 0, 128, rows, layers, GL_RGBA, GL_FLOAT,
                                d.tableData.constData());
    finishHandle(result, "createTextureStochastic error");
    return result;
}

SBindlessTexture createTextureVectors(const STextureDescription& d)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const int layers = d.layers();
    // Integer division drops a remainder: 10 vectors over 3 layers give 3 texels each, and the
    // last vector is not uploaded.
    const int n = layers > 0 ? d.vectorData.size() / layers : 0;
    if (!gl || n <= 0) {
        qDebug() << "createTextureVectors error" << 0 << 0 << "(" << d.vectorData.size() << "vectors over" << layers
                 << "layers)";
        return SBindlessTexture();
    }
    // Nearest filtering returns stored vectors unblended.
    SBindlessTexture result = allocateTableTexture(gl, GL_TEXTURE_1D_ARRAY, GL_RGB16F, n, 1, layers, GL_NEAREST);
    // The upload reads the vector array directly as GL_RGB floats, 12 bytes per texel, so padding
    // inside QVector3D would shift every later component.
    static_assert(sizeof(QVector3D) == 3 * sizeof(float), "QVector3D must be three packed floats");
    if (result.texture)
        gl->glTextureSubImage2D(result.texture, 0, 0, 0, n, layers, GL_RGB, GL_FLOAT, d.vectorData.constData());
    finishHandle(result, "createTextureVectors error");
    return result;
}

// Making an already resident handle resident again is a GL error, hence the query first. Zero
// handles are skipped, so failed textures may stay in the list.
void makeTextureHandlesResidentList(const quint64* handles, int count)
{
    const SGLExtensionTable* t = currentGLExtensions();
    if (!t || !t->glIsTextureHandleResidentARB || !t->glMakeTextureHandleResidentARB)
        return;
    for (int i = 0; i < count; ++i) {
        if (handles[i] && !t->glIsTextureHandleResidentARB(handles[i]))
            t->glMakeTextureHandleResidentARB(handles[i]);
    }
    // Runs even if no handle changed, since unit bindings belong to the context and this one may
    // not have them yet.
    if (bindless::substituteActive())
        bindless::bindSlots();
}

void makeTextureHandlesResident(const QVector<quint64>& handles)
{
    makeTextureHandlesResidentList(handles.constData(), handles.size());
}

// The record is zeroed on every path, so releasing it a second time does nothing.
void releaseBindlessTexture(SBindlessTexture& texture)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (gl && texture.texture) {
        if (bindless::substituteActive()) {
            bindless::releasePooledTexture(texture.texture);
        } else {
            const SGLExtensionTable* t = currentGLExtensions();
            // Residency ends before the texture is deleted, and only if it holds, because GL
            // raises an error for a handle that is not resident.
            if (texture.handle && t && t->glIsTextureHandleResidentARB && t->glMakeTextureHandleNonResidentARB
                && t->glIsTextureHandleResidentARB(texture.handle))
                t->glMakeTextureHandleNonResidentARB(texture.handle);
            GLTexture::adopt(texture.texture).reset();
        }
    }
    texture = SBindlessTexture();
}

// Dark values follow a straight line, the rest a power curve: 0.5 decodes to about 0.214.
double srgbDecode(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Inverse of srgbDecode for 0 to 1. Negative input gives 0, but input above 1 gives more than 1,
// so callers clamp first.
double srgbEncode(double v)
{
    if (v <= 0.0)
        return 0.0;
    if (v <= 0.0031308)
        return 12.92 * v;
    return qMax(0.0, 1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
}

namespace
{
// 32-bit formats whose bytes in memory are three colour bytes followed by alpha (or padding).
bool isColourThenAlpha32(QImage::Format f)
{
    // ARGB32 and RGB32 are native 32-bit words, with alpha or padding in the last byte only on
    // little-endian hosts; the RGBA8888 and RGBX8888 formats fix the byte order everywhere.
    switch (f) {
    case QImage::Format_ARGB32:
    case QImage::Format_RGB32:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return Q_BYTE_ORDER == Q_LITTLE_ENDIAN || f == QImage::Format_RGBA8888 || f == QImage::Format_RGBX8888;
    default:
        return false;
    }
}

// Rounds to nearest, then clamps: 0.5 becomes 128 and 1.2 becomes 255.
int toByte(double v)
{
    const double scaled = std::floor(v * 255.0 + 0.5);
    return static_cast<int>(qBound(0.0, scaled, 255.0));
}
} // namespace

// With srgb the product is taken in linear light and encoded again: colour 255 at alpha 128
// becomes 188, against 128 without it. The image keeps its format, so a second call would multiply
// again.
void premultiplyAlpha(QImage& image, bool srgb)
{
    if (image.isNull() || image.pixelFormat().premultiplied() == QPixelFormat::Premultiplied)
        return;
    if (!isColourThenAlpha32(image.format())) {
        qWarning() << "premultiplyAlpha: image format" << image.format() << "is not a 32-bit colour+alpha format";
        return;
    }
    for (int y = 0; y < image.height(); ++y) {
        uchar* p = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 4) {
            const double a = p[3] / 255.0;
            for (int c = 0; c < 3; ++c) {
                double v = p[c] / 255.0;
                if (srgb)
                    v = srgbDecode(qMin(v, 1.0));
                v *= a;
                if (srgb)
                    v = srgbEncode(qMin(v, 1.0));
                p[c] = static_cast<uchar>(toByte(v));
            }
        }
    }
}

void linearizeImage(QImage& image, bool srgb)
{
    if (srgb || image.isNull())
        return;
    int colourBytes = 0;
    int pixelBytes = 0;
    switch (image.format()) {
    case QImage::Format_ARGB32:
    case QImage::Format_RGB32:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        colourBytes = 3;
        pixelBytes = 4;
        break;
    case QImage::Format_RGB888:
        colourBytes = 3;
        pixelBytes = 3;
        break;
    case QImage::Format_Grayscale8:
        colourBytes = 1;
        pixelBytes = 1;
        break;
    default:
        return; // formats that are not plain 8-bit colour bytes need no conversion here
    }
    // The result depends on the byte alone, so the power function runs 256 times instead of once
    // per colour byte. Byte 128 maps to 55.
    uchar table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uchar>(toByte(srgbDecode(i / 255.0)));
    // On big-endian hosts ARGB32 keeps alpha first; there the colour bytes are 1..3.
    const int firstColour = (Q_BYTE_ORDER == Q_BIG_ENDIAN
                             && (image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32))
                                ? 1
                                : 0;
    // Rows are fetched one by one because QImage pads them to 4 bytes: three RGB888 pixels fill 9
    // of 12. Alpha and padding bytes are left alone.
    for (int y = 0; y < image.height(); ++y) {
        uchar* p = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, p += pixelBytes)
            for (int c = 0; c < colourBytes; ++c)
                p[firstColour + c] = table[p[firstColour + c]];
    }
}

// The input is ordered blue, green, red, so the ends swap: {0, 0, 1} with alpha 1 packs to
// 0xFFFF0000.
QRgb rgbaFromBgrFloats(const float v[3], float alpha)
{
    return QColor::fromRgbF(v[2], v[1], v[0], alpha).rgba();
}
