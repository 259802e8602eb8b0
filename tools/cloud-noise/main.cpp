// cloud-noise: draws the cloud shape resources of the 3D view into the folder named by its argument:
//   lowResCloud(0..127).png  128 slices of 128 x 128: r = Perlin-Worley, g, b, a = Worley fbm at 4, 8 and 16 cells
//   hiResClouds (0..31).png  32 slices of 32 x 32: r, g, b = Worley fbm at 4, 8 and 16 cells, a = 1
//   CloudPlacement           256 x 256 PNG: g = coverage, b = cloud type (both 0..1), r = coverage, a = 1
//   curlNoise                128 x 128 PNG: rgb = 0.5 + 0.5 x the curl of a Perlin potential (b = 0.5)
//   Clouds_1..16.png, Cirrus_1..4.png  256 x 256 grey: cellular-noise coverage faded towards the edge (puffs; the
//                            cirrus ones stretched into streaks)
//   cloudNoise.dat           big-endian 32-bit count (131072) and as many four-double points in 0..1 (k / 65536)
// Every noise tiles (periodic lattices), so the textures repeat without seams. A fixed generator makes the files
// identical on every machine.
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace
{

// Mixes lattice coordinates and seed into 32 pseudo-random bits; the unsigned products wrap modulo
// 2^32, so the result is the same on each run. It has no period of its own: the noises tile only
// because callers pass coordinates already folded by wrap().
uint32_t hash3(int x, int y, int z, uint32_t seed)
{
    uint32_t h = seed * 0x9E3779B9u;
    h ^= uint32_t(x) * 0x85EBCA6Bu;
    h = (h ^ (h >> 13)) * 0xC2B2AE35u;
    h ^= uint32_t(y) * 0x27D4EB2Fu;
    h = (h ^ (h >> 15)) * 0x165667B1u;
    h ^= uint32_t(z) * 0x9E3779B1u;
    h = (h ^ (h >> 16)) * 0x85EBCA6Bu;
    return h ^ (h >> 13);
}

double unit(uint32_t h)
{
    // Only the low 24 bits count, so the result never reaches 1: 0x800000 gives 0.5, 0xFFFFFF just
    // under 1.
    return (h & 0xFFFFFFu) / double(0x1000000);
}

int wrap(int i, int period)
{
    // The % of C++ keeps the sign of the dividend, so cells left of the origin need the addition
    // and the second %: with period 4, -1 becomes 3, and 5 becomes 1.
    return ((i % period) + period) % period;
}

// 1 - F1 of cellular noise with one feature point per cell, `cells` cells per unit, periodic over the unit cube.
double worley(double x, double y, double z, int cells, uint32_t seed)
{
    const double px = x * cells, py = y * cells, pz = z * cells;
    const int cx = int(std::floor(px)), cy = int(std::floor(py)), cz = int(std::floor(pz));
    double best = 1e9;
    // The cell and its direct neighbours are enough: a feature point two cells away is more than 1
    // away on that axis, and the return clamps distances to 1 anyway.
    for (int k = -1; k <= 1; ++k) {
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                const int ix = cx + i, iy = cy + j, iz = cz + k;
                // The hash takes the wrapped cell, but the position below keeps the unwrapped one.
                // With 4 cells, cell -1 has the feature point of cell 3, placed just left of the
                // origin; using one index for both would break the seam or measure across the
                // whole cube.
                const int wx = wrap(ix, cells), wy = wrap(iy, cells), wz = wrap(iz, cells);
                const double fx = ix + unit(hash3(wx, wy, wz, seed)) - px;
                const double fy = iy + unit(hash3(wx, wy, wz, seed + 1)) - py;
                const double fz = iz + unit(hash3(wx, wy, wz, seed + 2)) - pz;
                best = std::min(best, fx * fx + fy * fy + fz * fz);
            }
        }
    }
    return 1.0 - std::min(1.0, std::sqrt(best));
}

