// Frame time of the 2D view on this machine's GL (llvmpipe in CI): a 1280 x 720 view full of map-server-sim tiles
// with 1000 labelled objects and 100 tracks of 1000 points, beside an empty view of the same size and the objects
// with and without their labels. The full view is measured unchanged (its frame copy shown again), with one object
// moved before each frame (the frame's copy with that object drawn again where it was and where it is), with a
// host's set-view before each frame that moves the camera back and forth by about a pixel (not a whole number of
// pixels), or a few pixels one way and back by fractions of a pixel (and the same way by whole pixels: where map
// labels come and go at the edges, such frames are drawn in full), with a drag of one pixel, and drawn in full
// without frame copies. The ratios at the end ("ratio_to_empty") are each frame's time over the empty view's, from
// the medians of this run's repetitions.
// Start-up is measured first: the time to the first frame with tiles and the process's peak memory then.
//
// Run under an X server: xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_viewer2d
#include "BenchmarkRatios.h"

#include "app/SViewServerSettings.h"
#include "view2d/CGeoScene2D.h"
#include "view2d/CTileTextureCache.h"
#include "view2d/CViewer2D.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QProcess>
#include <QRegularExpression>
#include <QWheelEvent>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kLat = 55.75;
constexpr double kLon = 37.6167;
constexpr float kHalfKm = 50.0f;

QByteArray setViewBlock(double lon = kLon, double lat = kLat, float half = kHalfKm)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(3000);
    uchar raw[20];
    quint64 bits;
    std::memcpy(&bits, &lat, 8);
    qToLittleEndian(bits, raw);
    std::memcpy(&bits, &lon, 8);
    qToLittleEndian(bits, raw + 8);
    quint32 f;
    std::memcpy(&f, &half, 4);
    qToLittleEndian(f, raw + 16);
    out.writeRawData(reinterpret_cast<const char*>(raw), 20);
    return block;
}

// 1000 objects on a grid over the view, labelled or not, and tracks of 1000 points for the first 100 of them.
QByteArray picture(bool labels)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    const double spanLat = 0.8, spanLon = 2.4;
    out << qint32(3001) << qint32(1000);
    for (int i = 0; i < 1000; ++i) {
        const double lat = kLat - spanLat / 2 + spanLat * (i / 40) / 25.0;
        const double lon = kLon - spanLon / 2 + spanLon * (i % 40) / 40.0;
        out << QStringLiteral("obj%1").arg(i) << lat << lon << double(i % 360) << QStringLiteral("fighter")
            << QStringLiteral("Объект %1").arg(i) << qint32(0xFF2040C0) << QStringLiteral("hint") << qint8(1) << 1.0
            << qint32(0xFF000000) << qint32(0x4000FF00) << qint8(0) << qint32(0) << qint8(1) << qint8(0)
            << qint8(labels ? 1 : 0);
    }
    out << qint32(3005) << qint32(100);
    for (int t = 0; t < 100; ++t) {
        out << QStringLiteral("obj%1").arg(t) << qint32(1000);
        for (int p = 0; p < 1000; ++p) {
            const double lat = kLat - spanLat / 2 + spanLat * t / 100.0 + 0.02 * std::sin(p * 0.05);
            const double lon = kLon - spanLon / 2 + spanLon * p / 1000.0;
            uchar raw[20];
            quint64 bits;
            std::memcpy(&bits, &lat, 8);
            qToLittleEndian(bits, raw);
            std::memcpy(&bits, &lon, 8);
            qToLittleEndian(bits, raw + 8);
            qToLittleEndian(quint32(p * 1000), raw + 16);
            out.writeRawData(reinterpret_cast<const char*>(raw), 20);
        }
        out << qint32(0xFFFF0000) << qint32(0);
    }
    return block;
}

class CSimulator
{
public:
    CSimulator()
    {
        m_process.start(QStringLiteral(VIEWER_BIN_DIR "/map-server-sim"),
                        {"--topographic", "0", "--relief", "0", "--raster", "0", "--visual", "off"});
        QElapsedTimer clock;
        clock.start();
        QStringList lines;
        while (clock.elapsed() < 10000 && !lines.contains("ready")) {
            m_process.waitForReadyRead(100);
            while (m_process.canReadLine())
                lines << QString::fromUtf8(m_process.readLine()).trimmed();
        }
        for (const QString& line : lines)
            if (line.startsWith("listening "))
                m_ports[line.section(' ', 1, 1)] = quint16(line.section(' ', 2, 2).toUInt());
    }
    ~CSimulator()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    quint16 port(const QString& role) const { return m_ports.value(role); }

private:
    QProcess m_process;
    QMap<QString, quint16> m_ports;
};

