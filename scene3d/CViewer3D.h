#pragma once

#include "app/CSynchroViewer.h"
#include "net/VisualTypes.h"

#include <QPoint>
#include <QSize>
#include <QString>

#include <algorithm>
#include <functional>

class IDrawableScene;

// The OpenGL widget of the 3D view. Each paint runs the scene's frame through IDrawableScene, paints the overlay,
// spends what is left of a 14 ms budget (or, for a slower frame, a share of its time that keeps the picture's rate,
// see tileBudgetMs) on the scene's queued tiles and asks for the next tile selection; each buffer swap schedules the
// next paint, so the view draws continuously. While the camera stands still and tiles wait, paints after a drawn one
// may work on the tiles alone and keep the last picture, as long as the next frame still comes within
// kSlowestFrameIntervalMs of the last (paintsTilesOnly). Mouse and keyboard input leave as signals.
// With frame grabbing on, every finished frame is copied into the view base's read-back ring and handed out
// (frameGrabbed) three swaps later.
//
// While the view starts, the text of the start stages still running (setStartupText) is drawn over the image, which
// is plain black before the first picture. A statistics request (onStatisticsRequested) is answered with the
// statistics of the next frame (frameStatistics).
//
// Signals 0-9 and slots 10-12 in this order are part of the interface.
class CViewer3D : public CSynchroViewer
{
    Q_OBJECT

public:
    // The frame budget a paint shares between the frame and the scene's queued tiles, ms (a frame at 60 Hz).
    static constexpr double kFrameBudgetMs = 14.0;
    // Tile work stretches the interval between two frames to this at most (1.5 frames per second) while the frame
    // itself leaves room for it: the picture keeps its rate at a new place, where tiles come in numbers.
    static constexpr double kSlowestFrameIntervalMs = 1000.0 / 1.5;
    // The same while the camera moves (2 frames per second): motion wants the rate more than the finest tiles.
    static constexpr double kSlowestMovingFrameIntervalMs = 1000.0 / 2.0;
    // The most of its own time a frame slower than the budget gives the queued tiles.
    static constexpr double kTileShareOfFrame = 0.5;
    // The least of it that a frame too slow for the interval still gives them, so that tiles keep coming: a third
    // at a still camera, an eighth while it moves.
    static constexpr double kTileFloorShareOfFrame = 1.0 / 3.0;
    static constexpr double kMovingTileFloorShareOfFrame = 0.125;
    // The time a paint gives the scene's queued tiles after a frame of frameMs: what is left of the frame budget;
    // for a slower frame what is left of the slowest frame interval (kSlowestFrameIntervalMs, or
    // kSlowestMovingFrameIntervalMs for a moving camera), at most kTileShareOfFrame and at least the floor share of
    // the frame's own time. A software renderer overruns the budget with every frame; with only the rest of the
    // budget the scene would finish a single tile a frame and a still camera would wait minutes for its finest tiles.
    static double tileBudgetMs(double frameMs, bool moving = false)
    {
        const double frame = std::max(frameMs, 0.0);
        const double interval = moving ? kSlowestMovingFrameIntervalMs : kSlowestFrameIntervalMs;
        const double floor = moving ? kMovingTileFloorShareOfFrame : kTileFloorShareOfFrame;
        return std::max(kFrameBudgetMs - frame,
                        std::min(kTileShareOfFrame * frame, std::max(interval - frame, floor * frame)));
    }

    // Tile-only paints that may follow a drawn one at most (paintsTilesOnly).
    static constexpr int kTileOnlyPaintsPerFrame = 3;

    // What decides whether a paint draws a frame or works on the scene's tiles alone.
    struct SPaintSituation
    {
        bool pictureShown = false;      // a frame was drawn at the view's current size
        bool cameraStill = false;       // the scene's view and projection are those of the last frame drawn
        bool tilesWaiting = false;      // the scene has tile work waiting, and the owner lets paints do it
        bool statisticsWaiting = false; // a statistics request waits for the next frame drawn
        bool frameGrabbing = false;     // a frame sink takes every frame
        int tileOnlyPaints = 0;         // tile-only paints since the last frame drawn
        bool sceneReady = false;        // the scene has reported itself ready
        double sinceFrameMs = 0.0;      // since the last frame drawn began
        double lastFrameMs = 0.0;       // the time the last frame drawn took
    };
    // A tile-only paint: while the camera stands still and tiles wait, up to kTileOnlyPaintsPerFrame paints after
    // each drawn one draw no frame and give the tiles the time the next frame can wait (tileOnlyBudgetMs); the widget
    // keeps showing the last picture. They fill what a fast frame and its own tile work leave of
    // kSlowestFrameIntervalMs, so a still camera's tiles get more of the GUI thread while the picture is renewed at
    // 1.5 frames per second at least; a frame that takes that interval with its tile work has none after it. A
    // tile-only paint holds the GUI thread no longer than a drawn one, so a window close or a quit waits no longer.
    // A moving camera, a statistics request (answered by the next frame drawn), frame grabbing (its sink takes every
    // frame), a view without a picture at its size yet and a scene with nothing waiting draw every paint; so does a
    // scene that has reported ready: the tile work left then (forest imposters, canopy atlases) holds no readiness
    // back and is not worth the frames.
    static bool paintsTilesOnly(const SPaintSituation& s)
    {
        return s.pictureShown && s.cameraStill && s.tilesWaiting && !s.statisticsWaiting && !s.frameGrabbing
               && s.tileOnlyPaints < kTileOnlyPaintsPerFrame && !s.sceneReady
               && tileOnlyBudgetMs(s.sinceFrameMs, s.lastFrameMs) >= kFrameBudgetMs;
    }
    // The time a tile-only paint gives the tiles, sinceFrameMs after the last frame drawn began, which took frameMs:
    // what is left of kSlowestFrameIntervalMs before the next frame must begin, never more than the frame's own time.
    static double tileOnlyBudgetMs(double sinceFrameMs, double frameMs)
    {
        return std::max(0.0, std::min(std::max(frameMs, 0.0), kSlowestFrameIntervalMs - std::max(sinceFrameMs, 0.0)));
    }

