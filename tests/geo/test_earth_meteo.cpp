/*
 * Checks the atmosphere profiles and the magnetic declination against tabled and published
 * numbers, and checks pressure and altitude against each other. Temperature and pressure take a
 * height, a reference value and a reference height, and the reference shifts the profile.
 * Declination also needs a coefficient model that is loaded during construction; a missing model
 * or an impossible date yields exactly 0. The last test changes the working directory of the
 * process, so it restores the old one at its end.
 */
#include "geo/CEarthMeteo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct SAtmosphereCase
{
    const char* what;
    double actual;
    double expected;
};

TEST(EarthMeteoAtmosphere, TabledValuesAndReferenceCorrections)
{
    const CEarthMeteo meteo;
    // Temperatures go in and come out in degrees Celsius, while the expected rows are in kelvin,
    // hence the 273.15. In the shifted pressure case 89876.3 Pa is the 1000 m row but is stated
    // for 1500 m, so the profile moves up by 500 m and a height of 2500 m reads the 2000 m row,
    // 79501.4 Pa.
    const SAtmosphereCase cases[] = {
        {"temperature at the reference", meteo.temperature(0, 15, 0), 15.0},
        {"temperature at 11000 m", meteo.temperature(11000, 15, 0), 216.774 - 273.15},
        {"temperature between rows", meteo.temperature(1250, 15, 0), (281.651 + 278.402) / 2 - 273.15},
        {"temperature shifted by the reference", meteo.temperature(1500, 8.501, 1000), 278.402 - 273.15},
        {"pressure at sea level", meteo.pressure(0, 101325, 0), 101325.0},
        {"pressure at 5000 m", meteo.pressure(5000, 101325, 0), 54048.3},
        {"pressure at its reference", meteo.pressure(3000, 84559.7, 3000), 84559.7},
        {"pressure at its reference between rows", meteo.pressure(777, 60000, 777), 60000.0},
        {"pressure profile shifted", meteo.pressure(2500, 89876.3, 1500), 79501.4},
        {"speed of sound at 750 m", meteo.speedOfSound(750), 337.403},
        {"speed of sound above the table", meteo.speedOfSound(20000), 295.069},
        {"speed of sound below the table", meteo.speedOfSound(-250), 340.294 + (340.294 - 339.333)},
        {"density at 13500 m", meteo.density(13500), 0.2592},
        {"density below the table", meteo.density(-500), 1.2255 + 2 * (1.2255 - 1.19635)},
        {"altitude of the 11000 m pressure", meteo.altitudeAtPressure(22699.9, 101325, 0), 11000.0},
        {"altitude of a pressure with a shifted reference", meteo.altitudeAtPressure(79501.4, 89876.3, 1500), 2500.0},
    };
    // The tolerance is relative above 1 and absolute below it: 101325 Pa may be off by about 1e-4,
    // a density of 0.2592 by 1e-9.
    for (const SAtmosphereCase& c : cases)
        EXPECT_NEAR(c.actual, c.expected, 1e-9 * std::max(1.0, std::fabs(c.expected))) << c.what;
}

TEST(EarthMeteoAtmosphere, PressureAndAltitudeAreInverse)
{
    const CEarthMeteo meteo;
    for (double p0 : {101325.0, 99000.0, 103000.0}) {
        // The heights include one below sea level and one between rows near the top, so the
        // inverse must also hold where the profile is extrapolated or shifted.
        for (double h : {-300.0, 0.0, 1234.5, 9000.0, 12800.0}) {
            const double p = meteo.pressure(h, p0, 200.0);
            EXPECT_NEAR(meteo.altitudeAtPressure(p, p0, 200.0), h, 1e-6) << p0 << " " << h;
        }
    }
}

TEST(EarthMeteoAtmosphere, ReferenceInTheIsothermalLayerStaysFinite)
{
    // The temperature column is constant above 11500 m: a reference temperature at or below that value has no
    // unique altitude and must not turn into NaN or infinity.
    const CEarthMeteo meteo;
    for (double t0 : {-56.5, -60.0, -100.0}) {
        for (double h : {0.0, 5000.0, 20000.0}) {
            const double t = meteo.temperature(h, t0, 0.0);
            EXPECT_TRUE(std::isfinite(t)) << t0 << " " << h;
            // 216.65 K is -56.5 degrees, the coldest value of the column. A reference of -100
            // therefore isn't reproduced at its own height; the result stays at this floor.
            EXPECT_GE(t, 216.65 - 273.15 - 1e-9) << t0 << " " << h;
        }
    }
    // The reference is then placed at the bottom of the isothermal layer: 11500 m lower lies sea level.
    EXPECT_NEAR(meteo.temperature(-11500.0, -56.5, 0.0), 15.0, 1e-9);
    EXPECT_NEAR(meteo.temperature(0.0, -56.5, 0.0), -56.5, 1e-9);
}

