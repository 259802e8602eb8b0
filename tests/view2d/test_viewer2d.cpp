// The 2D viewer in this process: built by the exported factory inside a test host that declares the host's
// request signal and answer slot, against map-server-sim, on llvmpipe. Mouse gestures, the view commands and
// their answers, following and hints, the ruler, the wheel and the view's own UDP port.
#include "MapCommandBytes.h"
#include "Viewer2DTestHost.h"
#include "app/CHintWnd.h"
#include "app/FrameWnd2D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "net/MapServerSimProcess.h"
#include "net/MapServerTestPeer.h"
#include "view2d/CGeoScene2D.h"
#include "view2d/CObjectLayer2D.h"
#include "view2d/CRuler.h"
#include "view2d/CViewer2D.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int kWaitMs = 10000;

QByteArray object(const QString& id, double lat, double lon, const QString& hint = "hint")
{
    return ByteBuilder()
        .be32(3001)
        .be32(1)
        .qstring(id)
        .beF64(lat)
        .beF64(lon)
        .beF64(0.0)
        .qstring("fighter")
        .qstring(id)
        .be32(0xFF0000FF)
        .qstring(hint)
        .u8(0)
        .beF64(0.0)
        .be32(0)
        .be32(0)
        .u8(0)
        .be32(0)
        .u8(1)
        .u8(0)
        .u8(1);
}

// Command 3001 for one labelled object with a heading, a label of its own and a range figure (kind 1 circle, 2
// square; radius in km).
QByteArray figureObject(const QString& id, double lat, double lon, double heading, const QString& label, int figureKind,
                        double radiusKm)
{
    return ByteBuilder()
        .be32(3001)
        .be32(1)
        .qstring(id)
        .beF64(lat)
        .beF64(lon)
        .beF64(heading)
        .qstring("fighter")
        .qstring(label)
        .be32(0xFF2040C0)
        .qstring("hint")
        .u8(quint8(figureKind))
        .beF64(radiusKm)
        .be32(0xFF000000)
        .be32(0x4000FF00)
        .u8(0)
        .be32(0)
        .u8(1)
        .u8(0)
        .u8(1);
}

struct SView
{
    double lat = 0, lon = 0;
    float halfKm = 0;
};

SView readView(const QByteArray& answer)
{
    SView v;
    EXPECT_EQ(answer.size(), 24);
    if (answer.size() != 24)
        return v;
    quint64 bits = qFromLittleEndian<quint64>(answer.constData() + 4);
    std::memcpy(&v.lat, &bits, 8);
    bits = qFromLittleEndian<quint64>(answer.constData() + 12);
    std::memcpy(&v.lon, &bits, 8);
    const quint32 f = qFromLittleEndian<quint32>(answer.constData() + 20);
    std::memcpy(&v.halfKm, &f, 4);
    return v;
}
// 48 labelled objects with figures crowded around 55.73 N 37.61 E, a route from c9 through middle to c30 and a
// track of 40 points for c0.
struct SCrowd
{
    QByteArray objects;
    QByteArray route;
    QByteArray track;
};

SCrowd crowd(const QString& middle)
{
    SCrowd c;
    for (int i = 0; i < 48; ++i)
        c.objects += figureObject(QStringLiteral("c%1").arg(i), 55.70 + 0.012 * (i / 8), 37.54 + 0.02 * (i % 8),
                                  i * 29.0, QStringLiteral("Цель %1").arg(i), i % 3, i % 5 == 0 ? 0.5 : 0.0);
    c.route = ByteBuilder()
                  .be32(3003)
                  .be32(1)
                  .qstring("r")
                  .be32(3)
                  .qstring("c9")
                  .qstring(middle)
                  .qstring("c30")
                  .be32(0xFF00A000)
                  .be32(0)
                  .qstring("route")
                  .u8(0)
                  .bytes();
    ByteBuilder track;
    track.be32(3005).be32(1).qstring("c0").be32(40u);
    for (int i = 0; i < 40; ++i) {
        leF64(track, 55.70 + 0.0025 * i);
        leF64(track, 37.55 + 0.003 * i);
        track.le32(quint32(i));
    }
    c.track = track.be32(0xFFFF0000).be32(0).bytes();
    return c;
}

// How two frames of the same size differ: pixels that differ at all, pixels that differ by more than 32 in a
// channel (strongly), the longest run of strongly differing pixels in a row or a column, and all of it as text.
// Rounding moves an edge's coverage by a sample here and there; a label, tile or object out of place differs
// strongly over runs of pixels.
struct SFrameDifference
{
    int pixels = 0;
    int strong = 0;
    int largestRun = 0;
    std::string text;
};

SFrameDifference frameDifference(const QImage& a, const QImage& b)
{
    SFrameDifference d;
    const int w = a.width(), h = a.height();
    QVector<int> column(w, 0);
    QRect box;
    for (int y = 0; y < h; ++y) {
        int row = 0;
        for (int x = 0; x < w; ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int largest =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            if (largest > 0) {
                ++d.pixels;
                box |= QRect(x, y, 1, 1);
            }
            if (largest <= 32) {
                row = column[x] = 0;
                continue;
            }
            ++d.strong;
            d.largestRun = std::max({d.largestRun, ++row, ++column[x]});
        }
    }
    d.text = QStringLiteral("%1 pixels differ (%2 by more than 32, in runs up to %7) within (%3,%4 %5x%6)")
                 .arg(d.pixels)
                 .arg(d.strong)
                 .arg(box.x())
                 .arg(box.y())
                 .arg(box.width())
                 .arg(box.height())
                 .arg(d.largestRun)
                 .toStdString();
    return d;
}

