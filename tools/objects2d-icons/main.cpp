// Draws the 22 symbol icons of the 2D object layer as RGBA PNG files: objects2d-icons <output directory>.
// Every icon points north (up) at heading 0; the layer turns it by the object's heading.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>

#include <cmath>
#include <functional>

namespace
{
// Paints each entry of kIcons into a transparent image of its own and saves it as a PNG named
// after its key. Shapes are mostly given as fractions of the image size, with margins of a few
// pixels for the pen, so one function can serve icons of different sizes. Table entries either
// name a drawing function directly or wrap a shared one in a lambda that adds proportions and
// colours. The drawing code sets pen and brush without restoring them, which works because main
// makes a new painter for each icon. The first file that cannot be written ends the run, and icons
// saved before it remain.
const QColor kInk(20, 40, 90);
const QColor kFill(70, 130, 220);
const QColor kRed(200, 40, 40);
const QColor kGreen(40, 150, 60);

// The key becomes the file name, and width and height are the image size in pixels. draw gets the
// same size as doubles, so halves stay exact: a width of 33 has its centre at 16.5, not 16.
struct Icon
{
    const char* key;
    int width;
    int height;
    std::function<void(QPainter&, double w, double h)> draw;
};

// Round joins keep sharp corners from growing spikes; at a plane's nose, 2 pixels below the edge,
// a mitred corner could reach out of the image.
QPen ink(double width)
{
    return QPen(kInk, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A plane seen from above, nose up: fuselage, wings (sweep and span as fractions) and tail.
void plane(QPainter& p, double w, double h, double wingY, double sweep, double span, double tailSpan, QColor fill)
{
    const double cx = w / 2.0;
    QPainterPath body;
    body.moveTo(cx, 2);
    // Runs down the right side, across the tail end and up the left side with mirrored offsets
    // from cx, so a change to one side needs the same change to the other.
    body.cubicTo(cx + w * 0.07, h * 0.1, cx + w * 0.06, h * 0.8, cx + w * 0.03, h - 3);
    body.lineTo(cx - w * 0.03, h - 3);
    body.cubicTo(cx - w * 0.06, h * 0.8, cx - w * 0.07, h * 0.1, cx, 2);
    QPolygonF wings;
    // A larger sweep moves the tips towards the tail. For the fighter (88 x 112, wingY 0.35, sweep
    // 0.3, span 0.9) the leading edge runs from y = 39.2 at the root to 72.8 at the tips, which
    // lie at x = 4.4 and 83.6.
    wings << QPointF(cx, h * wingY) << QPointF(cx + w * span / 2, h * (wingY + sweep))
          << QPointF(cx + w * span / 2, h * (wingY + sweep + 0.08)) << QPointF(cx, h * (wingY + 0.16))
          << QPointF(cx - w * span / 2, h * (wingY + sweep + 0.08)) << QPointF(cx - w * span / 2, h * (wingY + sweep));
    QPolygonF tail;
    tail << QPointF(cx, h * 0.8) << QPointF(cx + w * tailSpan / 2, h * 0.92) << QPointF(cx + w * tailSpan / 2, h * 0.97)
         << QPointF(cx, h * 0.93) << QPointF(cx - w * tailSpan / 2, h * 0.97)
         << QPointF(cx - w * tailSpan / 2, h * 0.92);
    p.setPen(ink(2.0));
    p.setBrush(fill);
    // Wings and tail come before the body, so that the fuselage covers the lines where they cross
    // the middle.
    p.drawPolygon(wings);
    p.drawPolygon(tail);
    p.drawPath(body);
}

void rotor(QPainter& p, double w, double h)
{
    const double cx = w / 2.0;
    p.setPen(ink(2.0));
    p.setBrush(kFill);
    p.drawEllipse(QPointF(cx, h * 0.35), w * 0.14, h * 0.16);
    p.drawRect(QRectF(cx - w * 0.03, h * 0.5, w * 0.06, h * 0.42));
    p.drawLine(QPointF(cx - w * 0.14, h * 0.9), QPointF(cx + w * 0.14, h * 0.9));
    p.setPen(ink(3.0));
    // The blades cross at the cabin's centre. At 88 x 112 this one runs from (4, 12.8) to (84,
    // 65.6) through (44, 39.2). They are drawn last to lie on top of the cabin.
    p.drawLine(QPointF(4, h * 0.35 - w * 0.3), QPointF(w - 4, h * 0.35 + w * 0.3));
    p.drawLine(QPointF(w - 4, h * 0.35 - w * 0.3), QPointF(4, h * 0.35 + w * 0.3));
}

void ship(QPainter& p, double w, double h)
{
    const double cx = w / 2.0;
    QPainterPath hull;
    hull.moveTo(cx, 2);
    // The control points near the side edge make the hull bulge between the pointed bow and the
    // flat stern; the second curve mirrors this one.
    hull.cubicTo(w - 3, h * 0.25, w - 3, h * 0.7, w - 6, h - 3);
    hull.lineTo(6, h - 3);
    hull.cubicTo(3, h * 0.7, 3, h * 0.25, cx, 2);
    p.setPen(ink(2.0));
    p.setBrush(kFill);
    p.drawPath(hull);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(cx - w * 0.2, h * 0.45, w * 0.4, h * 0.2));
}

void vehicle(QPainter& p, double w, double h)
{
    p.setPen(ink(2.0));
    p.setBrush(kGreen);
    p.drawRoundedRect(QRectF(w * 0.2, h * 0.15, w * 0.6, h * 0.75), 6, 6);
    p.setBrush(Qt::black);
    // The side strips share their inner edges with the body: at width 88 the body spans 17.6 to
    // 70.4, this strip 7.04 to 17.6 and the other 70.4 to 80.96.
    p.drawRect(QRectF(w * 0.08, h * 0.2, w * 0.12, h * 0.65));
    p.drawRect(QRectF(w * 0.8, h * 0.2, w * 0.12, h * 0.65));
    p.setBrush(kFill);
    // Both radii come from w, which keeps this a circle although the image is taller than wide.
    p.drawEllipse(QPointF(w / 2, h * 0.55), w * 0.16, w * 0.16);
    p.setPen(ink(4.0));
    p.drawLine(QPointF(w / 2, h * 0.55), QPointF(w / 2, 3));
}

void projectile(QPainter& p, double w, double h, QColor fill, bool fins)
{
    const double cx = w / 2.0;
    QPainterPath body;
    body.moveTo(cx, 1);
    body.quadTo(cx + w * 0.2, h * 0.15, cx + w * 0.16, h * 0.3);
    body.lineTo(cx + w * 0.16, h * 0.85);
    body.lineTo(cx - w * 0.16, h * 0.85);
    body.lineTo(cx - w * 0.16, h * 0.3);
    body.quadTo(cx - w * 0.2, h * 0.15, cx, 1);
    p.setPen(ink(1.5));
    p.setBrush(fill);
    if (fins) {
        QPolygonF f;
        // The triangle spans the full width behind the body and is painted first, so only its
        // parts beside and below the body stay visible.
        f << QPointF(cx, h * 0.65) << QPointF(w - 1, h - 1) << QPointF(1, h - 1);
        p.drawPolygon(f);
    }
    p.drawPath(body);
}

void beacon(QPainter& p, double w, double h, const QString& mark)
{
    p.setPen(ink(2.0));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
    p.setPen(kInk);
    QFont f;
    // A size in pixels keeps the letter in proportion to the icon whatever the screen resolution;
    // a height of 32 gives int(14.4) = 14.
    f.setPixelSize(int(h * 0.45));
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, mark);
}

void cloudShape(QPainter& p, double w, double h, QColor fill)
{
    p.setPen(QPen(QColor(90, 90, 110), 2.0));
    p.setBrush(fill);
    QPainterPath c;
    c.addEllipse(QPointF(w * 0.3, h * 0.55), w * 0.2, h * 0.18);
    c.addEllipse(QPointF(w * 0.5, h * 0.42), w * 0.24, h * 0.24);
    c.addEllipse(QPointF(w * 0.72, h * 0.56), w * 0.2, h * 0.17);
    // The ellipses overlap, and the default odd-even rule would leave holes there. simplified then
    // merges them into one outline, so the pen does not draw the arcs inside the cloud.
    c.setFillRule(Qt::WindingFill);
    p.drawPath(c.simplified());
}

// Keys must differ, since a repeated one would overwrite the file of the earlier entry.
const Icon kIcons[] = {
    {"geopoint", 88, 96,
     [](QPainter& p, double w, double h) {
         QPainterPath pin;
         pin.moveTo(w / 2, h - 2);
         // Both curves have a control point at y = 3, the height where they meet, so the top is
         // smoothly round, while at the bottom they meet in a point.
         pin.cubicTo(w * 0.05, h * 0.5, w * 0.1, 3, w / 2, 3);
         pin.cubicTo(w * 0.9, 3, w * 0.95, h * 0.5, w / 2, h - 2);
         p.setPen(ink(3.0));
         p.setBrush(kRed);
         p.drawPath(pin);
         p.setBrush(Qt::white);
         p.drawEllipse(QPointF(w / 2, h * 0.36), w * 0.15, w * 0.15);
     }},
    {"airfield", 32, 32,
     [](QPainter& p, double w, double h) {
         p.setPen(ink(2.0));
         p.setBrush(Qt::white);
         p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
         p.setBrush(kInk);
         p.drawRect(QRectF(w / 2 - 2, 5, 4, h - 10));
     }},
    {"groundtarget", 32, 32,
     [](QPainter& p, double w, double h) {
         p.setPen(QPen(kRed, 2.5));
         // Without a brush the square stays transparent between its lines, so what lies under the
         // icon shows through.
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(4, 4, w - 8, h - 8));
         p.drawLine(QPointF(4, 4), QPointF(w - 4, h - 4));
         p.drawLine(QPointF(w - 4, 4), QPointF(4, h - 4));
     }},
    {"routepoint", 32, 32,
     [](QPainter& p, double w, double h) {
         QPolygonF d;
         d << QPointF(w / 2, 2) << QPointF(w - 2, h / 2) << QPointF(w / 2, h - 2) << QPointF(2, h / 2);
         p.setPen(ink(2.0));
         p.setBrush(QColor(250, 200, 40));
         p.drawPolygon(d);
     }},
    {"rsbn", 32, 32, [](QPainter& p, double w, double h) { beacon(p, w, h, QStringLiteral("R")); }},
    {"vor", 32, 32,
     [](QPainter& p, double w, double h) {
         QPolygonF hex;
         for (int i = 0; i < 6; ++i) {
             // Starts at the right-hand corner and steps by 60 degrees, which gives flat edges at
             // top and bottom. At 32 x 32 the radius is 14 and the first two corners are (30, 16)
             // and about (23, 28.1).
             const double a = M_PI / 3.0 * i;
             hex << QPointF(w / 2 + (w / 2 - 2) * std::cos(a), h / 2 + (h / 2 - 2) * std::sin(a));
         }
         p.setPen(ink(2.0));
         p.setBrush(Qt::white);
         p.drawPolygon(hex);
         p.setBrush(kInk);
         p.drawEllipse(QPointF(w / 2, h / 2), 3, 3);
     }},
    {"simulator", 128, 128,
     [](QPainter& p, double w, double h) {
         p.setPen(ink(3.0));
         p.setBrush(QColor(255, 255, 255, 200));
         p.drawEllipse(QRectF(6, 6, w - 12, h - 12));
         plane(p, w, h, 0.3, 0.12, 0.8, 0.35, kRed);
     }},
    {"civilplane", 112, 112, [](QPainter& p, double w, double h) { plane(p, w, h, 0.35, 0.1, 0.95, 0.4, Qt::white); }},
    {"civilplane2", 128, 128,
     [](QPainter& p, double w, double h) { plane(p, w, h, 0.32, 0.14, 0.98, 0.38, QColor(230, 230, 240)); }},
    {"cargoplane", 128, 128,
     [](QPainter& p, double w, double h) { plane(p, w, h, 0.28, 0.04, 1.0, 0.45, QColor(150, 160, 120)); }},
    {"bomber", 128, 128,
     [](QPainter& p, double w, double h) { plane(p, w, h, 0.25, 0.3, 0.98, 0.3, QColor(90, 100, 110)); }},
    {"fighter", 88, 112, [](QPainter& p, double w, double h) { plane(p, w, h, 0.35, 0.3, 0.9, 0.5, kFill); }},
    {"helicopter", 88, 112, rotor},
    {"ship", 46, 112, ship},
    {"vehicle", 88, 112, vehicle},
    {"missile", 33, 72, [](QPainter& p, double w, double h) { projectile(p, w, h, Qt::white, true); }},
    {"rocket", 28, 43, [](QPainter& p, double w, double h) { projectile(p, w, h, kRed, true); }},
    {"bomb", 35, 62, [](QPainter& p, double w, double h) { projectile(p, w, h, QColor(80, 80, 80), true); }},
    {"tracer", 29, 29,
     [](QPainter& p, double w, double h) {
         QRadialGradient g(QPointF(w / 2, h / 2), w / 2);
         g.setColorAt(0.0, QColor(255, 255, 200));
         g.setColorAt(0.5, QColor(255, 160, 0, 220));
         // Alpha falls to 0 exactly at the ellipse's edge, so the glow fades out; the pen is
         // switched off because an outline would show that edge.
         g.setColorAt(1.0, QColor(255, 80, 0, 0));
         p.setPen(Qt::NoPen);
         p.setBrush(g);
         p.drawEllipse(QRectF(0, 0, w, h));
     }},
    {"cloud", 112, 112, [](QPainter& p, double w, double h) { cloudShape(p, w, h, QColor(240, 240, 250, 230)); }},
    {"fog", 128, 128,
     [](QPainter& p, double w, double h) {
         p.setPen(QPen(QColor(150, 150, 160), 6.0, Qt::SolidLine, Qt::RoundCap));
         for (int i = 0; i < 5; ++i) {
             const double y = h * (0.25 + 0.12 * i);
             // Odd lines are inset by 5 percent at both ends: at width 128 even ones run from 19.2
             // to 108.8 and odd ones from 25.6 to 102.4.
             p.drawLine(QPointF(w * (0.15 + 0.05 * (i % 2)), y), QPointF(w * (0.85 - 0.05 * (i % 2)), y));
         }
     }},
    {"wind", 111, 304,
     [](QPainter& p, double w, double h) {
         // A wind arrow: the shaft points up (where the wind goes), barbs at the tail.
         p.setPen(ink(5.0));
         p.drawLine(QPointF(w / 2, 10), QPointF(w / 2, h - 6));
         QPolygonF head;
         head << QPointF(w / 2, 2) << QPointF(w / 2 + 24, 50) << QPointF(w / 2 - 24, 50);
         p.setBrush(kInk);
         p.drawPolygon(head);
         for (int i = 0; i < 3; ++i) {
             // Barbs are counted up from the tail: at height 304 they leave the shaft at y = 294,
             // 268 and 242, and each ends 30 pixels higher near the right edge.
             const double y = h - 10 - i * 26;
             p.drawLine(QPointF(w / 2, y), QPointF(w - 8, y - 30));
         }
     }},
};
} // namespace

int main(int argc, char** argv)
{
    // The letter drawn by beacon needs Qt's font support, which requires a QGuiApplication even
    // though no window is opened.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: objects2d-icons <output directory>\n";
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // The directory has to exist already; it is not created here.
    if (!dir.exists()) {
        QTextStream(stderr) << "no such directory: " << dir.path() << "\n";
        return 1;
    }
    for (const Icon& icon : kIcons) {
        QImage image(icon.width, icon.height, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, so without this fill the area around the shape would
        // hold random content.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        icon.draw(painter, icon.width, icon.height);
        // Ends painting before save reads the pixels.
        painter.end();
        const QString name = dir.filePath(QString::fromLatin1(icon.key) + QStringLiteral(".png"));
        if (!image.save(name, "PNG")) {
            QTextStream(stderr) << "cannot write " << name << "\n";
            return 1;
        }
    }
    return 0;
}
