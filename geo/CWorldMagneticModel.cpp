/*
 * Reads a spherical harmonic model of the Earth's magnetic field from text, shifts its
 * coefficients to a date and sums them into the field at a point. read() picks one of two text
 * layouts by the first character; both readers settle the maximum degree, let allocate() size the
 * arrays and then fill them. adjustToTime() writes shifted coefficients into a second, already
 * allocated model. synthesize() takes no date: it uses g and h of the model it is called on.
 * Coefficients and Legendre functions share one index per degree n and order m, so their layouts
 * must stay the same.
 */
#include "geo/CWorldMagneticModel.h"

#include "geo/GeoConstants.h"

#include <QFile>
#include <QList>

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

namespace
{
using geo::kDegToRad;
using geo::kRadToDeg;
constexpr int kModelNameLength = 31;
// Added to the epoch when the file gives no end of validity.
constexpr double kValidityYears = 5.0;

// Callers may pass a null error pointer when they do not want the text.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Accepts LF and CRLF line ends. Only the empty piece after the final line end is dropped; blank
// lines inside stay in the list, so that index + 1 is still the line number in error messages.
QList<QByteArray> splitLines(const QByteArray& content)
{
    QList<QByteArray> lines = content.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The leading decimal integer of a line (after blanks), or -1 when the line does not start with one.
// Values of 99999 and more are reported as 99999.
int leadingInteger(const QByteArray& line)
{
    int i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i >= line.size() || line[i] < '0' || line[i] > '9')
        return -1;
    int value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        // Stopping here also keeps a long run of digits from overflowing int.
        if (value >= 99999)
            return 99999;
    }
    return value;
}

struct SCoefficientRecord
{
    int n = 0;
    int m = 0;
    double values[4] = {0.0, 0.0, 0.0, 0.0}; // g, h, dg, dh
};

// n, m, g, h, dg, dh from already split fields.
bool parseRecord(const QList<QByteArray>& fields, SCoefficientRecord* record)
{
    // Further fields are ignored, so a trailing comma or extra columns do no harm.
    if (fields.size() < 6)
        return false;
    bool ok = false;
    record->n = fields[0].trimmed().toInt(&ok);
    if (!ok)
        return false;
    record->m = fields[1].trimmed().toInt(&ok);
    if (!ok)
        return false;
    for (int k = 0; k < 4; ++k) {
        record->values[k] = fields[2 + k].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(record->values[k]))
            return false;
    }
    // Keeps (n, m) inside the coefficient triangle. Degree 0 is refused, so element 0 of the
    // arrays keeps its zero from allocate().
    return record->n >= 1 && record->m >= 0 && record->m <= record->n;
}

// Does no bounds check: the caller must have made sure that record.n does not exceed the model's
// maximum degree. A repeated (n, m) overwrites the earlier values.
void storeRecord(CWorldMagneticModel& model, const SCoefficientRecord& record)
{
    const int index = CWorldMagneticModel::coefficientIndex(record.n, record.m);
    model.g[index] = record.values[0];
    model.h[index] = record.values[1];
    model.dg[index] = record.values[2];
    model.dh[index] = record.values[3];
}

