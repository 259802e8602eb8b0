#pragma once

#include "app/CSynchroViewer.h"
#include "net/VisualTypes.h"

#include <QPoint>
#include <QString>

#include <algorithm>
#include <functional>

class IDrawableScene;

// The OpenGL widget of the 3D view. Each paint runs the scene's frame through IDrawableScene, paints the overlay,
// spends what is left of a 14 ms budget (at least half the frame's own time, see tileBudgetMs) on the scene's queued
// tiles and asks for the next tile selection; each buffer swap schedules the next paint, so the view draws
// continuously. Mouse and keyboard input leave as signals.
// With frame grabbing on, every finished frame is copied into the view base's read-back ring and handed out
// (frameGrabbed) three swaps later.
//
// Signals 0-9 and slots 10-11 in this order are part of the interface.
class CViewer3D : public CSynchroViewer
{
    Q_OBJECT

public:
    // The frame budget a paint shares between the frame and the scene's queued tiles, ms (a frame at 60 Hz).
    static constexpr double kFrameBudgetMs = 14.0;
    // The share of its own time a frame slower than the budget still gives the queued tiles.
    static constexpr double kTileShareOfFrame = 0.5;
    // The time a paint gives the scene's queued tiles after a frame of frameMs: what is left of the frame budget,
    // but never less than a share of the frame's own time. A software renderer overruns the budget with every
    // frame; with only the rest of the budget the scene would finish a single tile a frame and a still camera
    // would wait minutes for its finest tiles.
    static double tileBudgetMs(double frameMs)
    {
        return std::max(kFrameBudgetMs - frameMs, kTileShareOfFrame * std::max(frameMs, 0.0));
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
    void onAboutToCompose(); // 10: does nothing
    void onFrameSwapped();   // 11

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

    IDrawableScene* m_scene = nullptr;
    bool m_frameGrabbing = false;
    QString m_status;
    std::function<double()> m_clock;
};
