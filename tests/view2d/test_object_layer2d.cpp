// The tactical object layer of the 2D view on a real view: icons, figures, routes, tracks, labels, lifetimes
// and the checks on what the host sends.

#include "GLTestFixture.h"
#include "Scene2DTestViewer.h"

#include "app/GLCurrent.h"
#include "geo/CEarthMeteo.h"
#include "view2d/CObjectLayer2D.h"

#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QRegion>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace
{
constexpr double kDeg = M_PI / 180.0;

// A 160 x 160 view centred on (0, 0) at zoom 10, drawing only the object layer.
class ObjectLayerView : public ::testing::Test
{
protected:
    void SetUp() override { openView(0); }
    // A fresh view and layer; with samples the view is multisampled as the application's views are.
    void openView(int samples)
    {
        if (viewer)
            TearDown();
        initialised = false;
        viewer = std::make_unique<Scene2DTestViewer>();
        if (samples > 0) {
            QSurfaceFormat format = viewer->format();
            format.setSamples(samples);
            viewer->setFormat(format);
        }
        layer = std::make_unique<CObjectLayer2D>(&viewer->mapCamera, &viewer->projection);
        viewer->onInitialize = [this]() { initialised = layer->initializeResources(); };
        viewer->onDraw = [this]() {
            QOpenGLFunctions_4_5_Compatibility* gl = viewer->glFunctions();
            gl->glViewport(0, 0, viewer->width(), viewer->height());
            gl->glBindFramebuffer(GL_FRAMEBUFFER, viewer->defaultFramebufferObject());
            gl->glUseProgram(0);
            layer->draw(viewer.get());
        };
        ASSERT_TRUE(viewer->open(160, 160));
        ASSERT_TRUE(initialised);
        viewer->mapCamera.setUnitsPerPixel(std::exp2(-18.0));
        viewer->mapCamera.setCenter(QPointF(0.5, 0.5));
    }
    void TearDown() override
    {
        if (!viewer)
            return;
        viewer->makeCurrent();
        layer->releaseResources();
        layer.reset();
        viewer.reset();
    }

    static SObjectRecord2D record(const QString& symbol, double lat = 0.0, double lon = 0.0)
    {
        SObjectRecord2D r;
        r.latitude = lat;
        r.longitude = lon;
        r.symbol = symbol;
        r.pickable = true;
        return r;
    }
    // Widget pixel of a geographic point (degrees).
    QPoint pixelOf(double lat, double lon) const
    {
        return viewer->mapCamera.worldToScreen(viewer->projection.forward(QPointF(lat * kDeg, lon * kDeg)));
    }
    QImage frame() { return viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32); }

    std::unique_ptr<Scene2DTestViewer> viewer;
    std::unique_ptr<CObjectLayer2D> layer;
    bool initialised = false;
};

bool isWhite(QRgb c)
{
    return qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240;
}
bool isReddish(QRgb c)
{
    return qRed(c) > 200 && qGreen(c) < 150 && qBlue(c) < 150;
}
} // namespace

TEST_F(ObjectLayerView, TheTwentyTwoIconsHaveTheirSizes)
{
    const struct
    {
        const char* key;
        int w, h;
    } sizes[] = {
        {"geopoint", 88, 96},      {"airfield", 32, 32},     {"groundtarget", 32, 32}, {"routepoint", 32, 32},
        {"rsbn", 32, 32},          {"vor", 32, 32},          {"simulator", 128, 128},  {"civilplane", 112, 112},
        {"civilplane2", 128, 128}, {"cargoplane", 128, 128}, {"bomber", 128, 128},     {"fighter", 88, 112},
        {"helicopter", 88, 112},   {"ship", 46, 112},        {"vehicle", 88, 112},     {"missile", 33, 72},
        {"rocket", 28, 43},        {"bomb", 35, 62},         {"tracer", 29, 29},       {"cloud", 112, 112},
        {"fog", 128, 128},         {"wind", 111, 304}};
    ASSERT_EQ(CObjectLayer2D::symbolKeys().size(), 22);
    for (const auto& s : sizes) {
        const QPixmap icon = layer->icon(QLatin1String(s.key));
        ASSERT_FALSE(icon.isNull()) << s.key;
        EXPECT_EQ(icon.size(), QSize(s.w, s.h)) << s.key;
        EXPECT_TRUE(icon.hasAlphaChannel()) << s.key;
    }
}

