/*
 * Computes cloud geometry, density, coverage and light compositing on the CPU in double precision,
 * and decodes the cloud records and noise data that the layer renderer uses. cloudDensity() chains
 * the height, weather, profile and noise steps for one point, cloudZone() cuts a ray to the
 * stretch worth sampling with sphereInterval(), and capCoverage() builds on the cellular noise.
 * The functions keep no state between calls; texture reads and air segments come in as callbacks.
 * Volumetric clouds are measured in kilometres, while the cap layer takes metres, so the two sets
 * of values must not be mixed.
 */
#include "render/clouds/CloudMath.h"

#include "net/VisualTypes.h"

#include <QDataStream>

#include <algorithm>
#include <cmath>

namespace clouds
{
namespace
{
double smoothstep(double e0, double e1, double x)
{
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double mix(double a, double b, double t)
{
    return a + (b - a) * t;
}

double fract(double x)
{
    return x - std::floor(x);
}

// Rounding down keeps the result in 0 to 289 for negative input as well: -1 gives 288.
double mod289(double x)
{
    return x - std::floor(x / 289.0) * 289.0;
}

double permute(double x)
{
    return mod289((34.0 * x + 1.0) * x);
}
} // namespace

// The two low bits of frame pick the texel, so frames 0 to 3 visit (0,0), (1,0), (0,1) and (1,1)
// of a block and frame 4 starts over. Block (3,5) at frame 2 gives texel (6,11).
QPoint marchedTexel(int blockX, int blockY, int frame)
{
    return QPoint(2 * blockX + (frame & 1), 2 * blockY + ((frame >> 1) & 1));
}

// Adds the drop of the curved ground below the tangent plane, approximated as distance squared
// over twice the radius. At 100 km out, with an earth radius of about 6370 km, that is roughly
// 0.78 km.
double cloudHeight(double x, double y, double z)
{
    return z + (x * x + y * y) / (2.0 * (z + kEarthRadiusKm));
}

SCloudShape cloudShape(int typeCode)
{
    SCloudShape s;
    if (typeCode == 11) {
        s.baseCoverage = -0.3;
        s.extinction = 150.0;
        s.lowScale = {1.0 / 30.0, 1.0 / 30.0, 1.5 / 30.0};
        s.highScale = 1.0;
        s.weatherScale = 1.0 / 50.0;
    } else if (typeCode == 8) {
        s.baseCoverage = 0.5;
        s.extinction = 100.0;
        s.lowScale = {1.0 / 60.0, 1.0 / 60.0, 1.0 / 60.0};
        s.highScale = 1.0 / 3.0;
        s.weatherScale = 1.0 / 100.0;
    }
    return s;
}

// Widens the record's layer by 600 m on both sides and converts to kilometres. An altitude of 2000
// m and a depth of 1000 m give bottom 1.4, top 3.6 and half thickness 1.1.
SCloudVolume cloudVolume(double altitudeMeters, double depthMeters, double radiusKm)
{
    SCloudVolume v;
    v.bottom = (altitudeMeters - 600.0) / 1000.0;
    v.top = (altitudeMeters + depthMeters + 600.0) / 1000.0;
    v.halfThickness = 0.5 * (v.top - v.bottom);
    v.radius = radiusKm;
    return v;
}

// Returns the heights where the density has finished rising and where it starts to fall. Up to t =
// 0.5 both climb together from 0.6 to 1.2; beyond it the first sinks back while the second stays.
// t = 0.25 gives 0.9 and 0.9, t = 0.75 gives 0.9 and 1.2.
std::array<double, 2> profileHeights(double t, double bottom, double top)
{
    std::array<double, 2> g;
    if (2.0 * t < 1.0) {
        g = {mix(0.6, 1.2, 2.0 * t), mix(0.6, 1.2, 2.0 * t)};
    } else {
        g = {mix(1.2, 0.6, 2.0 * t - 1.0), 1.2};
    }
    // A layer that starts at or above the first height has both measured from its bottom instead:
    // with bottom 1.4, 0.9 and 1.2 become 2.3 and 2.6.
    if (g[0] <= bottom) {
        g[0] += bottom;
        g[1] += bottom;
    }
    // Staying 1 m below the top keeps the edges of the upper smoothstep() in cloudDensity() apart.
    g[1] = std::min(g[1], top - 1e-3);
    return g;
}

double cloudDensity(const SCloudShape& shape, const SCloudVolume& volume, std::array<double, 3> p, double logStep,
                    bool low, const SDensitySamplers& samplers, bool hasWind, double timeStampMs)
{
    const double h = cloudHeight(p[0], p[1], p[2]);
    const double rel = (h - volume.bottom) / (volume.top - volume.bottom);
    // The negated form also rejects NaN.
    if (!(rel > 0.0 && rel < 1.0))
        return 0.0;
    // Drift grows with the logarithm of height: after 1,000,000 ms it is 5 km at h = 1 and 6.25 km
    // at h = 10. The floor of 1e-3 keeps the logarithm finite and the factor at 0.25 or more, so
    // the drift does not change direction near the ground.
    if (hasWind)
        p[0] += 5.0 * (std::log(std::max(h, 1e-3)) / std::log(10000.0) + 1.0) * timeStampMs * 1e-6;
    const auto weather = samplers.weather(p[0] * shape.weatherScale, p[1] * shape.weatherScale,
                                          logStep + std::log2(samplers.weatherSize / 100.0));
    // Coverage fades out over the last halfThickness before the radius. With radius 20 and half
    // thickness 1.1, a distance of 19.45 gives 0.5.
    const double radial = std::clamp((volume.radius - std::hypot(p[0], p[1])) / volume.halfThickness, 0.0, 1.0);
    const double coverage = std::clamp(weather[1] * radial + shape.baseCoverage, 0.0, 1.0);
    // Besides saving the noise reads, this keeps 1 - coverage below 1, which the smoothstep() on
    // coverage further down needs.
    if (coverage <= 0.0)
        return 0.0;
    const double t = weather[2];
    const auto g = profileHeights(t, volume.bottom, volume.top);
    const double profile = smoothstep(volume.bottom, g[0], h) * (1.0 - smoothstep(g[1], volume.top, h));
    const auto n = samplers.lowNoise(p[0] * shape.lowScale[0], p[1] * shape.lowScale[1], p[2] * shape.lowScale[2],
                                     logStep + std::log2(samplers.lowNoiseSize / 65.0));
    const double e = 0.625 * n[1] + 0.25 * n[2] + 0.125 * n[3];
    double d = smoothstep((1.0 - e) * t, 1.0, n[0]) * profile;
    // Coverage sets both the threshold and the ceiling: with coverage 0.4, a density of 0.8 lies
    // halfway between 0.6 and 1 and becomes 0.5 * 0.4 = 0.2.
    d = std::clamp(smoothstep(1.0 - coverage, 1.0, d) * coverage, 0.0, 1.0);
    if (low)
        return d;
    const double L = logStep + std::log2(samplers.highNoiseSize / 3.0);
    // Fine detail is read only for partly dense points, and not from level 5 on. The detail
    // threshold fades towards that level: at L = 2.5 with eh = 0.5 it is 0.5 * 0.5 * 0.6 = 0.15.
    if (d > 0.0 && d < 1.0 && L < 5.0) {
        const double curlScale = 1.0 / 3.0;
        const auto c = samplers.curl(p[2] * curlScale, p[1] * curlScale,
                                     logStep + std::log2(samplers.curlSize * curlScale));
        for (int i = 0; i < 3; ++i)
            p[size_t(i)] += 0.05 * (2.0 * c[size_t(i)] - 1.0);
        const auto hn =
            samplers.highNoise(p[0] * shape.highScale, p[1] * shape.highScale, p[2] * shape.highScale, L);
        const double eh = 0.625 * hn[0] + 0.25 * hn[1] + 0.125 * hn[2];
        d = smoothstep((1.0 - eh) * (1.0 - std::clamp(L / 5.0, 0.0, 1.0)) * 0.6, 1.0, d);
    }
    return d;
}

// Solves the quadratic with a leading factor of 1, so dir must have unit length. A ray that only
// touches the sphere counts as a miss, and t0 is negative when the origin is inside. From 5 away,
// heading for the centre of a sphere of radius 3, b = -5 and D = 9 give 2 and 8.
bool sphereInterval(const std::array<double, 3>& origin, const std::array<double, 3>& dir,
                    const std::array<double, 3>& centre, double radius, double& t0, double& t1)
{
    const double o[3] = {origin[0] - centre[0], origin[1] - centre[1], origin[2] - centre[2]};
    const double b = o[0] * dir[0] + o[1] * dir[1] + o[2] * dir[2];
    const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - radius * radius;
    const double D = b * b - c;
    t0 = t1 = 0.0;
    if (!(D > 0.0))
        return false;
    const double s = std::sqrt(D);
    t0 = -b - s;
    t1 = -b + s;
    return t1 > 0.0;
}

bool cloudZone(const std::array<double, 3>& start, const std::array<double, 3>& dir,
               const std::array<double, 3>& centre, double radius, const std::array<double, 3>& earthCentre,
               double bottom, double top, double& z0, double& z1)
{
    z0 = z1 = 0.0;
    double s0, s1, t0, t1;
    if (!sphereInterval(start, dir, centre, radius, s0, s1))
        return false;
    if (!sphereInterval(start, dir, earthCentre, kEarthRadiusKm + top, t0, t1))
        return false;
    double a = std::max({s0, t0, 0.0});
    double b = std::min(s1, t1);
    if (!(b > a))
        return false;
    double b0, b1;
    // The ray also has to stay above the layer's bottom. If it meets the inner sphere after a, the
    // part before it is kept and the part behind it dropped; otherwise the zone starts where it
    // leaves. With 10 to 50 and an inner sphere at 20 to 30 the result is 10 to 20; starting at 25
    // it is 30 to 50.
    if (sphereInterval(start, dir, earthCentre, kEarthRadiusKm + std::max(bottom, -0.5 * kEarthRadiusKm), b0, b1)
        && b1 > a && b0 < b) {
        if (b0 > a)
            b = b0;
        else
            a = b1;
    }
    z0 = a;
    z1 = b;
    return b > a;
}

// Works in earth radii. x and y are divided by the shell's radius and multiplied back at the end,
// so the point lies on the shell and the edge at u = 1 is exactly range away from the axis. The
// max() guards the root when the range is too wide for the sphere.
std::array<double, 3> capVertex(double u, double v, double altitudeMeters, double rangeMeters)
{
    const double radius = 1.0 + altitudeMeters / kEarthRadiusMeters;
    const double r = rangeMeters / kEarthRadiusMeters;
    const double x = (r / radius) * (2.0 * u - 1.0);
    const double y = (r / radius) * (2.0 * v - 1.0);
    const double z = std::sqrt(std::max(0.0, 1.0 - x * x - y * y));
    return {radius * x, radius * y, radius * z};
}

double cellularF1(double x, double y, double z)
{
    const double K = 1.0 / 7.0, Ko = 0.5 - K / 2.0, K2 = 1.0 / 49.0, Kz = 1.0 / 6.0, Kzo = 0.5 - 1.0 / 6.0 * 2.0;
    const double Pi[3] = {mod289(std::floor(x)), mod289(std::floor(y)), mod289(std::floor(z))};
    const double Pf[3] = {fract(x) - 0.5, fract(y) - 0.5, fract(z) - 0.5};
    double best = 1e9;
    for (int k = -1; k <= 1; ++k) {
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                // Hashing the cell's three coordinates in turn gives it the same feature point
                // from whichever neighbour it is looked up. An index of -1 needs no wrapping, as
                // permute(-1) and permute(288) are both 33.
                double p = permute(Pi[0] + i);
                p = permute(p + Pi[1] + j);
                p = permute(p + Pi[2] + k);
                const double ox = fract(p * K) - Ko;
                const double oy = std::fmod(std::floor(p * K), 7.0) * K - Ko;
                const double oz = fract(std::floor(p * K2) * Kz) - Kzo;
                const double dx = Pf[0] - i + ox, dy = Pf[1] - j + oy, dz = Pf[2] - k + oz;
                // Squared distances are enough to find the nearest point of the 27 cells, so one
                // root at the end suffices.
                best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
        }
    }
    return std::sqrt(best);
}

// Each octave doubles the frequency and halves the weight, and the shift by 100 keeps octaves from
// lining up at the origin. Eight octaves weigh 255/256 in total.
double fbmWorley(double x, double y, double z, int octaves)
{
    double sum = 0.0, amplitude = 0.5;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * (1.0 - cellularF1(x, y, z));
        x = 2.0 * x + 100.0;
        y = 2.0 * y + 100.0;
        z = 2.0 * z + 100.0;
        amplitude *= 0.5;
    }
    return sum;
}

