// Object annotations and what is painted over the 3D image: the label, event-label and symbol stores, the screen
// records of the labels mode, labels painted nearest first with the farther ones clipped out of the nearer frames,
// video frames, the orthographic camera of the 2D overlay, and the logo that shows until the first tile data.

#include "GLTestFixture.h"
#include "SceneTestView.h"

#include "geo/CGeoCamera3D.h"
#include "render/objects/CObjectAnnotations.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/COrthoCamera2D.h"
#include "scene3d/SceneQueries.h"

#include <QPainter>

#include <cmath>

namespace
{
SVisualObjectLabelSettings labelSettings(quint32 colour, quint32 flags = 0)
{
    SVisualObjectLabelSettings s;
    s.colour = colour;
    s.flags = flags;
    return s;
}

// A camera 2 km up at 45 N 10 E looking down the line through the screen centre (160, 127); geodetic points on
// that line at a distance in metres.
struct SViewLine
{
    CGeoCamera3D camera;
    SViewLine()
    {
        camera.resize(320, 256);
        camera.setPosition(45.0, 10.0, 2000.0);
        camera.setOrientation(30.0, -20.0, 0.0);
    }
    void pointAt(double metres, double* lat, double* lon, double* alt) const
    {
        const Matrix4x4D inverse = camera.inverseViewMatrix();
        const Vector3D eye = inverse.map(Vector3D());
        const Vector3D axis = (inverse.map(Vector3D(0, 0, -1)) - eye).normalized();
        rayquery::geocentricToGeodetic(eye + axis * (metres / 6371000.0), lat, lon, alt);
    }
};

QImage blank()
{
    QImage image(320, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The rectangle of a label's frame in an image that holds that label alone: the rows and columns with at least six
// pixels of its colour (the leader line below the frame is shorter than a frame edge is long).
QRect frameOf(const QImage& image, QRgb colour)
{
    QRect r;
    for (int y = 0; y < image.height(); ++y) {
        int n = 0;
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
        if (n >= 6)
            r = r.isNull() ? QRect(0, y, 1, 1) : r.united(QRect(r.left(), y, 1, 1));
    }
    int left = -1, right = -1;
    for (int x = 0; x < image.width(); ++x) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            n += image.pixel(x, y) == colour;
        if (n >= 6) {
            left = left < 0 ? x : left;
            right = x;
        }
    }
    return QRect(QPoint(left, r.top()), QPoint(right, r.bottom()));
}
} // namespace

TEST(OverlayStores, LabelsEventLabelsAndSymbols)
{
    CObjectAnnotations a;
    a.setObjectLabel(3, {QStringLiteral("A"), QStringLiteral("B")}, labelSettings(0x00102030u, 1));
    ASSERT_TRUE(a.objectLabels().contains(3));
    EXPECT_EQ(a.objectLabels()[3].text, QStringLiteral("A\nB"));
    EXPECT_FALSE(a.objectLabels()[3].shown);
    EXPECT_EQ(a.objectLabels()[3].colour, QColor(0x10, 0x20, 0x30));
    a.setObjectLabel(3, {}, labelSettings(0)); // removed ...
    EXPECT_FALSE(a.objectLabels().contains(3));
    a.setObjectLabel(3, {QStringLiteral("C")}, labelSettings(0xFF0000u)); // ... and made afresh
    EXPECT_TRUE(a.objectLabels()[3].shown);
    EXPECT_EQ(a.objectLabels()[3].text, QStringLiteral("C"));

    // Event labels are keyed by their exact point: the same point replaces, another altitude is another label.
    a.setEventLabel(SVisualPoint{1.0, 2.0, 3.0f}, {QStringLiteral("E")}, Qt::red);
    a.setEventLabel(SVisualPoint{1.0, 2.0, 3.0f}, {QStringLiteral("F"), QStringLiteral("G")}, Qt::blue);
    a.setEventLabel(SVisualPoint{1.0, 2.0, 3.5f}, {QStringLiteral("H")}, Qt::green);
    ASSERT_EQ(a.eventLabels().size(), 2);
    const CObjectAnnotations::SPointKey key{1.0, 2.0, 3.0f};
    EXPECT_EQ(a.eventLabels()[key].text, QStringLiteral("F\nG"));
    EXPECT_EQ(a.eventLabels()[key].colour, QColor(Qt::blue));
    a.setEventLabel(SVisualPoint{1.0, 2.0, 3.0f}, {}, Qt::red);
    ASSERT_EQ(a.eventLabels().size(), 1);
    EXPECT_TRUE(a.eventLabels().contains(CObjectAnnotations::SPointKey({1.0, 2.0, 3.5f})));

    // Symbol graphics: type bits 0-2, radius factor bits 3-7, colours, angles in radians.
    SVisualObjectSymbolGraphicsSettings g;
    g.colour1 = 0x00112233u;
    g.colour2 = 0x00445566u;
    g.flags = 1u | (31u << 3) | 0xFF00u;
    g.startAngle = 90.0f;
    g.endAngle = 360.0f;
    a.setSymbolGraphics(8, g);
    const CObjectAnnotations::SSymbolGraphics& s = a.symbolGraphics()[8];
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.radiusFactor, 31);
    EXPECT_EQ(s.baseColour, QColor(0x11, 0x22, 0x33));
    EXPECT_EQ(s.eventColour, QColor(0x44, 0x55, 0x66));
    EXPECT_FLOAT_EQ(s.startAngle, float(M_PI / 2));
    EXPECT_FLOAT_EQ(s.endAngle, float(2 * M_PI));

