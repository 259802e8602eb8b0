// Tile request bodies and the layer lists of tile answers.
//
// Request body (modes 4, 5, 6 and 51): uint8 layer count L; L times (uint8 layer id, int32 key count n, n int64
// keys); then the sender's time stamp as a double (milliseconds). Answer layer list: uint8 layer count L; L times
// (uint8 layer id, uint16 record count r, r records); 3D answers then carry the time stamp of the request.
#pragma once

#include "net/SRasterAnswer.h"
#include "net/SReliefAnswer.h"
#include "net/STileServerData.h"
#include "net/SVector3DTile.h"
#include "net/SVectorAnswer.h"
#include "net/StreamReading.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QPair>
#include <QSet>

#include <array>

// (layer id, keys) in the caller's order.
using TileKeyRequest = QList<QPair<uchar, QList<quint64>>>;

// (layer id, records) in answer order.
template <typename T>
using TileLayerList = QList<QPair<uchar, QList<T>>>;

// Writes the layer part of a request body; the caller appends the time stamp. A request carries at most 255
// layers (the count is one byte): further layers are not written.
void writeTileRequest(const TileKeyRequest& request, QDataStream& stream);

// A whole request body: the layer part and the time stamp.
QByteArray makeTileRequestBody(const TileKeyRequest& request, double timeStampMs);

// Reads a request body back (used by test servers and tools). False when it is malformed.
bool readTileRequest(const QByteArray& body, TileKeyRequest& request, double* timeStampMs = nullptr);

// The milliseconds of the monotonic clock that time-stamps requests.
double tileRequestClockMs();

// Record readers by type, for the layer-list template.
inline bool readTileRecord(QDataStream& s, SReliefAnswer& r)
{
    return readReliefAnswer(s, r);
}
inline bool readTileRecord(QDataStream& s, SRasterAnswer& r)
{
    return readRasterAnswer(s, r);
}
inline bool readTileRecord(QDataStream& s, SVectorAnswer& r)
{
    return readVectorAnswer(s, r);
}
inline bool readTileRecord(QDataStream& s, SVector3DTile& r)
{
    return readVector3DTile(s, r);
}
inline bool readTileRecord(QDataStream& s, STileServerData& r)
{
    return readTileServerData(s, r);
}

// Reads one layer list. Counts are bounded by the bytes left before anything is allocated. On failure the list
// holds the records read completely before the fault (never the one that failed) and the stream's status is
// not Ok.
template <typename T>
bool readTileLayerList(QDataStream& stream, TileLayerList<T>& layers)
{
    layers.clear();
    quint8 layerCount = 0;
    stream >> layerCount;
    if (!mapstream::checkCount(stream, layerCount, 1 + 2))
        return false;
    for (int i = 0; i < layerCount; ++i) {
        quint8 layer = 0;
        quint16 count = 0;
        stream >> layer >> count;
        if (!mapstream::checkCount(stream, count, T::kMinWireBytes))
            return false;
        QList<T> records;
        records.reserve(count);
        for (int r = 0; r < count; ++r) {
            T record;
            if (!readTileRecord(stream, record)) {
                if (!records.isEmpty())
                    layers.append(qMakePair(uchar(layer), records));
                return false;
            }
            records.append(record);
        }
        layers.append(qMakePair(uchar(layer), records));
    }
    return true;
}

// Reads a 3D answer: its layer list followed by the time stamp of the request.
template <typename T>
bool readTileLayerListWithTime(QDataStream& stream, TileLayerList<T>& layers, double& timeStampMs)
{
    timeStampMs = 0.0;
    if (!readTileLayerList(stream, layers))
        return false;
    stream >> timeStampMs;
    return mapstream::ok(stream);
}

// The raster answer as the 3D controller reads it: six layer lists (raster groups 0 to 5), then the time stamp.
using RasterGroups = std::array<TileLayerList<SRasterAnswer>, 6>;
bool readRasterGroups(QDataStream& stream, RasterGroups& groups, double& timeStampMs);