// The shift of b (within 3 pixels each way) whose pixels differ least from a's, by the sum of the largest channel
// difference over a's pixels 3 or more from its edges: where b's picture lies against a's, to the nearest pixel.
QPoint nearestShift(const QImage& a, const QImage& b)
{
    constexpr int kReach = 3;
    QPoint best;
    qint64 least = -1;
    for (int sy = -kReach; sy <= kReach; ++sy)
        for (int sx = -kReach; sx <= kReach; ++sx) {
            qint64 sum = 0;
            for (int y = kReach; y < a.height() - kReach; ++y)
                for (int x = kReach; x < a.width() - kReach; ++x) {
                    const QRgb p = a.pixel(x, y), q = b.pixel(x + sx, y + sy);
                    sum += std::max(
                        {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
                }
            if (least < 0 || sum < least) {
                least = sum;
                best = QPoint(sx, sy);
            }
        }
    return best;
}

// How a frame differs from another within a pixel: a pixel of a differs where a channel lies outside the range that
// channel takes in the 3 x 3 pixels around the same place in b, and strongly where it lies more than 32 outside
// (a picture moved by less than a pixel blends what lies around each pixel). Pixels on a's edges are left out.
SFrameDifference differenceWithinAPixel(const QImage& a, const QImage& b)
{
    SFrameDifference d;
    const int w = a.width(), h = a.height();
    QVector<int> column(w, 0);
    QRect box;
    for (int y = 1; y < h - 1; ++y) {
        int row = 0;
        for (int x = 1; x < w - 1; ++x) {
            const QRgb p = a.pixel(x, y);
            int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const QRgb q = b.pixel(x + i, y + j);
                    const int c[3] = {qRed(q), qGreen(q), qBlue(q)};
                    for (int k = 0; k < 3; ++k) {
                        lo[k] = std::min(lo[k], c[k]);
                        hi[k] = std::max(hi[k], c[k]);
                    }
                }
            const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
            int outside = 0;
            for (int k = 0; k < 3; ++k)
                outside = std::max({outside, lo[k] - c[k], c[k] - hi[k]});
            if (outside > 0) {
                ++d.pixels;
                box |= QRect(x, y, 1, 1);
            }
            if (outside <= 32) {
                row = column[x] = 0;
                continue;
            }
            ++d.strong;
            d.largestRun = std::max({d.largestRun, ++row, ++column[x]});
        }
    }
    d.text = QStringLiteral("%1 pixels outside the pixels around them (%2 by more than 32, in runs up to %7) within "
                            "(%3,%4 %5x%6)")
                 .arg(d.pixels)
                 .arg(d.strong)
                 .arg(box.x())
                 .arg(box.y())
                 .arg(box.width())
                 .arg(box.height())
                 .arg(d.largestRun)
                 .toStdString();
    return d;
}
} // namespace

