/*
 * Creates, deepens and edits the texture arrays that hold one layer per cache slot for each
 * surface map. One table row per map drives storage, filters, clearing and the byte count, so a
 * change of format there has to be followed in clearFormat() and layerBytes(). Growth goes through
 * growNext(), which swaps one array for a deeper copy, and grow() repeats it until no array is
 * short. The depth of each array is tracked apart, and the allocated depth is the least among the
 * arrays that exist. The layer operations skip a map that has no array.
 */
#include "terrain/maps/CTerrainMapArrays.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/TerrainMapGL.h"

#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

using namespace surfacemap;

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

using SArrayInfo = CTerrainMapArrays::SArrayInfo;
// The rows are looked up by map number, so their order must match the map enumeration. The last
// column is the anisotropy, where 0 leaves the texture's default.
const SArrayInfo kArrays[CTerrainMapArrays::MapCount] = {
    {GL_RGBA8, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 8.0f},                          // surfaceMask
    {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 10.0f}, // colorMap
    {GL_RGB32F, 13, GL_LINEAR, GL_LINEAR, 0.0f},                                        // coordMap
    {GL_COMPRESSED_RG_RGTC2, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 8.0f},            // normalMap
    {GL_R32F, kGridSize, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 0.0f},                     // heightMap
    {GL_RGBA8UI, 256 - 2 * kMaterialBorder, GL_NEAREST, GL_NEAREST, 0.0f},              // materialMap
    {GL_SRGB8, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 4.0f},                          // rasterMap
    {GL_R11F_G11F_B10F, 128, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 0.0f},                 // lightMap
    {GL_RG32F, 64, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 0.0f},                           // waterHeightMap
    {GL_RG16F, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 0.0f},                          // bumpMap
    {GL_RGBA8, 256, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 8.0f},                          // surfaceDataMap
};

// Pixel format and type of a clear to zero of one layer of a map.
void clearFormat(int map, GLenum* format, GLenum* type)
{
    // OpenGL demands an integer pixel format for integer textures and a non-integer one for the
    // rest, hence the separate case for the material map. It does not clear compressed textures
    // this way at all, so the colour and normal maps are not for clearLayer().
    switch (map) {
    case CTerrainMapArrays::CoordMap:
        *format = GL_RGB;
        *type = GL_FLOAT;
        return;
    case CTerrainMapArrays::HeightMap:
        *format = GL_RED;
        *type = GL_FLOAT;
        return;
    case CTerrainMapArrays::MaterialMap:
        *format = GL_RGBA_INTEGER;
        *type = GL_UNSIGNED_BYTE;
        return;
    case CTerrainMapArrays::WaterHeightMap:
        *format = GL_RG;
        *type = GL_FLOAT;
        return;
    case CTerrainMapArrays::LightMap:
    case CTerrainMapArrays::BumpMap:
        *format = GL_RGBA;
        *type = GL_FLOAT;
        return;
    default:
        *format = GL_RGBA;
        *type = GL_UNSIGNED_BYTE;
        return;
    }
}
} // namespace

const CTerrainMapArrays::SArrayInfo& CTerrainMapArrays::info(int map)
{
    // The index is not checked: it must lie between 0 and MapCount - 1.
    return kArrays[map];
}

void CTerrainMapArrays::create(int layers, bool normalMaps, bool forestBump, bool surfaceData)
{
    for (int m = 0; m < MapCount; ++m) {
        const bool wanted = (m != NormalMap || normalMaps) && (m != BumpMap || forestBump)
                            && (m != SurfaceDataMap || surfaceData);
        if (wanted)
            m_maps[size_t(m)] = makeArray(m, layers, 0);
        // The depth is noted for maps without an array too; growNext() ignores those by testing
        // the texture.
        m_layers[size_t(m)] = layers;
    }
    m_allocatedLayers = layers;
}

GLTexture CTerrainMapArrays::makeArray(int map, int layers, int clearFrom) const
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const bool anisotropic = anisotropicFilteringUsable();
    const SArrayInfo& a = kArrays[map];
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GLint(a.mag));
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GLint(a.min));
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (anisotropic && a.anisotropy > 0.0f)
        f->glTextureParameterf(t, kAnisotropy, a.anisotropy);
    // This storage is immutable and cannot be resized, which is why growing makes a new texture.
    // There is a single mip level, also for the maps with a mipmap filter.
    f->glTextureStorage3D(t, 1, a.format, a.size, a.size, layers);
    // New storage has undefined content. These four maps are cleared so that a layer no tile has
    // been drawn into reads 0. create() clears from layer 0, growNext() only behind the layers it
    // copies: from 64 to 128 layers it clears 64 to 127.
    if ((map == CoordMap || map == HeightMap || map == MaterialMap || map == SurfaceDataMap) && clearFrom < layers) {
        GLenum format, type;
        clearFormat(map, &format, &type);
        f->glClearTexSubImage(t, 0, 0, 0, clearFrom, a.size, a.size, layers - clearFrom, format, type, nullptr);
    }
    return t;
}

