// Byte writers for the 3D host's command stream, written here from its wire layout (not by the controller's own
// encoder): code words big-endian, the fields after them little-endian.
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace host3d
{
template <typename T>
void putLE(QByteArray& out, T value)
{
    const T le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), int(sizeof(T)));
}

inline void putFloat(QByteArray& out, float v)
{
    quint32 bits = 0;
    std::memcpy(&bits, &v, 4);
    putLE(out, bits);
}

inline void putDouble(QByteArray& out, double v)
{
    quint64 bits = 0;
    std::memcpy(&bits, &v, 8);
    putLE(out, bits);
}

inline void putCode(QByteArray& out, qint32 code)
{
    char b[4];
    qToBigEndian(code, b);
    out.append(b, 4);
}

// Command 1002: the scene's date and time (raw 10 bytes: year, month, day, hour, minute, float seconds).
inline QByteArray timeCommand(quint16 year, quint8 month, quint8 day, quint8 hour, quint8 minute)
{
    QByteArray block;
    putCode(block, 1002);
    putLE(block, year);
    block.append(char(month)).append(char(day)).append(char(hour)).append(char(minute));
    putFloat(block, 0.0f);
    return block;
}

// Command 1000: the camera pose (degrees, metres above sea level) and no object updates.
inline QByteArray poseCommand(double latitude, double longitude, double altitude, float heading, float pitch)
{
    QByteArray block;
    putCode(block, 1000);
    putDouble(block, latitude);
    putDouble(block, longitude);
    putFloat(block, float(altitude));
    putFloat(block, heading);
    putFloat(block, pitch);
    for (int i = 0; i < 4; ++i)
        putFloat(block, 0.0f); // roll and the three motion words
    putCode(block, 0);
    return block;
}

// Command 1021: the visual-mode flag word (host-driven camera) and no object.
inline QByteArray modeCommand(quint32 flags)
{
    QByteArray block;
    putCode(block, 1021);
    putLE(block, flags);
    putLE(block, quint64(0));
    return block;
}
} // namespace host3d
