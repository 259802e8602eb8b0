// A 2D scene of an embedding host that the 3D view draws as an overlay (IUpdatableVisualScene::attachOverlayScene).
// What the scene draws and what its items mean is the host's; the 3D view calls these operations on the GUI thread
// with its GL context current.
#pragma once

#include "geo/Matrix4x4D.h"

#include <QList>
#include <QPair>
#include <QRectF>
#include <QtGlobal>

class QOpenGLFunctions_4_5_Compatibility;

// One item of the overlay: its number and its geometry. Drawn per viewport, the geometry is the viewport rectangle
// in the scene's 2D units; drawn over the 3D image, its x and y are two angles in tenths of a degree (x about the
// vertical axis, y about the horizontal one) that place the item in the 3D view.
struct SOverlayItem
{
    quint16 number = 0;
    QRectF geometry;
};

class IOverlayScene2D
{
public:
    virtual ~IOverlayScene2D() = default;

    virtual void setMatrices(const Matrix4x4D& projection, const Matrix4x4D& view) = 0;
    virtual void setPixelsPerUnit(double x, double y) = 0;
    virtual void initialize(const QPair<double, double>& size, QOpenGLFunctions_4_5_Compatibility* gl) = 0;
    virtual float valueForId(int id) = 0;
    virtual QList<SOverlayItem> itemsForId(int id) = 0;
    virtual void drawItem(int id, quint16 item) = 0;
};