    // Radius: n x half size, times the size scale unless it is 0.
    CObjectAnnotations::SScreenRecord record;
    record.halfSize = 10.0f;
    EXPECT_DOUBLE_EQ(CObjectAnnotations::symbolRadius(s, record), 310.0);
    record.sizeScale = 2.0f;
    EXPECT_DOUBLE_EQ(CObjectAnnotations::symbolRadius(s, record), 620.0);

    // A frame in the labels mode drops the annotations of objects no longer queued; another mode keeps them.
    a.setVideoFrame(9, CObjectAnnotations::SVideoFrame());
    a.beginFrame({}, false);
    EXPECT_EQ(a.objectLabels().size(), 1);
    a.beginFrame({8}, true);
    EXPECT_TRUE(a.objectLabels().isEmpty());
    EXPECT_TRUE(a.videoFrames().isEmpty());
    EXPECT_TRUE(a.symbolGraphics().contains(8));
    EXPECT_EQ(a.eventLabels().size(), 1); // not tied to objects
}

// The stores hold at most their capacity of ids: one more drops the one set longest ago (setting an id again makes
// it the newest); a label's text is cut; video frames together hold at most their pixel bound.
TEST(OverlayStores, StoresOfDistinctIdsAreBounded)
{
    CObjectAnnotations a;
    const int n = CObjectAnnotations::kMaxObjectLabels;
    for (int id = 1; id <= n; ++id)
        a.setObjectLabel(quint64(id), {QStringLiteral("L")}, labelSettings(0));
    a.setObjectLabel(1, {QStringLiteral("again")}, labelSettings(0)); // id 1 is the newest now
    a.setObjectLabel(quint64(n + 1), {QStringLiteral("L")}, labelSettings(0));
    EXPECT_EQ(a.objectLabels().size(), n);
    EXPECT_TRUE(a.objectLabels().contains(1));
    EXPECT_FALSE(a.objectLabels().contains(2)); // the oldest went
    a.setObjectLabel(3, {}, labelSettings(0));   // removed by the host: room without a drop
    a.setObjectLabel(quint64(n + 2), {QStringLiteral("L")}, labelSettings(0));
    EXPECT_TRUE(a.objectLabels().contains(4));
    a.setObjectLabel(5, {QString(CObjectAnnotations::kMaxLabelChars + 10, QLatin1Char('x'))}, labelSettings(0));
    EXPECT_EQ(a.objectLabels()[5].text.size(), CObjectAnnotations::kMaxLabelChars);

    for (int i = 0; i <= CObjectAnnotations::kMaxEventLabels; ++i)
        a.setEventLabel(SVisualPoint{double(i), 0.0, 0.0f}, {QStringLiteral("E")}, Qt::red);
    EXPECT_EQ(a.eventLabels().size(), CObjectAnnotations::kMaxEventLabels);
    EXPECT_FALSE(a.eventLabels().contains(CObjectAnnotations::SPointKey({0.0, 0.0, 0.0f})));

    SVisualObjectSymbolGraphicsSettings g;
    for (int id = 0; id <= CObjectAnnotations::kMaxSymbolGraphics; ++id)
        a.setSymbolGraphics(quint64(id), g);
    EXPECT_EQ(a.symbolGraphics().size(), CObjectAnnotations::kMaxSymbolGraphics);
    EXPECT_FALSE(a.symbolGraphics().contains(0));

    // Frames of 1023 x 1023 pixels (4 MiB each): the pixel bound keeps fewer than the count bound allows.
    CObjectAnnotations::SVideoFrame frame;
    frame.frame = QPixmap(1023, 1023);
    for (int id = 0; id < 40; ++id)
        a.setVideoFrame(quint64(id), frame);
    const qint64 frameBytes = qint64(1023) * 1023 * 4;
    EXPECT_EQ(a.videoFrames().size(), int(CObjectAnnotations::kMaxVideoFrameBytes / frameBytes));
    EXPECT_TRUE(a.videoFrames().contains(39));
    EXPECT_FALSE(a.videoFrames().contains(0));
    for (int id = 100; id <= 100 + CObjectAnnotations::kMaxVideoFrames; ++id)
        a.setVideoFrame(quint64(id), CObjectAnnotations::SVideoFrame());
    EXPECT_EQ(a.videoFrames().size(), CObjectAnnotations::kMaxVideoFrames);
}