double worleyFbm(double x, double y, double z, int cells, uint32_t seed)
{
    // The weights add up to 1, so the sum stays in 0..1 like its terms. Doubling keeps whole cell
    // counts, hence the tiling, and the steps 7 and 13 leave room for the three seeds that each
    // worley() call uses.
    return 0.625 * worley(x, y, z, cells, seed) + 0.25 * worley(x, y, z, cells * 2, seed + 7)
           + 0.125 * worley(x, y, z, cells * 4, seed + 13);
}

// Maps 0, 0.5 and 1 to themselves, with zero slope and curvature at both ends, so that
// neighbouring cells of perlin() join without creases.
double fade(double t)
{
    return t * t * t * (t * (t * 6 - 15) + 10);
}

// Gradient noise in about -1..1 with `period` lattice cells per unit, periodic over the unit cube.
double perlin(double x, double y, double z, int period, uint32_t seed)
{
    const double px = x * period, py = y * period, pz = z * period;
    const int cx = int(std::floor(px)), cy = int(std::floor(py)), cz = int(std::floor(pz));
    const double fx = px - cx, fy = py - cy, fz = pz - cz;
    double corners[8];
    for (int c = 0; c < 8; ++c) {
        // Bits 0, 1 and 2 of c choose the x, y and z side of the cell: c = 5 is the corner (1, 0,
        // 1). The blending below relies on this order, pairing corners that differ in x, then y,
        // then z.
        const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
        const uint32_t h = hash3(wrap(cx + dx, period), wrap(cy + dy, period), wrap(cz + dz, period), seed);
        // Twelve edge directions of a cube.
        static const int g[12][3] = {{1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                     {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1}};
        const int* d = g[h % 12];
        corners[c] = d[0] * (fx - dx) + d[1] * (fy - dy) + d[2] * (fz - dz);
    }
    const double u = fade(fx), v = fade(fy), w = fade(fz);
    auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
    const double x0 = lerp(lerp(corners[0], corners[1], u), lerp(corners[2], corners[3], u), v);
    const double x1 = lerp(lerp(corners[4], corners[5], u), lerp(corners[6], corners[7], u), v);
    return lerp(x0, x1, w);
}

double perlinFbm(double x, double y, double z, int period, int octaves, uint32_t seed)
{
    double sum = 0, amplitude = 0.5, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * perlin(x, y, z, period << i, seed + uint32_t(i));
        norm += amplitude;
        amplitude *= 0.5;
    }
    // Dividing by the sum of the weights keeps the range of a single perlin() call: three octaves
    // give 0.5 + 0.25 + 0.125 = 0.875. octaves must be at least 1, or this is 0 / 0.
    return sum / norm;
}

int toByte(double v)
{
    // Clamping first saturates values out of range, which the callers' cast to uchar would
    // otherwise wrap. Halves round up, so 0.5 gives 127.5 and then 128.
    return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// Runs job(0 .. count - 1) on a few threads; true when every job returned true.
template <typename Job>
bool parallelFor(int count, Job job)
{
    // hardware_concurrency() may return 0 when the count is unknown; the clamp still starts one
    // thread.
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // next++ hands each index to exactly one thread, so jobs overlap in no fixed order and
            // must not write to shared data. A failed job does not stop the others.
            for (int i = next++; i < count; i = next++) {
                if (!job(i))
                    ok = false;
            }
        });
    }
    // The threads hold references to next, ok and job in this stack frame, so they must end before
    // it does; ok is final only after the joins.
    for (std::thread& thread : pool)
        thread.join();
    return ok;
}

bool save(const QImage& image, const QString& path)
{
    // The format is named because CloudPlacement and curlNoise have no extension to derive it
    // from.
    if (image.save(path, "PNG"))
        return true;
    QTextStream(stderr) << "cloud-noise: cannot write " << path << "\n";
    return false;
}