class Viewer2D : public Viewer2DSuite
{
protected:
    QByteArray lastAnswer() { return host->answers.isEmpty() ? QByteArray() : host->answers.takeLast(); }
    SView report()
    {
        host->answers.clear();
        command(ByteBuilder().be32(3020));
        return readView(lastAnswer());
    }
    QPoint pixelOf(double latDeg, double lonDeg) const
    {
        return viewer->mapCamera().worldToScreen(
            viewer->projection().forward(QPointF(latDeg * kPi / 180.0, lonDeg * kPi / 180.0)));
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QMouseEvent event(type, QPointF(at), QPointF(viewer->mapToGlobal(at)), button, held, modifiers);
        QApplication::sendEvent(viewer, &event);
    }
    void click(QPoint at, Qt::MouseButton button)
    {
        mouse(QEvent::MouseButtonPress, at, button, button);
        mouse(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
    void doubleClick(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton, modifiers);
    }
    void wheel(QPoint at, int delta, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWheelEvent event(QPointF(at), QPointF(viewer->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewer, &event);
    }
    QString hintText() const { return viewer->hintWindow()->browser->toPlainText(); }
    // A fresh view whose frames have this many samples (0: not multisampled), shown.
    void showViewWithSamples(int samples)
    {
        delete host;
        build(false, 0, QString(), false);
        QSurfaceFormat format = viewer->format();
        format.setSamples(samples);
        viewer->setFormat(format);
        showView();
    }
    // Builds and shows a view with a command port of its own (one that was free a moment ago); the port.
    quint16 buildWithCommandPort()
    {
        quint16 port = 0;
        {
            QUdpSocket probe;
            EXPECT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
            port = probe.localPort();
        }
        build(false, port);
        return port;
    }
    // Draws frames until the map layers stop changing (tiles arriving) for a second; their generation then.
    quint64 waitForMapLayers()
    {
        QElapsedTimer clock, quiet;
        clock.start();
        quiet.start();
        quint64 generation = 0;
        while (clock.elapsed() < 20000 && quiet.elapsed() < 1000) {
            viewer->grabFramebuffer();
            QTest::qWait(50);
            if (viewer->scene()->generation() != generation) {
                generation = viewer->scene()->generation();
                quiet.start();
            }
        }
        return generation;
    }
};

TEST_F(Viewer2D, FactoryBuildsTheFrameAndWiresTheHost)
{
    QFile ini(dir->filePath("Ini/names.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("HOSTTOPOGRAPHIC=localhost\nPORTTOPOGRAPHIC=%1\nHOSTRELIEF=localhost\nPORTRELIEF=%2\n"
                             "PORTRASTER=%3\n")
                  .arg(sim->port("topographic"))
                  .arg(sim->port("relief"))
                  .arg(sim->port("raster"))
                  .toUtf8());
    ini.close();
    build(false, 0, "names.ini");
    EXPECT_EQ(frame->parentWidget(), host);
    EXPECT_EQ(frame->mapLayout->indexOf(viewer), 0);
    EXPECT_FALSE(frame->distLabel->isVisible());
    // Only the topographic host is looked up; the others stay as written.
    EXPECT_EQ(viewServerSettings2D().topographicHost, "127.0.0.1");
    EXPECT_EQ(viewServerSettings2D().reliefHost, "localhost");
    EXPECT_EQ(viewServerSettings2D().reliefPort, sim->port("relief"));
    const QSurfaceFormat format = viewer->format();
    EXPECT_EQ(format.profile(), QSurfaceFormat::CompatibilityProfile);
    EXPECT_EQ(format.stencilBufferSize(), 8);

    command(setView(55.75, 37.6167, 50.0f) + ByteBuilder().be32(3020).bytes());
    ASSERT_EQ(host->answers.size(), 1);
    const SView v = readView(host->answers[0]);
    EXPECT_NEAR(v.lat, 55.75, 1e-9);
    EXPECT_NEAR(v.lon, 37.6167, 1e-9);
    // The scale snaps to 1/8 zoom levels: within a factor 2^(1/16) of what was asked.
    EXPECT_NEAR(std::log2(double(v.halfKm) / 50.0), 0.0, 1.0 / 16.0 + 1e-9);
}

TEST_F(Viewer2D, ViewReportFollowsLatitudeAndZeroExtentKeepsTheScale)
{
    build(false);
    command(setView(0.0, 0.0, 100.0f));
    const double zoom = viewer->mapCamera().zoomLevel();
    const SView equator = report();
    // Zero extent: only the centre moves.
    command(setView(60.0, 10.0, 0.0f));
    EXPECT_EQ(viewer->mapCamera().zoomLevel(), zoom);
    const SView north = report();
    EXPECT_NEAR(north.lat, 60.0, 1e-9);
    EXPECT_NEAR(north.lon, 10.0, 1e-9);
    // The same map units cover half the metres at 60 degrees.
    EXPECT_NEAR(double(north.halfKm) / double(equator.halfKm), 0.5, 1e-6);
}

TEST_F(Viewer2D, InteractiveGesturesAnswerTheHost)
{
    build(true);
    command(setView(0.0, 0.0, 50.0f) + object("o1", 0.0, 0.0));
    const QPoint on = pixelOf(0.0, 0.0);
    const QPoint off(10, 10);
    ASSERT_EQ(viewer->objectLayer()->objectAt(on), "o1");
    ASSERT_TRUE(viewer->objectLayer()->objectAt(off).isEmpty());
    host->answers.clear();

    // Left click on the object, then a drag: 3100, then one 3101 with the new position.
    click(on, Qt::LeftButton);
    EXPECT_EQ(lastAnswer(), ByteBuilder().be32(3100).qstring("o1").bytes());
    mouse(QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, on + QPoint(10, 5), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, on + QPoint(20, 10), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, on + QPoint(20, 10), Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(host->answers.size(), 1);
    const QPointF moved = viewer->objectLayer()->objectGeoPosition("o1");
    EXPECT_LT(moved.x(), 0.0); // dragged down: south
    EXPECT_GT(moved.y(), 0.0); // and right: east
    EXPECT_EQ(
        lastAnswer(),
        ByteBuilder().be32(3101).qstring("o1").beF64(moved.x() * 180.0 / kPi).beF64(moved.y() * 180.0 / kPi).bytes());

    // Right click on the object and on the map.
    const QPoint at = on + QPoint(20, 10);
    click(at, Qt::RightButton);
    EXPECT_EQ(
        lastAnswer(),
        ByteBuilder().be32(3103).qstring("o1").beF64(moved.x() * 180.0 / kPi).beF64(moved.y() * 180.0 / kPi).bytes());
    const QPointF empty = viewer->projection().inverse(viewer->mapCamera().screenToWorld(off));
    click(off, Qt::RightButton);
    EXPECT_EQ(lastAnswer(),
              ByteBuilder().be32(3104).beF64(empty.x() * 180.0 / kPi).beF64(empty.y() * 180.0 / kPi).bytes());

    // A right drag that starts on the object pans the map and reports nothing.
    const QPointF centre = viewer->mapCamera().center();
    mouse(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton);
    mouse(QEvent::MouseMove, at + QPoint(30, 0), Qt::NoButton, Qt::RightButton);
    mouse(QEvent::MouseButtonRelease, at + QPoint(30, 0), Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(host->answers.isEmpty());
    EXPECT_NE(viewer->mapCamera().center(), centre);

    // Double-clicks: on the object 3102, on the map 3105.
    doubleClick(pixelOf(moved.x() * 180.0 / kPi, moved.y() * 180.0 / kPi));
    EXPECT_EQ(lastAnswer(), ByteBuilder().be32(3102).qstring("o1").bytes());
    const QPointF point = viewer->projection().inverse(viewer->mapCamera().screenToWorld(off));
    doubleClick(off);
    EXPECT_EQ(lastAnswer(),
              ByteBuilder().be32(3105).beF64(point.x() * 180.0 / kPi).beF64(point.y() * 180.0 / kPi).bytes());

    // Interactive mode off by command: the same click reports nothing.
    command(ByteBuilder().be32(3008).u8(0));
    click(off, Qt::RightButton);
    EXPECT_TRUE(host->answers.isEmpty());
}

// Not interactive: a double-click on an object follows it and shows its hint; updates of the followed object move
// the view and the hint; a double-click away stops following; the next one asks the servers about the point.
TEST_F(Viewer2D, DoubleClickFollowsShowsHintsAndQueriesTheServers)
{
    build(false);
    command(setView(0.0, 0.0, 50.0f) + object("o1", 0.0, 0.0, "first hint"));
    doubleClick(pixelOf(0.0, 0.0));
    EXPECT_EQ(viewer->followedObject(), "o1");
    EXPECT_TRUE(viewer->hintWindow()->isVisible());
    EXPECT_EQ(hintText(), "first hint");

    command(object("o1", 0.1, 0.2, "second hint"));
    const QPointF centre = viewer->projection().inverse(viewer->mapCamera().center());
    EXPECT_NEAR(centre.x() * 180.0 / kPi, 0.1, 1e-9);
    EXPECT_NEAR(centre.y() * 180.0 / kPi, 0.2, 1e-9);
    EXPECT_EQ(hintText(), "second hint");

    doubleClick(QPoint(10, 10));
    EXPECT_TRUE(viewer->followedObject().isEmpty());
    EXPECT_FALSE(viewer->hintWindow()->isVisible());

    doubleClick(QPoint(10, 10));
    EXPECT_TRUE(QTest::qWaitFor([this] { return viewer->hintWindow()->isVisible(); }, kWaitMs));
    EXPECT_TRUE(hintText().startsWith(QString::fromUtf8("Синтетическая местность"))) << hintText().toStdString();

    // With Control: the height of the point from the relief server.
    viewer->hintWindow()->hide();
    doubleClick(QPoint(10, 10), Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([this] { return viewer->hintWindow()->isVisible(); }, kWaitMs));
    EXPECT_TRUE(hintText().startsWith(QString::fromUtf8("Высота: "))) << hintText().toStdString();
    EXPECT_TRUE(hintText().endsWith(QString::fromUtf8(" м")));
    EXPECT_EQ(viewer->pendingHeightQueries(), 0);
    EXPECT_TRUE(host->answers.isEmpty());
}

TEST_F(Viewer2D, RulerAndWheel)
{
    build(false);
    command(setView(50.0, 10.0, 50.0f));
    mouse(QEvent::MouseButtonPress, QPoint(50, 50), Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_TRUE(viewer->ruler()->isActive());
    EXPECT_TRUE(frame->distLabel->isVisible());
    // Every move rewrites the distance label, no button held.
    mouse(QEvent::MouseMove, QPoint(150, 50), Qt::NoButton, Qt::NoButton);
    const QString first = frame->distLabel->text();
    EXPECT_TRUE(first.startsWith(QString::fromUtf8("Расстояние: "))) << first.toStdString();
    EXPECT_TRUE(first.endsWith(QString::fromUtf8("°")));
    mouse(QEvent::MouseMove, QPoint(150, 150), Qt::NoButton, Qt::NoButton);
    EXPECT_NE(frame->distLabel->text(), first);
    EXPECT_TRUE(frame->coordsLabel->text().startsWith(QString::fromUtf8("Координаты: ")));
    mouse(QEvent::MouseButtonPress, QPoint(150, 150), Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_FALSE(viewer->ruler()->isActive());
    EXPECT_FALSE(frame->distLabel->isVisible());

    // Wheel steps are whole 120-unit notches (eighths of a level), five times with Control.
    const struct
    {
        int delta;
        Qt::KeyboardModifiers modifiers;
        double change;
    } steps[] = {{60, Qt::NoModifier, 0.0},
                 {-119, Qt::NoModifier, 0.0},
                 {120, Qt::NoModifier, -0.125},
                 {-240, Qt::NoModifier, 0.25},
                 {120, Qt::ControlModifier, -0.625}};
    for (const auto& step : steps) {
        const double before = viewer->mapCamera().zoomLevel();
        wheel(QPoint(100, 100), step.delta, step.modifiers);
        EXPECT_NEAR(viewer->mapCamera().zoomLevel() - before, step.change, 1e-12) << step.delta;
    }
}

// Datagrams on the view's own port: each is one block, and an unknown code loses the rest of its datagram only.
TEST_F(Viewer2D, CommandDatagramsOnTheViewPort)
{
    const quint16 port = buildWithCommandPort();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(viewer->commandSocket()->state(), QAbstractSocket::BoundState);
    QUdpSocket out;
    out.writeDatagram(setView(12.0, 34.0, 10.0f) + ByteBuilder().be32(77).bytes() + setView(-5.0, -6.0, 10.0f),
                      QHostAddress(QHostAddress::LocalHost), port);
    out.writeDatagram(ByteBuilder().be32(3020), QHostAddress(QHostAddress::LocalHost), port);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !host->answers.isEmpty(); }, kWaitMs));
    const SView v = readView(host->answers.first());
    EXPECT_NEAR(v.lat, 12.0, 1e-9);
    EXPECT_NEAR(v.lon, 34.0, 1e-9);
}

// Bursts of datagrams that the view reads over several turns of its event loop, all waiting before it reads any
// (sent from its own thread): once it has read them, a set-view and a report are still read and answered. Bursts
// of every length from one to four turns' worth, since where the last turn ends decides which turn empties the
// socket.
TEST_F(Viewer2D, CommandSocketStaysReadableAfterBursts)
{
    const quint16 port = buildWithCommandPort();
    ASSERT_FALSE(HasFatalFailure());
    QUdpSocket out;
    const QHostAddress local(QHostAddress::LocalHost);
    for (int burst : {1, 4, 63, 64, 65, 100, 128, 129, 200}) {
        for (int i = 0; i < burst; ++i)
            out.writeDatagram(ByteBuilder().be32(3008).u8(0), local, port);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !viewer->commandSocket()->hasPendingDatagrams(); }, kWaitMs))
            << burst;
        QTest::qWait(20); // a few turns of the event loop with nothing to read
        host->answers.clear();
        out.writeDatagram(setView(burst * 0.1, 20.0, 10.0f) + ByteBuilder().be32(3020).bytes(), local, port);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !host->answers.isEmpty(); }, kWaitMs)) << burst;
        EXPECT_NEAR(readView(host->answers.first()).lat, burst * 0.1, 1e-9) << burst;
    }
    // The watch over the socket never had to step in.
    EXPECT_EQ(viewer->socketRevivals(), 0);
}

