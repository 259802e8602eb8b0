#include "SimImagery.h"

#include "SimTerrain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace sim
{
namespace
{
constexpr double kEarthRadius = 6371000.0;
// East-west metres per radian of longitude: one scale for the whole island (about 45 N), so that the field pattern
// keeps its right angles from south to north.
constexpr double kEastScale = kEarthRadius * 0.7071;

struct Rgb
{
    double r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb scaled(const Rgb& a, double f)
{
    return {a.r * f, a.g * f, a.b * f};
}

double smooth(double from, double to, double v)
{
    const double t = std::clamp((v - from) / (to - from), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// A value in [0, 1) for an integer lattice point and a seed.
double hash(qint64 i, qint64 j, quint32 seed)
{
    quint64 h = quint64(i) * 0x9E3779B97F4A7C15ull ^ (quint64(j) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= quint64(seed) * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return double(h >> 11) * (1.0 / 9007199254740992.0);
}

// Value noise in [0, 1] over the plane, one lattice cell per unit.
double noise(double x, double y, quint32 seed)
{
    const double fx = std::floor(x), fy = std::floor(y);
    const qint64 i = qint64(fx), j = qint64(fy);
    double u = x - fx, v = y - fy;
    u = u * u * (3.0 - 2.0 * u);
    v = v * v * (3.0 - 2.0 * v);
    const double a = hash(i, j, seed), b = hash(i + 1, j, seed), c = hash(i, j + 1, seed), d = hash(i + 1, j + 1, seed);
    return (a + (b - a) * u) + ((c + (d - c) * u) - (a + (b - a) * u)) * v;
}

// How much of a pattern of this wavelength (metres) a pixel of pixelMetres keeps: all of it from six pixels per
// wavelength up, none below three (it would only alias).
double keep(double wavelength, double pixelMetres)
{
    return std::clamp((wavelength / pixelMetres - 3.0) / 3.0, 0.0, 1.0);
}

// Zero-mean texture of one wavelength (metres) at the point (x, y in metres), faded by the pixel's size.
double texture(double x, double y, double wavelength, double pixelMetres, quint32 seed)
{
    const double k = keep(wavelength, pixelMetres);
    return k > 0.0 ? (noise(x / wavelength, y / wavelength, seed) - 0.5) * 2.0 * k : 0.0;
}

// The share of a pixel covered by a line of this width whose middle lies d metres from the pixel's middle (a box
// filter): the whole line in a pixel larger than the line is spread thin over that pixel.
double lineCover(double d, double width, double pixelMetres)
{
    const double band = std::max(width, pixelMetres);
    return d < band / 2.0 ? width / band : 0.0;
}

// Colours by height: the lowland's meadows and the mountain's rock.
Rgb byHeight(double h)
{
    struct Stop
    {
        double height;
        Rgb colour;
    };
    // (Below the mountain's 2200 m the foothills stay green and brown: the 3D view takes grey for scree.)
    static constexpr Stop kStops[] = {{0.0, {86, 106, 54}},    {700.0, {92, 106, 56}},   {1400.0, {100, 100, 55}},
                                      {1900.0, {108, 90, 60}}, {2200.0, {110, 96, 74}},  {2600.0, {112, 107, 100}},
                                      {3300.0, {126, 124, 120}}};
    constexpr int n = int(sizeof kStops / sizeof kStops[0]);
    if (h <= kStops[0].height)
        return kStops[0].colour;
    for (int i = 0; i + 1 < n; ++i)
        if (h <= kStops[i + 1].height)
            return mix(kStops[i].colour, kStops[i + 1].colour,
                       (h - kStops[i].height) / (kStops[i + 1].height - kStops[i].height));
    return kStops[n - 1].colour;
}

// The crops of the fields and their mean (what a field shows from far away).
// (Golden and pale crops stay clear of grey: the 3D view would take them for scree.)
constexpr std::array<Rgb, 6> kCrops = {{{150, 130, 50},   // ripening grain
                                        {92, 120, 48},    // green crop
                                        {110, 72, 46},    // ploughed soil
                                        {140, 140, 50},   // hay
                                        {70, 96, 40},     // maize
                                        {120, 130, 50}}}; // young grain
Rgb cropMean()
{
    Rgb m{0, 0, 0};
    for (const Rgb& c : kCrops)
        m = {m.r + c.r / kCrops.size(), m.g + c.g / kCrops.size(), m.b + c.b / kCrops.size()};
    return m;
}

// The fields at (x, y) metres: rows of parcels (one or two rows in every 460 m band), each row cut into parcels of
// its own width at its own offset, tilted a little and bent by a slow warp, with tracks and hedges between them and
// the crop's rows inside; some parcels are left to pasture (the meadow's colour).
Rgb fields(double x, double y, double pixelMetres, const Rgb& meadow)
{
    const double warp = 90.0 * (noise(x / 1700.0, y / 1700.0, 11) - 0.5);
    const double angle = 0.30;
    const double u = x * std::cos(angle) + y * std::sin(angle) + warp;
    const double v = -x * std::sin(angle) + y * std::cos(angle) - warp;

    const double band = std::floor(v / 460.0);
    const double f = v / 460.0 - band;
    const double split = 0.35 + 0.3 * hash(qint64(band), 0, 21);
    const bool twoRows = hash(qint64(band), 1, 21) < 0.6;
    const int sub = twoRows && f >= split ? 1 : 0;
    const double rowLow = twoRows && sub == 1 ? split : 0.0, rowHigh = twoRows && sub == 0 ? split : 1.0;
    const qint64 row = qint64(band) * 2 + sub;
    const double width = 140.0 + 320.0 * hash(row, 2, 23);
    const double offset = hash(row, 3, 23) * width;
    const double along = (u + offset) / width;
    const qint64 parcel = qint64(std::floor(along));
    const double kind = hash(row, parcel, 29);

    Rgb colour = kind < 0.22 ? mix(meadow, kCrops[5], 0.25) : kCrops[size_t(kind * 977.0) % kCrops.size()];
    // Inside the parcel: its own shade, uneven growth and the crop's rows along the parcel's length.
    double shade = 1.0 + 0.08 * (hash(row, parcel, 31) - 0.5) + 0.06 * texture(x, y, 70.0, pixelMetres, 33);
    if (kind >= 0.22)
        shade += 0.05 * keep(7.0, pixelMetres) * std::sin(u * (2.0 * 3.14159265358979 / 7.0));
    colour = scaled(colour, shade);
    // Tracks and hedges: darker lines, 6 m wide, on the parcels' edges.
    const double acrossRow = std::min(f - rowLow, rowHigh - f) * 460.0;
    const double alongRow = std::min(along - std::floor(along), std::ceil(along) - along) * width;
    const double edge = std::max(lineCover(acrossRow, 6.0, pixelMetres), lineCover(alongRow, 6.0, pixelMetres));
    return mix(colour, Rgb{62, 74, 40}, 0.7 * edge);
}

// Fades a pattern's colour into its mean where the pattern is too fine for the pixel.
Rgb faded(const Rgb& detail, const Rgb& mean, double kept)
{
    return mix(mean, detail, kept);
}
} // namespace

QRgb imageryColour(double latitude, double longitude, double heightMetres, double slopeNorth, double slopeEast,
                   double pixelMetres)
{
    const double slope = std::hypot(slopeNorth, slopeEast);
    const double x = longitude * kEastScale, y = latitude * kEarthRadius;
    const double h = heightMetres;
    pixelMetres = std::max(pixelMetres, 0.05);

    Rgb colour;
    if (h < 0.0) {
        // The sea: turquoise over the shallows, deep blue further out.
        colour = mix(Rgb{70, 116, 124}, Rgb{24, 48, 70}, smooth(0.0, 60.0, -h));
        colour = scaled(colour, 1.0 + 0.05 * texture(x, y, 900.0, pixelMetres, 3));
    } else {
        // Slow changes of tone over kilometres, which keep the distant land from being one flat colour.
        const double macro = 1.0 + 0.08 * texture(x, y, 6000.0, pixelMetres, 5) + 0.06 * texture(x, y, 1900.0, pixelMetres, 6);
        const Rgb meadow = scaled(byHeight(h), macro + 0.05 * texture(x, y, 160.0, pixelMetres, 7)
                                                   + 0.04 * texture(x, y, 30.0, pixelMetres, 8));
        colour = meadow;

        // Fields on the gentle lowland, fewer up the hills.
        double farmland = (1.0 - smooth(1150.0, 1500.0, h)) * (1.0 - smooth(0.08, 0.16, slope)) * smooth(8.0, 20.0, h);
        if (farmland > 0.0)
            farmland *= smooth(0.3, 0.45, noise(x / 5200.0, y / 5200.0, 13));
        if (farmland > 0.0) {
            const Rgb mean = mix(scaled(cropMean(), 0.95), meadow, 0.15);
            const Rgb field = faded(fields(x, y, pixelMetres, meadow), mean, keep(300.0, pixelMetres));
            colour = mix(colour, field, farmland);
        }

        // Woods: patches of a few hundred metres to kilometres, more of them on slopes and up to the tree line.
        double woods = 0.0;
        if (h < 2100.0) {
            // Ragged edges: the finest of the noises counts only where the pixel resolves it.
            const double woodsNoise = 0.6 * noise(x / 2300.0, y / 2300.0, 17) + 0.3 * noise(x / 650.0, y / 650.0, 18)
                                      + 0.1 * (0.5 + 0.5 * texture(x, y, 120.0, pixelMetres, 22));
            const double woodsWant = woodsNoise + 0.5 * smooth(0.08, 0.35, slope) - 0.1 * farmland
                                     - 0.6 * smooth(1700.0, 2100.0, h) - 0.4 * (1.0 - smooth(10.0, 60.0, h));
            woods = smooth(0.57, 0.6, woodsWant);
        }
        if (woods > 0.0) {
            const Rgb canopy = scaled(Rgb{42, 62, 32}, 1.0 + 0.22 * texture(x, y, 14.0, pixelMetres, 19)
                                                           + 0.12 * texture(x, y, 45.0, pixelMetres, 20)
                                                           + 0.06 * texture(x, y, 400.0, pixelMetres, 21));
            colour = mix(colour, canopy, woods);
        }

        // Steep ground shows bare rock and scree, whatever its height.
        const double bare = 0.8 * smooth(0.35, 0.8, slope);
        if (bare > 0.0) {
            const Rgb rock = scaled(Rgb{108, 103, 96}, 1.0 + 0.16 * texture(x, y, 22.0, pixelMetres, 23)
                                                          + 0.10 * texture(x, y, 90.0, pixelMetres, 24));
            colour = mix(colour, rock, bare);
        }

        // Above the tree line: scree and rock, alpine meadow on the gentler ground.
        if (h > 1900.0) {
            // Rock: strata along the contours, cracks and boulder fields.
            const double crack = 1.0 - std::abs(2.0 * noise(x / 140.0, y / 140.0, 31) - 1.0);
            const double strata = std::sin(h / 28.0 + 3.0 * noise(x / 600.0, y / 600.0, 32));
            colour = scaled(colour, 1.0 + smooth(1900.0, 2100.0, h)
                                              * (0.07 * strata * keep(250.0, pixelMetres)
                                                 - 0.06 * crack * crack * crack * keep(140.0, pixelMetres)
                                                 + 0.10 * texture(x, y, 300.0, pixelMetres, 33)));
            double grass = (1.0 - smooth(0.18, 0.32, slope)) * (1.0 - smooth(2600.0, 3000.0, h));
            if (grass > 0.0) {
                grass *= smooth(0.35, 0.6, noise(x / 900.0, y / 900.0, 26));
                const Rgb alpine = scaled(Rgb{96, 102, 64}, 1.0 + 0.08 * texture(x, y, 60.0, pixelMetres, 25));
                colour = mix(colour, alpine, 0.8 * grass * smooth(1900.0, 2100.0, h));
            }
            colour = scaled(colour, 1.0 + 0.08 * texture(x, y, 35.0, pixelMetres, 27));
        }

        // Snow from about 3250 m, drifted in streaks; it does not stay on the steepest rock.
        const double snowLine = h > 3150.0 ? 3250.0 + 120.0 * (noise(x / 700.0, y / 700.0, 29) - 0.5) : 1e9;
        const double snow = smooth(snowLine, snowLine + 200.0, h) * (1.0 - 0.6 * smooth(0.6, 1.0, slope));
        if (snow > 0.0) {
            const Rgb white = scaled(Rgb{228, 232, 238}, 1.0 + 0.04 * texture(x, y, 50.0, pixelMetres, 30));
            colour = mix(colour, white, snow);
        }

        // The beach.
        colour = mix(colour, Rgb{176, 166, 124}, 1.0 - smooth(4.0, 14.0, h));
        // The light of the hour the pictures were taken, the sun 45 degrees up in the south: slopes facing it
        // brighter, slopes facing away darker.
        const double facing = (1.0 + slopeNorth) / std::sqrt(1.0 + slope * slope);
        colour = scaled(colour, std::clamp(1.0 + 0.5 * (facing - 1.0), 0.6, 1.3));
    }
    const auto byte = [](double c) { return std::clamp(int(std::lround(c)), 0, 255); };
    return qRgb(byte(colour.r), byte(colour.g), byte(colour.b));
}

QImage imageryTile(int level, quint64 key)
{
    QImage image(256, 256, QImage::Format_RGB32);
    if (!validQuarterKey(level, key)) {
        image.fill(0xff000000);
        return image;
    }
    const quint64 n = quint64(1) << level;
    const int quarter = int(key / (n * n));
    const double x0 = double(key % (n * n) % n), y0 = double(key % (n * n) / n);
    const auto geo = [&](double u, double v) { return quarterSquareToGeo(quarter, (x0 + u) / double(n), (y0 + v) / double(n)); };
    const auto metres = [](const QPair<double, double>& a, const QPair<double, double>& b) {
        const double north = (b.first - a.first) * kEarthRadius;
        const double east = (b.second - a.second) * kEarthRadius * std::cos(0.5 * (a.first + b.first));
        return std::hypot(north, east);
    };
    // The size of a pixel: the tile's longer side over its pixels.
    const double pixelMetres =
        std::max(metres(geo(0.0, 0.5), geo(1.0, 0.5)), metres(geo(0.5, 0.0), geo(0.5, 1.0))) / 256.0;

    // Heights and slopes on a grid of 65 x 65 points over the tile, between them interpolated.
    constexpr int kGrid = 65;
    std::vector<double> heights(kGrid * kGrid), norths(kGrid * kGrid), easts(kGrid * kGrid);
    const double step = std::max(pixelMetres * 4.0, 20.0);
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i) {
            const auto g = geo(i / double(kGrid - 1), j / double(kGrid - 1));
            const double dLat = step / kEarthRadius;
            const double dLon = dLat / std::max(std::cos(g.first), 0.01);
            const double h = terrainHeight(g.first, g.second);
            const double north = terrainHeight(g.first + dLat, g.second) - terrainHeight(g.first - dLat, g.second);
            const double east = terrainHeight(g.first, g.second + dLon) - terrainHeight(g.first, g.second - dLon);
            heights[j * kGrid + i] = h;
            norths[j * kGrid + i] = north / (2.0 * step);
            easts[j * kGrid + i] = east / (2.0 * step);
        }
    const auto sample = [&](const std::vector<double>& grid, double u, double v) {
        const double gu = u * (kGrid - 1), gv = v * (kGrid - 1);
        const int i = std::min(int(gu), kGrid - 2), j = std::min(int(gv), kGrid - 2);
        const double a = gu - i, b = gv - j;
        const double low = grid[j * kGrid + i] * (1 - a) + grid[j * kGrid + i + 1] * a;
        const double high = grid[(j + 1) * kGrid + i] * (1 - a) + grid[(j + 1) * kGrid + i + 1] * a;
        return low * (1 - b) + high * b;
    };
    for (int row = 0; row < 256; ++row) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        const double v = (255.5 - row) / 256.0;
        for (int column = 0; column < 256; ++column) {
            const double u = (column + 0.5) / 256.0;
            const auto g = geo(u, v);
            line[column] = imageryColour(g.first, g.second, sample(heights, u, v), sample(norths, u, v),
                                         sample(easts, u, v), pixelMetres);
        }
    }
    return image;
}
} // namespace sim
