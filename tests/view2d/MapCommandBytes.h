// Hand-written byte layouts of 2D view commands shared by the command reader and viewer tests.
#pragma once

#include "net/MapServerTestPeer.h"

#include <QByteArray>

#include <cstring>

// A little-endian double, as the view commands carry their coordinates.
inline ByteBuilder& leF64(ByteBuilder& b, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    return b.le64(bits);
}

// Command 3000: centre (latitude, longitude) and half the visible extent in km.
inline QByteArray setView(double lat, double lon, float halfKm)
{
    ByteBuilder b;
    b.be32(3000);
    leF64(b, lat);
    leF64(b, lon);
    return b.leF32(halfKm);
}