std::unique_ptr<CWorldMagneticModel> readWmmLayout(const QList<QByteArray>& lines, QString* error)
{
    // First pass: the maximum degree is the largest leading integer up to the first line without one. The
    // end marker counts as such a line however many nines it has, so that it is never taken for a degree.
    int maxDegree = 0;
    for (int i = 1; i < lines.size(); ++i) {
        if (lines[i].startsWith("9999"))
            break;
        const int n = leadingInteger(lines[i]);
        // A blank line ends this pass but is skipped by the second one, so a higher degree that
        // first appears after it is rejected there.
        if (n <= 0 || n >= 99999)
            break;
        if (n > maxDegree)
            maxDegree = n;
    }

    // simplified() reduces each run of blanks to one space, so the split gives no empty fields
    // between columns.
    const QList<QByteArray> header = lines.isEmpty() ? QList<QByteArray>() : lines[0].simplified().split(' ');
    bool ok = false;
    const double epoch = header.isEmpty() ? 0.0 : header[0].toDouble(&ok);
    if (!ok || !std::isfinite(epoch)) {
        setError(error, QStringLiteral("coefficient file: no epoch in the first line"));
        return nullptr;
    }

    std::unique_ptr<CWorldMagneticModel> model = CWorldMagneticModel::allocate(maxDegree);
    if (!model) {
        setError(error, QStringLiteral("coefficient file: out of memory"));
        return nullptr;
    }
    model->epoch = epoch;
    if (header.size() > 1)
        model->modelName = QString::fromLatin1(header[1].left(kModelNameLength));
    if (header.size() > 2)
        model->editionDate = QString::fromLatin1(header[2]);
    // This layout states neither a secular degree nor an end of validity, so all degrees count as
    // changing with time and the end is derived from the epoch.
    model->maxSecularDegree = maxDegree;
    model->endOfValidity = epoch + kValidityYears;

    // Second pass: the coefficients, up to the line that starts with "9999".
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith("9999"))
            break;
        const QByteArray simplified = line.simplified();
        if (simplified.isEmpty())
            continue;
        SCoefficientRecord record;
        // The degree check protects storeRecord(), since the arrays were sized from the first
        // pass.
        if (!parseRecord(simplified.split(' '), &record) || record.n > maxDegree) {
            setError(error, QStringLiteral("coefficient file: bad coefficient line %1").arg(i + 1));
            return nullptr;
        }
        storeRecord(*model, record);
    }
    return model;
}

// Reads the layout with '%' header lines and comma-separated records. The records are collected in
// a list first, because the array size may only follow from the highest degree among them.
std::unique_ptr<CWorldMagneticModel> readShdfLayout(const QList<QByteArray>& lines, QString* error)
{
    QString modelName;
    QString releaseDate;
    // NaN, and -1 for the degrees below, mean that the header did not state the value.
    double epoch = std::numeric_limits<double>::quiet_NaN();
    double startYear = std::numeric_limits<double>::quiet_NaN();
    double endYear = std::numeric_limits<double>::quiet_NaN();
    int staticDegree = -1;
    int secularDegree = -1;
    QList<SCoefficientRecord> records;

    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('%')) {
            const QByteArray body = line.mid(1).trimmed();
            if (body.startsWith("SHDF")) {
                if (!records.isEmpty())
                    break; // a second model follows: only the first one is read
                continue;
            }
            const int colon = body.indexOf(':');
            if (colon < 0)
                continue;
            // Keys are compared in lower case, so their spelling in the file may vary in case.
            const QByteArray key = body.left(colon).trimmed().toLower();
            const QByteArray value = body.mid(colon + 1).trimmed();
            // Only the numeric conversions can clear this flag; text values and unknown keys pass.
            bool ok = true;
            if (key == "modelname")
                modelName = QString::fromLatin1(value.left(kModelNameLength));
            else if (key == "releasedate")
                releaseDate = QString::fromLatin1(value);
            else if (key == "epoch")
                epoch = value.toDouble(&ok);
            else if (key == "modelstartyear")
                startYear = value.toDouble(&ok);
            else if (key == "modelendyear")
                endYear = value.toDouble(&ok);
            else if (key == "intstaticdeg")
                staticDegree = value.toInt(&ok);
            else if (key == "intsecvardeg")
                secularDegree = value.toInt(&ok);
            // Publisher, DataCutOff, ExtStaticDeg, ExtSecVarDeg, GeoMagRefRad, Normalization, SpatBasFunc:
            // descriptive only.
            if (!ok) {
                setError(error, QStringLiteral("coefficient file: bad header value in line %1").arg(i + 1));
                return nullptr;
            }
            continue;
        }
        SCoefficientRecord record;
        if (!parseRecord(line.split(','), &record)) {
            setError(error, QStringLiteral("coefficient file: bad coefficient line %1").arg(i + 1));
            return nullptr;
        }
        records.append(record);
    }

    // The start year stands in for an absent or non-finite epoch; without either, the secular
    // change has no reference date and the file is refused.
    if (!std::isfinite(epoch))
        epoch = startYear;
    if (!std::isfinite(epoch)) {
        setError(error, QStringLiteral("coefficient file: no epoch"));
        return nullptr;
    }
    // A stated degree wins even if the records stop below it, and the missing coefficients then
    // stay zero. Without one, the highest degree read is used.
    int maxDegree = staticDegree;
    if (maxDegree < 0) {
        maxDegree = 0;
        for (const SCoefficientRecord& record : records)
            maxDegree = std::max(maxDegree, record.n);
    }
    // Must run before the records are stored, since a stated degree smaller than a record's would
    // put the write outside the arrays.
    for (const SCoefficientRecord& record : records) {
        if (record.n > maxDegree) {
            setError(error, QStringLiteral("coefficient file: degree %1 above the stated maximum").arg(record.n));
            return nullptr;
        }
    }

    std::unique_ptr<CWorldMagneticModel> model = CWorldMagneticModel::allocate(maxDegree);
    if (!model) {
        setError(error, QStringLiteral("coefficient file: out of memory"));
        return nullptr;
    }
    model->modelName = modelName;
    model->editionDate = releaseDate;
    model->epoch = epoch;
    // Limited to the degrees that exist: a stated 15 in a model of degree 12 becomes 12.
    model->maxSecularDegree = secularDegree < 0 ? maxDegree : std::min(secularDegree, maxDegree);
    model->endOfValidity = std::isfinite(endYear) ? endYear : epoch + kValidityYears;
    for (const SCoefficientRecord& record : records)
        storeRecord(*model, record);
    return model;
}