TEST(OverlayStores, ScreenRecordsOfTheLabelsMode)
{
    SViewLine view;
    CObjectAnnotations a;
    a.setCamera(&view.camera);
    a.setObjectLabel(1, {QStringLiteral("L")}, labelSettings(0xFF0000u));
    SVisualObjectSymbolGraphicsSettings g;
    g.flags = 1;
    a.setSymbolGraphics(2, g);
    double lat, lon, alt;
    view.pointAt(1000.0, &lat, &lon, &alt);
    a.placeObjectOnScreen(1, lat, lon, alt, 30.0f, 0.0f, 12.7f);
    a.placeObjectOnScreen(2, lat, lon, alt, 30.0f, 1.5f, 12.7f);
    a.placeObjectOnScreen(3, lat, lon, alt, 30.0f, 0.0f, 12.7f); // nothing to annotate: no record
    ASSERT_TRUE(a.labelRecords().contains(1));
    const auto& label = a.labelRecords()[1];
    EXPECT_TRUE(label.visible);
    EXPECT_NEAR(label.distance * 6371000.0, 1000.0, 1.0);
    EXPECT_EQ(label.box, QRect(QPoint(160, 127), QPoint(171, 138))); // 12 pixels from the object's point
    EXPECT_FALSE(a.labelRecords().contains(2));
    ASSERT_TRUE(a.symbolRecords().contains(2));
    EXPECT_FLOAT_EQ(a.symbolRecords()[2].halfSize, 15.0f);
    EXPECT_FLOAT_EQ(a.symbolRecords()[2].sizeScale, 1.5f);
    EXPECT_FALSE(a.labelRecords().contains(3) || a.symbolRecords().contains(3));
    // Behind the camera: the record says invisible.
    view.pointAt(-1000.0, &lat, &lon, &alt);
    a.placeObjectOnScreen(1, lat, lon, alt, 30.0f, 0.0f, 12.0f);
    EXPECT_FALSE(a.labelRecords()[1].visible);
}