TEST_F(ObjectLayerView, SquareFigureCoversItsRadiusAndIsPickedThere)
{
    // No icon (unknown symbol): the object is drawn and picked through its figure only.
    SObjectRecord2D r = record(QStringLiteral("no such symbol"));
    r.figureKind = 2;
    r.figureRadius = 1.0f; // km
    r.penColour = qRgb(255, 0, 0);
    r.brushColour = qRgba(255, 0, 0, 0); // alpha ignored: a solid fill
    layer->updateObject(QStringLiteral("a"), r);
    const SObject2D* o = layer->object(QStringLiteral("a"));
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->icon.isNull());

    const double units = viewer->projection.metresToUnits(1000.0, 1.0);
    EXPECT_DOUBLE_EQ(o->figureRadius, units);
    const int rPx = int(std::lround(units / viewer->mapCamera.unitsPerPixel()));
    ASSERT_GT(rPx, 6);
    ASSERT_LT(rPx, 70);
    const QPoint s = pixelOf(0.0, 0.0);
    const QImage image = frame();
    EXPECT_TRUE(isReddish(image.pixel(s))) << std::hex << image.pixel(s);
    EXPECT_TRUE(isReddish(image.pixel(s + QPoint(rPx - 2, rPx - 2)))); // a square reaches its corners
    EXPECT_TRUE(isWhite(image.pixel(s + QPoint(rPx + 3, 0))));
    EXPECT_TRUE(isWhite(image.pixel(s + QPoint(0, -rPx - 3))));

    EXPECT_EQ(layer->objectAt(s + QPoint(rPx, -rPx)), QStringLiteral("a"));
    EXPECT_TRUE(layer->objectAt(s + QPoint(rPx + 1, 0)).isEmpty());

    // A circle does not reach the corners of its square; radius 0 draws a 2-pixel figure.
    r.figureKind = 1;
    layer->updateObject(QStringLiteral("a"), r);
    EXPECT_TRUE(layer->objectAt(s + QPoint(rPx, -rPx)).isEmpty());
    EXPECT_EQ(layer->objectAt(s + QPoint(0, rPx)), QStringLiteral("a"));
    r.figureRadius = 0.0f;
    layer->updateObject(QStringLiteral("a"), r);
    EXPECT_EQ(layer->object(QStringLiteral("a"))->figureRadius, 0.0);
    const QImage small = frame();
    EXPECT_TRUE(isReddish(small.pixel(s)));
    EXPECT_TRUE(isWhite(small.pixel(s + QPoint(5, 0))));

    // Not pickable: never under the mouse.
    r.pickable = false;
    layer->updateObject(QStringLiteral("a"), r);
    EXPECT_TRUE(layer->objectAt(s).isEmpty());
}

TEST_F(ObjectLayerView, IconTurnsClockwiseWithTheHeadingAndIsPickedOverItsRectangle)
{
    SObjectRecord2D r = record(QStringLiteral("fighter"));
    layer->updateObject(QStringLiteral("f"), r);
    const QPoint s = pixelOf(0.0, 0.0);
    QImage image = frame();
    // Heading 0: the nose points up (north), the icon is narrow sideways at the nose's height.
    EXPECT_FALSE(isWhite(image.pixel(s + QPoint(0, -50))));
    EXPECT_TRUE(isWhite(image.pixel(s + QPoint(50, 0))));

    r.heading = 90.0f;
    layer->updateObject(QStringLiteral("f"), r);
    image = frame();
    EXPECT_FALSE(isWhite(image.pixel(s + QPoint(50, 0)))); // nose to the east
    EXPECT_TRUE(isWhite(image.pixel(s + QPoint(0, -50))));

    // The pick rectangle is the unrotated icon (88 x 112) centred on the object, edges included.
    EXPECT_EQ(layer->objectAt(s + QPoint(-43, -55)), QStringLiteral("f"));
    EXPECT_EQ(layer->objectAt(s + QPoint(44, 56)), QStringLiteral("f"));
    EXPECT_TRUE(layer->objectAt(s + QPoint(45, 0)).isEmpty());
    EXPECT_TRUE(layer->objectAt(s + QPoint(-44, 0)).isEmpty());

    // An unknown symbol later keeps the icon it had.
    r.symbol = QStringLiteral("unknown");
    layer->updateObject(QStringLiteral("f"), r);
    EXPECT_FALSE(layer->object(QStringLiteral("f"))->icon.isNull());
}

