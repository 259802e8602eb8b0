/*
 * Reads one tile by running the relief, raster and vector readers on the same stream, each
 * starting where the previous one stopped.
 */
#include "net/STileServerData.h"

#include "net/SReliefAnswer.h"
#include "net/StreamReading.h"

bool readTileServerData(QDataStream& stream, STileServerData& tile)
{
    tile = STileServerData();
    STileServerData t;
    stream >> t.key;
    bool done = mapstream::readSizedBytes(stream, t.reliefData, SReliefAnswer::kMaxDataBytes)
                && readRasterAnswer(stream, t.raster[0]) && readVector3DTile(stream, t.vector);
    // Raster 0 came before the vector tile, so this starts at 1.
    for (size_t i = 1; done && i < t.raster.size(); ++i)
        done = readRasterAnswer(stream, t.raster[i]);
    if (done)
        tile = t;
    return done;
}