// Should the socket's read notifier be left off all the same (here: readyRead is held back while datagrams arrive,
// so that Qt takes them as unanswered and turns the notifier off), the view's watch reads the waiting datagrams,
// and from then on readyRead carries the datagrams again.
TEST_F(Viewer2D, CommandSocketWatchTurnsTheNotifierBackOn)
{
    const quint16 port = buildWithCommandPort();
    ASSERT_FALSE(HasFatalFailure());
    QUdpSocket out;
    const QHostAddress local(QHostAddress::LocalHost);
    QUdpSocket* socket = viewer->commandSocket();
    socket->blockSignals(true);
    out.writeDatagram(ByteBuilder().be32(3008).u8(0), local, port);
    QTest::qWait(50);
    out.writeDatagram(setView(-12.0, 20.0, 10.0f) + ByteBuilder().be32(3020).bytes(), local, port);
    // Nothing but the watch reads while readyRead is held back.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !host->answers.isEmpty(); }, kWaitMs));
    EXPECT_NEAR(readView(host->answers.first()).lat, -12.0, 1e-9);
    EXPECT_GE(viewer->socketRevivals(), 1);
    socket->blockSignals(false);
    const int revivals = viewer->socketRevivals();
    host->answers.clear();
    out.writeDatagram(setView(14.0, 20.0, 10.0f) + ByteBuilder().be32(3020).bytes(), local, port);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !host->answers.isEmpty(); }, kWaitMs));
    EXPECT_NEAR(readView(host->answers.first()).lat, 14.0, 1e-9);
    EXPECT_EQ(viewer->socketRevivals(), revivals);
}

// Reads n bytes from a peer socket while the view's events keep running.
QByteArray readSpinning(QTcpSocket& socket, int n)
{
    QByteArray out;
    const bool complete = QTest::qWaitFor(
        [&] {
            socket.waitForReadyRead(5);
            out += socket.read(n - out.size());
            return out.size() == n;
        },
        kWaitMs);
    return complete ? out : QByteArray();
}

// Serves the relief worker's requests with empty answers until a height query (mode 17) comes; returns its body.
QByteArray nextHeightQuery(QTcpSocket& socket)
{
    for (;;) {
        const QByteArray header = readSpinning(socket, 28);
        if (header.size() != 28)
            return QByteArray();
        const qint64 length = qFromLittleEndian<qint64>(header.constData() + 8);
        const quint16 mode = qFromLittleEndian<quint16>(header.constData() + 20);
        const QByteArray body = readSpinning(socket, int(length));
        if (mode == 17)
            return body;
        socket.write(answerHeader(0, 0));
    }
}

