// moon-image: paints the moon's surface texture (":/moon.png") into the file named by its argument.
// A grey disc that fills the square (transparent outside it): bright highlands, a few large dark plains, craters
// with bright rims and darker floors, and fine value noise. Everything comes from one fixed generator, so every build
// paints the same image. Stored sRGB-encoded (the texture is sampled as sRGB).
#include <QCoreApplication>
#include <QImage>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
// A small fixed generator (64-bit LCG, high bits out).
struct Generator
{
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    double next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / double(1ULL << 53);
    }
};

// Smooth value noise on an integer lattice (hash of the corner, smoothstep blend).
double lattice(int x, int y, std::uint32_t seed)
{
    std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return double(h & 0xFFFFu) / 65535.0;
}

double valueNoise(double x, double y, std::uint32_t seed)
{
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    const double fx = x - ix, fy = y - iy;
    const double sx = fx * fx * (3.0 - 2.0 * fx), sy = fy * fy * (3.0 - 2.0 * fy);
    const double a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const double c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

double fractal(double x, double y)
{
    double sum = 0.0, amplitude = 0.5, frequency = 1.0;
    for (int octave = 0; octave < 5; ++octave) {
        sum += amplitude * valueNoise(x * frequency, y * frequency, std::uint32_t(octave + 1));
        amplitude *= 0.5;
        frequency *= 2.03;
    }
    return sum;
}

struct Circle
{
    double x, y, r;
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: moon-image <output.png>\n";
        return 2;
    }
    const int size = 256;
    Generator random;
    // Dark plains: soft-edged blobs in the upper left and middle of the face; craters anywhere.
    std::vector<Circle> plains;
    for (int i = 0; i < 7; ++i)
        plains.push_back({-0.45 + 0.7 * random.next(), -0.5 + 0.75 * random.next(), 0.12 + 0.2 * random.next()});
    std::vector<Circle> craters;
    for (int i = 0; i < 90; ++i) {
        const double r = 0.015 + 0.07 * std::pow(random.next(), 3.0);
        craters.push_back({-1.0 + 2.0 * random.next(), -1.0 + 2.0 * random.next(), r});
    }

    QImage image(size, size, QImage::Format_ARGB32);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            const double x = (px + 0.5) / size * 2.0 - 1.0;
            const double y = (py + 0.5) / size * 2.0 - 1.0;
            const double d = std::sqrt(x * x + y * y);
            // Coverage of the disc's edge over about one texel.
            const double alpha = std::clamp((1.0 - d) * size * 0.5 + 0.5, 0.0, 1.0);
            if (alpha <= 0.0) {
                image.setPixel(px, py, qRgba(0, 0, 0, 0));
                continue;
            }
            double albedo = 0.62;
            double plain = 0.0;
            for (const Circle& c : plains) {
                const double e = std::hypot(x - c.x, y - c.y) / c.r;
                plain = std::max(plain, std::clamp(1.3 - e, 0.0, 1.0));
            }
            albedo = albedo * (1.0 - 0.5 * plain);
            for (const Circle& c : craters) {
                const double e = std::hypot(x - c.x, y - c.y) / c.r;
                if (e < 0.85)
                    albedo *= 0.86;
                else if (e < 1.15)
                    albedo = std::min(1.0, albedo * 1.18);
            }
            albedo *= 0.8 + 0.4 * fractal(x * 9.0 + 11.0, y * 9.0 + 5.0);
            const double v = std::clamp(albedo, 0.0, 1.0);
            const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
            const int grey = int(std::lround(encoded * 255.0));
            image.setPixel(px, py, qRgba(grey, grey, grey, int(std::lround(alpha * 255.0))));
        }
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        QTextStream(stderr) << "moon-image: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