double capCoverage(double u, double v, double xMeters, double yMeters, double density)
{
    const double a = smoothstep(0.0, 1.0, 1.0 - std::abs(2.0 * u - 1.0))
                     * smoothstep(0.0, 1.0, 1.0 - std::abs(2.0 * v - 1.0));
    const double w = 1.0 - fbmWorley(xMeters / 10000.0, yMeters / 10000.0, 1.0, 8);
    // Density 1 gives exponent 2 and density 0 gives 8, so thin layers keep only the noise peaks:
    // 0.5 becomes 0.25 or about 0.004. The base is held at 0 because pow() of a negative number
    // with a fractional exponent is NaN.
    const double p = mix(2.0, 8.0, 1.0 - density);
    return smoothstep(0.001, 1.0, a * std::pow(std::max(w, 0.0), p));
}

// The first match in list order wins and later ones are ignored; -1 also covers an empty list.
int selectedCloudLayer(const QList<SVisualCloud>& clouds)
{
    for (int i = 0; i < clouds.size(); ++i) {
        if (clouds[i].cloudType() == kCloudLayerType)
            return i;
    }
    return -1;
}

SCloudLayerParameters cloudLayerParameters(const SVisualCloud& cloud, double altitudeOffsetMeters)
{
    SCloudLayerParameters p;
    p.latitude = cloud.latitude;
    p.longitude = cloud.longitude;
    p.altitudeMeters = double(cloud.height) + altitudeOffsetMeters;
    p.rangeMeters = double(cloud.value24) * 1000.0;
    p.type = cloud.cloudType();
    // Seven bits from bit 10 hold the density in percent, so 75 becomes 0.75. The field reaches
    // 127 and is not clamped here.
    p.density = double((cloud.typeWord >> 10) & 0x7Fu) / 100.0;
    return p;
}