// The switches come in another order than in create(), and being all bool a mix-up compiles
// without a word.
qint64 CTerrainMapArrays::layerBytes(bool normalMaps, bool surfaceData, bool forestBump)
{
    qint64 bytes = 0;
    for (int m = 0; m < MapCount; ++m) {
        if ((m == NormalMap && !normalMaps) || (m == SurfaceDataMap && !surfaceData) || (m == BumpMap && !forestBump))
            continue;
        const SArrayInfo& a = kArrays[m];
        const qint64 texels = qint64(a.size) * a.size;
        switch (a.format) {
        case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
        case GL_COMPRESSED_RG_RGTC2:
            // That makes one byte per texel: 65536 bytes for a layer of 256 x 256.
            bytes += texels; // 16 bytes a 4 x 4 block
            break;
        case GL_RGB32F:
            // Three floats per texel: the coordinate map of 13 x 13 takes 2028 bytes a layer.
            bytes += texels * 12;
            break;
        case GL_RG32F:
            bytes += texels * 8;
            break;
        default: // 32-bit texels; 24-bit sRGB is counted as 32 (a software renderer pads it)
            bytes += texels * 4;
            break;
        }
    }
    return bytes;
}

void CTerrainMapArrays::grow(int layers)
{
    // The body is empty because each call of growNext() does the work and tells whether another
    // array is left.
    while (growNext(layers)) {
    }
}

bool CTerrainMapArrays::growNext(int layers)
{
    // Finds the first existing array that is still too shallow; when there is none, nothing
    // changes.
    int m = 0;
    while (m < MapCount && (!m_maps[size_t(m)].isValid() || m_layers[size_t(m)] >= layers))
        ++m;
    if (m == MapCount)
        return false;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLDebugGroup group("surface maps: grow an array");
    GLTexture& old = m_maps[size_t(m)];
    const int had = m_layers[size_t(m)];
    GLTexture grown = makeArray(m, layers, had);
    const int size = kArrays[m].size;
    // Copies the old layers texel for texel, compressed blocks included, without decoding them.
    // The new array has another texture name, so names taken before the growth must not be used
    // again.
    f->glCopyImageSubData(old, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, grown, GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, size, size,
                          had);
    // The old storage goes now, before the next array's is made: a growth holds one array twice at most.
    old = std::move(grown);
    m_layers[size_t(m)] = layers;
    // While some arrays are still shallow the least depth stays the old one, so allocatedLayers()
    // never promises a layer that one array lacks. With two arrays short, the first call returns
    // true and the second false.
    int least = layers;
    bool more = false;
    for (int k = 0; k < MapCount; ++k)
        if (m_maps[size_t(k)].isValid()) {
            least = std::min(least, m_layers[size_t(k)]);
            more = more || m_layers[size_t(k)] < layers;
        }
    if (!more)
        qCDebug(lcStartupDiagnostics) << "surface maps: arrays grown from" << m_allocatedLayers << "to" << layers << "layers";
    m_allocatedLayers = least;
    return more;
}

void CTerrainMapArrays::release()
{
    for (GLTexture& t : m_maps)
        t.reset();
    m_layers = {};
    m_allocatedLayers = 0;
}

void CTerrainMapArrays::invalidateLayer(int map, int layer)
{
    const GLuint t = m_maps[size_t(map)];
    if (t == 0)
        return;
    const int size = kArrays[map].size;
    // The layer's content is undefined from here on and has to be written before anything reads
    // it.
    gl()->glInvalidateTexSubImage(t, 0, 0, 0, layer, size, size, 1);
}

void CTerrainMapArrays::clearLayer(int map, int layer)
{
    const GLuint t = m_maps[size_t(map)];
    if (t == 0)
        return;
    GLenum format, type;
    clearFormat(map, &format, &type);
    const int size = kArrays[map].size;
    gl()->glClearTexSubImage(t, 0, 0, 0, layer, size, size, 1, format, type, nullptr);
}

void CTerrainMapArrays::copyIntoLayer(GLuint source, int map, int layer, int srcX, int srcY, int w, int h)
{
    const GLuint t = m_maps[size_t(map)];
    if (t == 0 || source == 0)
        return;
    // The copy moves raw bits without conversion, and the size counts source texels. A 64 x 64
    // source of 16-byte texels therefore fills a 256 x 256 layer of 4 x 4 blocks.
    gl()->glCopyImageSubData(source, GL_TEXTURE_2D, 0, srcX, srcY, 0, t, GL_TEXTURE_2D_ARRAY, 0, 0, 0, layer, w, h, 1);
}