void reportAllocationFailure(const char* where)
{
    std::printf("\nError allocating in %s\n", where);
    std::fflush(stdout);
}

// Sizes all the given vectors to count zeros, discarding what they held. On failure some may
// already be resized, so callers give up the whole operation.
template <typename... Vectors>
bool allocateZeroed(std::size_t count, const char* where, Vectors&... vectors)
{
    try {
        (vectors.assign(count, 0.0), ...);
    } catch (const std::bad_alloc&) {
        reportAllocationFailure(where);
        return false;
    }
    return true;
}
} // namespace

// Gives the four arrays the same size, so one index is valid in each of them. Returns null when
// memory runs out.
std::unique_ptr<CWorldMagneticModel> CWorldMagneticModel::allocate(int maxDegree)
{
    std::unique_ptr<CWorldMagneticModel> model(new CWorldMagneticModel);
    const std::size_t count = static_cast<std::size_t>(coefficientCount(maxDegree));
    if (!allocateZeroed(count, "MAG_AllocateModelMemory.", model->g, model->h, model->dg, model->dh))
        return nullptr;
    model->maxDegree = maxDegree;
    model->maxSecularDegree = maxDegree;
    return model;
}

std::unique_ptr<CWorldMagneticModel> CWorldMagneticModel::readFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fputs("\nError opening coefficient file\n", stdout);
        std::fflush(stdout);
        setError(error, QStringLiteral("cannot open the coefficient file %1").arg(path));
        return nullptr;
    }
    return read(file.readAll(), error);
}

std::unique_ptr<CWorldMagneticModel> CWorldMagneticModel::read(const QByteArray& content, QString* error)
{
    const QList<QByteArray> lines = splitLines(content);
    if (lines.isEmpty()) {
        setError(error, QStringLiteral("coefficient file: empty"));
        return nullptr;
    }
    // A '%' can only open the header of the comma-separated layout, as the other one must begin
    // with a number, its epoch.
    if (lines[0].startsWith('%'))
        return readShdfLayout(lines, error);
    return readWmmLayout(lines, error);
}

// Turns a calendar date into a year with a fraction. Month 0 stands for the start of the year,
// whatever the day; *result is left untouched when the date is invalid.
bool CWorldMagneticModel::decimalYear(int year, int month, int day, double* result)
{
    int monthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int extraDay = leap ? 1 : 0;
    monthDays[2] += extraDay;

    if (month == 0) {
        *result = year;
        return true;
    }
    if (month < 1 || month > 12)
        return false;
    if (day < 1 || day > monthDays[month]) {
        std::printf("\nThe number of days in month %d is %d\n", month, monthDays[month]);
        std::fflush(stdout);
        return false;
    }
    // The first of January counts as zero elapsed days. For 1 March 2020 dayOfYear is 31 + 29 + 1
    // = 61, and the result is 2020 + 60/366, about 2020.164.
    int dayOfYear = day;
    for (int i = 1; i < month; ++i)
        dayOfYear += monthDays[i];
    *result = year + (dayOfYear - 1) / double(365 + extraDay);
    return true;
}

