// Small helpers shared by the surface-map tests: little-endian record bytes, a tile of the cache, shader files
// written for a test and layers read back from the map arrays.
#pragma once

#include "scene3d/CachedTile_2.h"
#include "scene3d/PreparedTileData.h"
#include "scene3d/STile3D_2.h"

#include <QByteArray>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QString>
#include <QtEndian>

#include <cstring>
#include <memory>
#include <vector>

namespace surfacetest
{
// Little-endian bytes, written field by field from the record layouts.
struct Bytes
{
    QByteArray data;
    Bytes& u8(quint8 v)
    {
        data.append(char(v));
        return *this;
    }
    Bytes& u16(quint16 v)
    {
        char b[2];
        qToLittleEndian(v, b);
        data.append(b, 2);
        return *this;
    }
    Bytes& u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        data.append(b, 4);
        return *this;
    }
    Bytes& i32(qint32 v) { return u32(quint32(v)); }
    Bytes& f32(float v)
    {
        quint32 bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    // One indirect draw command.
    Bytes& command(quint32 count, quint32 instances, quint32 first, quint32 base)
    {
        return u32(count).u32(instances).u32(first).u32(base);
    }
};

// A tile of the cache: its slot is its layer.
struct TestTile
{
    CachedTilePtr cached = std::make_shared<CachedTile_2>();
    STile3D_2 tile;
    PreparedTileData data;

    TestTile(int level, quint32 x, quint32 y, int slot)
    {
        tile.level = quint8(level);
        tile.x = x;
        tile.y = y;
        cached->slot = slot;
        cached->flags = quint32(level) << CachedTile_2::LevelShift;
        tile.handles[0] = cached;
        data.level = quint8(level);
    }
};

// Writes a shader source for a test beside the build's bin folder and returns its path.
inline QString writeFile(const QString& name, const QByteArray& text)
{
    const QString path = QStringLiteral(VIEWER_BIN_DIR "/../") + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return path;
}

// One layer of an array texture, w x h texels of the given channels.
template <typename T>
std::vector<T> readLayer(GLuint texture, int layer, int w, int h, int channels, GLenum format, GLenum type)
{
    std::vector<T> out(size_t(w * h * channels));
    QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>()->glGetTextureSubImage(
        texture, 0, 0, 0, layer, w, h, 1, format, type, GLsizei(out.size() * sizeof(T)), out.data());
    return out;
}
} // namespace surfacetest
