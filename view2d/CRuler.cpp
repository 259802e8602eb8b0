/*
 * Measures and draws a line between two map points. Setting an end stores its map position and,
 * through the projection, its geographic one: drawing and mapLength use the first, distance the
 * second. The azimuth is a by-product of distance, so distance must run before azimuth is read.
 * The setters raise m_generation on every call, even when the value stays the same.
 */
#include "view2d/CRuler.h"

#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "geo/CEllipsoid.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "geo/ICamera2D.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QRect>

#include <cmath>

QString formatDistance(double metres)
{
    if (metres < 1.0)
        return QString::fromUtf8("%1 см").arg(metres * 100.0, 0, 'f', 2);
    if (metres < 1000.0)
        return QString::fromUtf8("%1 м").arg(metres, 0, 'f', 2);
    return QString::fromUtf8("%1 км").arg(metres / 1000.0, 0, 'f', 2);
}

QString distanceLabelText(double metres, float azimuthDegrees)
{
    return QString::fromUtf8("Расстояние: %1, %2°").arg(formatDistance(metres)).arg(double(azimuthDegrees));
}

CRuler::CRuler(const CGeoProjection* projection) : m_projection(projection)
{}

CRuler::~CRuler() = default;

void CRuler::setActive(bool active)
{
    ++m_generation;
    m_active = active;
}

void CRuler::setStartPoint(const QPointF& mapPoint)
{
    ++m_generation;
    m_startMap = mapPoint;
    // Without a projection the geographic point becomes (0, 0), while the map point is still kept
    // for drawing.
    m_startGeo = m_projection ? m_projection->inverse(mapPoint) : QPointF();
}

void CRuler::setEndPoint(const QPointF& mapPoint)
{
    ++m_generation;
    m_endMap = mapPoint;
    m_endGeo = m_projection ? m_projection->inverse(mapPoint) : QPointF();
}

bool CRuler::isActive() const
{
    return m_active;
}

QPair<QPointF, QPointF> CRuler::points() const
{
    return qMakePair(m_startMap, m_endMap);
}

// Planar length in map units, unlike distance, which follows the ellipsoid and returns metres.
double CRuler::mapLength() const
{
    const double dy = m_startMap.y() - m_endMap.y();
    const double dx = m_startMap.x() - m_endMap.x();
    return std::sqrt(dy * dy + dx * dx);
}

// Not const because it also stores the azimuth, converted from radians to degrees. Moving an end
// leaves the old azimuth in place until the next call.
double CRuler::distance()
{
    static const CEllipsoid wgs84(CEllipsoid::WGS84);
    double azimuthRad = 0.0;
    const double metres =
        wgs84.geodesicInverse(m_startGeo.x(), m_startGeo.y(), m_endGeo.x(), m_endGeo.y(), &azimuthRad);
    m_azimuth = float(azimuthRad * geo::kRadToDeg);
    return metres;
}

float CRuler::azimuth() const
{
    return m_azimuth;
}

void CRuler::setContextProvider(IContextProvider* provider)
{
    ++m_generation;
    m_provider = provider;
}

void CRuler::resetContextProvider()
{
    ++m_generation;
    m_provider = nullptr;
}

// Needs a current GL context and a viewer with a 2D camera, otherwise it draws nothing. The active
// flag is not tested here.
void CRuler::draw()
{
    IViewer* viewer = viewerOf(m_provider);
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!viewer || !gl)
        return;
    const ICamera2D* camera = dynamic_cast<const ICamera2D*>(viewer->camera());
    if (!camera)
        return;

    viewer->bindOutputFramebuffer();
    // Immediate-mode vertices and colours need the fixed-function pipeline, so no program may stay
    // bound.
    gl->glUseProgram(0);

    // Visible world rectangle; the fixed-function matrices are left at identity, so map points go straight to
    // normalised device coordinates.
    const QPointF origin = camera->origin();
    const QRect viewport = camera->viewport();
    const double w = viewport.width() * camera->unitsPerPixel();
    const double h = viewport.height() * camera->unitsPerPixel();
    const double cx = origin.x() + w / 2.0;
    const double cy = origin.y() + h / 2.0;
    const auto vertex = [&](const QPointF& p) {
        // The centre is subtracted in double before narrowing to float, which preserves small
        // offsets at large coordinates. With origin 100 and w 1600, cx is 900, so x 900 maps to 0
        // and 1700 to 1.
        gl->glVertex2f(float((p.x() - cx) * 2.0 / w), float((p.y() - cy) * 2.0 / h));
    };

    gl->glLineWidth(2.0f);
    gl->glPointSize(5.0f);

    gl->glBegin(GL_LINES);
    gl->glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
    vertex(m_startMap);
    vertex(m_endMap);
    gl->glEnd();

    gl->glBegin(GL_POINTS);
    gl->glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
    vertex(m_startMap);
    gl->glColor4f(0.0f, 1.0f, 0.0f, 1.0f);
    vertex(m_endMap);
    gl->glEnd();
}
