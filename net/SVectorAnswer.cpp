/*
 * Decodes a vector tile record and its label groups from a QDataStream. readVectorAnswer reads the
 * key, two sized blobs and the groups in wire order, and readElement sorts the elements of a group
 * into one list per kind. Both public readers reset their output, fill a local copy and assign it
 * only at the end, so a failure leaves a default record. Wire counts are checked against the
 * unread bytes before a container is resized.
 */
#include "net/SVectorAnswer.h"

#include "net/StreamReading.h"

namespace
{
using namespace mapstream;

// Takes 8 bytes only while the stream is in single precision, as PrecisionScope sets it; in double
// precision each float operator would consume 8 bytes by itself.
bool readPoint(QDataStream& stream, QPointF& point)
{
    float x = 0.0f;
    float y = 0.0f;
    stream >> x >> y;
    point = QPointF(x, y);
    return ok(stream);
}

bool readPoints(QDataStream& stream, QVector<QPointF>& points)
{
    points.clear();
    qint32 count = 0;
    if (!readCount(stream, count, 8))
        return false;
    points.resize(count);
    for (auto& point : points)
        readPoint(stream, point);
    return ok(stream);
}

bool readColor(QDataStream& stream, QColor& color)
{
    // Also fails when an earlier read failed, which covers the unchecked code and subCode reads in
    // readVectorFeatureGroup.
    if (!checkCount(stream, 1, 11))
        return false;
    stream >> color;
    return ok(stream);
}

bool readElement(QDataStream& stream, quint8 kind, SVectorFeatureGroup& group)
{
    QString text;
    if (!readString(stream, text))
        return false;
    if (kind == 0) {
        SFeatureFramedText element;
        element.text = text;
        readPoint(stream, element.anchor);
        stream >> element.rect[0] >> element.rect[1] >> element.rect[2] >> element.rect[3];
        if (!ok(stream))
            return false;
        group.framedTexts.append(element);
    } else if (kind == 1) {
        SFeatureLineText element;
        element.text = text;
        stream >> element.value;
        qint32 polylineCount = 0;
        // A polyline takes at least 8 bytes: the int32 counts of its points and its positions,
        // both zero.
        if (!readCount(stream, polylineCount, 8))
            return false;
        element.polylines.resize(polylineCount);
        for (auto& polyline : element.polylines) {
            if (!readPoints(stream, polyline.points) || !readValueList(stream, polyline.positions, 4))
                return false;
        }
        group.lineTexts.append(element);
    } else if (kind == 2) {
        SFeaturePointText element;
        element.text = text;
        if (!readPoint(stream, element.point))
            return false;
        group.pointTexts.append(element);
    } else {
        SFeatureMarkerText element;
        element.text = text;
        if (!readPoints(stream, element.first) || !readPoints(stream, element.second))
            return false;
        group.markerTexts.append(element);
    }
    return true;
}

// Restores the stream's floating-point precision when a group has been read.
class PrecisionScope
{
public:
    explicit PrecisionScope(QDataStream& stream) : m_stream(stream), m_saved(stream.floatingPointPrecision())
    {
        stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    }
    ~PrecisionScope() { m_stream.setFloatingPointPrecision(m_saved); }
    PrecisionScope(const PrecisionScope&) = delete;
    PrecisionScope& operator=(const PrecisionScope&) = delete;

private:
    QDataStream& m_stream;
    QDataStream::FloatingPointPrecision m_saved;
};
} // namespace

bool readVectorFeatureGroup(QDataStream& stream, SVectorFeatureGroup& group)
{
    group = SVectorFeatureGroup();
    // Must come before the first float; the destructor also restores the precision on the early
    // returns.
    PrecisionScope single(stream);
    SVectorFeatureGroup g;
    stream >> g.code >> g.subCode;
    qint32 elementCount = 0;
    // Smallest element: kind byte, empty string, one point.
    if (!readColor(stream, g.color) || !readCount(stream, elementCount, 1 + 4 + 8))
        return false;
    bool hasMarkers = false;
    for (qint32 i = 0; i < elementCount; ++i) {
        quint8 kind = 0;
        stream >> kind;
        if (!ok(stream) || !readElement(stream, kind, g))
            return false;
        hasMarkers = hasMarkers || kind >= 3;
    }
    // The second colour follows the last element, so its presence is known only after the whole
    // loop.
    if (hasMarkers && !readColor(stream, g.secondColor))
        return false;
    group = g;
    return true;
}

bool readVectorAnswer(QDataStream& stream, SVectorAnswer& record)
{
    record = SVectorAnswer();
    SVectorAnswer r;
    stream >> r.key;
    qint32 groupCount = 0;
    if (!readSizedBytes(stream, r.vertices) || !readSizedBytes(stream, r.description)
        || !readCount(stream, groupCount, SVectorFeatureGroup::kMinWireBytes))
        return false;
    // readCount allowed at most one group per 23 unread bytes; with 100 left, a count of 5 fails
    // because 100 / 23 gives 4.
    r.groups.resize(groupCount);
    for (auto& group : r.groups) {
        if (!readVectorFeatureGroup(stream, group))
            return false;
    }
    stream >> r.level;
    if (!ok(stream))
        return false;
    record = r;
    return true;
}
