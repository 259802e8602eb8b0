#include "geo/CEarthMeteo.h"

#include <QDebug>

#include <array>

namespace
{
constexpr int kRows = 30;
constexpr double kZeroCelsius = 273.15;
constexpr double kSeaLevelPressure = 101325.0;

// Standard atmosphere: altitude (m), temperature (K), pressure (Pa), speed of sound (m/s), density (kg/m^3).
constexpr double kAtmosphere[kRows][5] = {
    {0, 288.15, 101325, 340.294, 1.2255},       {250, 286.525, 98357.6, 339.333, 1.19635},
    {500, 284.9, 95461.3, 338.37, 1.1677},      {750, 283.276, 92634.6, 337.403, 1.1396},
    {1000, 281.651, 89876.3, 336.435, 1.112},   {1500, 278.402, 84559.7, 334.489, 1.0581},
    {2000, 275.154, 79501.4, 332.532, 1.0067},  {2500, 271.906, 74691.7, 330.563, 0.9578},
    {3000, 268.659, 70121.2, 328.584, 0.9093},  {3500, 265.413, 65780.4, 326.592, 0.8633},
    {4000, 262.166, 61660.4, 324.589, 0.8192},  {4500, 258.921, 57752.6, 322.573, 0.7768},
    {5000, 255.676, 54048.3, 320.545, 0.7361},  {5500, 252.431, 50539.8, 318.505, 0.6971},
    {6000, 249.187, 47217.6, 316.452, 0.6596},  {6500, 245.943, 44075.5, 314.385, 0.6238},
    {7000, 242.7, 41105.3, 312.306, 0.5894},    {7500, 239.457, 38299.7, 310.212, 0.5565},
    {8000, 236.215, 35651.6, 308.105, 0.525},   {8500, 232.974, 33154.2, 305.984, 0.4949},
    {9000, 229.733, 30800.7, 303.848, 0.4662},  {9500, 226.492, 28584.7, 301.697, 0.4387},
    {10000, 223.252, 26499.9, 299.532, 0.4125}, {10500, 220.013, 24540.2, 297.351, 0.3906},
    {11000, 216.774, 22699.9, 295.154, 0.3687}, {11500, 216.65, 20984.7, 295.069, 0.3468},
    {12000, 216.65, 19399.4, 295.069, 0.3249},  {12500, 216.65, 17934, 295.069, 0.303},
    {13000, 216.65, 16579.6, 295.069, 0.2811},  {13500, 216.65, 15327.6, 295.069, 0.2592},
};

enum EColumn
{
    Altitude = 0,
    Temperature = 1,
    Pressure = 2,
    SpeedOfSound = 3,
    Density = 4
};

using Column = std::array<double, kRows>;

Column column(EColumn which, bool reversed)
{
    Column c{};
    for (int i = 0; i < kRows; ++i)
        c[i] = kAtmosphere[reversed ? kRows - 1 - i : i][which];
    return c;
}

// Linear interpolation of y over the ascending column c; outside the table the first or last segment is
// extrapolated. A segment of zero width (the isothermal rows of the temperature column) would divide by zero:
// there the row of that flat run next to the varying part of the table is taken.
double interpolate(double x, const Column& c, const Column& y)
{
    int k = 1;
    if (x <= c[1]) {
        k = 1;
    } else if (x >= c[kRows - 1]) {
        k = kRows - 1;
    } else {
        k = 2;
        while (c[k] < x)
            ++k;
    }
    const double width = c[k] - c[k - 1];
    if (width == 0.0) {
        int j = k;
        if (k == 1) {
            j = 0;
            while (j + 1 < kRows && c[j + 1] == c[0])
                ++j;
        } else {
            j = kRows - 1;
            while (j > 0 && c[j - 1] == c[kRows - 1])
                --j;
        }
        return y[j];
    }
    return y[k - 1] + (x - c[k - 1]) / width * (y[k] - y[k - 1]);
}

struct SColumns
{
    Column altitude = column(Altitude, false);
    Column temperature = column(Temperature, false);
    Column pressure = column(Pressure, false);
    Column speedOfSound = column(SpeedOfSound, false);
    Column density = column(Density, false);
    // Reversed so that temperature and pressure ascend, with the altitudes reversed alongside.
    Column altitudeReversed = column(Altitude, true);
    Column temperatureReversed = column(Temperature, true);
    Column pressureReversed = column(Pressure, true);
};

const SColumns& columns()
{
    static const SColumns instance;
    return instance;
}

double altitudeOfPressure(double p)
{
    return interpolate(p, columns().pressureReversed, columns().altitudeReversed);
}
} // namespace

CEarthMeteo::CEarthMeteo(const QString& coefficientPath)
{
    // The coefficients are read straight from their source (normally the embedded resource); no copy of them
    // is written anywhere.
    QString error;
    m_model = CWorldMagneticModel::readFile(coefficientPath, &error);
    if (m_model) {
        m_timedModel = CWorldMagneticModel::allocate(m_model->maxDegree);
        if (!m_timedModel)
            m_model.reset();
    }
    if (!m_model)
        qWarning() << "magnetic model not loaded:" << error;
}

CEarthMeteo::~CEarthMeteo() = default;

double CEarthMeteo::pressure(double h, double p0, double h0) const
{
    const double shift = altitudeOfPressure(p0) - altitudeOfPressure(kSeaLevelPressure);
    return interpolate(shift + h - h0, columns().altitude, columns().pressure);
}

double CEarthMeteo::temperature(double h, double t0, double h0) const
{
    const double shift = interpolate(t0 + kZeroCelsius, columns().temperatureReversed, columns().altitudeReversed);
    return interpolate(shift + h - h0, columns().altitude, columns().temperature) - kZeroCelsius;
}

double CEarthMeteo::speedOfSound(double h) const
{
    return interpolate(h, columns().altitude, columns().speedOfSound);
}

double CEarthMeteo::density(double h) const
{
    return interpolate(h, columns().altitude, columns().density);
}

double CEarthMeteo::altitudeAtPressure(double p, double p0, double h0) const
{
    return altitudeOfPressure(p) - altitudeOfPressure(p0) + h0;
}

double CEarthMeteo::magneticDeclination(double latitude, double longitude, double heightKm, int year, int month,
                                        int day)
{
    if (!m_model)
        return 0.0;
    double decimalYear = 0.0;
    if (!CWorldMagneticModel::decimalYear(year, month, day, &decimalYear))
        return 0.0; // an invalid date gives no declination rather than one extrapolated to the year 0
    m_model->adjustToTime(decimalYear, *m_timedModel);
    SGeomagneticElements elements;
    if (!m_timedModel->synthesize(m_ellipsoid, latitude, longitude, heightKm, &elements))
        return 0.0;
    return elements.declination;
}
