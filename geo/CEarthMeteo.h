#pragma once

#include "geo/CWorldMagneticModel.h"
#include "geo/IEarthMeteoService.h"

#include <QString>

#include <memory>

// Earth environment service: standard-atmosphere look-ups and the magnetic declination of the World Magnetic
// Model. Construction loads the embedded coefficients; every look-up afterwards depends only on its arguments.
class CEarthMeteo : public IEarthMeteoService
{
public:
    // The coefficients are read from `coefficientPath` (the embedded model by default). When they cannot be
    // loaded the declination is 0 everywhere; the atmosphere look-ups do not depend on them.
    explicit CEarthMeteo(const QString& coefficientPath = QStringLiteral(":/WMM.COF"));
    ~CEarthMeteo() override;

    double pressure(double h, double p0, double h0) const override;
    double temperature(double h, double t0, double h0) const override;
    double speedOfSound(double h) const override;
    double density(double h) const override;
    double altitudeAtPressure(double p, double p0, double h0) const override;
    double magneticDeclination(double latitude, double longitude, double heightKm, int year, int month,
                               int day) override;

    bool isMagneticModelLoaded() const { return m_model != nullptr; }

private:
    std::unique_ptr<CWorldMagneticModel> m_model;      // as read
    std::unique_ptr<CWorldMagneticModel> m_timedModel; // moved to the date of the last look-up
    SGeomagneticEllipsoid m_ellipsoid;
};
