/*
 * Decodes a block of 2D map commands into calls on a handler, and builds and reads the small
 * blocks that travel as answers and queries. The reader loops over the block: a code, then that
 * code's payload, then the handler call. Commands take effect as they are read, so a block that
 * breaks off has already applied what came before. Two kinds of trouble are kept apart: a block
 * that ends early or holds an unknown code stops the reading, while values out of range are only
 * counted as rejected and the reading goes on.
 */
#include "view2d/MapCommands2D.h"

#include "net/StreamReading.h"
#include "view2d/IMapCommandHandler2D.h"

#include <QDataStream>
#include <QStringList>
#include <QtEndian>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace map2d
{
namespace
{

// With double precision set, QDataStream transfers a float as 8 bytes too. Fields that are 4-byte
// floats on the wire therefore have to go through the raw helpers or a stream set to single
// precision.
void prepareStream(QDataStream& stream)
{
    mapstream::prepare(stream);
    stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
}

bool finite(double value)
{
    return std::isfinite(value);
}

// A value sent as an 8-byte double that the view keeps as a float: finite and inside the float range.
bool fitsFloat(double value)
{
    return std::isfinite(value) && std::fabs(value) <= double(FLT_MAX);
}

// A geographic point from the stream: the latitude within +-90 degrees, the longitude within one turn either way
// and brought into -180..180. Anything else names no place (a longitude of 1e150 would put the camera where
// no tile can be told from the next).
bool geoPoint(double latitude, double& longitude)
{
    if (!finite(latitude) || !finite(longitude) || std::fabs(latitude) > 90.0 || std::fabs(longitude) > 360.0)
        return false;
    if (longitude > 180.0)
        longitude -= 360.0;
    else if (longitude < -180.0)
        longitude += 360.0;
    return true;
}

// A heading in degrees brought into 0..360.
float headingDegrees(double heading)
{
    // fmod keeps the sign of its argument, so -90 stays -90 and needs the turn added to give 270,
    // while 725 gives 5. A tiny negative heading can round to 360 itself.
    double h = std::fmod(heading, 360.0);
    if (h < 0.0)
        h += 360.0;
    return float(h);
}

// Reads 8 little-endian bytes whatever byte order the stream uses. Copying the bits with memcpy
// avoids reading an integer through a double pointer, which the language does not allow.
double rawDouble(const uchar* bytes)
{
    const quint64 bits = qFromLittleEndian<quint64>(bytes);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float rawFloat(const uchar* bytes)
{
    const quint32 bits = qFromLittleEndian<quint32>(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool readStringList(QDataStream& stream, QStringList& list)
{
    list.clear();
    quint32 count = 0;
    stream >> count;
    // Every string takes at least its 4-byte length.
    if (!mapstream::checkCount(stream, qint64(count), 4))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!mapstream::readString(stream, text))
            return false;
        list.append(text);
    }
    return true;
}

// Returns false only when the data cannot be read; bad values are reported through valid instead.
// All fields are read before the values are judged, so the stream stands at the next entry even
// when this one is rejected.
bool readObject(QDataStream& stream, SObjectRecord2D& r, bool& valid)
{
    double heading = 0.0, radius = 0.0;
    qint32 colour = 0, pen = 0, brush = 0;
    qint8 figureKind = 0, lifetime = 0, pickable = 0, magnetic = 0, showLabel = 0;
    quint32 objectTime = 0;
    if (!mapstream::readString(stream, r.id))
        return false;
    stream >> r.latitude >> r.longitude >> heading;
    if (!mapstream::readString(stream, r.symbol) || !mapstream::readString(stream, r.label))
        return false;
    stream >> colour;
    if (!mapstream::readString(stream, r.hintText))
        return false;
    stream >> figureKind >> radius >> pen >> brush >> lifetime >> objectTime >> pickable >> magnetic >> showLabel;
    if (!mapstream::ok(stream))
        return false;
    // A range figure reaches at most half round the Earth.
    valid = geoPoint(r.latitude, r.longitude) && fitsFloat(heading) && finite(radius) && radius >= 0.0
            && radius <= kMaxFigureRadiusKm;
    // The doubles are narrowed to float only after the check, because converting a value outside
    // the float range is undefined.
    r.heading = valid ? headingDegrees(heading) : 0.0f;
    r.figureRadius = valid ? float(radius) : 0.0f;
    r.colour = QRgb(colour);
    r.figureKind = quint8(figureKind);
    r.penColour = QRgb(pen);
    r.brushColour = QRgb(brush);
    r.lifetime = quint8(lifetime);
    r.objectTime = objectTime;
    r.pickable = pickable != 0;
    r.magnetic = magnetic != 0;
    r.showLabel = showLabel != 0;
    return true;
}

// A route names its points by strings and carries no coordinates, so there is nothing to reject:
// it is either read whole or the block is truncated.
bool readRoute(QDataStream& stream, SRouteRecord2D& r)
{
    qint32 colour = 0, fill = 0;
    if (!mapstream::readString(stream, r.id) || !readStringList(stream, r.points))
        return false;
    stream >> colour >> fill;
    if (!mapstream::readString(stream, r.label))
        return false;
    stream >> r.closed;
    r.colour = QRgb(colour);
    r.fillColour = QRgb(fill);
    return mapstream::ok(stream);
}

// Points with a coordinate that is not finite are left out and counted in dropped.
bool readTrack(QDataStream& stream, STrackRecord2D& r, int& dropped)
{
    qint32 count = 0;
    if (!mapstream::readString(stream, r.id))
        return false;
    stream >> count;
    if (!mapstream::ok(stream))
        return false;
    // A negative count is treated as no points, but the colour and style that follow are still
    // read, which keeps the stream in step.
    count = qMax(count, 0);
    if (!mapstream::checkCount(stream, count, STrackPoint2D::kRawSize))
        return false;
    r.points.clear();
    // Memory is reserved only after the count has passed the check against the block.
    r.points.reserve(count);
    for (qint32 i = 0; i < count; ++i) {
        uchar raw[STrackPoint2D::kRawSize];
        if (!mapstream::readRaw(stream, raw, STrackPoint2D::kRawSize))
            return false;
        STrackPoint2D point;
        point.latitude = rawDouble(raw);
        point.longitude = rawDouble(raw + 8);
        point.time = qFromLittleEndian<quint32>(raw + 16);
        if (geoPoint(point.latitude, point.longitude))
            r.points.append(point);
        else
            ++dropped;
    }
    qint32 colour = 0, style = 0;
    stream >> colour >> style;
    r.colour = QRgb(colour);
    r.style = quint32(style);
    return mapstream::ok(stream);
}

// Reads the int32 entry count of a list command (a negative count means no entries), then each entry with
// readEntry; false when the block ends before the last entry.
template <typename ReadEntry>
bool readEntries(QDataStream& stream, ReadEntry readEntry)
{
    qint32 count = 0;
    stream >> count;
    if (!mapstream::ok(stream))
        return false;
    for (qint32 i = 0; i < count; ++i) {
        if (!readEntry())
            return false;
    }
    return true;
}

// A block written with the command stream's settings: the values in order.
template <typename... Values>
QByteArray writeBlock(const Values&... values)
{
    QByteArray block;
    QDataStream stream(&block, QIODevice::WriteOnly);
    prepareStream(stream);
    (stream << ... << values);
    return block;
}

} // namespace

float layerOpacity(quint8 byte)
{
    // The lowest bit hides the layer and the other seven hold a percentage: 200 gives 1.0, 100
    // gives 0.5, 254 gives 1.27, and 201 gives 0 because its lowest bit is set.
    if (byte & 1u)
        return 0.0f;
    return float(byte >> 1) / 100.0f;
}

SBlockResult readMapCommands2D(const QByteArray& block, IMapCommandHandler2D& handler)
{
    SBlockResult result;
    QDataStream stream(block);
    prepareStream(stream);

    auto truncated = [&result](qint32 code) {
        result.end = EBlockEnd::Truncated;
        result.lastCode = code;
        return result;
    };

    while (!stream.atEnd()) {
        qint32 code = 0;
        stream >> code;
        // One to three stray bytes at the end of the block arrive here, and the reported code is
        // then 0.
        if (!mapstream::ok(stream))
            return truncated(code);
        result.lastCode = code;

        switch (code) {
        case kSetView: {
            // This payload is packed little-endian bytes: latitude at 0, longitude at 8 and a
            // 4-byte float at 16. It is read raw because the stream would take 8 bytes for the
            // float.
            uchar raw[kRawViewBytes];
            if (!mapstream::readRaw(stream, raw, kRawViewBytes))
                return truncated(code);
            const double latitude = rawDouble(raw);
            double longitude = rawDouble(raw + 8);
            const float halfExtent = rawFloat(raw + 16);
            // A half-extent of 0 or below keeps the scale; the camera keeps any other within its zoom range.
            if (geoPoint(latitude, longitude) && std::isfinite(halfExtent))
                handler.setView(latitude, longitude, halfExtent);
            else
                ++result.rejected;
            break;
        }
        case kUpdateObjects: {
            const bool read = readEntries(stream, [&] {
                SObjectRecord2D record;
                bool valid = false;
                if (!readObject(stream, record, valid))
                    return false;
                // An object with bad values is skipped on its own; the other objects of the same
                // command still go through.
                if (valid)
                    handler.updateObject(record);
                else
                    ++result.rejected;
                return true;
            });
            if (!read)
                return truncated(code);
            break;
        }
        case kRemoveObjects:
        // Both commands carry the same payload, a count and then ids, so they share the reading
        // and differ only in the handler call.
        case kRemoveTracks: {
            const bool read = readEntries(stream, [&] {
                QString id;
                if (!mapstream::readString(stream, id))
                    return false;
                if (code == kRemoveObjects)
                    handler.removeObject(id);
                else
                    handler.removeTrack(id);
                return true;
            });
            if (!read)
                return truncated(code);
            break;
        }
        case kSetRoutes: {
            const bool read = readEntries(stream, [&] {
                SRouteRecord2D record;
                if (!readRoute(stream, record))
                    return false;
                handler.setRoute(record);
                return true;
            });
            if (!read)
                return truncated(code);
            break;
        }
        case kRemoveRoutes: {
            const bool read = readEntries(stream, [&] {
                QString id;
                bool removePoints = false;
                if (!mapstream::readString(stream, id))
                    return false;
                stream >> removePoints;
                if (!mapstream::ok(stream))
                    return false;
                handler.removeRoute(id, removePoints);
                return true;
            });
            if (!read)
                return truncated(code);
            break;
        }
        case kAppendTracks: {
            const bool read = readEntries(stream, [&] {
                STrackRecord2D record;
                // Dropped track points go into the same rejected counter as whole objects, so that
                // figure mixes points and entries.
                if (!readTrack(stream, record, result.rejected))
                    return false;
                handler.appendTrack(record);
                return true;
            });
            if (!read)
                return truncated(code);
            break;
        }
        case kClearAll:
            handler.clearAll();
            break;
        case kSetInteractive: {
            bool interactive = false;
            stream >> interactive;
            if (!mapstream::ok(stream))
                return truncated(code);
            handler.setInteractive(interactive);
            break;
        }
        case kFollowObject: {
            QString id;
            if (!mapstream::readString(stream, id))
                return truncated(code);
            handler.setFollowedObject(id);
            break;
        }
        case kLayerOpacities: {
            qint32 word = 0;
            stream >> word;
            if (!mapstream::ok(stream))
                return truncated(code);
            // The lowest byte is the topographic layer, then raster, then relief; the top byte is
            // not used. The word 0x000064C8 gives 1.0, 0.5 and 0.
            const quint32 bits = quint32(word);
            handler.setLayerOpacities(layerOpacity(quint8(bits)), layerOpacity(quint8(bits >> 8)),
                                      layerOpacity(quint8(bits >> 16)));
            break;
        }
        // The payload is read and thrown away, because the next code can be found only behind it.
        // The command still counts as done.
        case kIgnored: {
            QString text;
            QByteArray bytes;
            qint16 a = 0, b = 0;
            qint8 c = 0;
            bool d = false;
            if (!mapstream::readString(stream, text) || !mapstream::readByteArray(stream, bytes))
                return truncated(code);
            stream >> a >> b >> c >> d;
            if (!mapstream::ok(stream))
                return truncated(code);
            break;
        }
        case kReportView:
            handler.reportView();
            break;
        case kQueryHeight: {
            QString id;
            double latitude = 0.0, longitude = 0.0;
            if (!mapstream::readString(stream, id))
                return truncated(code);
            stream >> latitude >> longitude;
            if (!mapstream::ok(stream))
                return truncated(code);
            // For a rejected point the handler is not called, so nothing here answers that request
            // id.
            if (geoPoint(latitude, longitude))
                handler.queryHeight(id, latitude, longitude);
            else
                ++result.rejected;
            break;
        }
        default:
            // Commands carry no length, so the payload of an unknown code cannot be skipped and
            // the rest of the block is left unread. The code is already stored in lastCode.
            result.end = EBlockEnd::UnknownCode;
            return result;
        }
        // Reached only by commands read to their end, including those with rejected values; the
        // early returns leave the current command out of the count.
        ++result.commands;
    }
    return result;
}

QByteArray viewAnswer(double latitude, double longitude, float halfExtentKm)
{
    // Only the code goes through the stream. The view follows as the same packed bytes the
    // set-view command uses, so the two layouts must change together.
    QByteArray block = writeBlock(qint32(kViewAnswer));
    uchar raw[kRawViewBytes];
    quint64 bits = 0;
    std::memcpy(&bits, &latitude, 8);
    qToLittleEndian<quint64>(bits, raw);
    std::memcpy(&bits, &longitude, 8);
    qToLittleEndian<quint64>(bits, raw + 8);
    quint32 floatBits = 0;
    std::memcpy(&floatBits, &halfExtentKm, 4);
    qToLittleEndian<quint32>(floatBits, raw + 16);
    block.append(reinterpret_cast<const char*>(raw), kRawViewBytes);
    return block;
}

QByteArray heightAnswer(const QString& requestId, double height)
{
    // The request id is sent back so that the asker can match the answer to its query; the height
    // is written as an 8-byte double.
    return writeBlock(qint32(kHeightAnswer), requestId, height);
}

QByteArray objectAnswer(qint32 code, const QString& id)
{
    return writeBlock(code, id);
}

QByteArray objectPointAnswer(qint32 code, const QString& id, double latitude, double longitude)
{
    return writeBlock(code, id, latitude, longitude);
}

QByteArray pointAnswer(qint32 code, double latitude, double longitude)
{
    return writeBlock(code, latitude, longitude);
}

QByteArray heightQueryBody(double latitude, double longitude)
{
    return writeBlock(qint32(1), latitude, longitude);
}

QByteArray informationQueryBody(double latitude, double longitude)
{
    // 10, then the count of an empty list of int32 values.
    return writeBlock(latitude, longitude, qint32(10), qint32(0));
}

bool readHeightAnswer(const QByteArray& answer, QVector<float>& heights)
{
    QDataStream stream(answer);
    mapstream::prepare(stream);
    // The heights are 4-byte floats. Under the command stream's double precision each read would
    // take 8 bytes and swallow two values at a time.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    return mapstream::readValueList(stream, heights, 4);
}

bool readInformationAnswer(const QByteArray& answer, QString& text)
{
    QDataStream stream(answer);
    // The answer is read as a single string, so no floating-point precision needs to be set.
    mapstream::prepare(stream);
    return mapstream::readString(stream, text);
}

} // namespace map2d
