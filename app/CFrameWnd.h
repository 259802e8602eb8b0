#pragma once

#include "ui_ViewerWnd.h"

#include <QByteArray>
#include <QWidget>

class FrameWnd2D;
class FrameWnd3D;
struct SStartupSettings;

// The program's main window: builds the configured view when it is first shown and moves itself to the
// configured position 100 ms after every show.
class CFrameWnd : public QWidget, public Ui::UIViewerWnd
{
    Q_OBJECT
public:
    explicit CFrameWnd(QWidget* parent = nullptr);

    // Builds the view chosen by the start-up settings unless it exists already.
    void createViews();

    FrameWnd2D* frame2D() const { return m_frame2D; }
    FrameWnd3D* frame3D() const { return m_frame3D; }

protected:
    void showEvent(QShowEvent* event) override;
    // The window's close ends the program: its quit deadline (when the program has one) runs from here, not from
    // the end of the event loop, which may come a slow frame later.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onMove();
    void onNewFrame(QByteArray frame);

private:
    FrameWnd2D* m_frame2D = nullptr;
    FrameWnd3D* m_frame3D = nullptr;
};

// Window flags and show call of the start-up window mode ("-F", "-S", "-TOP"); also hides the cursor for "-CUR".
void applyWindowMode(QWidget& window, const SStartupSettings& settings);