// The relief server's answers to height queries come back one by one, each to its own query; an answer with
// other than one value answers its query with nothing.
TEST_F(Viewer2D, HeightAnswersMatchTheirQueries)
{
    TestPeer relief;
    ASSERT_TRUE(writeServerIni(*dir, "relief-peer.ini", sim->port("topographic"), relief.port(), sim->port("raster")));
    build(false, 0, "relief-peer.ini");
    ASSERT_TRUE(relief.accept());
    command(
        ByteBuilder().be32(3021).qstring("first").beF64(1.0).beF64(2.0).be32(3021).qstring("second").beF64(3.0).beF64(
            4.0));
    EXPECT_EQ(viewer->pendingHeightQueries(), 2);

    const double radian = kPi / 180.0;
    EXPECT_EQ(nextHeightQuery(relief.socket()), ByteBuilder().be32(1).beF64(1.0 * radian).beF64(2.0 * radian).bytes());
    // Only one query is with the server at a time.
    EXPECT_TRUE(relief.quiet(200));
    const QByteArray two = ByteBuilder().be32(2).beF32(1.0f).beF32(2.0f);
    relief.write(answerHeader(two.size(), 1) + two);

    EXPECT_EQ(nextHeightQuery(relief.socket()), ByteBuilder().be32(1).beF64(3.0 * radian).beF64(4.0 * radian).bytes());
    const QByteArray one = ByteBuilder().be32(1).beF32(7.5f);
    relief.write(answerHeader(one.size(), 1) + one);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !host->answers.isEmpty(); }, kWaitMs));
    EXPECT_EQ(host->answers, QList<QByteArray>{ByteBuilder().be32(3021).qstring("second").beF64(7.5).bytes()});
    EXPECT_EQ(viewer->pendingHeightQueries(), 0);
}

// A height answer that comes as a list of two buffers answers its own query only (the second buffer is not the
// next query's height); a query the server keeps rejecting is sent three times and then given up, and the
// queries behind it go on.
TEST_F(Viewer2D, HeightQueriesSurviveListAnswersAndRejections)
{
    TestPeer relief;
    ASSERT_TRUE(writeServerIni(*dir, "relief-peer2.ini", sim->port("topographic"), relief.port(), sim->port("raster")));
    build(false, 0, "relief-peer2.ini");
    ASSERT_TRUE(relief.accept());
    const auto query = [](const char* id, double lat) {
        return ByteBuilder().be32(3021).qstring(id).beF64(lat).beF64(0.0).bytes();
    };
    command(query("a", 1.0) + query("b", 2.0) + query("c", 3.0));
    const double radian = kPi / 180.0;
    const auto body = [radian](double lat) { return ByteBuilder().be32(1).beF64(lat * radian).beF64(0.0).bytes(); };

    // "a": a list answer of two buffers, each a one-value height record (the second one must not reach "b").
    ASSERT_EQ(nextHeightQuery(relief.socket()), body(1.0));
    const QByteArray first = ByteBuilder().be32(1).beF32(5.0f), second = ByteBuilder().be32(1).beF32(9.0f);
    relief.write(answerHeader(first.size() + second.size(), 2));
    EXPECT_EQ(relief.writeChunk(ByteBuilder().le32(0).le32(quint32(first.size())), first).size(), 4);
    EXPECT_EQ(relief.writeChunk(ByteBuilder().le32(1).le32(quint32(second.size())), second).size(), 4);

    // "b": rejected three times (each rejection closes the connection; the worker connects again).
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return relief.accept(10); }, kWaitMs)) << attempt;
        }
        ASSERT_EQ(nextHeightQuery(relief.socket()), body(2.0)) << attempt;
        relief.write(answerHeader(0, 0, 7));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return relief.accept(10); }, kWaitMs));
    ASSERT_EQ(nextHeightQuery(relief.socket()), body(3.0));
    const QByteArray c = ByteBuilder().be32(1).beF32(7.5f);
    relief.write(answerHeader(c.size(), 1) + c);
    ASSERT_TRUE(QTest::qWaitFor([this] { return host->answers.size() >= 2; }, kWaitMs));
    EXPECT_EQ(host->answers, (QList<QByteArray>{ByteBuilder().be32(3021).qstring("a").beF64(5.0).bytes(),
                                                ByteBuilder().be32(3021).qstring("c").beF64(7.5).bytes()}));
    EXPECT_EQ(viewer->pendingHeightQueries(), 0);
}

// A flood of height queries keeps a bounded queue: the oldest waiting ones give way and are counted.
TEST_F(Viewer2D, HeightQueryQueueIsBounded)
{
    TestPeer relief; // accepts and never answers: the first query stays in flight
    ASSERT_TRUE(
        writeServerIni(*dir, "relief-silent.ini", sim->port("topographic"), relief.port(), sim->port("raster")));
    build(false, 0, "relief-silent.ini", false);
    QByteArray block;
    for (int i = 0; i < 1000; ++i)
        block += ByteBuilder().be32(3021).qstring(QString::number(i)).beF64(1.0).beF64(2.0).bytes();
    command(block);
    EXPECT_EQ(viewer->pendingHeightQueries(), CViewer2D::kHeightQueueLimit);
    EXPECT_EQ(viewer->droppedHeightQueries(), 1000 - CViewer2D::kHeightQueueLimit);
}

// The coordinate read-out shows coordinates from the start (the view's centre), and a set-view from the host
// changes it although the mouse has not moved (the cursor is not over the view here).
TEST_F(Viewer2D, CoordinateReadOutFollowsTheViewWithoutMouseMoves)
{
    build(false);
    QCursor::setPos(host->mapToGlobal(QPoint(-50, -50)));
    EXPECT_TRUE(frame->coordsLabel->text().startsWith(QStringLiteral("Координаты: ")))
        << frame->coordsLabel->text().toStdString();
    command(setView(55.75, 37.6, 20.0f));
    const QString text = frame->coordsLabel->text();
    const QChar degree(0x00B0);
    EXPECT_TRUE(text.contains(QStringLiteral("+55") + degree + QStringLiteral("45'00.00\""))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("+37") + degree + QStringLiteral("36'00.00\""))) << text.toStdString();
}

// A stream of set-view datagrams as fast as the sender can go does not stop the view from repainting (paints and
// mouse input come by the same turns of the event loop).
TEST_F(Viewer2D, KeepsRepaintingUnderADatagramFlood)
{
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = probe.localPort();
    probe.close();
    build(false, port);
    int frames = 0;
    QObject::connect(viewer, &QOpenGLWidget::frameSwapped, viewer, [&frames] { ++frames; });
    std::atomic<bool> stop{false};
    std::thread sender([&stop, port] {
        QUdpSocket socket;
        const QByteArray datagram = setView(55.75, 37.6, 20.0f);
        while (!stop.load())
            socket.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port);
    });
    QTest::qWait(300);
    frames = 0;
    QTest::qWait(1500);
    stop.store(true);
    sender.join();
    EXPECT_GE(frames, 8); // about 30 here; a socket read until empty gives 2 or fewer
}

