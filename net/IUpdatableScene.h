// How the 2D tile clients deliver decoded answers to the 2D scene: each operation takes the records of one
// answer as (layer, records) pairs in answer order, holding only records that were asked for.
#pragma once

#include "net/SRasterAnswer.h"
#include "net/SReliefAnswer.h"
#include "net/SVectorAnswer.h"

#include <QList>
#include <QPair>

class IUpdatableScene
{
public:
    virtual ~IUpdatableScene() = default;

    virtual void updateVectorTiles(QList<QPair<uchar, QList<SVectorAnswer>>> tiles) { Q_UNUSED(tiles); }
    virtual void updateRasterTiles(QList<QPair<uchar, QList<SRasterAnswer>>> tiles) { Q_UNUSED(tiles); }
    virtual void updateReliefTiles(QList<QPair<uchar, QList<SReliefAnswer>>> tiles) { Q_UNUSED(tiles); }
};
