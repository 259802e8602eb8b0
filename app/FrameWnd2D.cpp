/*
 * Creates the form's widgets as children of the frame, which deletes them.
 */
#include "app/FrameWnd2D.h"

FrameWnd2D::FrameWnd2D(QWidget* parent) : QWidget(parent)
{
    setupUi(this);
}
