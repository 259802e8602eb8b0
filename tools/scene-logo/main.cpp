// Draws the 3D view's start-up logo (a globe with a grid of meridians and parallels over a ring) into the PNG file
// named by the only argument.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: scene-logo OUTPUT.png\n");
        return 2;
    }
    const int size = 256;
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size / 2.0, size / 2.0);
    const double r = size * 0.36;
    QRadialGradient sea(c - QPointF(r * 0.3, r * 0.3), r * 1.3);
    sea.setColorAt(0.0, QColor(70, 140, 210));
    sea.setColorAt(1.0, QColor(15, 45, 95));
    p.setPen(Qt::NoPen);
    p.setBrush(sea);
    p.drawEllipse(c, r, r);
    p.setPen(QPen(QColor(220, 235, 250, 200), 3.0));
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i < 4; ++i) {
        const double w = r * i / 4.0;
        p.drawEllipse(c, w, r); // meridians
        const double y = r * (i - 2) / 2.0;
        const double half = std::sqrt(std::max(0.0, r * r - y * y));
        p.drawLine(QPointF(c.x() - half, c.y() + y), QPointF(c.x() + half, c.y() + y)); // parallels
    }
    p.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r));
    p.setPen(QPen(QColor(240, 190, 40), 10.0));
    p.drawArc(QRectF(c.x() - r * 1.25, c.y() - r * 1.25, r * 2.5, r * 2.5), 200 * 16, 320 * 16);
    p.end();
    return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
