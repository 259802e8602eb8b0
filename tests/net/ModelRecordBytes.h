#pragma once

// Writes model, mesh and light records byte by byte as their layouts state them (big-endian stream fields, 4-byte
// floats, little-endian raw arrays), independent of the readers under test and of QDataStream.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QtEndian>

#include <cstring>
#include <initializer_list>

class RecordBytes
{
public:
    RecordBytes& u8(quint8 v)
    {
        bytes.append(char(v));
        return *this;
    }
    RecordBytes& u16(quint16 v)
    {
        char b[2];
        qToBigEndian(v, b);
        bytes.append(b, 2);
        return *this;
    }
    RecordBytes& u32(quint32 v)
    {
        char b[4];
        qToBigEndian(v, b);
        bytes.append(b, 4);
        return *this;
    }
    RecordBytes& f32(float v)
    {
        quint32 bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    RecordBytes& f64(double v)
    {
        quint64 bits;
        std::memcpy(&bits, &v, 8);
        char b[8];
        qToBigEndian(bits, b);
        bytes.append(b, 8);
        return *this;
    }
    RecordBytes& vec3(float x, float y, float z) { return f32(x).f32(y).f32(z); }
    // Qt's colour form: spec 1 (RGB), alpha, red, green, blue as 16-bit values (byte x 257), padding.
    RecordBytes& colour(int r, int g, int b, int a = 255)
    {
        return u8(1).u16(quint16(a * 257)).u16(quint16(r * 257)).u16(quint16(g * 257)).u16(quint16(b * 257)).u16(0);
    }
    RecordBytes& uuid(quint8 fill = 0)
    {
        for (int i = 0; i < 16; ++i)
            u8(fill);
        return *this;
    }
    // A byte array: 32-bit length, then the bytes.
    RecordBytes& blob(const QByteArray& data)
    {
        u32(quint32(data.size()));
        bytes.append(data);
        return *this;
    }
    RecordBytes& raw(const QByteArray& data)
    {
        bytes.append(data);
        return *this;
    }
    RecordBytes& rawF32(std::initializer_list<float> values)
    {
        for (float v : values) {
            char b[4];
            qToLittleEndian(v, b);
            bytes.append(b, 4);
        }
        return *this;
    }
    RecordBytes& rawU16(std::initializer_list<quint16> values)
    {
        for (quint16 v : values) {
            char b[2];
            qToLittleEndian(v, b);
            bytes.append(b, 2);
        }
        return *this;
    }
    RecordBytes& rawU32(std::initializer_list<quint32> values)
    {
        for (quint32 v : values) {
            char b[4];
            qToLittleEndian(v, b);
            bytes.append(b, 4);
        }
        return *this;
    }

    QByteArray bytes;
};

// A texture record: the layers, the flag word, the size and, unless flag bit 17 is set, the identity transform.
inline QByteArray textureRecord(const QList<QByteArray>& layers, quint32 flags, quint16 width, quint16 height)
{
    RecordBytes r;
    r.u32(quint32(layers.size()));
    for (const QByteArray& layer : layers)
        r.blob(layer).uuid(0x11);
    r.u32(flags).u16(width).u16(height);
    if (!(flags & (1u << 17)))
        for (float v : {1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f})
            r.f32(v);
    return r.bytes;
}

inline QByteArray noTexture()
{
    return textureRecord({}, 1u << 17, 0, 0);
}

// Texture record flags: source kind, sampling options, internal format index, stored levels.
inline quint32 textureFlags(int sourceKind, int formatIndex, int storedLevels = 0, quint32 extra = 0)
{
    return quint32(sourceKind) | (quint32(formatIndex) << 11) | (quint32(storedLevels) << 21) | extra | (1u << 17);
}

inline QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A material record: flags, the properties (kind and data), the texture metre size.
inline QByteArray materialBytes(quint32 flags, const QList<QPair<quint8, QByteArray>>& properties, float meters = 1.0f)
{
    RecordBytes r;
    r.u32(flags).u8(quint8(properties.size()));
    for (const auto& p : properties)
        r.u8(p.first).blob(p.second);
    r.f32(meters);
    return r.bytes;
}

// Model data of the given material records.
inline QByteArray modelBytes(const QList<QByteArray>& materials)
{
    RecordBytes r;
    r.u8(quint8(materials.size()));
    for (const QByteArray& m : materials)
        r.raw(m);
    return r.bytes;
}

// Property data: a colour (kinds 20, 22) or a value (23 to 28, 31) with a texture record.
inline QByteArray colourProperty(int r, int g, int b, int a, const QByteArray& texture = noTexture())
{
    return RecordBytes().colour(r, g, b, a).raw(texture).u8(0).bytes;
}

inline QByteArray valueProperty(float v, const QByteArray& texture = noTexture())
{
    return RecordBytes().f32(v).raw(texture).bytes;
}

inline QByteArray emissionProperty(int r, int g, int b, quint8 percent, float intensity)
{
    return RecordBytes().colour(r, g, b).raw(noTexture()).u8(percent).f32(intensity).bytes;
}