TEST_F(ObjectLayerView, MagneticHeadingIsTurnedByTheDeclinationOfTheFixedDate)
{
    SObjectRecord2D r = record(QStringLiteral("fighter"), 55.75, 37.6);
    r.heading = 10.0f;
    r.magnetic = true;
    layer->updateObject(QStringLiteral("m"), r);
    CEarthMeteo meteo;
    const double declination = meteo.magneticDeclination(55.75, 37.6, 0.0, 2018, 1, 1);
    EXPECT_NEAR(layer->object(QStringLiteral("m"))->heading, 10.0 + declination, 1e-4);
    if (meteo.isMagneticModelLoaded()) {
        EXPECT_GT(std::fabs(declination), 1.0);
    }
}

TEST_F(ObjectLayerView, LifetimeRemovesTheObjectAndItsTrackOnTheStatedTick)
{
    viewer->makeCurrent();
    SObjectRecord2D r = record(QStringLiteral("ship"));
    r.lifetime = 3;
    layer->updateObject(QStringLiteral("x"), r);
    layer->updateObject(QStringLiteral("forever"), record(QStringLiteral("ship"))); // lifetime 0
    STrackRecord2D t;
    t.points = {{0.0, 0.0, 1}, {0.0, 0.01, 2}};
    layer->appendTrack(QStringLiteral("x"), t);

    layer->expireObjects();
    layer->expireObjects();
    layer->updateObject(QStringLiteral("x"), r); // restarts the count
    layer->expireObjects();
    layer->expireObjects();
    EXPECT_NE(layer->object(QStringLiteral("x")), nullptr);
    layer->expireObjects(); // third tick after the last update
    EXPECT_EQ(layer->object(QStringLiteral("x")), nullptr);
    EXPECT_EQ(layer->track(QStringLiteral("x")), nullptr);
    for (int i = 0; i < 300; ++i)
        layer->expireObjects();
    EXPECT_NE(layer->object(QStringLiteral("forever")), nullptr);
}

TEST_F(ObjectLayerView, RoutesDrawBetweenTheirPointsAndFillClosedPolygons)
{
    layer->updateObject(QStringLiteral("p1"), record(QString(), 0.0, -0.05));
    layer->updateObject(QStringLiteral("p2"), record(QString(), 0.0, 0.05));
    SRouteRecord2D route;
    route.points = QStringList{QStringLiteral("p1"), QStringLiteral("missing"), QStringLiteral("p2")};
    route.colour = qRgb(255, 0, 0);
    layer->setRoute(QStringLiteral("r"), route);
    const QPoint a = pixelOf(0.0, -0.05);
    const QPoint b = pixelOf(0.0, 0.05);
    // A missing point object breaks the line on both its sides.
    EXPECT_TRUE(isWhite(frame().pixel((a + b) / 2)));

    route.points = QStringList{QStringLiteral("p1"), QStringLiteral("p2")};
    route.closed = true; // two points: no closing line, nothing more to see
    layer->setRoute(QStringLiteral("r"), route);
    QImage image = frame();
    EXPECT_TRUE(isReddish(image.pixel((a + b) / 2)));
    EXPECT_TRUE(isWhite(image.pixel((a + b) / 2 + QPoint(0, 10))));

    // A closed route with a fill: a filled polygon through its points.
    layer->updateObject(QStringLiteral("p3"), record(QString(), 0.08, 0.0));
    route.points << QStringLiteral("p3");
    route.fillColour = qRgb(0, 0, 255);
    route.label = QStringLiteral("route");
    layer->setRoute(QStringLiteral("r"), route);
    const QPoint c = pixelOf(0.08, 0.0);
    image = frame();
    const QRgb inside = image.pixel((a + b + c) / 3);
    EXPECT_GT(qBlue(inside), 200);
    EXPECT_LT(qRed(inside), 60);
    EXPECT_TRUE(isReddish(image.pixel((a + b) / 2)));

    layer->removeRoute(QStringLiteral("r"), true);
    EXPECT_EQ(layer->route(QStringLiteral("r")), nullptr);
    EXPECT_EQ(layer->objects().size(), 0);
}