// A host may send before it shows the view: objects and tracks sent then are all there once the view has its GL
// context, less those deleted in the meantime.
TEST_F(Viewer2D, TracksSentBeforeTheViewIsShownAreKept)
{
    build(false, 0, QString(), false);
    ASSERT_FALSE(viewer->isGLReady());
    auto track = [](const QString& id, int points) {
        ByteBuilder b;
        b.be32(3005).be32(1).qstring(id).be32(quint32(points));
        for (int i = 0; i < points; ++i) {
            leF64(b, 0.01 * i);
            leF64(b, 0.02 * i);
            b.le32(quint32(i));
        }
        return b.be32(0xFFFF0000).be32(0).bytes();
    };
    command(object("kept", 0.0, 0.0) + track("kept", 3) + track("kept", 2) + object("gone", 1.0, 1.0) + track("gone", 4)
            + ByteBuilder().be32(3002).be32(1).qstring("gone").bytes());
    showView();
    const STrack2D* kept = viewer->objectLayer()->track("kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->count, 5);
    EXPECT_EQ(viewer->objectLayer()->track("gone"), nullptr);
    EXPECT_EQ(viewer->objectLayer()->object("gone"), nullptr);
}

// Layer word: the scene gets the three opacities.
TEST_F(Viewer2D, LayerOpacities)
{
    build(false);
    command(ByteBuilder().be32(3010).be32(0x000164C8));
    EXPECT_FLOAT_EQ(viewer->scene()->topographicOpacity(), 1.0f);
    EXPECT_FLOAT_EQ(viewer->scene()->rasterOpacity(), 0.5f);
    EXPECT_FLOAT_EQ(viewer->scene()->reliefOpacity(), 0.0f);
    EXPECT_FALSE(viewer->scene()->reliefVisible());
}

// Frames copied and reused show the pixels a frame drawn in full shows: an unchanged frame, and one where an object
// moved over the map layers' copy; plain and 4-sample views.
TEST_F(Viewer2D, CopiedFramesMatchFramesDrawnInFull)
{
    const auto track = [](const QString& id) {
        ByteBuilder b;
        b.be32(3005).be32(1).qstring(id).be32(20u);
        for (int i = 0; i < 20; ++i) {
            leF64(b, 55.70 + 0.005 * i);
            leF64(b, 37.55 + 0.01 * i);
            b.le32(quint32(i));
        }
        return b.be32(0xFFFF0000).be32(0).bytes();
    };
    for (const int samples : {0, 4}) {
        SCOPED_TRACE(samples);
        showViewWithSamples(samples);
        ASSERT_FALSE(HasFatalFailure());
        command(setView(55.75, 37.6167, 20.0f) + object("a", 55.75, 37.60) + object("b", 55.70, 37.65) + track("a"));
        const quint64 generation = waitForMapLayers();
        ASSERT_FALSE(viewer->scene()->visibleVectorTiles().isEmpty());

        const auto cachedAndFull = [this] {
            viewer->setFrameCacheEnabled(true);
            viewer->grabFramebuffer();
            const QImage cached = viewer->grabFramebuffer();
            viewer->setFrameCacheEnabled(false);
            const QImage full = viewer->grabFramebuffer();
            viewer->setFrameCacheEnabled(true);
            return qMakePair(cached, full);
        };
        const auto unchanged = cachedAndFull();
        EXPECT_EQ(unchanged.first, unchanged.second);

        // One object moves: the next frame starts from the map layers' copy.
        viewer->setFrameCacheEnabled(true);
        viewer->grabFramebuffer();
        command(object("b", 55.72, 37.70));
        const QImage moved = viewer->grabFramebuffer();
        viewer->setFrameCacheEnabled(false);
        const QImage movedFull = viewer->grabFramebuffer();
        EXPECT_EQ(moved, movedFull);
        EXPECT_NE(moved, unchanged.second);
        EXPECT_FALSE(viewer->frameCacheFailed());
        if (qEnvironmentVariableIsSet("VIEWER_SCREENSHOT_DIR"))
            moved.save(QStringLiteral("%1/copied-frame-%2.png")
                           .arg(qEnvironmentVariable("VIEWER_SCREENSHOT_DIR"))
                           .arg(samples));
        ASSERT_EQ(viewer->scene()->generation(), generation) << "tiles arrived while comparing";
    }
}

// A frame where a few objects changed is the last frame's copy with those objects drawn again where they were and
// where they are: among crowded labels and figures, with a route through a moved object and a track under them, it
// equals the frame drawn in full, pixel for pixel; plain and 4-sample views.
TEST_F(Viewer2D, ObjectsDrawnAgainWhereTheyChangedMatchFramesDrawnInFull)
{
    const SCrowd picture = crowd("m");
    // What changes before each compared frame.
    const struct
    {
        const char* what;
        QByteArray change;
    } steps[] = {
        {"moved a little among the labels", figureObject("m", 55.731, 37.605, 40.0, "moving", 1, 0.5)},
        {"moved across the crowd", figureObject("m", 55.752, 37.652, 200.0, "moving", 2, 0.2)},
        {"moved out of the view", figureObject("m", 58.0, 41.0, 0.0, "moving", 0, 0.0)},
        {"back with a longer label", figureObject("m", 55.74, 37.58, 90.0, "a longer label now", 1, 1.0)},
        {"two objects changed", figureObject("m", 55.725, 37.62, 10.0, "m", 0, 0.0)
                                    + figureObject("c17", 55.745, 37.57, 300.0, "c17 moved", 2, 0.3)},
        {"a tracked object changed", figureObject("c0", 55.705, 37.545, 45.0, "tracked", 0, 0.0)},
    };
    for (const int samples : {0, 4}) {
        SCOPED_TRACE(samples);
        showViewWithSamples(samples);
        ASSERT_FALSE(HasFatalFailure());
        command(setView(55.73, 37.61, 6.0f) + picture.objects + figureObject("m", 55.73, 37.60, 0.0, "moving", 1, 0.5)
                + picture.route + picture.track);
        const quint64 generation = waitForMapLayers();
        ASSERT_FALSE(viewer->scene()->visibleVectorTiles().isEmpty());

        viewer->setFrameCacheEnabled(true);
        QImage previous = viewer->grabFramebuffer();
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            command(step.change);
            const QImage changed = viewer->grabFramebuffer();
            EXPECT_EQ(viewer->lastFrameDrawn(), CViewer2D::EFrameDrawn::ObjectChanges);
            viewer->setFrameCacheEnabled(false);
            const QImage full = viewer->grabFramebuffer();
            viewer->setFrameCacheEnabled(true);
            viewer->grabFramebuffer(); // the copies again, for the next step
            EXPECT_EQ(changed, full);
            EXPECT_NE(changed, previous);
            previous = changed;
        }
        if (qEnvironmentVariableIsSet("VIEWER_SCREENSHOT_DIR"))
            previous.save(QStringLiteral("%1/objects-changed-%2.png")
                              .arg(qEnvironmentVariable("VIEWER_SCREENSHOT_DIR"))
                              .arg(samples));
        // A new object changes the order of all: the overlay is drawn in full over the map layers' copy.
        command(object("new", 55.72, 37.59));
        const QImage added = viewer->grabFramebuffer();
        EXPECT_EQ(viewer->lastFrameDrawn(), CViewer2D::EFrameDrawn::OverlayOnMapCopy);
        viewer->setFrameCacheEnabled(false);
        EXPECT_EQ(added, viewer->grabFramebuffer());
        EXPECT_FALSE(viewer->frameCacheFailed());
        ASSERT_EQ(viewer->scene()->generation(), generation) << "tiles arrived while comparing";
    }
}