// Fills p and dp for x = sin(latitude) in two stages: a recursion for the Gauss-normalised
// functions, then a multiplication by the Schmidt ratio. It never divides by cos(latitude), so it
// also works at the poles.
void CWorldMagneticModel::legendreLow(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp)
{
    const int count = coefficientCount(maxDegree);
    p.assign(count, 0.0);
    dp.assign(count, 0.0);
    std::vector<double> norm(count, 0.0);

    p[0] = 1.0;
    dp[0] = 0.0;
    const double z = std::sqrt((1.0 - x) * (1.0 + x)); // cos(latitude)

    // Gauss-normalised functions and their derivatives with respect to colatitude.
    for (int n = 1; n <= maxDegree; ++n) {
        for (int m = 0; m <= n; ++m) {
            const int index = coefficientIndex(n, m);
            if (n == m) {
                // The diagonal is built from the previous diagonal element; m is at least 1 here
                // because n starts at 1.
                const int index1 = coefficientIndex(n - 1, m - 1);
                p[index] = z * p[index1];
                dp[index] = z * dp[index1] + x * p[index1];
            } else if (n == 1 && m == 0) {
                const int index1 = coefficientIndex(n - 1, m);
                p[index] = x * p[index1];
                dp[index] = x * dp[index1] - z * p[index1];
            } else {
                const int index2 = coefficientIndex(n - 1, m);
                // For m = n - 1 there is no function of degree n - 2 and the same order, so the
                // second term drops out.
                if (m > n - 2) {
                    p[index] = x * p[index2];
                    dp[index] = x * dp[index2] - z * p[index2];
                } else {
                    const int index1 = coefficientIndex(n - 2, m);
                    // For n = 2, m = 0 this is 1/3, which gives x * x - 1/3. The ratio 1.5
                    // computed below then turns it into the usual 1.5 * x * x - 0.5.
                    const double k = double((n - 1) * (n - 1) - m * m) / double((2 * n - 1) * (2 * n - 3));
                    p[index] = x * p[index2] - k * p[index1];
                    dp[index] = x * dp[index2] - z * p[index2] - k * dp[index1];
                }
            }
        }
    }

    // Ratio between the Schmidt semi-normalised and the Gauss-normalised functions.
    norm[0] = 1.0;
    for (int n = 1; n <= maxDegree; ++n) {
        const int index0 = coefficientIndex(n, 0);
        norm[index0] = norm[coefficientIndex(n - 1, 0)] * double(2 * n - 1) / double(n);
        for (int m = 1; m <= n; ++m) {
            const int index = coefficientIndex(n, m);
            // Each ratio builds on that of order m - 1, so m must run upwards. The extra factor 2
            // enters at m = 1 and is carried on from there: for (2, 1) the result is 1.5 *
            // sqrt(4/3) = sqrt(3).
            norm[index] = norm[index - 1] * std::sqrt(double((n - m + 1) * (m == 1 ? 2 : 1)) / double(n + m));
        }
    }

    // Derivatives with respect to latitude, hence the sign change.
    for (int n = 1; n <= maxDegree; ++n) {
        for (int m = 0; m <= n; ++m) {
            const int index = coefficientIndex(n, m);
            p[index] *= norm[index];
            dp[index] = -dp[index] * norm[index];
        }
    }
}