TEST_F(ObjectLayerView, RouteLabelSegmentFollowsTheRouteCount)
{
    // labelSegment = (routes present) mod (points) - 1, or the last segment where that gives none (the first
    // route's label is shown too); -1 without a label or without a segment.
    const struct
    {
        int present;
        int points;
        bool label;
        int segment;
    } cases[] = {{3, 5, true, 2}, {5, 5, true, 3},  {0, 5, true, 3},  {0, 2, true, 0},
                 {7, 5, true, 1}, {3, 0, true, -1}, {0, 1, true, -1}, {3, 5, false, -1}};
    for (const auto& c : cases) {
        CObjectLayer2D fresh(&viewer->mapCamera, &viewer->projection);
        SRouteRecord2D r;
        for (int i = 0; i < c.present; ++i)
            fresh.setRoute(QString::number(i), r);
        for (int i = 0; i < c.points; ++i)
            r.points << QString::number(i);
        if (c.label)
            r.label = QStringLiteral("L");
        fresh.setRoute(QStringLiteral("new"), r);
        EXPECT_EQ(fresh.route(QStringLiteral("new"))->labelSegment, c.segment) << c.present << " " << c.points;
        EXPECT_EQ(fresh.route(QStringLiteral("new"))->labelPixmap.isNull(), !c.label);
    }
}

TEST_F(ObjectLayerView, TrackGrowsInStepsAndIsNotAllocatedUpFront)
{
    viewer->makeCurrent();
    STrackRecord2D t;
    t.colour = qRgb(255, 0, 0);
    for (int i = 0; i < 5000; ++i)
        t.points.append({0.001 * i, 0.002 * i, quint32(i)});
    t.points[10].latitude = std::numeric_limits<double>::quiet_NaN(); // skipped
    t.points[11].longitude = std::numeric_limits<double>::infinity(); // skipped
    layer->appendTrack(QStringLiteral("t"), t);
    const STrack2D* track = layer->track(QStringLiteral("t"));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->count, 4998);
    EXPECT_EQ(track->times.size(), 4998);
    EXPECT_EQ(track->committed, 131072u); // two 64 KiB steps for 4998 points of 16 bytes
    EXPECT_EQ(track->bufferSize, 134217728u);
    // The 128 MiB exist as address space only: real storage follows the points.
    if (!track->storage.isSparse()) {
        EXPECT_LE(track->storage.committedSize, 262144);
    }

    // The buffer holds the projected points as double pairs, in order.
    QVector<double> stored(4);
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glGetNamedBufferSubData(track->buffer(), 10 * 16, 32, stored.data()); // point 12 follows the two skipped
    const QPointF p12 = viewer->projection.forward(QPointF(0.012 * kDeg, 0.024 * kDeg));
    EXPECT_DOUBLE_EQ(stored[0], p12.x());
    EXPECT_DOUBLE_EQ(stored[1], p12.y());
    EXPECT_EQ(track->times[10], 12.0f);

    // Appending keeps the earlier points and takes the new colour and style (masked).
    STrackRecord2D more;
    more.points = {{1.0, 1.0, 6000}};
    more.colour = qRgba(0, 255, 0, 10);
    more.style = 0xFFFFFFFFu;
    layer->appendTrack(QStringLiteral("t"), more);
    EXPECT_EQ(track->count, 4999);
    EXPECT_EQ(track->style, 0x3FFFFFFBu);
    EXPECT_EQ(track->colour, QColor(0, 255, 0));

    layer->removeTrack(QStringLiteral("t"));
    EXPECT_EQ(layer->track(QStringLiteral("t")), nullptr);
    EXPECT_EQ(gl->glGetError(), GLenum(GL_NO_ERROR));
}