bool lowNoise(const QDir& dir)
{
    const int size = 128;
    return parallelFor(128, [&](int s) {
        QImage image(size, size, QImage::Format_RGBA8888);
        // Samples lie at texel centres, 0.0039 for slice 0 and 0.9961 for slice 127, so the step
        // from the last slice back to the first is 1/128 like the others.
        const double z = (s + 0.5) / 128;
        for (int j = 0; j < size; ++j) {
            uchar* row = image.scanLine(j);
            for (int i = 0; i < size; ++i) {
                const double x = (i + 0.5) / size, y = (j + 0.5) / size;
                const double p = 0.5 + 0.5 * perlinFbm(x, y, z, 4, 3, 11) * 1.4;
                // With p = 0.5 and w = 0.6 the remap below gives (0.5 + 0.4) / (1 + 0.4) = 0.64.
                // Its divisor is 2 - w, between 1 and 2, so it cannot be zero.
                const double w = worleyFbm(x, y, z, 4, 101);
                // Perlin-Worley: the Perlin value remapped from (Worley - 1 .. 1) to 0..1.
                const double pw = (p - (w - 1.0)) / (1.0 - (w - 1.0));
                row[4 * i + 0] = uchar(toByte(pw));
                row[4 * i + 1] = uchar(toByte(w));
                row[4 * i + 2] = uchar(toByte(worleyFbm(x, y, z, 8, 201)));
                row[4 * i + 3] = uchar(toByte(worleyFbm(x, y, z, 16, 301)));
            }
        }
        return save(image, dir.filePath(QStringLiteral("lowResCloud(%1).png").arg(s)));
    });
}

bool highNoise(const QDir& dir)
{
    const int size = 32;
    return parallelFor(32, [&](int s) {
        QImage image(size, size, QImage::Format_RGBA8888);
        const double z = (s + 0.5) / 32;
        for (int j = 0; j < size; ++j) {
            uchar* row = image.scanLine(j);
            for (int i = 0; i < size; ++i) {
                const double x = (i + 0.5) / size, y = (j + 0.5) / size;
                row[4 * i + 0] = uchar(toByte(worleyFbm(x, y, z, 2, 401)));
                row[4 * i + 1] = uchar(toByte(worleyFbm(x, y, z, 4, 501)));
                row[4 * i + 2] = uchar(toByte(worleyFbm(x, y, z, 8, 601)));
                row[4 * i + 3] = 255;
            }
        }
        return save(image, dir.filePath(QStringLiteral("hiResClouds (%1).png").arg(s)));
    });
}

bool placement(const QDir& dir)
{
    const int size = 256;
    QImage image(size, size, QImage::Format_RGBA8888);
    for (int j = 0; j < size; ++j) {
        uchar* row = image.scanLine(j);
        for (int i = 0; i < size; ++i) {
            const double x = (i + 0.5) / size, y = (j + 0.5) / size;
            // Both maps are flat cuts through 3D noise at a fixed z. Noise of 0.5 gives a coverage
            // of 0.55 + 0.6 = 1.15, which toByte() cuts to 1.
            const double coverage = 0.55 + 1.2 * perlinFbm(x, y, 0.5, 4, 4, 701);
            const double type = 0.5 + 1.2 * perlinFbm(x, y, 0.25, 2, 2, 801);
            row[4 * i + 0] = uchar(toByte(coverage));
            row[4 * i + 1] = uchar(toByte(coverage));
            row[4 * i + 2] = uchar(toByte(type));
            row[4 * i + 3] = 255;
        }
    }
    return save(image, dir.filePath(QStringLiteral("CloudPlacement")));
}

bool curl(const QDir& dir)
{
    const int size = 128;
    // Half a texel, so each central difference spans one texel. At the border x + h reaches 1,
    // which perlin() folds back to 0.
    const double h = 0.5 / size;
    auto potential = [](double x, double y) { return perlinFbm(x, y, 0.5, 4, 3, 901); };
    std::vector<double> cx(size * size), cy(size * size);
    double largest = 1e-9;
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            const double x = (i + 0.5) / size, y = (j + 0.5) / size;
            const double dx = (potential(x + h, y) - potential(x - h, y)) / (2 * h);
            const double dy = (potential(x, y + h) - potential(x, y - h)) / (2 * h);
            cx[j * size + i] = dy;
            cy[j * size + i] = -dx;
            // The whole field must be known before a texel is written: one common divisor keeps
            // directions and relative lengths. The tiny start value avoids dividing by zero for a
            // flat potential.
            largest = std::max({largest, std::abs(dx), std::abs(dy)});
        }
    }
    QImage image(size, size, QImage::Format_RGBA8888);
    for (int j = 0; j < size; ++j) {
        uchar* row = image.scanLine(j);
        for (int i = 0; i < size; ++i) {
            row[4 * i + 0] = uchar(toByte(0.5 + 0.5 * cx[j * size + i] / largest));
            row[4 * i + 1] = uchar(toByte(0.5 + 0.5 * cy[j * size + i] / largest));
            row[4 * i + 2] = 128;
            row[4 * i + 3] = 255;
        }
    }
    return save(image, dir.filePath(QStringLiteral("curlNoise")));
}