TEST(OverlayPaint, TheNearerLabelIsWholeAndTheFartherIsClippedOutOfIt)
{
    SViewLine view;
    const QRect viewport(0, 0, 320, 256);
    double lat, lon, alt;
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    // Both on the line through the screen centre; the farther one's box is 12 pixels, which lifts its label 6
    // pixels above the nearer one's.
    const auto paint = [&](bool nearOne, bool farOne, quint64 nearId, quint64 farId) {
        CObjectAnnotations a;
        a.setCamera(&view.camera);
        if (nearOne) {
            a.setObjectLabel(nearId, {QStringLiteral("NEAR LABEL")}, labelSettings(0xFF0000u));
            view.pointAt(800.0, &lat, &lon, &alt);
            a.placeObjectOnScreen(nearId, lat, lon, alt, 20.0f, 0.0f, 0.0f);
        }
        if (farOne) {
            a.setObjectLabel(farId, {QStringLiteral("FAR LABEL"), QStringLiteral("TWO")}, labelSettings(0x0000FFu));
            view.pointAt(1600.0, &lat, &lon, &alt);
            a.placeObjectOnScreen(farId, lat, lon, alt, 20.0f, 0.0f, 12.0f);
        }
        QImage image = blank();
        QPainter painter(&image);
        a.paintLabels(&painter, viewport);
        painter.end();
        return image;
    };
    const QImage nearOnly = paint(true, false, 1, 2);
    const QImage farOnly = paint(false, true, 1, 2);
    const QRect nearFrame = frameOf(nearOnly, red);
    ASSERT_TRUE(nearFrame.isValid());
    ASSERT_GT(nearFrame.width(), 20);

    // Without the nearer label the farther one would paint into the nearer one's frame.
    int farInside = 0;
    for (int y = nearFrame.top(); y <= nearFrame.bottom(); ++y)
        for (int x = nearFrame.left(); x <= nearFrame.right(); ++x)
            farInside += farOnly.pixel(x, y) != 0u;
    ASSERT_GT(farInside, 20);

    // Whatever the order the labels came in.
    for (const auto& ids : {std::pair<quint64, quint64>{1, 2}, std::pair<quint64, quint64>{2, 1}}) {
        const QImage both = paint(true, true, ids.first, ids.second);
        int differing = 0, farOutside = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 320; ++x) {
                if (nearFrame.contains(x, y))
                    differing += both.pixel(x, y) != nearOnly.pixel(x, y);
                else if (farOnly.pixel(x, y) == blue && both.pixel(x, y) == blue)
                    ++farOutside;
            }
        EXPECT_EQ(differing, 0) << "the nearer label is whole";
        EXPECT_GT(farOutside, 20) << "the farther label is painted outside the nearer one";
    }
    // Text is yellow.
    int yellow = 0;
    for (int y = nearFrame.top(); y <= nearFrame.bottom(); ++y)
        for (int x = nearFrame.left(); x <= nearFrame.right(); ++x)
            yellow += nearOnly.pixel(x, y) == qRgb(255, 255, 0);
    EXPECT_GT(yellow, 10);
}

TEST(OverlayPaint, VideoFramesHangUnderTheirObjects)
{
    SViewLine view;
    CObjectAnnotations a;
    a.setCamera(&view.camera);
    CObjectAnnotations::SVideoFrame frame;
    frame.shown = true;
    frame.colour = QColor(0, 255, 0);
    QImage picture(10, 8, QImage::Format_ARGB32);
    picture.fill(qRgb(255, 0, 255));
    frame.frame = QPixmap::fromImage(picture);
    a.setVideoFrame(4, frame);
    CObjectAnnotations::SVideoFrame hidden = frame;
    hidden.shown = false;
    a.setVideoFrame(5, hidden);
    double lat, lon, alt;
    view.pointAt(900.0, &lat, &lon, &alt);
    a.placeObjectOnScreen(4, lat, lon, alt, 20.0f, 0.0f, 10.0f);
    a.placeObjectOnScreen(5, lat, lon, alt, 20.0f, 0.0f, 10.0f);
    QImage image = blank();
    QPainter painter(&image);
    a.paintVideoFrames(&painter);
    painter.end();
    // The object's point is (160, 127), its box 10 pixels: the picture hangs 20 pixels under the box's middle.
    const int cy = 127 + 5;
    EXPECT_EQ(image.pixel(165, cy + 24), qRgb(255, 0, 255));
    EXPECT_EQ(image.pixel(160, cy + 10), qRgb(0, 255, 0)); // the hanger line
    EXPECT_EQ(image.pixel(169, cy + 20), qRgb(0, 255, 0)); // the frame's top edge
    EXPECT_EQ(image.pixel(165, cy - 5), 0u);
}