// A frame after a pan (a drag with the right button) is the last frame moved by whole pixels with the newly exposed
// part drawn, over raster, relief and vector tiles with their labels, crowded objects, a route and a track; plain and
// 4-sample views. Pixel for pixel: the kept part is the last frame moved by the pan, the exposed part is what the
// frame drawn in full for the same camera has there. The map drawn in full for a camera a whole number of pixels
// away differs from the moved one only by GPU rounding (a few pixels here and there, none in a run): no label,
// tile or object moves or changes, which the bound below checks for the frame as a whole.
TEST_F(Viewer2D, PannedFramesMatchFramesDrawnInFull)
{
    const SCrowd picture = crowd("c20");
    const QPoint grip(160, 128);
    const auto drag = [&](QPoint by) {
        mouse(QEvent::MouseButtonPress, grip, Qt::RightButton, Qt::RightButton);
        mouse(QEvent::MouseMove, grip + by, Qt::NoButton, Qt::RightButton);
        mouse(QEvent::MouseButtonRelease, grip + by, Qt::RightButton, Qt::NoButton);
    };
    // Pixels of a where they differ from b moved by offset, within region.
    const auto movedDifferences = [](const QImage& a, const QImage& b, QPoint offset, const QRegion& region) {
        int count = 0;
        for (const QRect& r : region)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    count += a.pixel(x, y) != b.pixel(x - offset.x(), y - offset.y());
        return count;
    };
    // Pans compared one after another: single pixels every way, a few pixels, a diagonal, two in a row, a wider one.
    const QList<QList<QPoint>> steps = {{QPoint(1, 0)},  {QPoint(0, 1)},  {QPoint(-1, 0), QPoint(0, -1)},
                                        {QPoint(3, -2)}, {QPoint(-7, 5)}, {QPoint(20, 0), QPoint(-2, 9)},
                                        {QPoint(0, -30)}};
    for (const int samples : {0, 4}) {
        SCOPED_TRACE(samples);
        showViewWithSamples(samples);
        ASSERT_FALSE(HasFatalFailure());
        command(setView(55.73, 37.61, 6.0f) + picture.objects + picture.route + picture.track);
        // The tiles around the view, so that no pan below waits for one.
        for (const QPoint by : {QPoint(40, 40), QPoint(-80, 0), QPoint(0, -80), QPoint(80, 0), QPoint(-40, 40)}) {
            drag(by);
            waitForMapLayers();
        }
        const quint64 generation = waitForMapLayers();
        ASSERT_FALSE(viewer->scene()->visibleVectorTiles().isEmpty());
        ASSERT_FALSE(viewer->scene()->drawer().drawnLabels().isEmpty());

        int panned = 0, frames = 0;
        viewer->setFrameCacheEnabled(true);
        QImage last = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        const QRect whole = last.rect();
        for (const QList<QPoint>& pans : steps) {
            SCOPED_TRACE(::testing::Message() << pans.first().x() << "," << pans.first().y());
            QImage moved;
            QRegion exposed;
            for (const QPoint by : pans) {
                drag(by);
                moved = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
                ++frames;
                const QRect kept = whole & whole.translated(by);
                exposed = QRegion(whole) - kept;
                if (viewer->lastFrameDrawn() == CViewer2D::EFrameDrawn::Panned) {
                    ++panned;
                    EXPECT_EQ(movedDifferences(moved, last, by, kept), 0);
                }
                last = moved;
            }
            viewer->setFrameCacheEnabled(false);
            const QImage full = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
            viewer->setFrameCacheEnabled(true);
            last = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32); // the copies again
            EXPECT_EQ(movedDifferences(moved, full, QPoint(), exposed), 0);
            const SFrameDifference d = frameDifference(moved, full);
            EXPECT_LE(d.pixels, whole.width() * whole.height() / 200) << d.text;
            EXPECT_LE(d.strong, 40) << d.text;
            EXPECT_LE(d.largestRun, 2) << d.text;
            if (d.pixels > 0 && qEnvironmentVariableIsSet("VIEWER_SCREENSHOT_DIR")) {
                const QString dir = qEnvironmentVariable("VIEWER_SCREENSHOT_DIR");
                moved.save(QStringLiteral("%1/pan-%2-%3-moved.png").arg(dir).arg(samples).arg(frames));
                full.save(QStringLiteral("%1/pan-%2-%3-full.png").arg(dir).arg(samples).arg(frames));
            }
        }
        // Labels placed alike let nearly every pan keep the last frame (a label that appears or gives way near an
        // edge makes its frame be drawn in full).
        EXPECT_GE(panned, frames - 2);
        if (qEnvironmentVariableIsSet("VIEWER_SCREENSHOT_DIR"))
            last.save(
                QStringLiteral("%1/panned-%2.png").arg(qEnvironmentVariable("VIEWER_SCREENSHOT_DIR")).arg(samples));
        EXPECT_FALSE(viewer->frameCacheFailed());
        ASSERT_EQ(viewer->scene()->generation(), generation) << "tiles arrived while comparing";
    }
}