// The view with its frame function reachable, so that a frame can be drawn and finished on demand.
class CBenchViewer : public CViewer2D
{
public:
    using CViewer2D::CViewer2D;
    void drawFrame()
    {
        makeCurrent();
        paintGL();
        glFunctions()->glFinish();
    }
};

std::unique_ptr<CBenchViewer> makeView(quint16 topographic, quint16 relief, quint16 raster)
{
    SViewServerSettings2D& servers = viewServerSettings2D();
    servers.topographicPort = topographic;
    servers.reliefPort = relief;
    servers.rasterPort = raster;
    QSurfaceFormat format;
    format.setStencilBufferSize(8);
    format.setSamples(8);
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    auto view = std::make_unique<CBenchViewer>(format, nullptr, SMap2DViewParams{}, nullptr, nullptr);
    view->resize(kWidth, kHeight);
    view->show();
    QElapsedTimer clock;
    clock.start();
    while (!view->isGLReady() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    view->onMapRequest(setViewBlock());
    return view;
}

// Command 3001 for one object of the picture, at a position of its own.
QByteArray oneObject(int i, double lat, double lon)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(3001) << qint32(1) << QStringLiteral("obj%1").arg(i) << lat << lon << double(i % 360)
        << QStringLiteral("fighter") << QStringLiteral("Объект %1").arg(i) << qint32(0xFF2040C0)
        << QStringLiteral("hint") << qint8(1) << 1.0 << qint32(0xFF000000) << qint32(0x4000FF00) << qint8(0)
        << qint32(0) << qint8(1) << qint8(0) << qint8(1);
    return block;
}

// One frame drawn and finished.
void frame(CBenchViewer& view)
{
    view.drawFrame();
}

// What changes before each frame of a full view.
enum class EChange
{
    None,
    OneObject,
    Camera,   // a set-view a pixel's worth of longitude away (not a whole number of pixels)
    SubPixel, // set-views by fractions of a pixel, a few pixels one way and back
    Sweep,    // set-views to the whole pixels nearest to those of SubPixel (the same way, by whole pixels)
    Pan       // a drag with the right button by one pixel
};

// The set-view to the centre x pixels east and y pixels north of the view's centre now, keeping the scale.
QByteArray setViewPixelsAway(CBenchViewer& view, double x, double y)
{
    const CGeoCamera2D& camera = view.mapCamera();
    const double upp = camera.unitsPerPixel();
    const QPointF latLon = view.projection().inverse(camera.center() + QPointF(x * upp, y * upp));
    return setViewBlock(latLon.y() * 180.0 / M_PI, latLon.x() * 180.0 / M_PI, 0.0f);
}

void runFrames(benchmark::State& state, CBenchViewer& view, double* frameMs, EChange change = EChange::None)
{
    QElapsedTimer clock;
    qint64 nanoseconds = 0;
    qint64 frames = 0;
    qint64 fullFrames = 0;
    // Two places of object 500 and two camera centres a pixel apart (the tiles stay the same).
    const QByteArray objectAt[2] = {oneObject(500, kLat, kLon), oneObject(500, kLat + 0.01, kLon + 0.01)};
    const double pixelLon = 2.0 * kHalfKm / 111.32 / std::cos(kLat * M_PI / 180.0) / kHeight;
    const QByteArray cameraAt[2] = {setViewBlock(kLon), setViewBlock(kLon + pixelLon)};
    // Steps of 0.37 pixels east and 0.23 north, eight one way, eight back; and the same by whole pixels.
    QVector<QByteArray> subPixelAt, sweepAt;
    for (int i = 0; i < 16; ++i) {
        const int step = i < 8 ? i + 1 : 15 - i;
        subPixelAt << setViewPixelsAway(view, 0.37 * step, 0.23 * step);
        sweepAt << setViewPixelsAway(view, std::round(0.37 * step), std::round(0.23 * step));
    }
    const QPointF grip(kWidth / 2.0, kHeight / 2.0);
    const auto mouse = [&view](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, QPointF(view.mapToGlobal(at.toPoint())), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
    };
    if (change == EChange::Pan)
        mouse(QEvent::MouseButtonPress, grip, Qt::RightButton, Qt::RightButton);
    for (auto _ : state) {
        clock.start();
        if (change == EChange::OneObject)
            view.onMapRequest(objectAt[frames % 2]);
        else if (change == EChange::Camera)
            view.onMapRequest(cameraAt[frames % 2]);
        else if (change == EChange::SubPixel)
            view.onMapRequest(subPixelAt[int(frames % 16)]);
        else if (change == EChange::Sweep)
            view.onMapRequest(sweepAt[int(frames % 16)]);
        else if (change == EChange::Pan)
            mouse(QEvent::MouseMove, grip + QPointF(frames % 2 == 0 ? 1.0 : 0.0, 0.0), Qt::NoButton, Qt::RightButton);
        frame(view);
        nanoseconds += clock.nsecsElapsed();
        ++frames;
        fullFrames += view.lastFrameDrawn() == CViewer2D::EFrameDrawn::Full;
    }
    if (change == EChange::Pan)
        mouse(QEvent::MouseButtonRelease, grip, Qt::RightButton, Qt::NoButton);
    *frameMs = frames ? double(nanoseconds) / double(frames) / 1e6 : 0.0;
    state.counters["frame_ms"] = *frameMs;
    // The share of the frames drawn in full (map layers and objects).
    state.counters["full_share"] = frames ? double(fullFrames) / double(frames) : 0.0;
}

