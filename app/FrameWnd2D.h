#pragma once

#include "ui_Frame2DWnd.h"

#include <QWidget>

// Frame of the 2D map view: the view's GL widget goes into mapLayout, with a distance and a coordinate read-out
// below it.
class FrameWnd2D : public QWidget, public Ui::UIFrame2DWnd
{
public:
    explicit FrameWnd2D(QWidget* parent = nullptr);
};
