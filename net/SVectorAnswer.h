// A 2D vector tile record of a topographic map-server answer (mode 4) and its label groups.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QMetaType>
#include <QPointF>
#include <QString>
#include <QVector>

// Label element of kind 0: text with an anchor and a rectangle (x, y, width, height in tile units).
struct SFeatureFramedText
{
    QString text;
    QPointF anchor;
    float rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// One polyline of a kind-1 element with its own placement positions along the line.
struct SFeaturePolyline
{
    QVector<QPointF> points;
    QVector<float> positions;
};

// Label element of kind 1: text along polylines.
struct SFeatureLineText
{
    QString text;
    float value = 0.0f;
    QVector<SFeaturePolyline> polylines;
};

// Label element of kind 2: text at a point.
struct SFeaturePointText
{
    QString text;
    QPointF point;
};

// Label element of kind 3 and above: text with two point lists.
struct SFeatureMarkerText
{
    QString text;
    QVector<QPointF> first;
    QVector<QPointF> second;
};

// One label group of a vector tile. Points are tile-local (0 to 1 across the tile).
struct SVectorFeatureGroup
{
    qint32 code = 0;
    qint32 subCode = 0;
    QColor color;
    QVector<SFeatureFramedText> framedTexts; // kind 0
    QVector<SFeatureLineText> lineTexts;     // kind 1
    QVector<SFeaturePointText> pointTexts;   // kind 2
    QVector<SFeatureMarkerText> markerTexts; // kind 3 and above
    QColor secondColor;                      // on the wire only when a kind-3-or-above element was read

    // code, subCode, colour (1 + 5 * 2 bytes), element count.
    static constexpr qint64 kMinWireBytes = 4 + 4 + 11 + 4;
};

struct SVectorAnswer
{
    qint64 key = 0;         // y * 2^level + x
    QByteArray vertices;    // vertex data, uploaded unchanged
    QByteArray description; // the drawing description
    QVector<SVectorFeatureGroup> groups;
    qint32 level = 0; // bits 0-4 level, bits 10-31 number of draw groups of the description

    static constexpr qint64 kMinWireBytes = 8 + 4 + 4 + 4 + 4;
};

// Reads one group. Every floating value of a group, point coordinates included, is a 4-byte float: the reader
// switches the stream to single precision for the group and restores the stream's precision afterwards.
bool readVectorFeatureGroup(QDataStream& stream, SVectorFeatureGroup& group);

// int64 key, int32 n + n bytes (vertices), int32 n + n bytes (description), int32 g + g groups, int32 level.
bool readVectorAnswer(QDataStream& stream, SVectorAnswer& record);

Q_DECLARE_METATYPE(SVectorAnswer)
