// Big-endian byte builders for vector tile descriptions and vertex blobs in tests, written field by field.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstring>
#include <initializer_list>

struct BeBytes
{
    QByteArray bytes;

    BeBytes& u8(quint8 v)
    {
        bytes.append(char(v));
        return *this;
    }
    BeBytes& u16(quint16 v) { return u8(quint8(v >> 8)).u8(quint8(v)); }
    BeBytes& u32(quint32 v) { return u16(quint16(v >> 16)).u16(quint16(v)); }
    BeBytes& f32(float f)
    {
        quint32 v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    BeBytes& raw(const QByteArray& b)
    {
        bytes.append(b);
        return *this;
    }
};

// Vertex blob in host (little-endian) order as the GPU reads it: each vertex is a list of bytes.
inline void appendShort(QByteArray& out, qint16 v)
{
    out.append(char(quint16(v) & 0xFF));
    out.append(char(quint16(v) >> 8));
}

// Tile-unit coordinate (-1..1) as a normalised signed short.
inline qint16 unit(double v)
{
    return qint16(qRound(v * 32767.0));
}
