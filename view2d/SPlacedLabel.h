#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QStringList>
#include <QVector>

// One placed label of the current view; coordinates in normalised Mercator.
struct SPlacedLabel
{
    int styleId = 0;
    int param = 0;
    QColor textColor;
    QColor secondColor;
    QStringList lines;
    QVector<QPointF> positions; // lower-left position of each line
    double direction[2] = {1.0, 0.0};
    QRectF rect;           // collision rectangle
    QVector<QPointF> path; // path labels: the polyline
    QPainterPath shape;    // path labels: the rotated text box
    float t = 0.0f;        // path labels: position along the chord, 0..1
    float offset = 0.0f;   // path labels: distance of the text from the line, pixels
    quint8 background = 1; // 0 for markers (framed box), 1 otherwise (halo)
};
