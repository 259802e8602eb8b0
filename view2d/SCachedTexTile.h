#pragma once

#include "app/GLObject.h"
#include "view2d/SDrawStyle.h"

#include <QColor>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGui/qopengl.h>

class IDrawTechnics;
class IViewer;

// One draw group of a vector tile: a technique, its style and the runs of vertices it draws.
struct SDrawGroup
{
    IDrawTechnics* technique = nullptr; // owned by the drawer
    SDrawStyle style;
    // Bits 0..30: byte offset of the group's first vertex in the tile's vertex buffer; bit 31: the run counts
    // were 16-bit on the wire.
    qint32 first = 0;
    quint16 partCount = 0;
    QVector<qint32> counts; // vertices per run
    QVector<qint32> firsts; // first vertex of each run, counted from the byte offset

    qint32 byteOffset() const { return first & 0x7FFFFFFF; }
    // Vertices of all runs.
    qint64 vertexCount() const;
};

// One label candidate of a tile; the label placement turns it into zero or more placed labels.
struct STileLabel
{
    enum Kind
    {
        KindArea = 0,
        KindPath = 1,
        KindPoint = 2
    };
    static constexpr quint32 kMarkerBit = 1u << 26;

    quint32 priority = 0;   // ascending priority is placement order
    quint32 labelFlags = 0; // byte 0 style id, byte 1 size parameter, byte 2 group byte, bits 24..25 kind,
                            // bit 26 marker, bits 27..30 placement options
    float size = 0.0f;      // path labels: line width in normalised Mercator units
    QColor color;
    QPointF rectPos; // area labels: the area's rectangle in normalised Mercator
    QPointF rectSize;
    QPointF anchor; // point and area labels
    QStringList lines;
    QVector<QSize> lineSizes; // measured extent of each line, pixels
    qint32 textWidth = -1;
    qint32 textHeight = -1;
    QVector<QPair<QPolygonF, QVector<float>>> paths; // path labels: polyline and positions 0..1 along it
    QVector<QPair<QPointF, QPointF>> markers;        // marker labels: anchor and text direction

    int styleId() const { return int(labelFlags & 0xFF); }
    int sizeParam() const { return int((labelFlags >> 8) & 0xFF); }
    int groupByte() const { return int((labelFlags >> 16) & 0xFF); }
    int kind() const { return int((labelFlags >> 24) & 3); }
    bool isMarker() const { return (labelFlags & kMarkerBit) != 0; }
    bool option(int bit) const { return (labelFlags >> bit) & 1u; }
};

// One built vector tile of the topographic layer. Owned by the scene's vector cache; its vertex buffer goes with it
// (deleted in its view's share group).
struct SCachedTexTile
{

    QRectF mercatorRect;    // (x/n, y/n, 1/n, 1/n), n = 2^level
    GLBuffer vertexBuffer;  // the answer's vertices unchanged; 0 when there were none
    qint64 vertexBytes = 0; // size of the vertex buffer
    qint32 level = 0;
    quint8 quarterMask = 15; // bit i: draw quarter i (0 south-west, 1 south-east, 2 north-west, 3 north-east)
    QVector<SDrawGroup> groups;
    QList<STileLabel> labels;
    IViewer* view = nullptr; // the view the tile was built for
};
