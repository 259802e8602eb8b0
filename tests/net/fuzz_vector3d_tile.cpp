// Fuzz target for the 3D vector answer (layer list of vector tiles and the time stamp), the relief answer and
// the tile records of the controller link; the first byte selects the parser.
#include "net/TileCodec.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QDataStream stream(body);
    mapstream::prepare(stream);
    double stamp = 0;
    switch (data[0] % 3) {
    case 0: {
        TileLayerList<SVector3DTile> layers;
        if (readTileLayerListWithTime(stream, layers, stamp))
            for (auto& layer : layers)
                for (auto& tile : layer.second)
                    moveVectorTileObjects(tile, nullptr);
        break;
    }
    case 1: {
        TileLayerList<SReliefAnswer> layers;
        readTileLayerListWithTime(stream, layers, stamp);
        break;
    }
    default: {
        TileLayerList<STileServerData> layers;
        readTileLayerList(stream, layers);
        break;
    }
    }
    return 0;
}
