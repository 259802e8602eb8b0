#pragma once

#include "view2d/IRuler.h"

#include <QPointF>
#include <QString>

class CGeoProjection;

// Text of a distance: below 1 m in centimetres ("50.00 см"), below 1000 m in metres ("999.99 м"), else in
// kilometres ("1234.57 км"); two decimals, a point as decimal separator whatever the system locale.
QString formatDistance(double metres);

// Text of the view's distance label: "Расстояние: <distance>, <azimuth>°".
QString distanceLabelText(double metres, float azimuthDegrees);

// The distance ruler of the 2D view. Distances are geodesics on WGS 84; the line is drawn with the
// fixed-function pipeline in the view's context and ignores the map rotation. GUI thread only.
class CRuler : public IRuler
{
public:
    // projection: the view's map projection (normalised Web-Mercator plane); not owned.
    explicit CRuler(const CGeoProjection* projection);
    ~CRuler() override;

    void setActive(bool active) override;
    void setStartPoint(const QPointF& mapPoint) override;
    void setEndPoint(const QPointF& mapPoint) override;
    bool isActive() const override;
    QPair<QPointF, QPointF> points() const override;
    double mapLength() const override;
    double distance() override;
    float azimuth() const override;
    void setContextProvider(IContextProvider* provider) override;
    void resetContextProvider() override;
    void draw() override;

    // Grows with every change of what the ruler draws (for the view's frame copies).
    quint64 generation() const { return m_generation; }

private:
    IContextProvider* m_provider = nullptr;
    const CGeoProjection* m_projection = nullptr;
    // (latitude, longitude) in radians.
    QPointF m_startGeo;
    QPointF m_endGeo;
    QPointF m_startMap;
    QPointF m_endMap;
    float m_azimuth = 0.0f;
    bool m_active = false;
    quint64 m_generation = 1;
};