TEST(EarthMeteoDeclination, PublishedModelValues)
{
    CEarthMeteo meteo;
    // Without a model each declination would be 0, so the test stops here instead of reporting six
    // misleading differences.
    ASSERT_TRUE(meteo.isMagneticModelLoaded());
    struct SCase
    {
        double latitude;
        double longitude;
        double heightKm;
        double declination;
    };
    const SCase cases[] = {
        {80, 0, 0, -3.85},   {0, 120, 0, 0.57},   {-80, 240, 0, 69.81},
        {80, 0, 100, -4.27}, {0, 120, 100, 0.56}, {-80, 240, 100, 69.22},
    };
    for (const SCase& c : cases) {
        // The height is in kilometres here, unlike the metres of the atmosphere calls. The
        // expected values have two decimals, so 0.005 is half of their last digit.
        EXPECT_NEAR(meteo.magneticDeclination(c.latitude, c.longitude, c.heightKm, 2015, 1, 1), c.declination, 0.005)
            << c.latitude << " " << c.longitude << " " << c.heightKm;
    }
}

TEST(EarthMeteoDeclination, PolesAndInvalidDatesGiveFiniteValues)
{
    CEarthMeteo meteo;
    // At a pole the cosine of the latitude goes to zero, which can break a division by it; the
    // third value comes close without reaching the pole.
    for (double latitude : {90.0, -90.0, 89.9999999999}) {
        const double d = meteo.magneticDeclination(latitude, 17.0, 0, 2018, 1, 1);
        EXPECT_TRUE(std::isfinite(d)) << latitude;
        EXPECT_LE(std::fabs(d), 180.0) << latitude;
    }
    EXPECT_EQ(meteo.magneticDeclination(45, 45, 0, 2018, 13, 1), 0.0);
    // 29 February doesn't exist in 2017 but does in 2016. The nonzero result for 2016 shows that
    // the zeros come from the dates and not from an unloaded model.
    EXPECT_EQ(meteo.magneticDeclination(45, 45, 0, 2017, 2, 29), 0.0);
    EXPECT_NE(meteo.magneticDeclination(45, 45, 0, 2016, 2, 29), 0.0);
}

TEST(EarthMeteoDeclination, WithoutModelIsZero)
{
    CEarthMeteo meteo(QStringLiteral(":/no-such-coefficients"));
    EXPECT_FALSE(meteo.isMagneticModelLoaded());
    EXPECT_EQ(meteo.magneticDeclination(80, 0, 0, 2015, 1, 1), 0.0);
    EXPECT_EQ(meteo.magneticDeclination(-80, 240, 0, 2018, 1, 1), 0.0);
    // The atmosphere part doesn't depend on the coefficients and keeps working.
    EXPECT_NEAR(meteo.speedOfSound(0), 340.294, 1e-12);
}

TEST(EarthMeteoDeclination, LoadingTouchesNoFileInTheWorkingDirectory)
{
    // A user's file named like the coefficients must survive, and nothing may be left behind.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    {
        // The inner scope closes the file, so its data is on disk before the model is loaded.
        QFile user(QStringLiteral("WMM.COF"));
        ASSERT_TRUE(user.open(QIODevice::WriteOnly));
        user.write("user data\n");
    }
    {
        CEarthMeteo meteo;
        EXPECT_TRUE(meteo.isMagneticModelLoaded());
    }
    QFile user(QStringLiteral("WMM.COF"));
    ASSERT_TRUE(user.open(QIODevice::ReadOnly));
    EXPECT_EQ(user.readAll(), QByteArray("user data\n"));
    user.close();
    // The second load runs with no such file present, the case in which a leftover would show up
    // in the listing below.
    ASSERT_TRUE(QFile::remove(QStringLiteral("WMM.COF")));
    {
        CEarthMeteo meteo;
        EXPECT_TRUE(meteo.isMagneticModelLoaded());
    }
    EXPECT_TRUE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    // Leave the directory before the destructor of dir deletes it; Windows doesn't remove a
    // directory that is still current.
    QDir::setCurrent(previous);
}
} // namespace