// The tables of the host's ids keep their bounds: one more drops the entry set longest ago (an object without its
// track); the tracks' points stay within the cap on them all, and a track that goes gives its room back.
TEST_F(ObjectLayerView, TablesKeepTheirBoundsAndDropTheEntrySetLongestAgo)
{
    viewer->makeCurrent();
    const auto name = [](const char* kind, int i) { return QStringLiteral("%1%2").arg(QLatin1String(kind)).arg(i); };
    STrackRecord2D one;
    one.points = {{0.0, 0.0, 1}};
    layer->appendTrack(name("o", 1), one);
    for (int i = 0; i < CObjectLayer2D::kMaxObjects; ++i)
        layer->updateObject(name("o", i), record(QStringLiteral("ship")));
    layer->updateObject(name("o", 0), record(QStringLiteral("ship"))); // set again: now the newest
    layer->updateObject(name("o", CObjectLayer2D::kMaxObjects), record(QStringLiteral("ship")));
    EXPECT_EQ(layer->objects().size(), CObjectLayer2D::kMaxObjects);
    EXPECT_NE(layer->object(name("o", 0)), nullptr);
    EXPECT_EQ(layer->object(name("o", 1)), nullptr);
    EXPECT_NE(layer->track(name("o", 1)), nullptr);

    SRouteRecord2D route;
    route.points = QStringList{name("o", 2), name("o", 3)};
    for (int i = 0; i <= CObjectLayer2D::kMaxRoutes; ++i)
        layer->setRoute(name("r", i), route);
    EXPECT_EQ(layer->routes().size(), CObjectLayer2D::kMaxRoutes);
    EXPECT_EQ(layer->route(name("r", 0)), nullptr);
    EXPECT_NE(layer->route(name("r", 1)), nullptr);

    for (int i = 0; i <= CObjectLayer2D::kMaxTracks; ++i)
        layer->appendTrack(name("t", i), one);
    EXPECT_EQ(layer->track(name("o", 1)), nullptr);
    EXPECT_EQ(layer->track(name("t", 0)), nullptr);
    const STrack2D* last = layer->track(name("t", CObjectLayer2D::kMaxTracks));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(layer->trackStorageBytes(), qint64(CObjectLayer2D::kMaxTracks) * last->storage.committedSize);

    // A cap of 640 KiB, less than three tracks of 20000 points take: the storage stays within it (what the buffers
    // hold, whether pages or grown storage), the points beyond are dropped, and a track that goes gives its room back.
    layer->clear();
    EXPECT_EQ(layer->trackStorageBytes(), 0);
    const qint64 cap = qint64(640) << 10;
    layer->setTrackStorageCap(cap);
    STrackRecord2D many;
    for (int i = 0; i < 20000; ++i)
        many.points.append({0.001 * i, 0.0, quint32(i)});
    const auto points = [&](const char* id) {
        const STrack2D* t = layer->track(QLatin1String(id));
        return t ? t->count : 0;
    };
    const auto held = [&] {
        qint64 sum = 0;
        for (const char* id : {"a", "b", "c"})
            if (const STrack2D* t = layer->track(QLatin1String(id)))
                sum += t->storage.committedSize;
        return sum;
    };
    for (const char* id : {"a", "b", "c"})
        layer->appendTrack(QLatin1String(id), many);
    EXPECT_EQ(points("a"), 20000);
    EXPECT_LT(points("a") + points("b") + points("c"), 3 * 20000);
    EXPECT_EQ(layer->trackStorageBytes(), held());
    EXPECT_LE(layer->trackStorageBytes(), cap);
    if (const STrack2D* b = layer->track(QStringLiteral("b"))) {
        EXPECT_EQ(b->times.size(), b->count);
    }
    const int c = points("c");
    layer->removeTrack(QStringLiteral("a"));
    layer->appendTrack(QStringLiteral("c"), many);
    EXPECT_GT(points("c"), c);
    EXPECT_EQ(layer->trackStorageBytes(), held());
    EXPECT_LE(layer->trackStorageBytes(), cap);
    EXPECT_EQ(currentGLFunctions()->glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(ObjectLayerView, TrackWindowFollowsTheStyleBits)
{
    viewer->makeCurrent();
    STrackRecord2D t;
    t.colour = qRgb(255, 0, 0);
    for (int i = 0; i <= 100; ++i) // along the equator, one point per 1000 time units
        t.points.append({0.0, -0.1 + 0.002 * i, quint32(i * 1000)});
    SObjectRecord2D o = record(QString());
    o.objectTime = 50000;
    layer->updateObject(QStringLiteral("t"), o);

    const quint32 window = 8u | (10u << 4) | (20u << 17); // 10000 before, 20000 after
    const struct
    {
        quint32 style;
        bool withObject;
        int first;
        int count;
    } cases[] = {
        {0u, true, 0, 101}, // no window bit: the whole track
        // The interval search reports the last index it probed: 40 for t - 10000, 71 for t + 20000.
        {window, true, 40, 32},
        {window, false, 0, 101},                         // window bit without an object: the whole track
        {8u, true, 51, 1},                               // zero extents: one point, the last probed for t
        {8u | (100u << 4) | (100u << 17), true, 0, 101}, // a window wider than the track
    };
    for (const auto& c : cases) {
        t.style = c.style;
        layer->appendTrack(QStringLiteral("t"), t);
        if (!c.withObject)
            layer->removeObject(QStringLiteral("t"));
        const QPair<int, int> range = layer->trackRange(QStringLiteral("t"));
        EXPECT_EQ(range.first, c.first) << c.style;
        EXPECT_EQ(range.second, c.count) << c.style;
        layer->removeTrack(QStringLiteral("t"));
        layer->updateObject(QStringLiteral("t"), o);
    }

    // Drawn: only the window's part of the line shows.
    t.style = window;
    layer->appendTrack(QStringLiteral("t"), t);
    QImage image = frame();
    auto lineAt = [&](double lon) {
        const QPoint p = pixelOf(0.0, lon);
        for (int dy = -1; dy <= 1; ++dy)
            if (isReddish(image.pixel(p + QPoint(0, dy))))
                return true;
        return false;
    };
    EXPECT_TRUE(lineAt(-0.1 + 0.002 * 45));
    EXPECT_TRUE(lineAt(-0.1 + 0.002 * 65));
    EXPECT_FALSE(lineAt(-0.1 + 0.002 * 30));
    EXPECT_FALSE(lineAt(-0.1 + 0.002 * 80));

    // Bit 1 hides the track; bit 0 hides the object but not the track.
    t.style = 2u;
    t.points.clear();
    layer->appendTrack(QStringLiteral("t"), t);
    image = frame();
    EXPECT_FALSE(lineAt(-0.1 + 0.002 * 45));

    SObjectRecord2D shown = record(QStringLiteral("airfield"), 0.05, 0.0);
    layer->updateObject(QStringLiteral("t"), shown);
    t.style = 1u;
    layer->appendTrack(QStringLiteral("t"), t);
    image = frame();
    EXPECT_TRUE(lineAt(-0.1 + 0.002 * 10));
    EXPECT_TRUE(isWhite(image.pixel(pixelOf(0.05, 0.0))));
}

TEST_F(ObjectLayerView, PositionsThatAreNotNumbersAreRefused)
{
    SObjectRecord2D r = record(QStringLiteral("ship"), 10.0, 20.0);
    layer->updateObject(QStringLiteral("o"), r);
    const QPointF before = layer->object(QStringLiteral("o"))->position;
    r.latitude = std::numeric_limits<double>::quiet_NaN();
    layer->updateObject(QStringLiteral("o"), r);
    layer->updateObject(QStringLiteral("new"), r);
    EXPECT_EQ(layer->object(QStringLiteral("o"))->position, before);
    EXPECT_EQ(layer->object(QStringLiteral("new")), nullptr);

    // A heading or radius that is not a number is taken as 0; an enormous radius still draws and picks.
    r.latitude = 10.0;
    r.heading = std::numeric_limits<float>::infinity();
    r.figureKind = 1;
    r.figureRadius = std::numeric_limits<float>::quiet_NaN();
    layer->updateObject(QStringLiteral("o"), r);
    EXPECT_EQ(layer->object(QStringLiteral("o"))->heading, 0.0f);
    EXPECT_EQ(layer->object(QStringLiteral("o"))->figureRadius, 0.0);
    r.symbol = QStringLiteral("none");
    r.figureRadius = 3e38f;
    layer->updateObject(QStringLiteral("huge"), r);
    EXPECT_EQ(layer->objectAt(QPoint(10, 10)), QStringLiteral("huge"));
    // A finite but absurd latitude puts the object far off the view; it is drawn (not seen) without harm.
    SObjectRecord2D far = record(QStringLiteral("fighter"), 1e300, 1e300);
    far.showLabel = true;
    far.label = QStringLiteral("far");
    layer->updateObject(QStringLiteral("far"), far);
    frame();

    // The geographic position of an object, and of a missing one (map point (0, 0)).
    const QPointF geo = layer->objectGeoPosition(QStringLiteral("o"));
    EXPECT_NEAR(geo.x(), 10.0 * kDeg, 1e-12);
    EXPECT_NEAR(geo.y(), 20.0 * kDeg, 1e-12);
    const QPointF none = layer->objectGeoPosition(QStringLiteral("missing"));
    EXPECT_NEAR(none.y(), -M_PI, 1e-12);
    EXPECT_LT(none.x(), -85.0 * kDeg);
}

TEST_F(ObjectLayerView, LaterLabelsAreCutWhereTheyOverlapEarlierFrames)
{
    // Two labelled objects at one place: the later label's text and frame lie inside the earlier label's frame,
    // and everything drawn there after the earlier frame is cut away.
    SObjectRecord2D r = record(QStringLiteral("airfield"));
    r.showLabel = true;
    r.colour = qRgb(0, 0, 255);
    layer->updateObject(QStringLiteral("l1"), r);
    layer->updateObject(QStringLiteral("l2"), r);
    const QString first = layer->objects().constBegin().key(); // drawing order is the table's order
    const QString second = first == QStringLiteral("l1") ? QStringLiteral("l2") : QStringLiteral("l1");
    r.label = QStringLiteral("WWWWWW");
    layer->updateObject(first, r);
    r.label = QStringLiteral("ii");
    r.showLabel = false;
    layer->updateObject(second, r);
    const QImage one = frame();
    QRect frameBox; // the first frame with its leader line
    for (int y = 0; y < one.height(); ++y)
        for (int x = 0; x < one.width(); ++x)
            if (qBlue(one.pixel(x, y)) > 200 && qRed(one.pixel(x, y)) < 80 && qGreen(one.pixel(x, y)) < 80)
                frameBox |= QRect(x, y, 1, 1);
    ASSERT_GT(frameBox.width(), 20);
    ASSERT_GT(frameBox.height(), 8);
    int yellow = 0;
    for (int y = frameBox.top(); y <= frameBox.bottom(); ++y)
        for (int x = frameBox.left(); x <= frameBox.right(); ++x)
            if (qRed(one.pixel(x, y)) > 200 && qGreen(one.pixel(x, y)) > 200 && qBlue(one.pixel(x, y)) < 100)
                ++yellow;
    EXPECT_GT(yellow, 10); // the first text is drawn in yellow inside its frame

    r.showLabel = true;
    layer->updateObject(second, r);
    const QImage two = frame();
    int differing = 0;
    for (int y = frameBox.top() + 3; y <= frameBox.bottom(); ++y)
        for (int x = frameBox.left() + 3; x <= frameBox.right() - 3; ++x)
            if (two.pixel(x, y) != one.pixel(x, y))
                ++differing;
    EXPECT_EQ(differing, 0);
}

namespace
{
// The labels of the layer's objects drawn one by one, each clipped to the viewport less the frames of all labels
// drawn before it (one clip region that grows with every label), or unclipped: the reference for the layer's own
// label drawing. Same painter set-up, order and geometry as the layer.
void drawLabelsWithGrowingClip(QWidget* widget, const CObjectLayer2D& layer, const ICamera2D& camera,
                               const QHash<QString, SObject2D>& labelled, bool clipped)
{
    QPainter painter(widget);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.resetTransform();
    QPen pen2;
    pen2.setWidth(2);
    const int m = painter.fontInfo().pixelSize() / 2;
    QRegion clip(camera.viewport());
    const int flags = Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip;
    for (auto it = layer.objects().constBegin(); it != layer.objects().constEnd(); ++it) {
        const SObject2D& o = labelled.value(it.key());
        if (!o.showLabel || o.icon.isNull())
            continue;
        const QPoint s = camera.worldToScreen(o.position);
        const int size = std::max(o.icon.width(), o.icon.height());
        const int top = s.y() - int(std::lround(size * 0.5));
        const QRect b = painter.boundingRect(QRect(s.x(), top - 20, 20, 20), flags, o.label);
        const int h = b.height();
        pen2.setColor(Qt::yellow);
        painter.setPen(pen2);
        painter.drawText(QRect(s.x() + m, top - h + m - 20, 20, 20), flags, o.label);
        pen2.setColor(o.colour);
        painter.setPen(pen2);
        painter.drawLine(QPoint(s.x(), top), b.topLeft());
        const QRect frame(QPoint(b.left(), b.top() - h), QPoint(b.right() + 2 * m, b.bottom() - h + 2 * m));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(frame);
        if (clipped) {
            clip = clip.subtracted(QRegion(frame));
            painter.setClipRegion(clip);
        }
    }
}

int differingPixels(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                ++n;
    return n;
}
} // namespace

TEST_F(ObjectLayerView, CrowdedLabelsAreCutExactlyAsByTheFramesOfAllEarlierLabels)
{
    // Labelled objects over the view and across its edges, their labels overlapping many times (200 of them) or
    // now and then (40 spread wider), on a plain and on a multisampled view: the layer's picture equals, pixel for
    // pixel, the objects without labels with every label then clipped by one region that loses each frame drawn.
    const QStringList symbols = {QStringLiteral("tracer"), QStringLiteral("airfield"), QStringLiteral("rocket"),
                                 QStringLiteral("missile")};
    const QStringList texts = {QStringLiteral("WWWWWWWW"),
                               QStringLiteral("i"),
                               QString(),
                               QStringLiteral("Цель 7"),
                               QStringLiteral("two\nlines"),
                               QStringLiteral("a") + QString(24, QChar(0x0301)), // marks stacked far above
                               QStringLiteral("g_jy|")};
    const struct
    {
        int samples, objects, low, high, minCut;
    } cases[] = {{0, 200, -30, 190, 5000}, {0, 40, -60, 220, 500}, {4, 200, -30, 190, 5000}, {4, 40, -60, 220, 500}};
    int samples = 0;
    for (const auto& c : cases) {
        if (c.samples != samples) {
            samples = c.samples;
            openView(samples);
            ASSERT_FALSE(HasFatalFailure());
        }
        const auto drawLayer = viewer->onDraw;
        viewer->makeCurrent();
        layer->clear();
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pixel(c.low, c.high);
        QVector<QPair<QString, SObjectRecord2D>> records;
        for (int i = 0; i < c.objects; ++i) {
            const QPointF geo =
                viewer->projection.inverse(viewer->mapCamera.screenToWorld(QPoint(pixel(random), pixel(random))));
            SObjectRecord2D r = record(symbols[i % symbols.size()], geo.x() / kDeg, geo.y() / kDeg);
            r.heading = float(i * 37 % 360);
            r.showLabel = true;
            r.label = texts[i % texts.size()] + (i % 3 == 0 ? QString::number(i) : QString());
            r.colour = qRgb(i * 53 % 256, i * 97 % 256, i * 11 % 256);
            records.append({QStringLiteral("o%1").arg(i), r});
            layer->updateObject(records.last().first, r);
        }
        const QImage drawn = frame();

        const QHash<QString, SObject2D> labelled = layer->objects();
        for (auto& r : records) {
            r.second.showLabel = false;
            layer->updateObject(r.first, r.second);
        }
        bool clipped = true;
        viewer->onDraw = [&]() {
            drawLayer();
            drawLabelsWithGrowingClip(viewer.get(), *layer, viewer->mapCamera, labelled, clipped);
        };
        const QImage reference = frame();
        clipped = false;
        const QImage unclipped = frame();
        viewer->onDraw = drawLayer;

        EXPECT_EQ(differingPixels(drawn, reference), 0) << c.objects << " objects, samples " << c.samples;
        // The labels overlap enough for the cuts to matter.
        EXPECT_GT(differingPixels(unclipped, reference), c.minCut) << c.objects << " objects, samples " << c.samples;
    }
}

TEST_F(ObjectLayerView, DraggingMovesAnObjectByTheMapDistanceOfThePixels)
{
    layer->updateObject(QStringLiteral("d"), record(QStringLiteral("ship")));
    const QPointF before = layer->object(QStringLiteral("d"))->position;
    layer->moveObject(QStringLiteral("d"), QPoint(13, 7), QPoint(10, 10));
    const double upp = viewer->mapCamera.unitsPerPixel();
    const QPointF moved = layer->object(QStringLiteral("d"))->position - before;
    EXPECT_NEAR(moved.x(), 3 * upp, 1e-15);
    EXPECT_NEAR(moved.y(), 3 * upp, 1e-15);                                   // three pixels up the screen is north
    layer->moveObject(QStringLiteral("missing"), QPoint(1, 1), QPoint(0, 0)); // nothing happens
    EXPECT_EQ(layer->objects().size(), 1);
}

VIEWER_GL_TEST_MAIN()
