// sun-glow: draws the glow texture of the sun (":/sun.png") into the file named by its argument.
// The glow is a grey radial falloff from the centre to nothing at the edge, with faint rays; it is stored
// sRGB-encoded (the texture is sampled as sRGB).
#include <QCoreApplication>
#include <QImage>
#include <QTextStream>

#include <cmath>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: sun-glow <output.png>\n";
        return 2;
    }
    const int size = 128;
    QImage image(size, size, QImage::Format_RGB888);
    const double pi = 3.14159265358979;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = (x + 0.5) / size * 2.0 - 1.0;
            const double dy = (y + 0.5) / size * 2.0 - 1.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            const double a = std::atan2(dy, dx);
            const double falloff = r >= 1.0 ? 0.0 : std::pow(1.0 - r, 3.0);
            const double rays = 0.85 + 0.15 * std::cos(8.0 * a) * std::cos(3.0 * a + pi / 5.0);
            const double v = std::min(1.0, falloff * (r < 0.02 ? 1.0 : rays));
            const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
            const int byte = static_cast<int>(std::lround(encoded * 255.0));
            image.setPixel(x, y, qRgb(byte, byte, byte));
        }
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        QTextStream(stderr) << "sun-glow: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