// Computes the same functions as legendreLow(), already Schmidt semi-normalised, order by order
// with scaled intermediates. The derivatives come out with respect to latitude directly, so no
// sign change follows.
bool CWorldMagneticModel::legendreHigh(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp)
{
    // The derivatives below are divided by cos(latitude), which is zero here.
    if (std::fabs(x) == 1.0) {
        std::fputs("Error in PcupHigh: derivative cannot be calculated at poles\n", stdout);
        std::fflush(stdout);
        return false;
    }
    const int count = coefficientCount(maxDegree);
    std::vector<double> f1;
    std::vector<double> f2;
    std::vector<double> root;
    if (!allocateZeroed(std::size_t(count + 1), "MAG_PcupHigh", f1, f2)
        || !allocateZeroed(std::size_t(2 * maxDegree + 2), "MAG_PcupHigh", root)
        || !allocateZeroed(std::size_t(count), "MAG_PcupHigh", p, dp))
        return false;

    // Scaling keeps P(m, m) representable for very high degrees; it is undone per order.
    const double scale = 1.0e-280;
    for (int n = 0; n <= 2 * maxDegree + 1; ++n)
        root[n] = std::sqrt(double(n));

    // Recursion factors, stored at the index of (n, m) for m <= n - 2.
    int k = 2;
    // k follows the triangular index n(n + 1)/2 + m. It starts just before (2, 0), which is 3, and
    // the step of 2 at the end of each degree passes (n, n - 1) and (n, n), which need no factors.
    for (int n = 2; n <= maxDegree; ++n) {
        k = k + 1;
        f1[k] = double(2 * n - 1) / double(n);
        f2[k] = double(n - 1) / double(n);
        for (int m = 1; m <= n - 2; ++m) {
            k = k + 1;
            f1[k] = double(2 * n - 1) / root[n + m] / root[n - m];
            f2[k] = root[n - m - 1] * root[n + m - 1] / root[n + m] / root[n - m];
        }
        k = k + 2;
    }

    const double z = std::sqrt((1.0 - x) * (1.0 + x)); // cos(latitude)
    double pm2 = 1.0;
    p[0] = 1.0;
    dp[0] = 0.0;
    if (maxDegree == 0)
        return true;
    double pm1 = x;
    p[1] = pm1;
    dp[1] = z;
    k = 1;
    for (int n = 2; n <= maxDegree; ++n) {
        // Adding n moves from (n - 1, m) to (n, m): 1, 3, 6, 10 for order 0.
        k = k + n;
        const double plm = f1[k] * x * pm1 - f2[k] * pm2;
        p[k] = plm;
        dp[k] = double(n) * (pm1 - x * plm) / z;
        pm2 = pm1;
        pm1 = plm;
    }

    // From here on pmm, pm1 and pm2 hold values multiplied by scale and without the factor
    // cos(latitude)^m. That power is gathered in rescale, so the recursion itself does not
    // underflow near the poles at high orders.
    double pmm = root[2] * scale;
    double rescale = 1.0 / scale;
    int kstart = 0;
    int m = 1;
    for (; m <= maxDegree - 1; ++m) {
        rescale = rescale * z;

        // P(m, m)
        kstart = kstart + m + 1;
        // For m = 1 pmm becomes sqrt(3) * scale, and the next line divides the root out again:
        // p(1, 1) = cos(latitude).
        pmm = pmm * root[2 * m + 1] / root[2 * m];
        p[kstart] = pmm * rescale / root[2 * m + 1];
        dp[kstart] = -(double(m) * x * p[kstart] / z);
        // The starting value of this order's recursion in degree: P(m, m), still scaled.
        pm2 = pmm / root[2 * m + 1];

        // P(m + 1, m)
        k = kstart + m + 1;
        pm1 = x * root[2 * m + 1] * pm2;
        p[k] = pm1 * rescale;
        dp[k] = ((pm2 * rescale) * root[2 * m + 1] - x * double(m + 1) * p[k]) / z;

        // P(n, m), n >= m + 2
        for (int n = m + 2; n <= maxDegree; ++n) {
            k = k + n;
            const double plm = x * f1[k] * pm1 - f2[k] * pm2;
            p[k] = plm * rescale;
            // Needs the value of degree n - 1, so it must come before pm1 is replaced below.
            dp[k] = (root[n + m] * root[n - m] * (pm1 * rescale) - double(n) * x * p[k]) / z;
            pm2 = pm1;
            pm1 = plm;
        }
    }

    // P(nMax, nMax)
    rescale = rescale * z;
    // The loop left m equal to maxDegree. This last order has only its diagonal element, and f1
    // and f2 are not needed for it.
    kstart = kstart + m + 1;
    pmm = pmm / root[2 * maxDegree];
    p[kstart] = pmm * rescale;
    dp[kstart] = -(double(maxDegree) * x * p[kstart]) / z;
    return true;
}