// tiles: the map servers are the simulator (else no tiles); objects: the 1000 objects and 100 tracks; labels: the
// objects show their labels; copies: frames are copied and reused; change: what changes before each frame.
void runView(benchmark::State& state, bool tiles, bool objects, bool labels = true, bool copies = false,
             EChange change = EChange::None)
{
    std::unique_ptr<CSimulator> sim;
    if (tiles)
        sim = std::make_unique<CSimulator>();
    auto view =
        tiles ? makeView(sim->port("topographic"), sim->port("relief"), sim->port("raster")) : makeView(1, 1, 1);
    // Let the tiles of the view arrive: until the drawn vector tiles stop changing for a second.
    QElapsedTimer clock, quiet;
    clock.start();
    quiet.start();
    int vectorTiles = -1;
    while (tiles && clock.elapsed() < 20000 && quiet.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        frame(*view);
        const int now = view->scene()->visibleVectorTiles().size();
        if (now != vectorTiles) {
            vectorTiles = now;
            quiet.start();
        }
    }
    if (objects)
        view->onMapRequest(picture(labels));
    view->setFrameCacheEnabled(copies);
    for (int i = 0; i < 3; ++i)
        frame(*view);
    double frameMs = 0.0;
    runFrames(state, *view, &frameMs, change);
    if (tiles)
        state.counters["vector_tiles"] = vectorTiles;
}

// The process's peak resident memory in MiB (0 where it cannot be read).
double peakResidentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0.0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0.0;
}

// Start-up: from making the view (its servers running) to GL ready and to the first frame that shows vector tiles,
// and the process's peak memory after it.
void BM_StartUpToFirstTiles(benchmark::State& state)
{
    CSimulator sim;
    double readyMs = 0.0, tilesMs = 0.0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto view = makeView(sim.port("topographic"), sim.port("relief"), sim.port("raster"));
        readyMs += double(clock.nsecsElapsed()) / 1e6;
        while (clock.elapsed() < 20000 && view->scene()->visibleVectorTiles().isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            frame(*view);
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        tilesMs += ms;
        state.SetIterationTime(ms / 1e3);
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
    // Means over the iterations, as the time beside them is.
    state.counters["gl_ready_ms"] = benchmark::Counter(readyMs, benchmark::Counter::kAvgIterations);
    state.counters["first_tiles_ms"] = benchmark::Counter(tilesMs, benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_mib"] = peakResidentMiB();
}

// Spins the event loop and draws frames until the raster layer shows its wanted level everywhere (or 30 s pass);
// false on the time-out.
bool waitForRasterLevel(CBenchViewer& view)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        frame(view);
        const CTileTextureCache* raster = view.scene()->rasterTiles();
        if (raster && raster->complete())
            return true;
        if (clock.elapsed() > 30000)
            return false;
    }
}

// A place of its own for each iteration, so that no tile of it is cached yet.
QByteArray newPlace(int iteration, float halfKm)
{
    return setViewBlock(10.0 + 7.3 * iteration, 20.0 + 2.9 * (iteration % 9), halfKm);
}

