/*
 * Checks how a geomagnetic model is read from two text layouts, shifted to a date and turned into
 * field values. Small models written as string constants go to the reader directly or through a
 * temporary file, while the full one comes from WMM.COF under VIEWER_SOURCE_DIR. Coefficients and
 * Legendre values share one flat order, (0,0), (1,0), (1,1), (2,0) and so on, which some checks
 * address by bare index. A dated field takes a fixed order of calls: read the model, allocate a
 * second one of the same degree, fill it with adjustToTime, then call synthesize on it.
 */
#include "geo/CWorldMagneticModel.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;

// WMM-2015 degree 1 and 2 terms in both file layouts.
const char* const kWmmLayout = "    2015.0            WMM-2015        12/15/2014\r\n"
                               "  1  0  -29438.5       0.0       10.7        0.0\r\n"
                               "  1  1   -1501.1    4796.2       17.9      -26.8\r\n"
                               "  2  0   -2445.3       0.0       -8.6        0.0\r\n"
                               "  2  1    3012.5   -2845.6       -3.3      -27.1\r\n"
                               "  2  2    1676.6    -642.0        2.4      -13.3\r\n"
                               "999999999999999999999999999999999999999999999999\r\n"
                               "999999999999999999999999999999999999999999999999\r\n";

// Holds the same coefficients as kWmmLayout, and the reader test compares the arrays for equality,
// so change both together. The second %SHDF block states degree 3; if it were read, the expected
// maxDegree of 2 would fail.
const char* const kShdfLayout = "%SHDF 16695 World Magnetic Model Coefficient File\n"
                                "%ModelName: WMM-2015\n"
                                "%Publisher: test\n"
                                "%ReleaseDate: 12/15/2014\n"
                                "%DataCutOff: 2014\n"
                                "%ModelStartYear: 2015\n"
                                "%ModelEndYear: 2020\n"
                                "%Epoch: 2015\n"
                                "%IntStaticDeg: 2\n"
                                "%IntSecVarDeg: 2\n"
                                "%ExtStaticDeg: 0\n"
                                "%ExtSecVarDeg: 0\n"
                                "%GeoMagRefRad: 6371.2\n"
                                "%Normalization: Schmidt\n"
                                "%SpatBasFunc: spherical harmonics\n"
                                "# n,m,Gnm,Hnm,SV-Gnm,SV-Hnm\n"
                                "1,0,-29438.5,0.0,10.7,0.0\n"
                                "1,1,-1501.1,4796.2,17.9,-26.8\n"
                                "2,0,-2445.3,0.0,-8.6,0.0\n"
                                "2,1,3012.5,-2845.6,-3.3,-27.1\n"
                                "2,2,1676.6,-642.0,2.4,-13.3\n"
                                "%SHDF 16695 a second model that is not read\n"
                                "%IntStaticDeg: 3\n"
                                "3,0,1,2,3,4\n";

// Gives an empty path when the file cannot be opened, so the readFile that follows fails and the
// caller's assertion reports it. Opening without the Text flag keeps the line endings byte for
// byte. The file is flushed and closed on return, before anyone reads the path.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& content)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return path;
}

TEST(MagneticModelReader, BothLayoutsGiveTheSameModel)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const auto wmm = CWorldMagneticModel::readFile(writeFile(dir, "wmm.cof", kWmmLayout), &error);
    ASSERT_TRUE(wmm) << error.toStdString();
    const auto shdf = CWorldMagneticModel::readFile(writeFile(dir, "wmm.shdf", kShdfLayout), &error);
    ASSERT_TRUE(shdf) << error.toStdString();

    for (const CWorldMagneticModel* model : {wmm.get(), shdf.get()}) {
        EXPECT_EQ(model->modelName, QStringLiteral("WMM-2015"));
        EXPECT_EQ(model->editionDate, QStringLiteral("12/15/2014"));
        EXPECT_EQ(model->epoch, 2015.0);
        // Only the SHDF text states an end year; for the other layout 2020 has to come from the
        // reader, five years after the epoch.
        EXPECT_EQ(model->endOfValidity, 2020.0);
        EXPECT_EQ(model->maxDegree, 2);
        EXPECT_EQ(model->maxSecularDegree, 2);
        // Degrees 0 to 2 take (2 + 1) * (2 + 2) / 2 = 6 slots. Slot 0 belongs to degree 0, which
        // neither text lists, and stays zero.
        ASSERT_EQ(model->g.size(), 6u);
        EXPECT_EQ(model->g[0], 0.0);
        EXPECT_EQ(model->g[CWorldMagneticModel::coefficientIndex(1, 0)], -29438.5);
        EXPECT_EQ(model->h[CWorldMagneticModel::coefficientIndex(1, 1)], 4796.2);
        EXPECT_EQ(model->dh[CWorldMagneticModel::coefficientIndex(2, 1)], -27.1);
        EXPECT_EQ(model->dg[CWorldMagneticModel::coefficientIndex(2, 2)], 2.4);
    }
    EXPECT_EQ(wmm->g, shdf->g);
    EXPECT_EQ(wmm->h, shdf->h);
    EXPECT_EQ(wmm->dg, shdf->dg);
    EXPECT_EQ(wmm->dh, shdf->dh);
}

