// What the 2D viewer offers the 2D scene: requests for vector, relief and raster tiles, as wanted keys per layer.
// Every operation has an empty default body.
#pragma once

#include <QList>
#include <QPair>
#include <QSet>

class ISceneClientManager
{
public:
    virtual ~ISceneClientManager() = default;

    virtual void requestVectorTiles(QList<QPair<uchar, QSet<quint64>>> tiles) { Q_UNUSED(tiles); }
    virtual void requestReliefTiles(QList<QPair<uchar, QList<quint64>>> tiles) { Q_UNUSED(tiles); }
    virtual void requestRasterTiles(QList<QPair<uchar, QList<quint64>>> tiles) { Q_UNUSED(tiles); }
};