// From a command to the first frame that shows the wanted raster level everywhere, at a place of its own each time:
// a set-view (3000) there at a 5 km half-extent, or (wheel) a wheel turn of eight steps towards the user (one level
// in) at the view's centre after the view has settled there at 20 km.
void measureRasterLevel(benchmark::State& state, bool wheel)
{
    CSimulator sim;
    auto view = makeView(sim.port("topographic"), sim.port("relief"), sim.port("raster"));
    waitForRasterLevel(*view);
    int iteration = 0;
    double worstMs = 0.0;
    for (auto _ : state) {
        if (wheel) {
            state.PauseTiming();
            view->onMapRequest(newPlace(++iteration, 20.0f));
            waitForRasterLevel(*view);
            state.ResumeTiming();
        }
        QElapsedTimer clock;
        clock.start();
        if (wheel) {
            const QPointF centre(kWidth / 2.0, kHeight / 2.0);
            QWheelEvent turn(centre, QPointF(view->mapToGlobal(centre.toPoint())), QPoint(), QPoint(0, -8 * 120),
                             Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(view.get(), &turn);
        } else {
            view->onMapRequest(newPlace(++iteration, 5.0f));
        }
        if (!waitForRasterLevel(*view))
            state.SkipWithError("the raster level did not arrive within 30 s");
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["worst_ms"] = worstMs;
}

void BM_RasterLevelAfterSetView(benchmark::State& state)
{
    measureRasterLevel(state, false);
}
void BM_RasterLevelAfterWheelZoom(benchmark::State& state)
{
    measureRasterLevel(state, true);
}

void BM_EmptyView(benchmark::State& state)
{
    runView(state, false, false);
}
void BM_TilesOnly(benchmark::State& state)
{
    runView(state, true, false);
}
void BM_ObjectsOnly(benchmark::State& state)
{
    runView(state, false, true);
}
void BM_ObjectsWithoutLabels(benchmark::State& state)
{
    runView(state, false, true, false);
}
void BM_FullViewDrawnInFull(benchmark::State& state)
{
    runView(state, true, true);
}
void BM_FullViewUnchanged(benchmark::State& state)
{
    runView(state, true, true, true, true);
}
void BM_FullViewOneObjectMoved(benchmark::State& state)
{
    runView(state, true, true, true, true, EChange::OneObject);
}
void BM_FullViewCameraMoved(benchmark::State& state)
{
    runView(state, true, true, true, true, EChange::Camera);
}
void BM_FullViewSubPixelSetViews(benchmark::State& state)
{
    runView(state, true, true, true, true, EChange::SubPixel);
}
void BM_FullViewWholePixelSetViews(benchmark::State& state)
{
    runView(state, true, true, true, true, EChange::Sweep);
}
void BM_FullViewPannedAPixel(benchmark::State& state)
{
    runView(state, true, true, true, true, EChange::Pan);
}
} // namespace

BENCHMARK(BM_StartUpToFirstTiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RasterLevelAfterSetView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_RasterLevelAfterWheelZoom)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_EmptyView)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ObjectsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ObjectsWithoutLabels)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewDrawnInFull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewOneObjectMoved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewCameraMoved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewSubPixelSetViews)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewWholePixelSetViews)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FullViewPannedAPixel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Each frame's wall time over the empty view's (both drawn and finished, medians of the repetitions).
    const auto toEmpty = [](const char* what, const char* benchmark, double goal) {
        return benchratio::SRatio{std::string("ratio_to_empty: ") + what, benchmark, "BM_EmptyView", goal};
    };
    return benchratio::runBenchmarks(argc, argv,
                                     {toEmpty("tiles only", "BM_TilesOnly", 0.0),
                                      toEmpty("objects only", "BM_ObjectsOnly", 0.0),
                                      toEmpty("objects without labels", "BM_ObjectsWithoutLabels", 0.0),
                                      toEmpty("full view drawn in full", "BM_FullViewDrawnInFull", 0.0),
                                      toEmpty("full view unchanged", "BM_FullViewUnchanged", 3.0),
                                      toEmpty("one object moved", "BM_FullViewOneObjectMoved", 10.0),
                                      toEmpty("set-view about a pixel away", "BM_FullViewCameraMoved", 10.0),
                                      toEmpty("set-views by fractions of a pixel", "BM_FullViewSubPixelSetViews", 0.0),
                                      toEmpty("the same by whole pixels", "BM_FullViewWholePixelSetViews", 0.0),
                                      toEmpty("panned a pixel", "BM_FullViewPannedAPixel", 0.0)});
}