// The two turns do not commute, so longitude has to come before latitude. The work is done on a
// copy and leaves view unchanged.
Matrix4x4D cloudLayerMatrix(const Matrix4x4D& view, double latitude, double longitude)
{
    Matrix4x4D m = view;
    m.rotate(longitude, 0.0, 1.0, 0.0);
    m.rotate(-latitude, 1.0, 0.0, 0.0);
    return m;
}

// Expects a big-endian 32-bit count followed by that many vectors of four doubles. A bad header or
// a short file gives an empty result with a note, while a count above capacity is cut and noted; a
// clean read empties the note.
std::vector<float> parseCloudNoise(const QByteArray& data, int capacity, QString* note)
{
    std::vector<float> out;
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_12);
    in.setByteOrder(QDataStream::BigEndian);
    in.setFloatingPointPrecision(QDataStream::DoublePrecision);
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0) {
        if (note)
            *note = QStringLiteral("cloud noise: no valid count");
        return out;
    }
    // Four bytes of count, then 32 a vector: 100 bytes hold 3, so an announced 4 is refused.
    // Checking first keeps an overlarge count away from reserve() and the reads.
    const qint64 available = (data.size() - 4) / 32;
    if (qint64(count) > available) {
        if (note)
            *note = QStringLiteral("cloud noise: %1 vectors announced, %2 present").arg(count).arg(available);
        return out;
    }
    const int kept = std::min(int(count), std::max(capacity, 0));
    if (note)
        *note = kept < count ? QStringLiteral("cloud noise: %1 vectors, the first %2 kept").arg(count).arg(kept)
                             : QString();
    out.reserve(size_t(kept) * 4);
    for (int i = 0; i < kept * 4; ++i) {
        double v = 0.0;
        in >> v;
        out.push_back(float(v));
    }
    return out;
}

