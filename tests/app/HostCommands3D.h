// Byte writers for the 3D host's command stream, written here from its wire layout (not by the controller's own
// encoder): code words big-endian, the fields after them little-endian.
#pragma once

#include <QByteArray>
#include <QVector>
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

// One object of a pose command: the 20-byte head (reserved word, model type, model variant, 64-bit id, lifetime in
// ms, 0 = never expires) and the 48-byte state (latitude, longitude, altitude, heading, pitch, roll, flag word,
// two further words, reference altitude).
struct SHostObject
{
    quint64 id = 0;
    quint16 type = 0;
    quint16 variant = 1;
    double latitude = 0.0, longitude = 0.0; // degrees
    float altitude = 0.0f;                  // metres above sea level (or above the terrain, see flags)
    float heading = 0.0f;
    quint32 flags = 0; // 0: absolute altitude, true heading; 1 << 30: the altitude counts from the terrain
    quint32 lifetimeMs = 0; // 0: never expires; an update with a lifetime also ends an object placed before
};

// Command 1000 with object updates.
inline QByteArray poseCommand(double latitude, double longitude, double altitude, float heading, float pitch,
                              const QVector<SHostObject>& objects)
{
    QByteArray block = poseCommand(latitude, longitude, altitude, heading, pitch);
    block.chop(4); // the object count
    putCode(block, qint32(objects.size()));
    for (const SHostObject& o : objects) {
        putLE(block, quint32(0));
        putLE(block, o.type);
        putLE(block, o.variant);
        putLE(block, o.id);
        putLE(block, o.lifetimeMs);
        putDouble(block, o.latitude);
        putDouble(block, o.longitude);
        putFloat(block, o.altitude);
        putFloat(block, o.heading);
        putFloat(block, 0.0f); // pitch
        putFloat(block, 0.0f); // roll
        putLE(block, o.flags);
        putLE(block, quint32(0));
        putLE(block, quint32(0));
        putFloat(block, 0.0f);
    }
    return block;
}

// Command 1001: the display frustum (degrees), the screen value and the flag word (depth of field, grayscale).
inline QByteArray screenCommand(float left, float right, float top, float bottom, float value, quint32 flags = 0)
{
    QByteArray block;
    putCode(block, 1001);
    for (float v : {left, right, top, bottom, value})
        putFloat(block, v);
    putLE(block, flags);
    return block;
}

// Command 1010 with one cloud (32 bytes: latitude, longitude, height in metres, depth in metres as float bits,
// the float at byte 24, type word: bits 0-9 type, 17-19 class) or none.
inline QByteArray cloudCommand(bool one, double latitude = 0.0, double longitude = 0.0, float height = 0.0f,
                               float depth = 0.0f, float radius = 0.0f, quint32 typeWord = 0)
{
    QByteArray block;
    putCode(block, 1010);
    putCode(block, one ? 1 : 0);
    if (one) {
        putDouble(block, latitude);
        putDouble(block, longitude);
        putFloat(block, height);
        putFloat(block, depth);
        putFloat(block, radius);
        putLE(block, typeWord);
    }
    return block;
}

// Command 1010: the cloud list (big-endian count, then 32-byte records: latitude, longitude, height above the
// terrain in metres, depth in metres as a float, radius in km, type word with the density in percent at bit 10).
struct SHostCloud
{
    double latitude = 0.0, longitude = 0.0;
    float height = 0.0f, depth = 0.0f, radiusKm = 0.0f;
    quint32 type = 0, densityPercent = 0;
};
inline QByteArray cloudListCommand(const QVector<SHostCloud>& clouds)
{
    QByteArray block;
    putCode(block, 1010);
    putCode(block, qint32(clouds.size()));
    for (const SHostCloud& c : clouds) {
        putDouble(block, c.latitude);
        putDouble(block, c.longitude);
        putFloat(block, c.height);
        putFloat(block, c.depth);
        putFloat(block, c.radiusKm);
        putLE(block, c.type | (c.densityPercent << 10));
    }
    return block;
}

// Command 1011 with one fog layer (28 bytes: latitude, longitude, then height above the terrain, radius and
// visibility in metres as float bits) or none.
inline QByteArray fogCommand(bool one, double latitude = 0.0, double longitude = 0.0, float height = 0.0f,
                             float radius = 0.0f, float visibility = 0.0f)
{
    QByteArray block;
    putCode(block, 1011);
    putCode(block, one ? 1 : 0);
    if (one) {
        putDouble(block, latitude);
        putDouble(block, longitude);
        for (float v : {height, radius, visibility})
            putFloat(block, v);
    }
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
