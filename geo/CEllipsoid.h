#pragma once

// Reference ellipsoid: kind, semi-major axis a (metres), flattening f and the values derived from them.
class CEllipsoid
{
public:
    enum Kind
    {
        Krasovsky1940 = 1,
        PZ90 = 2,
        WGS84 = 3,
        MeanSphere = 4, // 6371000 m sphere
        GRS80 = 5,
        GSK2011 = 6,
        AuthalicSphere = 7,
    };

    CEllipsoid() { setKind(WGS84); }
    explicit CEllipsoid(int kind) { setKind(kind); }

    // Sets a and f from the kind (WGS 84 for every kind not listed) and recomputes the derived values.
    void setKind(int kind);
    void setSemiMajorAxis(double a)
    {
        m_a = a;
        updateDerived();
    }
    void setFlattening(double f)
    {
        m_f = f;
        updateDerived();
    }
    void updateDerived();

    int kind() const { return m_kind; }
    double a() const { return m_a; }
    double f() const { return m_f; }
    double e() const { return m_e; }
    double e2() const { return m_e2; }
    double ep2() const { return m_ep2; }
    double n() const { return m_n; }
    double n2() const { return m_n2; }
    double n3() const { return m_n3; }
    double n4() const { return m_n4; }
    double n5() const { return m_n5; }

    // Geodesic distance in metres between two points (radians). Azimuths, when asked for, are radians in
    // [0, 2 pi) clockwise from north: azimuth 1 towards the second point at the first, azimuth 2 the
    // forward direction at the second point. The 6371000 m sphere uses the great-circle formulas, every
    // other kind the Vincenty inverse.
    double geodesicInverse(double lat1, double lon1, double lat2, double lon2, double* azimuth1 = nullptr,
                           double* azimuth2 = nullptr) const;

private:
    int m_kind = WGS84;
    double m_a = 6378137.0;
    double m_f = 0.0;
    double m_e = 0.0, m_e2 = 0.0, m_ep2 = 0.0;
    double m_n = 0.0, m_n2 = 0.0, m_n3 = 0.0, m_n4 = 0.0, m_n5 = 0.0;
};
