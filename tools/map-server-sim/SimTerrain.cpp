#include "SimTerrain.h"

#include "net/ReliefTileCodec.h"

#include <algorithm>
#include <cmath>

namespace sim
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxLevel = 25;
constexpr int kCacheLimit = 1500; // about 45 MB of grids

double angularDistance(double lat1, double lon1, double lat2, double lon2)
{
    const double c = std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(lon1 - lon2);
    return std::acos(std::clamp(c, -1.0, 1.0));
}

// Height quantum (log2, in 1/128 m) of a tile level: 1 m below level 12, halving with every level down to 1/128 m.
int quantumBits(int level)
{
    return level < 12 ? 7 : std::max(0, 18 - level);
}

bool flatTerrain = false;
double flatHeight = 0.0;

qint32 quantise(double metres, int bits)
{
    const double step = static_cast<double>(1 << bits);
    return static_cast<qint32>(std::floor(metres * 128.0 / step + 0.5) * step);
}
} // namespace

void setFlatTerrain(double metres)
{
    flatTerrain = true;
    flatHeight = metres;
}

double terrainHeight(double latitude, double longitude)
{
    if (flatTerrain)
        return flatHeight;
    double h = 350.0 + 900.0 * std::sin(3.0 * latitude) * std::cos(4.0 * longitude)
               + 260.0 * std::sin(11.0 * latitude + 0.5) * std::cos(13.0 * longitude)
               + 40.0 * std::sin(97.0 * latitude) * std::sin(89.0 * longitude);
    const double cone = angularDistance(latitude, longitude, kPi / 4, kPi / 4);
    h += 4000.0 * std::exp(-(cone / 0.02) * (cone / 0.02));
    // Thirty ridges run down the cone's flanks, up to about 390 m high within 100 km of the summit and gone beyond
    // 200 km: slopes of 8 to 12 degrees that the sun lights on one side and shades on the other.
    if (cone > 1e-9) {
        const double azimuth = std::atan2(std::sin(longitude - kPi / 4) * std::cos(latitude),
                                          std::cos(kPi / 4) * std::sin(latitude)
                                              - std::sin(kPi / 4) * std::cos(latitude) * std::cos(longitude - kPi / 4));
        h += 700.0 * (cone / 0.01) * std::exp(-(cone / 0.013) * (cone / 0.013)) * std::cos(30.0 * azimuth);
    }
    const double trench = angularDistance(latitude, longitude, -kPi / 6, -kPi / 3);
    h -= 3000.0 * std::exp(-(trench / 0.05) * (trench / 0.05));
    return h;
}

QPair<double, double> quarterSquareToGeo(int quarter, double x, double y)
{
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    const double d = std::clamp(y - x, -1.0, 1.0);
    const double latitude = d * kPi / 2;
    const double west = quarter * kPi / 2 - kPi;
    const double rest = 1.0 - std::abs(d);
    if (rest <= 1e-12)
        return {latitude, west};
    const double b = d > 0 ? x : y;
    return {latitude, west + std::clamp(b / rest, 0.0, 1.0) * kPi / 2};
}

bool validQuarterKey(int level, quint64 key)
{
    if (level < 0 || level > kMaxLevel)
        return false;
    const quint64 n = quint64(1) << level;
    return key < 4 * n * n;
}

QByteArray ReliefSource::tileData(int level, quint64 key)
{
    return tile(level, key).data;
}

QVector<qint32> ReliefSource::grid(int level, quint64 key)
{
    return tile(level, key).grid;
}

const ReliefSource::Tile& ReliefSource::tile(int level, quint64 key)
{
    if (!validQuarterKey(level, key))
        return m_empty;
    const auto id = qMakePair(level, key);
    auto found = m_cache.constFind(id);
    if (found != m_cache.constEnd())
        return found.value();

    const quint64 n = quint64(1) << level;
    const int quarter = static_cast<int>(key / (n * n));
    const quint64 x = key % (n * n) % n;
    const quint64 y = key % (n * n) / n;
    const int bits = quantumBits(level);
    // Target heights at every grid point: column j at X = (x + (j - 2) / 80) / n, row k likewise for Y.
    auto target = [&](int column, int row) {
        const double gx = (static_cast<double>(x) + (column - 2) / 80.0) / static_cast<double>(n);
        const double gy = (static_cast<double>(y) + (row - 2) / 80.0) / static_cast<double>(n);
        const QPair<double, double> geo = quarterSquareToGeo(quarter, gx, gy);
        return quantise(terrainHeight(geo.first, geo.second), bits);
    };

    Tile made;
    if (level == 0) {
        made.grid.resize(relief::kGridSize);
        for (int row = 0; row < relief::kGridSide; ++row)
            for (int column = 0; column < relief::kGridSide; ++column)
                made.grid[row * relief::kGridSide + column] = target(column, row);
        made.data = reliefLevel0Data(made.grid);
    } else {
        const quint64 half = n / 2;
        const quint64 parentKey = (quarter * half + y / 2) * half + x / 2;
        const QVector<qint32> parent = tile(level - 1, parentKey).grid; // copy: the cache may be cleared below
        const int qx = static_cast<int>(x % 2), qy = static_cast<int>(y % 2);
        QVector<qint32> predicted(relief::kGridSize);
        predictReliefFromParent(parent.constData(), predicted.data(), qx, qy, level);
        QVector<qint32> residuals(relief::kResidualGridSize, 0);
        for (quint16 index : reliefOddPointTable())
            residuals[index] = target(index % relief::kGridSide, index / relief::kGridSide) - predicted[index];
        bool ok = false;
        made.data = encodeReliefResiduals(residuals.constData(), &ok);
        if (!ok) {
            // Cannot happen for this smooth terrain; fall back to the prediction alone, which decodes the same.
            std::fill(residuals.begin(), residuals.end(), 0);
            made.data.clear();
        }
        made.grid = buildReliefTile(parent, qx, qy, made.data.isEmpty() ? QVector<qint32>() : residuals, level);
    }
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    return m_cache.insert(id, made).value();
}
} // namespace sim
