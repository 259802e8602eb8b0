#pragma once

#include "ui_HintWnd.h"

#include <QPoint>
#include <QString>
#include <QWidget>

// Small information window of the 2D view (a tool window that stays on top).
//
// Its texts come from the network (object hints from the host, object information from the topographic server):
// they are shown as HTML, but nothing they name is loaded (no file, no URL: images show as empty boxes, style
// sheets are ignored, links do not navigate), and a text longer than kMaxTextLength characters is cut there.
class CHintWnd : public QWidget, public Ui::UIHintWnd
{
    Q_OBJECT
public:
    static constexpr int kMaxTextLength = 65536;

    explicit CHintWnd(QWidget* parent = nullptr);

    // Sets the HTML content; a hidden window is moved to the position and shown, a visible one keeps its place.
    void showHint(const QPoint& position, const QString& html);
};
