// Bounded reading helpers for the map-server answer bodies.
//
// Every body is read from memory through a QDataStream (big-endian, version Qt_5_12). Counts and lengths that
// come from the wire are checked against the bytes still unread before anything is allocated or looped over; a
// record that does not fit marks the stream ReadCorruptData (or ReadPastEnd when it simply ends early) and the
// reader reports false. Callers treat such an answer as malformed and use none of the record that failed.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QPair>
#include <QString>
#include <QVector>
#include <QtEndian>

#include <array>
#include <cstring>

namespace mapstream
{

// Every stream of this protocol uses this version explicitly (Qt 5.15 would default to a newer one).
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_12;

inline void prepare(QDataStream& stream)
{
    stream.setVersion(kStreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
}

// Bytes still unread in the stream's device (0 when there is none).
inline qint64 remaining(const QDataStream& stream)
{
    const QIODevice* device = stream.device();
    return device ? device->bytesAvailable() : 0;
}

inline bool ok(const QDataStream& stream)
{
    return stream.status() == QDataStream::Ok;
}

inline bool corrupt(QDataStream& stream)
{
    if (stream.status() == QDataStream::Ok)
        stream.setStatus(QDataStream::ReadCorruptData);
    return false;
}

// Checks a count read from the wire: not negative and count * minimum wire size of one element fits into what
// is left. Marks the stream corrupt and returns false otherwise.
inline bool checkCount(QDataStream& stream, qint64 count, qint64 minElementBytes)
{
    if (!ok(stream))
        return false;
    if (count < 0)
        return corrupt(stream);
    if (minElementBytes > 0 && count > remaining(stream) / minElementBytes)
        return corrupt(stream);
    return true;
}

// Reads an int32 count and bounds it as checkCount does.
inline bool readCount(QDataStream& stream, qint32& count, qint64 minElementBytes)
{
    stream >> count;
    return checkCount(stream, count, minElementBytes);
}

// Raw bytes copied as the sender had them in memory (little-endian values).
inline bool readRaw(QDataStream& stream, void* target, int bytes)
{
    if (!ok(stream))
        return false;
    if (stream.readRawData(static_cast<char*>(target), bytes) != bytes) {
        std::memset(target, 0, static_cast<size_t>(bytes));
        stream.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    return true;
}

inline bool readRawU32(QDataStream& stream, quint32& value)
{
    uchar bytes[4];
    const bool done = readRaw(stream, bytes, 4);
    value = done ? qFromLittleEndian<quint32>(bytes) : 0;
    return done;
}

inline bool readRawFloat(QDataStream& stream, float& value)
{
    quint32 bits = 0;
    const bool done = readRawU32(stream, bits);
    std::memcpy(&value, &bits, sizeof value);
    return done;
}

// An int32 length followed by that many bytes (no null marker).
inline bool readSizedBytes(QDataStream& stream, QByteArray& bytes, qint64 maxBytes = -1)
{
    qint32 length = 0;
    stream >> length;
    bytes.clear();
    if (!checkCount(stream, length, 1))
        return false;
    if (maxBytes >= 0 && length > maxBytes)
        return corrupt(stream);
    bytes.resize(length);
    return readRaw(stream, bytes.data(), length);
}

// Qt's QByteArray form: an int32 length, 0xFFFFFFFF for a null array, then the bytes.
inline bool readByteArray(QDataStream& stream, QByteArray& bytes)
{
    quint32 length = 0;
    stream >> length;
    bytes = QByteArray();
    if (!ok(stream))
        return false;
    if (length == 0xFFFFFFFFu || length == 0)
        return true;
    if (!checkCount(stream, length, 1))
        return false;
    bytes.resize(static_cast<int>(length));
    return readRaw(stream, bytes.data(), static_cast<int>(length));
}

// Qt's QString form: an int32 byte length (0xFFFFFFFF for a null string), then UTF-16 code units, big-endian.
inline bool readString(QDataStream& stream, QString& text)
{
    quint32 length = 0;
    stream >> length;
    text = QString();
    if (!ok(stream))
        return false;
    if (length == 0xFFFFFFFFu || length == 0)
        return true;
    if ((length & 1u) != 0 || !checkCount(stream, length, 1))
        return corrupt(stream);
    text.resize(static_cast<int>(length / 2));
    if (!readRaw(stream, text.data(), static_cast<int>(length))) {
        text.clear();
        return false;
    }
    if (QSysInfo::ByteOrder != QSysInfo::BigEndian) {
        ushort* units = reinterpret_cast<ushort*>(text.data());
        for (int i = 0; i < text.size(); ++i)
            units[i] = qFromBigEndian(units[i]);
    }
    return true;
}

// int32 count of (id, value) pairs, each at least minElementBytes long: the id read with the stream's own
// operator, the value by readValue(stream, value). A pair that fails leaves the list empty.
template <typename Id, typename Value, typename ReadValue>
bool readIdPairList(QDataStream& stream, QVector<QPair<Id, Value>>& list, qint64 minElementBytes, ReadValue readValue)
{
    list.clear();
    qint32 count = 0;
    if (!readCount(stream, count, minElementBytes))
        return false;
    list.resize(count);
    for (auto& item : list) {
        stream >> item.first;
        if (!readValue(stream, item.second)) {
            list.clear();
            return false;
        }
    }
    return true;
}

// An id followed by a Qt byte array: the element of the id/blob pair lists.
template <typename Id>
bool readIdBlobList(QDataStream& stream, QVector<QPair<Id, QByteArray>>& list)
{
    return readIdPairList(stream, list, qint64(sizeof(Id)) + 4, readByteArray);
}

// int32 count followed by values read with the stream's own operator (floats at the stream's precision).
template <typename T>
bool readValueList(QDataStream& stream, QVector<T>& list, qint64 elementBytes)
{
    list.clear();
    qint32 count = 0;
    if (!readCount(stream, count, elementBytes))
        return false;
    list.resize(count);
    for (auto& value : list)
        stream >> value;
    if (!ok(stream)) {
        list.clear();
        return false;
    }
    return true;
}

} // namespace mapstream
