#include "app/FrameWnd3D.h"

FrameWnd3D::FrameWnd3D(QWidget* parent) : QWidget(parent)
{
    setupUi(this);
}
