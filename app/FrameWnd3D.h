#pragma once

#include "ui_Frame3DWnd.h"

#include <QWidget>

// Frame of the 3D view: the view's GL widget goes into mapLayout.
class FrameWnd3D : public QWidget, public Ui::UIFrame3DWnd
{
    Q_OBJECT
public:
    explicit FrameWnd3D(QWidget* parent = nullptr);
};