    CViewer3D(const QSurfaceFormat& format, QWidget* parent);
    ~CViewer3D() override;

    // The scene's drawing interface (not owned) and whether a frame sink takes the finished frames.
    void setScene(IDrawableScene* scene) { m_scene = scene; }
    IDrawableScene* scene() const { return m_scene; }
    void setFrameGrabbing(bool on) { m_frameGrabbing = on; }
    bool frameGrabbing() const { return m_frameGrabbing; }

    // A line the view shows over its image when the 3D view cannot work (empty: none).
    void showStatus(const QString& text);
    const QString& status() const { return m_status; }
    // What the view is doing while it starts, one stage a line; read at each paint and drawn over the image at the
    // bottom of the view while it is not empty (a line set by showStatus goes first).
    void setStartupText(std::function<QString()> text) { m_startupText = std::move(text); }
    // The start text drawn by the last paint (empty: none).
    const QString& shownStartupText() const { return m_shownStartupText; }
    // Whether a paint works on the scene's pending tiles (unset: always); the view's owner holds the tiles back
    // while a start stage they depend on runs.
    void setTileWorkAllowed(std::function<bool()> allowed) { m_tileWorkAllowed = std::move(allowed); }

    // The statistics of one frame (datagram 2001): bytes 0-3 the frame's time on the GUI thread (float, ms: the
    // paint from its start to the presented image and overlay), 4-7 the GPU time of the frame (float, ms), 8-11 the
    // time since the previous frame began (float, ms; 0 for the first frame), 12-15 a flag word (bit 0: a start stage
    // still runs), value: the number of the frame (the first frame drawn is 1; tile-only paints are not counted).
    // Raw little-endian floats and words.
    static SGPUStatisticsAnswer frameStatisticsRecord(float frameMs, float gpuMs, float intervalMs, quint32 flags,
                                                      quint32 frame);
    enum EStatisticsFlag : quint32
    {
        StatisticsStarting = 1u
    };

    // The millisecond clock of the frame budget (the high-resolution clock unless a test replaces it).
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    // IViewer
    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return nullptr; }
    void auxiliaryNotify() override {}

signals:
    void mouseWheelChanged(uint but, int delta);                  // 0
    void mousePressChanged(uint but, QPoint pos);                 // 1
    void mouseReleaseChanged(uint but, QPoint pos);               // 2
    void mouseMoveChanged(uint but, QPoint pos);                  // 3
    void mouseDoubleClickChanged(uint but, QPoint pos);           // 4
    void keyPressChanged(int key);                                // 5
    void keyReleaseChanged(int key);                              // 6
    void frameStatistics(SGPUStatisticsAnswer ans);               // 7: never emitted by the viewer
    void windowResized(int w, int h);                             // 8
    void frameGrabbed(const char* pixels, int width, int height); // 9: rows of width rounded up to 32 pixels

public slots:
    void onAboutToCompose();      // 10: does nothing
    void onFrameSwapped();        // 11
    void onStatisticsRequested(); // 12: the next frame answers with frameStatistics

protected:
    void initializeScene() override;
    void resizeScene(int w, int h) override;
    void drawScene() override;

    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void paintStatus(QPainter& painter);
    void paintStartupText(QPainter& painter, const QString& text);
    bool tileWorkAllowed() const { return !m_tileWorkAllowed || m_tileWorkAllowed(); }
    SPaintSituation paintSituation(double nowMs) const;

    IDrawableScene* m_scene = nullptr;
    bool m_frameGrabbing = false;
    QString m_status;
    std::function<QString()> m_startupText;
    std::function<bool()> m_tileWorkAllowed;
    QString m_shownStartupText;
    std::function<double()> m_clock;
    bool m_statisticsRequested = false;
    quint32 m_framesPainted = 0; // frames drawn (tile-only paints do not count)
    double m_previousFrameStart = -1.0;
    double m_lastFrameMs = 0.0;
    QSize m_pictureSize;      // the view's size at the last frame drawn (invalid: none yet)
    int m_tileOnlyPaints = 0; // since the last frame drawn
};