bool CWorldMagneticModel::legendre(int maxDegree, double x, std::vector<double>& p, std::vector<double>& dp)
{
    // Low degrees need no scaling. Close to the poles the plain recursion is used whatever the
    // degree, because legendreHigh() divides by cos(latitude). legendreLow() lets bad_alloc
    // through, so it is turned into a false result here.
    if (maxDegree <= 16 || (1.0 - std::fabs(x)) < 1.0e-10) {
        try {
            legendreLow(maxDegree, x, p, dp);
        } catch (const std::bad_alloc&) {
            reportAllocationFailure("MAG_PcupLow");
            return false;
        }
        return true;
    }
    return legendreHigh(maxDegree, x, p, dp);
}

// Shifts g and h linearly from the epoch to decimalYear. The result keeps the original epoch and
// rates, so each shift must start from the unshifted model; shifting a result again would add the
// change twice.
void CWorldMagneticModel::adjustToTime(double decimalYear, CWorldMagneticModel& adjusted) const
{
    adjusted.editionDate = editionDate;
    adjusted.epoch = epoch;
    adjusted.modelName = modelName;
    adjusted.endOfValidity = endOfValidity;
    adjusted.maxSecularDegree = maxSecularDegree;
    // Limits the copy to the degrees both models have; higher degrees in adjusted are left as they
    // were.
    const int degree = std::min(maxDegree, adjusted.maxDegree);
    const double dt = decimalYear - epoch;
    for (int n = 1; n <= degree; ++n) {
        for (int m = 0; m <= n; ++m) {
            const int index = coefficientIndex(n, m);
            // With g = -29400, dg = 6 and a date 2.5 years after the epoch, the shifted value is
            // -29385. Above the secular degree the coefficients are taken over unchanged.
            if (n <= maxSecularDegree) {
                adjusted.g[index] = g[index] + dt * dg[index];
                adjusted.h[index] = h[index] + dt * dh[index];
            } else {
                adjusted.g[index] = g[index];
                adjusted.h[index] = h[index];
            }
            adjusted.dg[index] = dg[index];
            adjusted.dh[index] = dh[index];
        }
    }
}

