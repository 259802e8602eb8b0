/*
 * Turns a kind number into an axis and flattening, derives the eccentricity and n series from
 * them, and picks the distance formula by kind. Setting a kind overwrites any axis or flattening
 * set before it.
 */
#include "geo/CEllipsoid.h"

#include "geo/Geodesic.h"

#include <cmath>

void CEllipsoid::setKind(int kind)
{
    m_kind = kind;
    switch (kind) {
    case Krasovsky1940:
        m_a = 6378245.0;
        m_f = 1.0 / 298.3;
        break;
    case PZ90:
        m_a = 6378136.0;
        m_f = 1.0 / 298.25784;
        break;
    case MeanSphere:
        m_a = 6371000.0;
        m_f = 0.0;
        break;
    case GRS80:
        m_a = 6378137.0;
        m_f = 0.0033528106810943314;
        break;
    case GSK2011:
        m_a = 6378136.5;
        m_f = 1.0 / 298.2564151;
        break;
    case AuthalicSphere:
        m_a = 6371007.181;
        m_f = 0.0;
        break;
    // An unlisted number gets these values too, but m_kind keeps that number.
    case WGS84:
    default:
        m_a = 6378137.0;
        m_f = 0.0033528106647474805;
        break;
    }
    updateDerived();
}

void CEllipsoid::updateDerived()
{
    // Undoes setFlattening on this kind, whose distances ignore flattening.
    if (m_kind == MeanSphere)
        m_f = 0.0;
    // Needs f in [0, 1) for a real root and nonzero divisors; f = 1/298.3 gives e2 of about
    // 0.0066934.
    m_e2 = (2.0 - m_f) * m_f;
    m_e = std::sqrt(m_e2);
    m_ep2 = m_e2 / (1.0 - m_e2);
    m_n = m_f / (2.0 - m_f);
    m_n2 = m_n * m_n;
    m_n3 = m_n2 * m_n;
    m_n4 = m_n3 * m_n;
    m_n5 = m_n4 * m_n;
}

double CEllipsoid::geodesicInverse(double lat1, double lon1, double lat2, double lon2, double* azimuth1,
                                   double* azimuth2) const
{
    // AuthalicSphere takes the Vincenty path with f = 0.
    if (m_kind == MeanSphere)
        return sphericalInverse(lat1, lon1, lat2, lon2, azimuth1, azimuth2);
    return vincentyInverse(lat1, lon1, lat2, lon2, m_a, m_f, 1e-10, azimuth1, azimuth2);
}
