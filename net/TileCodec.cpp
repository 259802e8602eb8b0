/*
 * Writes tile request bodies and reads them back, supplies the clock for their time stamps, and
 * reads the six layer lists of a raster answer. makeTileRequestBody and readTileRequest both call
 * mapstream::prepare first, so version and byte order agree, and both handle the stamp after the
 * last layer.
 */
#include "net/TileCodec.h"

#include <QElapsedTimer>

void writeTileRequest(const TileKeyRequest& request, QDataStream& stream)
{
    const int layers = qMin(request.size(), 255);
    stream << quint8(layers);
    for (int i = 0; i < layers; ++i) {
        const auto& layer = request.at(i);
        stream << quint8(layer.first) << qint32(layer.second.size());
        for (quint64 key : layer.second)
            stream << qint64(key);
    }
}

QByteArray makeTileRequestBody(const TileKeyRequest& request, double timeStampMs)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    mapstream::prepare(stream);
    writeTileRequest(request, stream);
    stream << timeStampMs;
    return body;
}

// A false result can leave the layers read before the fault in request.
bool readTileRequest(const QByteArray& body, TileKeyRequest& request, double* timeStampMs)
{
    request.clear();
    QDataStream stream(body);
    mapstream::prepare(stream);
    quint8 layers = 0;
    stream >> layers;
    for (int i = 0; i < layers && mapstream::ok(stream); ++i) {
        quint8 layer = 0;
        qint32 count = 0;
        stream >> layer;
        if (!mapstream::readCount(stream, count, 8))
            return false;
        QList<quint64> keys;
        keys.reserve(count);
        for (qint32 k = 0; k < count; ++k) {
            qint64 key = 0;
            stream >> key;
            keys.append(quint64(key));
        }
        request.append(qMakePair(uchar(layer), keys));
    }
    double stamp = 0.0;
    stream >> stamp;
    if (timeStampMs)
        *timeStampMs = stamp;
    return mapstream::ok(stream);
}

double tileRequestClockMs()
{
    // Started once, by the first call, so values count from that call and compare only within one
    // process; 2,500,000 ns give 2.5.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1.0e6;
}

bool readRasterGroups(QDataStream& stream, RasterGroups& groups, double& timeStampMs)
{
    timeStampMs = 0.0;
    // All groups are emptied before the first read, so a failure leaves no records of an earlier
    // answer in the later groups.
    for (auto& group : groups)
        group.clear();
    for (auto& group : groups) {
        if (!readTileLayerList(stream, group))
            return false;
    }
    stream >> timeStampMs;
    return mapstream::ok(stream);
}
