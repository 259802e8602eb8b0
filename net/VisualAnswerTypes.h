#pragma once

// Containers the controller and the 3D scene exchange for tiles and models.
//
// TileAnswer is a sequence of (uint8 layer id, tiles) pairs. The 3D scene's resource thread reads the same pair
// as (flag byte, tile items): the layer id is the flag (0xFF asks it to finish its GL queue after the element),
// and each STileServerData is one tile item: its key, its relief and raster data (the tile data a prepared tile
// keeps) and, inside its vector tile, the tile's object resources.
//
// Object3DAnswerData carries the model key and the model's resources. The scene reads the key as two 32-bit
// words: word 0 is the model type (widened from 16 bits), word 1 the model subtype; the first three containers
// of the resources are the model, mesh and light item lists.

#include "net/SObject3DResources.h"
#include "net/STileServerData.h"

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QVector>
#include <QtGlobal>

using TileAnswer = QVector<QPair<quint8, QVector<STileServerData>>>;
using TileRequestData = QList<QPair<quint8, QList<qint64>>>;

struct Object3DAnswerData
{
    quint16 modelType = 0;
    quint32 modelSubtype = 0;
    SObject3DResources resources;
};

// Registration under the names "TileAnswer", "TileRequestData" (with its sequential-container view) and
// "Object3DAnswerData"; each may be called more than once.
void registerTileAnswerType();
void registerTileRequestDataType();
void registerObject3DAnswerDataType();

Q_DECLARE_METATYPE(Object3DAnswerData)