TEST(OverlayPaint, OrthoCameraSnapsItsOriginToWholePixels)
{
    const struct
    {
        double originX, unitsPerPixel, left;
    } cases[] = {{10.4, 1.0, 10.0}, {10.5, 1.0, 11.0}, {-10.5, 1.0, -10.0}, {10.4, 2.0, 10.0}, {11.0, 2.0, 12.0}};
    for (const auto& c : cases) {
        COrthoCamera2D camera;
        camera.setViewport(100, 50);
        camera.setViewWindow(c.originX, 0.0, 100.0 * c.unitsPerPixel, 50.0 * c.unitsPerPixel);
        camera.update();
        EXPECT_DOUBLE_EQ(camera.unitsPerPixelX, c.unitsPerPixel);
        EXPECT_FALSE(camera.changed);
        // The left edge of the view (ndc x = -1) is the snapped origin.
        double in[4] = {c.left, 0.0, 0.0, 1.0}, out[4];
        camera.projection.mapVector4(in, out);
        EXPECT_NEAR(out[0], -1.0, 1e-12) << c.originX << " " << c.unitsPerPixel;
        in[0] = c.left + 100.0 * c.unitsPerPixel;
        camera.projection.mapVector4(in, out);
        EXPECT_NEAR(out[0], 1.0, 1e-12);
    }
}

namespace
{
class LogoScene : public CGeoScene3D_2
{
public:
    using CGeoScene3D_2::CGeoScene3D_2;
    using CGeoScene3D_2::m_queryReady;
};
} // namespace

class OverlayLogo : public GLTest
{};

TEST_F(OverlayLogo, TheLogoShowsUntilTheFirstTileData)
{
    SSharedCameraState state;
    {
        QWriteLocker lock(&state.lock);
        state.camera.resize(160, 100);
    }
    LogoScene scene(&state, smallSceneSizes(4, 16));
    const auto paint = [&] {
        QImage image(160, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        scene.paintOverlay(&painter);
        painter.end();
        return image;
    };
    const QImage before = paint();
    // Wide view: a 100 x 100 logo centred at the top.
    ASSERT_EQ(scene.scaledLogo().size(), QSize(100, 100));
    int lit = 0, litOutside = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 160; ++x) {
            const bool on = before.pixel(x, y) != qRgb(0, 0, 0);
            lit += on;
            litOutside += on && (x < 30 || x >= 130);
        }
    EXPECT_GT(lit, 2000);
    EXPECT_EQ(litOutside, 0);
    // Tall view: at the left, centred down the height.
    {
        QWriteLocker lock(&state.lock);
        state.camera.resize(60, 120);
    }
    paint();
    EXPECT_EQ(scene.scaledLogo().size(), QSize(60, 60));
    // A view far larger than an image may be (60000 x 60000, painted at 1/400 into the left 150 x 150 of the
    // image): the kept logo stays bounded and the painter scales it over the whole view.
    {
        QWriteLocker lock(&state.lock);
        state.camera.resize(60000, 60000);
    }
    QImage huge(160, 160, QImage::Format_ARGB32_Premultiplied);
    huge.fill(Qt::black);
    {
        QPainter painter(&huge);
        painter.scale(1.0 / 400, 1.0 / 400);
        scene.paintOverlay(&painter);
    }
    EXPECT_EQ(scene.scaledLogo().size(), QSize(CGeoScene3D_2::kMaxLogoSide, CGeoScene3D_2::kMaxLogoSide));
    int hugeLit = 0, hugeOutside = 0;
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 160; ++x) {
            const bool on = huge.pixel(x, y) != qRgb(0, 0, 0);
            hugeLit += on;
            hugeOutside += on && (x >= 150 || y >= 150);
        }
    EXPECT_GT(hugeLit, 5000); // the globe and its ring, about 0.45 of the square
    EXPECT_EQ(hugeOutside, 0);
    EXPECT_NE(huge.pixel(75, 75), qRgb(0, 0, 0)); // the globe's centre
    {
        QWriteLocker lock(&state.lock);
        state.camera.resize(160, 100);
    }

    scene.m_queryReady = true; // the first tile data came
    const QImage after = paint();
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 160; ++x)
            ASSERT_EQ(after.pixel(x, y), qRgb(0, 0, 0)) << x << "," << y;
}

VIEWER_GL_TEST_MAIN()
