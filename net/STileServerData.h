// One 3D tile as the map servers (or the controlling host) deliver it: the element of a tile answer.
#pragma once

#include "net/SRasterAnswer.h"
#include "net/SVector3DTile.h"

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>

#include <array>

struct STileServerData
{
    qint64 key = 0;
    QByteArray reliefData;               // the relief payload (a level-0 grid or a residual stream)
    std::array<SRasterAnswer, 6> raster; // raster groups 0 to 5
    SVector3DTile vector;

    static constexpr qint64 kMinWireBytes = 8 + 4 + 6 * SRasterAnswer::kMinWireBytes + SVector3DTile::kMinWireBytes;
};

// Wire order: key, relief data (int32 n + n bytes), raster 0, vector, raster 1, raster 2 to 5.
bool readTileServerData(QDataStream& stream, STileServerData& tile);

Q_DECLARE_METATYPE(STileServerData)