// Grey sprites: cellular coverage faded towards the edge (the smoke puffs read the red channel); cirrus ones are
// stretched streaks.
bool sprites(const QDir& dir)
{
    const int size = 256;
    return parallelFor(20, [&](int index) {
        // Jobs 0 to 15 make the Clouds files and jobs 16 to 19 the Cirrus ones; n also enters the
        // seed, so each sprite gets its own pattern.
        const int n = index + 1;
        const bool cirrus = n > 16;
        std::vector<double> coverage(size * size);
        double largest = 1e-9;
        for (int j = 0; j < size; ++j) {
            for (int i = 0; i < size; ++i) {
                const double x = (i + 0.5) / size, y = (j + 0.5) / size;
                const double r = std::hypot(2 * x - 1, 2 * y - 1);
                // Full strength up to r = 0.4, half at r = 0.7, nothing from r = 1 on, so the
                // corners stay empty.
                const double e = std::clamp((1.0 - r) / 0.6, 0.0, 1.0);
                const double edge = e * e * (3 - 2 * e);
                // Scaling x by 0.125 makes the features eight times as long in x. Such a sprite no
                // longer repeats in x, which the fade to the edge hides.
                const double w = cirrus ? worleyFbm(x * 0.125, y, 0.5, 4, 1000 + uint32_t(n))
                                        : worleyFbm(x, y, 0.5, 2, 1000 + uint32_t(n));
                const double c = std::pow(w, cirrus ? 2.0 : 1.5) * edge;
                coverage[j * size + i] = c;
                largest = std::max(largest, c);
            }
        }
        // Each sprite spans the whole range: its densest texel is 1.
        QImage image(size, size, QImage::Format_Grayscale8);
        for (int j = 0; j < size; ++j) {
            uchar* row = image.scanLine(j);
            for (int i = 0; i < size; ++i)
                row[i] = uchar(toByte(coverage[j * size + i] / largest));
        }
        const QString name =
            cirrus ? QStringLiteral("Cirrus_%1.png").arg(n - 16) : QStringLiteral("Clouds_%1.png").arg(n);
        return save(image, dir.filePath(name));
    });
}

bool points(const QDir& dir)
{
    QFile file(dir.filePath(QStringLiteral("cloudNoise.dat")));
    if (!file.open(QIODevice::WriteOnly)) {
        QTextStream(stderr) << "cloud-noise: cannot write " << file.fileName() << "\n";
        return false;
    }
    QDataStream out(&file); // big-endian, doubles
    out.setVersion(QDataStream::Qt_5_12);
    const quint32 count = 131072;
    out << count;
    uint32_t state = 0x12345678u;
    for (quint32 i = 0; i < count * 4; ++i) {
        // A linear congruential step modulo 2^32. Only the upper 16 bits are used, because the low
        // bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        out << double(state >> 16) / 65536.0;
    }
    return out.status() == QDataStream::Ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: cloud-noise <output folder>\n";
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        QTextStream(stderr) << "cloud-noise: cannot make " << dir.path() << "\n";
        return 1;
    }
    // && stops at the first generator that fails; files written before it stay in the folder.
    const bool ok = lowNoise(dir) && highNoise(dir) && placement(dir) && curl(dir) && sprites(dir) && points(dir);
    return ok ? 0 : 1;
}