// Walks the layers from near to far, filling the gaps between them with air. layers is a copy, so
// cutting and sorting do not touch the caller's list.
SComposite compositeLayers(std::vector<SScatteringLayer> layers, double endDistance, const AirFunction& air)
{
    // The pass keeps the first 16 layers gathered, then sorts them.
    if (layers.size() > size_t(kMaxScatteringLayers))
        layers.resize(size_t(kMaxScatteringLayers));
    std::stable_sort(layers.begin(), layers.end(),
                     [](const SScatteringLayer& a, const SScatteringLayer& b) { return a.start < b.start; });
    std::array<double, 3> T{{1.0, 1.0, 1.0}}, S{{0.0, 0.0, 0.0}};
    auto add = [&](const std::array<double, 3>& pt, const std::array<double, 3>& ps) {
        for (int c = 0; c < 3; ++c) {
            // S has to be updated before T, since a segment's light is dimmed only by what lies in
            // front of it. With T = 0.5, ps = 0.2 and pt = 0.5, S gains 0.1 and T falls to 0.25.
            S[size_t(c)] += T[size_t(c)] * ps[size_t(c)];
            T[size_t(c)] *= pt[size_t(c)];
        }
    };
    double previous = 0.0;
    bool opaque = false;
    for (const SScatteringLayer& l : layers) {
        std::array<double, 3> pt, ps;
        if (l.start > previous) {
            air(previous, l.start, pt, ps);
            add(pt, ps);
        }
        std::array<double, 3> lt = l.transmittance, ls = l.scattering;
        if (l.end > l.start) {
            air(l.start, l.end, pt, ps);
            for (int c = 0; c < 3; ++c) {
                // Air inside the layer counts as lying behind the layer's own transmittance, and
                // again the light is added before lt changes.
                ls[size_t(c)] += lt[size_t(c)] * ps[size_t(c)];
                lt[size_t(c)] *= pt[size_t(c)];
            }
        }
        add(lt, ls);
        // The max() keeps a short layer nested in a longer one from moving the covered distance
        // back: after 2 to 6, a layer from 4 to 5 leaves it at 6.
        previous = std::max(previous, l.end);
        // Once all three channels are nearly black, farther layers and the closing stretch of air
        // are skipped.
        if (T[0] < 0.001 && T[1] < 0.001 && T[2] < 0.001) {
            T = {0.0, 0.0, 0.0};
            opaque = true;
            break;
        }
    }
    if (!opaque && endDistance > previous) {
        std::array<double, 3> pt, ps;
        air(previous, endDistance, pt, ps);
        add(pt, ps);
    }
    SComposite r;
    // The lower edge equals the cut-off above, so transmittance reaches 0 smoothly there instead
    // of jumping, and 1 stays 1.
    for (int c = 0; c < 3; ++c)
        r.transmittance[size_t(c)] = smoothstep(0.001, 1.0, T[size_t(c)]);
    r.scattering = S;
    return r;
}
} // namespace clouds
