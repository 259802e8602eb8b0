#pragma once

#include <QColor>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QVector>

class IViewer;

// How one label line is drawn (filled by the label placement).
struct STextDrawParams
{
    float offset = 0.0f; // shift of the line in y, pixels; for path labels the distance from the path
    int param = 0;       // size parameter: 0..10 pre-rendered sizes, above 10 rasterised on demand
    int reserved = 0;
    QPointF position;                 // normalised Mercator world position of the line's start
    double direction[2] = {1.0, 0.0}; // cos, sin of the text direction
    bool background = true;           // true: halo around the glyphs; false: framed box behind the line
    QColor secondColor = Qt::white;   // halo or box fill
    QColor textColor = Qt::black;
};

// Glyph-atlas text drawing and measuring of the 2D map labels. The order of the operations is part of the
// interface.
class IGLFontManager
{
public:
    virtual ~IGLFontManager() = default;
    virtual void beginDraw() = 0;
    virtual void endDraw() = 0;
    virtual void initialize(IViewer* view) = 0;
    virtual int release() = 0;
    virtual void initializeMetrics() = 0;
    virtual bool selectFont(uchar styleId) = 0;
    virtual void drawText(const QString& line, const STextDrawParams& params) = 0;
    virtual void drawTextAlongPath(const QString& text, const STextDrawParams& params, const QVector<QPointF>& path,
                                   float t) = 0;
    virtual QSize textSizeForStyle(uchar styleId, const QString& text, int param) = 0;
    virtual QSize textSize(const QString& text, int param) = 0;
    virtual QSize textSizeForFont(const QString& fontName, const QString& text, int param) = 0;
};

// (x, y) -> (-y, x).
inline QPointF perpendicularVector(const QPointF& v)
{
    return QPointF(-v.y(), v.x());
}

// v / |v|; v unchanged when both components are within 1e-12 of 0 or its squared length is within 1e-12 of 1.
QPointF normalizedVector(const QPointF& v);