TEST(MagneticModelReader, EmbeddedFileLayout)
{
    QFile file(QStringLiteral(VIEWER_SOURCE_DIR "/resources/geo/WMM.COF"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // 4650 bytes in 93 lines is 50 bytes a line, the width of the lines in kWmmLayout with CR LF.
    // A checkout that turned the endings into plain LF would leave 4557 bytes and fail here.
    EXPECT_EQ(content.size(), 4650);
    EXPECT_EQ(content.count('\n'), 93);
    const auto model = CWorldMagneticModel::read(content);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->maxDegree, 12);
    EXPECT_EQ(model->g.size(), 91u);
    EXPECT_EQ(model->h[CWorldMagneticModel::coefficientIndex(12, 12)], 0.7);
    EXPECT_EQ(model->g[CWorldMagneticModel::coefficientIndex(12, 11)], -0.9);
}

TEST(MagneticModelReader, RejectsBrokenFiles)
{
    const struct
    {
        const char* what;
        const char* content;
    } cases[] = {
        {"empty", ""},
        {"no epoch", "WMM-2015 12/15/2014\n  1  0  -29438.5  0.0  10.7  0.0\n9999\n"},
        {"order above degree", "2015.0 X\n  1  2  -29438.5  0.0  10.7  0.0\n9999\n"},
        {"missing field", "2015.0 X\n  1  0  -29438.5  0.0  10.7\n9999\n"},
        {"not a number", "2015.0 X\n  1  0  -29438.5  abc  10.7  0.0\n9999\n"},
        {"not finite", "2015.0 X\n  1  0  nan  0.0  10.7  0.0\n9999\n"},
        {"degree above the first-pass maximum", "2015.0 X\n  1  0  1 0 0 0\nfoo\n  3  0  1 0 0 0\n9999\n"},
        {"SHDF record above the stated degree", "%SHDF\n%Epoch: 2015\n%IntStaticDeg: 1\n2,0,1,0,0,0\n"},
        {"SHDF without epoch", "%SHDF\n%IntStaticDeg: 1\n1,0,1,0,0,0\n"},
        {"SHDF bad degree", "%SHDF\n%Epoch: 2015\n%IntStaticDeg: many\n1,0,1,0,0,0\n"},
    };
    for (const auto& c : cases) {
        // Declared afresh for each case, so a message left by an earlier one cannot satisfy the
        // second check.
        QString error;
        EXPECT_FALSE(CWorldMagneticModel::read(QByteArray(c.content), &error)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
    QString error;
    EXPECT_FALSE(CWorldMagneticModel::readFile(QStringLiteral("/nonexistent/WMM.COF"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(MagneticModel, DecimalYear)
{
    const struct
    {
        int year, month, day;
        double expected;
    } valid[] = {
        {2018, 1, 1, 2018.0},
        {2016, 12, 31, 2016.0 + 365.0 / 366.0},
        {2017, 12, 31, 2017.0 + 364.0 / 365.0},
        {2015, 0, 17, 2015.0},
        {2000, 3, 1, 2000.0 + 60.0 / 366.0},
        {1900, 3, 1, 1900.0 + 59.0 / 365.0},
        {2016, 2, 29, 2016.0 + 59.0 / 366.0},
    };
    // The result is the year plus the days gone by over the length of the year: 1 March 2000 has
    // 31 + 29 = 60 days before it out of 366, while 1900 is no leap year and has 59 out of 365.
    // Month 0 gives the start of the year, even with day 17.
    for (const auto& c : valid) {
        double t = 0.0;
        ASSERT_TRUE(CWorldMagneticModel::decimalYear(c.year, c.month, c.day, &t)) << c.year << "-" << c.month;
        EXPECT_DOUBLE_EQ(t, c.expected) << c.year << "-" << c.month << "-" << c.day;
    }
    // 29 February is refused in 1900 as well as in 2017, since a century year is a leap year only
    // when 400 divides it. Day 0 is refused, unlike month 0.
    const int invalid[][3] = {{2017, 13, 1}, {2017, -1, 1}, {2017, 2, 29}, {1900, 2, 29}, {2017, 4, 31}, {2017, 1, 0}};
    for (const auto& c : invalid) {
        double t = -1.0;
        EXPECT_FALSE(CWorldMagneticModel::decimalYear(c[0], c[1], c[2], &t)) << c[0] << "-" << c[1] << "-" << c[2];
    }
}

TEST(MagneticModel, TimeAdjustmentIsLinearUpToTheSecularDegree)
{
    auto model = CWorldMagneticModel::read(QByteArray(kWmmLayout));
    ASSERT_TRUE(model);
    // The text has rates up to degree 2; lowering the limit by hand shows that rates above it are
    // ignored and the coefficients copied as they are.
    model->maxSecularDegree = 1;
    auto adjusted = CWorldMagneticModel::allocate(model->maxDegree);
    ASSERT_TRUE(adjusted);
    // 2.5 years after the epoch, g(1,0) becomes -29438.5 + 26.75 = -29411.75 and h(1,1) becomes
    // 4796.2 - 67 = 4729.2.
    model->adjustToTime(2017.5, *adjusted);
    EXPECT_DOUBLE_EQ(adjusted->g[1], -29438.5 + 2.5 * 10.7);
    EXPECT_DOUBLE_EQ(adjusted->h[2], 4796.2 - 2.5 * 26.8);
    EXPECT_EQ(adjusted->g[4], 3012.5); // degree 2 lies above the secular degree
    EXPECT_EQ(adjusted->h[5], -642.0);
}

// P(n, m) and dP/dlatitude against closed forms and a numerical derivative, for both recursions.
TEST(MagneticModel, LegendreFunctions)
{
    const int degree = 24;
    for (double latitude : {-89.0, -60.0, -12.5, 0.0, 7.0, 45.0, 80.0, 89.99}) {
        const double phi = latitude * kPi / 180.0;
        const double x = std::sin(phi);
        std::vector<double> pLow, dpLow, pHigh, dpHigh;
        CWorldMagneticModel::legendreLow(degree, x, pLow, dpLow);
        ASSERT_TRUE(CWorldMagneticModel::legendreHigh(degree, x, pHigh, dpHigh));
        const double c = std::cos(phi);
        // Indices 1 to 5 are P(1,0), P(1,1), P(2,0), P(2,1) and P(2,2); the factors sqrt(3) and
        // sqrt(3) / 2 come from the Schmidt semi-normalisation.
        EXPECT_NEAR(pLow[1], x, 1e-12);
        EXPECT_NEAR(pLow[2], c, 1e-12);
        EXPECT_NEAR(pLow[3], 1.5 * x * x - 0.5, 1e-12);
        EXPECT_NEAR(pLow[4], std::sqrt(3.0) * x * c, 1e-12);
        EXPECT_NEAR(pLow[5], std::sqrt(3.0) / 2.0 * c * c, 1e-12);

        const double step = 1e-6;
        std::vector<double> pPlus, pMinus, unused;
        // The step is taken in latitude and not in x, because the derivative under test is with
        // respect to latitude.
        CWorldMagneticModel::legendreLow(degree, std::sin(phi + step), pPlus, unused);
        CWorldMagneticModel::legendreLow(degree, std::sin(phi - step), pMinus, unused);
        for (std::size_t i = 0; i < pLow.size(); ++i) {
            EXPECT_NEAR(pHigh[i], pLow[i], 1e-10) << latitude << " index " << i;
            EXPECT_NEAR(dpLow[i], (pPlus[i] - pMinus[i]) / (2 * step), 1e-5) << latitude << " index " << i;
            // The bound is absolute for derivatives up to 1 and relative above that, where a fixed
            // 1e-8 would be too strict for large values.
            EXPECT_NEAR(dpHigh[i], dpLow[i], 1e-8 * std::max(1.0, std::fabs(dpLow[i]))) << latitude << " " << i;
        }
    }
    std::vector<double> p, dp;
    EXPECT_FALSE(CWorldMagneticModel::legendreHigh(degree, 1.0, p, dp));
    // At a pole the chooser falls back to the low-degree recursion even for a high degree.
    EXPECT_TRUE(CWorldMagneticModel::legendre(degree, 1.0, p, dp));
    EXPECT_NEAR(p[CWorldMagneticModel::coefficientIndex(24, 0)], 1.0, 1e-12);
}

TEST(MagneticModel, AxialDipoleHasNoDeclination)
{
    // A short end marker must not be taken for a degree.
    auto model = CWorldMagneticModel::read(QByteArray("2015.0 DIPOLE\n  1  0  -29438.5  0  10.7  0\n9999\n"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->maxDegree, 1);
    const SGeomagneticEllipsoid ellipsoid;
    // Only g(1,0) is set, so the field does not depend on longitude and its east component has to
    // be exactly zero. The latitudes stop short of the poles, where the north component vanishes
    // and x > 0 could not be expected.
    for (double latitude : {-89.5, -45.0, 0.0, 30.0, 60.0, 89.999}) {
        for (double longitude : {-179.0, -90.0, 0.0, 45.0, 120.0, 180.0}) {
            SGeomagneticElements e;
            ASSERT_TRUE(model->synthesize(ellipsoid, latitude, longitude, 0.0, &e));
            EXPECT_EQ(e.y, 0.0) << latitude << " " << longitude;
            EXPECT_EQ(e.declination, 0.0) << latitude << " " << longitude;
            EXPECT_GT(e.x, 0.0) << latitude << " " << longitude;
        }
    }
}

TEST(MagneticModel, HighDegreeModelAgreesWithLowDegreeSynthesis)
{
    // A degree-20 model whose terms above 12 are zero must give the field of the degree-12 model: the first goes
    // through the high-degree recursion, the second through the low-degree one.
    QFile file(QStringLiteral(VIEWER_SOURCE_DIR "/resources/geo/WMM.COF"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray content = file.readAll();
    const auto low = CWorldMagneticModel::read(content);
    // The end lines have to go, or the record appended next would lie behind them. That one zero
    // record of degree 20 raises the maximum degree and adds nothing to the field. The low model
    // is read first, from the unchanged text.
    content.replace("999999999999999999999999999999999999999999999999\r\n", "");
    content.append(" 20 20 0.0 0.0 0.0 0.0\r\n9999\r\n");
    const auto high = CWorldMagneticModel::read(content);
    ASSERT_TRUE(low && high);
    ASSERT_EQ(high->maxDegree, 20);
    const SGeomagneticEllipsoid ellipsoid;
    for (double latitude : {-70.0, 0.0, 33.3, 80.0}) {
        SGeomagneticElements a, b;
        ASSERT_TRUE(low->synthesize(ellipsoid, latitude, 100.0, 10.0, &a));
        ASSERT_TRUE(high->synthesize(ellipsoid, latitude, 100.0, 10.0, &b));
        EXPECT_NEAR(a.x, b.x, 1e-6);
        EXPECT_NEAR(a.y, b.y, 1e-6);
        EXPECT_NEAR(a.z, b.z, 1e-6);
    }
}

TEST(MagneticModel, PublishedFieldElements)
{
    QFile file(QStringLiteral(VIEWER_SOURCE_DIR "/resources/geo/WMM.COF"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto model = CWorldMagneticModel::read(file.readAll());
    ASSERT_TRUE(model);
    auto adjusted = CWorldMagneticModel::allocate(model->maxDegree);
    const SGeomagneticEllipsoid ellipsoid;
    const struct
    {
        // x points north, y east and z down, and the declination is the angle from north towards
        // east: in the first row atan2(-445.9, 6627.1) is -3.85 degrees.
        double year, height, latitude, longitude, x, y, z, declination;
    } cases[] = {
        {2015.0, 0, 80, 0, 6627.1, -445.9, 54432.3, -3.85},      {2015.0, 0, 0, 120, 39518.2, 392.9, -11252.4, 0.57},
        {2015.0, 0, -80, 240, 5797.3, 15761.1, -52919.1, 69.81}, {2017.5, 0, 80, 0, 6599.4, -317.1, 54459.2, -2.75},
        {2017.5, 0, 0, 120, 39571.4, 222.5, -11030.1, 0.32},
    };
    for (const auto& c : cases) {
        // Each call starts from the unshifted model, so reusing adjusted does not add up the
        // shifts of earlier rows.
        model->adjustToTime(c.year, *adjusted);
        SGeomagneticElements e;
        ASSERT_TRUE(adjusted->synthesize(ellipsoid, c.latitude, c.longitude, c.height, &e));
        // The expected components are given to 0.1 and the declination to 0.01, so the bounds are
        // half of the last digit.
        EXPECT_NEAR(e.x, c.x, 0.05) << c.year << " " << c.latitude;
        EXPECT_NEAR(e.y, c.y, 0.05) << c.year << " " << c.latitude;
        EXPECT_NEAR(e.z, c.z, 0.05) << c.year << " " << c.latitude;
        EXPECT_NEAR(e.declination, c.declination, 0.005) << c.year << " " << c.latitude;
    }
}
} // namespace