// A host's set-views that move the camera by fractions of a pixel: each frame is the last one moved by whole pixels
// (or shown again), drawn for a camera within half a pixel of the one set, however the moves add up. Each such
// frame is what a frame drawn in full for its camera shows, and lies where a frame drawn in full for the camera set
// lies, to the nearest pixel. A change of scale, or a move beyond the pan limit, draws the frame in full.
TEST_F(Viewer2D, SubPixelSetViewsMoveTheLastFrameWithoutDrift)
{
    build(false);
    const double lat0 = 55.73, lon0 = 37.61;
    command(setView(lat0, lon0, 6.0f) + figureObject("a", 55.745, 37.57, 30.0, "north-west", 1, 0.5)
            + figureObject("b", 55.715, 37.66, 200.0, "south-east", 2, 0.3) + object("c", 55.72, 37.58)
            + crowd("c").track);
    const QPointF centre0 = viewer->mapCamera().center();
    const double upp = viewer->mapCamera().unitsPerPixel();
    // A set-view to the map point (x east, y north) camera pixels from the first centre; extent 0 keeps the scale.
    const auto setViewAt = [&](QPointF at) {
        const QPointF ll = viewer->projection().inverse(centre0 + at * upp);
        return setView(ll.x() * 180.0 / kPi, ll.y() * 180.0 / kPi, 0.0f);
    };
    // The tiles around the view, so that no move below waits for one.
    for (const QPointF at : {QPointF(-20, -20), QPointF(20, -20), QPointF(20, 20), QPointF(-20, 20), QPointF(0, 0)}) {
        command(setViewAt(at));
        waitForMapLayers();
    }
    const quint64 generation = waitForMapLayers();
    ASSERT_FALSE(viewer->scene()->visibleVectorTiles().isEmpty());
    ASSERT_FALSE(viewer->scene()->drawer().drawnLabels().isEmpty());

    // Moves of a third of a pixel or so that add up to a few pixels each way and back: each centre is at most 0.3
    // pixels from a whole number of pixels away from the first.
    const QList<QPointF> centres = {{0.3, 0.0},   {0.7, 0.2},  {1.2, -0.3},   {1.75, -0.7}, {2.3, -1.2},  {2.9, -0.8},
                                    {3.2, 0.25},  {2.8, 0.7},  {2.2, 1.3},    {1.3, 1.8},   {0.75, 2.2},  {0.25, 1.3},
                                    {-0.3, 0.75}, {-0.7, 0.2}, {-1.25, -0.3}, {-0.8, -0.7}, {-0.2, -0.3}, {0.0, 0.0}};
    viewer->setFrameCacheEnabled(true);
    viewer->grabFramebuffer();
    ASSERT_EQ(viewer->lastFrameDrawn(), CViewer2D::EFrameDrawn::Full);
    QList<QImage> moved;
    QList<QPointF> drawnAt; // where the camera each frame was drawn for lies, in the pixels of centres
    int reused = 0;
    for (const QPointF at : centres) {
        command(setViewAt(at));
        moved << viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        const CViewer2D::EFrameDrawn drawn = viewer->lastFrameDrawn();
        reused += drawn == CViewer2D::EFrameDrawn::Panned || drawn == CViewer2D::EFrameDrawn::Copied;
        drawnAt << at + (viewer->lastFrameOrigin() - viewer->mapCamera().origin()) / upp;
        EXPECT_LE(std::abs(drawnAt.last().x() - at.x()), 0.5 + 1e-6) << at.x() << "," << at.y();
        EXPECT_LE(std::abs(drawnAt.last().y() - at.y()), 0.5 + 1e-6) << at.x() << "," << at.y();
    }
    // A label that appears or gives way near an edge makes its frame be drawn in full (and the frames after it
    // are placed against that frame's camera).
    EXPECT_GE(reused, centres.size() - 2);

    // The same frames drawn in full, for the camera each was drawn for and for the camera set.
    viewer->setFrameCacheEnabled(false);
    for (int i = 0; i < centres.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << centres[i].x() << "," << centres[i].y());
        command(setViewAt(drawnAt[i]));
        const QImage same = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        const SFrameDifference d = frameDifference(moved[i], same);
        EXPECT_LE(d.pixels, same.width() * same.height() / 200) << d.text;
        EXPECT_LE(d.strong, 40) << d.text;
        EXPECT_LE(d.largestRun, 2) << d.text;
        command(setViewAt(centres[i]));
        const QImage set = viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        // Where the frame was drawn for a camera 0.3 pixels or less from the one set, it lies where the frame drawn
        // for that camera lies; it shows the same within a pixel (edges and glyphs rounded the other way).
        const QPoint shift = nearestShift(moved[i], set);
        EXPECT_LE(std::max(std::abs(shift.x()), std::abs(shift.y())), 1);
        const QPointF apart = drawnAt[i] - centres[i];
        if (std::max(std::abs(apart.x()), std::abs(apart.y())) <= 0.3 + 1e-6) {
            EXPECT_EQ(shift, QPoint(0, 0));
        }
        const SFrameDifference n = differenceWithinAPixel(moved[i], set);
        EXPECT_LE(n.strong, 100) << n.text;
        EXPECT_LE(n.largestRun, 10) << n.text;
        if (qEnvironmentVariableIsSet("VIEWER_SCREENSHOT_DIR") && i == 9) {
            const QString dir = qEnvironmentVariable("VIEWER_SCREENSHOT_DIR");
            moved[i].save(QStringLiteral("%1/subpixel-%2-moved.png").arg(dir).arg(i));
            same.save(QStringLiteral("%1/subpixel-%2-full.png").arg(dir).arg(i));
            set.save(QStringLiteral("%1/subpixel-%2-set.png").arg(dir).arg(i));
        }
    }
    ASSERT_EQ(viewer->scene()->generation(), generation) << "tiles arrived while comparing";

    // A new scale, and a move of more than the pan limit (half the view's width), are drawn in full.
    viewer->setFrameCacheEnabled(true);
    viewer->grabFramebuffer();
    command(setView(lat0, lon0, 5.0f));
    viewer->grabFramebuffer();
    EXPECT_EQ(viewer->lastFrameDrawn(), CViewer2D::EFrameDrawn::Full);
    command(setView(lat0, lon0, 6.0f));
    viewer->grabFramebuffer();
    command(setViewAt(QPointF(viewer->width() / 2 + 0.3, 0.0)));
    viewer->grabFramebuffer();
    EXPECT_EQ(viewer->lastFrameDrawn(), CViewer2D::EFrameDrawn::Full);
    EXPECT_EQ(viewer->lastFrameOrigin(), viewer->mapCamera().origin());
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
