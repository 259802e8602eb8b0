#pragma once

#include "ui_HintWnd.h"

#include <QPoint>
#include <QString>
#include <QWidget>

// Small information window of the 2D view (a tool window that stays on top).
class CHintWnd : public QWidget, public Ui::UIHintWnd
{
    Q_OBJECT
public:
    explicit CHintWnd(QWidget* parent = nullptr);

    // Sets the HTML content; a hidden window is moved to the position and shown, a visible one keeps its place.
    void showHint(const QPoint& position, const QString& html);
};
