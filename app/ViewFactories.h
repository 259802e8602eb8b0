#pragma once

#include "app/SMapViewParams.h"

class QWidget;
class FrameWnd2D;
class FrameWnd3D;

// The exported view factories of libviewer.so: each builds its view inside the host widget and returns the
// frame widget (not yet shown), or null while the view cannot be built.
extern "C" {
__attribute__((visibility("default"))) FrameWnd2D* createMap2DView(QWidget* host, const SMap2DViewParams& params);
__attribute__((visibility("default"))) FrameWnd3D* createMap3DView(QWidget* host, const SMap3DViewParams& params);
}

// Signatures for hosts that look the factories up at run time.
using CreateMap2DViewFn = FrameWnd2D* (*)(QWidget*, const SMap2DViewParams&);
using CreateMap3DViewFn = FrameWnd3D* (*)(QWidget*, const SMap3DViewParams&);
