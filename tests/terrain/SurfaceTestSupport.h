// Small helpers shared by the surface-map tests: little-endian record bytes, a tile of the cache, shader files
// written for a test and layers read back from the map arrays.
#pragma once

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include <QByteArray>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QString>
#include <QtEndian>

#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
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

// The vertex block of a tile: normalised 16-bit positions (index in 4-byte units) and 2-float strip vertices
// (index in 8-byte units) one after the other.
struct VertexBlock
{
    QByteArray bytes;
    quint32 positions(std::initializer_list<std::array<float, 2>> points)
    {
        const quint32 first = quint32(bytes.size() / 4);
        Bytes b;
        for (const auto& p : points)
            b.u16(quint16(std::lround(p[0] * 65535.0f))).u16(quint16(std::lround(p[1] * 65535.0f)));
        bytes += b.data;
        return first;
    }
    quint32 strip(std::initializer_list<std::array<float, 2>> points)
    {
        while (bytes.size() % 8)
            bytes.append('\0');
        const quint32 first = quint32(bytes.size() / 8);
        Bytes b;
        for (const auto& p : points)
            b.f32(p[0]).f32(p[1]);
        bytes += b.data;
        return first;
    }
    // Two triangles of an axis-aligned rectangle.
    quint32 rectangle(float x0, float y0, float x1, float y1)
    {
        return positions({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}});
    }
    quint32 outline(float x0, float y0, float x1, float y1)
    {
        return strip({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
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

// A material table of plain colours (no maps) bound where the shared table would be: slot i has the colour, full
// opacity, roughness 0.5 and the scale (repetitions per metre) given.
struct PlainMaterials
{
    GLuint buffer = 0;
    explicit PlainMaterials(std::initializer_list<std::array<float, 5>> colourScales)
    {
        std::vector<Material> records(512);
        int i = 0;
        for (const auto& c : colourScales) {
            Material& m = records[size_t(i++)];
            m.albedoColor = quint32(std::lround(c[0] * 255)) | quint32(std::lround(c[1] * 255)) << 8
                            | quint32(std::lround(c[2] * 255)) << 16 | 0xFF000000u;
            m.opacity = 1.0f;
            m.roughness = 0.5f;
            m.scaleFactor[0] = c[3];
            m.scaleFactor[1] = c[4];
            m.maxArrayLayers = 1;
        }
        gl()->glCreateBuffers(1, &buffer);
        gl()->glNamedBufferStorage(buffer, GLsizeiptr(records.size() * sizeof(Material)), records.data(), 0);
        gl()->glBindBufferBase(GL_UNIFORM_BUFFER, 9, buffer);
    }
    ~PlainMaterials() { gl()->glDeleteBuffers(1, &buffer); }
    PlainMaterials(const PlainMaterials&) = delete;
    PlainMaterials& operator=(const PlainMaterials&) = delete;

private:
    static QOpenGLFunctions_4_5_Compatibility* gl()
    {
        return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    }
};
} // namespace surfacetest