// Latitude and longitude are in degrees, and the ellipsoid's lengths must be in kilometres like
// the height. *elements is written only on success; false means that memory ran out or the
// Legendre functions failed.
bool CWorldMagneticModel::synthesize(const SGeomagneticEllipsoid& ellipsoid, double latitude, double longitude,
                                     double heightKm, SGeomagneticElements* elements) const
{
    // Geodetic to spherical coordinates.
    const double cosLat = std::cos(latitude * kDegToRad);
    const double sinLat = std::sin(latitude * kDegToRad);
    // Radius of curvature in the prime vertical. With it xp and zp are the distances from the
    // rotation axis and from the equatorial plane; on the equator rc is a, zp is 0 and both
    // latitudes agree.
    const double rc = ellipsoid.a / std::sqrt(1.0 - ellipsoid.epssq * sinLat * sinLat);
    const double xp = (rc + heightKm) * cosLat;
    const double zp = (rc * (1.0 - ellipsoid.epssq) + heightKm) * sinLat;
    const double r = std::sqrt(xp * xp + zp * zp);
    const double phig = std::asin(zp / r) * kRadToDeg; // geocentric latitude
    const double lambda = longitude * kDegToRad;

    const int nMax = maxDegree;
    std::vector<double> radiusPower;
    std::vector<double> cosM;
    std::vector<double> sinM;
    if (!allocateZeroed(std::size_t(nMax + 1), "MAG_LegendreFunctionMemory.", radiusPower, cosM, sinM))
        return false;

    // (re / r)^(n + 2) and cos/sin of m * longitude.
    for (int n = 0; n <= nMax; ++n)
        radiusPower[n] = std::pow(ellipsoid.re / r, n + 2);
    cosM[0] = 1.0;
    sinM[0] = 0.0;
    // With a model of degree 0 the arrays have a single element, so index 1 must not be touched.
    if (nMax >= 1) {
        cosM[1] = std::cos(lambda);
        sinM[1] = std::sin(lambda);
    }
    // The angle addition formulas give each order from the one before, so that the sine and cosine
    // are computed only once.
    for (int m = 2; m <= nMax; ++m) {
        cosM[m] = cosM[m - 1] * cosM[1] - sinM[m - 1] * sinM[1];
        sinM[m] = cosM[m - 1] * sinM[1] + sinM[m - 1] * cosM[1];
    }

    std::vector<double> p;
    std::vector<double> dp;
    // The Legendre functions take the geocentric latitude, since the series is written in
    // spherical coordinates.
    const double sinPhi = std::sin(phig * kDegToRad);
    if (!legendre(nMax, sinPhi, p, dp))
        return false;

    // Field in spherical coordinates: x north, y east, z down.
    double bx = 0.0;
    double by = 0.0;
    double bz = 0.0;
    // Degree 0 is left out, as the magnetic field has no such term.
    for (int n = 1; n <= nMax; ++n) {
        for (int m = 0; m <= n; ++m) {
            const int index = coefficientIndex(n, m);
            const double cosTerm = g[index] * cosM[m] + h[index] * sinM[m];
            bz -= radiusPower[n] * cosTerm * double(n + 1) * p[index];
            by += radiusPower[n] * (g[index] * sinM[m] - h[index] * cosM[m]) * double(m) * p[index];
            // Relies on dp being the derivative with respect to latitude; a colatitude derivative
            // would reverse the north component.
            bx -= radiusPower[n] * cosTerm * dp[index];
        }
    }

    const double cosPhi = std::cos(phig * kDegToRad);
    // The eastward sum still lacks its division by cos(latitude), which would blow up at the
    // poles.
    if (std::fabs(cosPhi) > 1.0e-10) {
        by /= cosPhi;
    } else {
        // At the poles the eastward sum over P(n, m)/cos(latitude) is taken from its limit: only m = 1 terms,
        // with the Gauss-normalised P(n, 1)/cos(latitude) from their own recursion.
        std::vector<double> pcup;
        if (!allocateZeroed(std::size_t(nMax + 1), "MAG_SummationSpecial", pcup))
            return false;
        pcup[0] = 1.0;
        // norm1 follows the order 0 ratios of legendreLow(), and norm3 is the ratio for order 1
        // derived from them.
        double norm1 = 1.0;
        by = 0.0;
        for (int n = 1; n <= nMax; ++n) {
            const int index = coefficientIndex(n, 1);
            const double norm2 = norm1 * double(2 * n - 1) / double(n);
            const double norm3 = norm2 * std::sqrt(double(n * 2) / double(n + 1));
            norm1 = norm2;
            if (n == 1) {
                pcup[n] = pcup[n - 1];
            } else {
                // The same factor as in legendreLow() with m = 1. It is 0 for n = 2, so pcup[2] is
                // just sinPhi.
                const double k = double((n - 1) * (n - 1) - 1) / double((2 * n - 1) * (2 * n - 3));
                pcup[n] = sinPhi * pcup[n - 1] - k * pcup[n - 2];
            }
            by += radiusPower[n] * (g[index] * sinM[1] - h[index] * cosM[1]) * pcup[n] * norm3;
        }
    }

    // Rotation from the spherical to the geodetic frame.
    const double psi = (phig - latitude) * kDegToRad;
    SGeomagneticElements result;
    // Turns the north and down components by the small angle between the two verticals. East is
    // the rotation axis and stays as it is.
    result.z = bx * std::sin(psi) + bz * std::cos(psi);
    result.x = bx * std::cos(psi) - bz * std::sin(psi);
    result.y = by;
    result.h = std::sqrt(result.x * result.x + result.y * result.y);
    result.f = std::sqrt(result.h * result.h + result.z * result.z);
    // atan2() keeps the quadrant and copes with a zero north component; declination is positive to
    // the east and inclination positive downwards.
    result.declination = std::atan2(result.y, result.x) * kRadToDeg;
    result.inclination = std::atan2(result.z, result.h) * kRadToDeg;
    *elements = result;
    return true;
}
