// Fuzz target for the 2D tile answers, the request body reader and the model answer: the first byte selects
// the parser, the rest is the answer body.
#include "net/CSceneClient.h"
#include "net/SObject3DResources.h"
#include "net/TileCodec.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace
{
class NullScene : public IUpdatableScene
{};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), int(size - 1));
    static NullScene scene;
    switch (data[0] % 6) {
    case 0: {
        // The client only keeps requested keys: ask for a few so that records also get through to the scene.
        CVectorClient client(&scene, 25);
        client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {0, 1, 2}}, {1, {0, 1}}});
        client.processAnswer(body);
        break;
    }
    case 1: {
        CReliefClient client(&scene, 18);
        client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {0, 1, 2}}, {1, {0, 1}}});
        client.processAnswer(body);
        break;
    }
    case 2: {
        CRasterClient<51> client(&scene, 21);
        client.requestTiles(QList<QPair<uchar, QList<quint64>>>{{0, {0, 1, 2}}, {1, {0, 1}}});
        client.processAnswer(body);
        break;
    }
    case 3: {
        // The 3D raster answer: six layer lists, then the time stamp.
        QDataStream stream(body);
        mapstream::prepare(stream);
        RasterGroups groups;
        double stamp = 0;
        readRasterGroups(stream, groups, stamp);
        break;
    }
    case 4: {
        SModelAnswer answer;
        readModelAnswer(body, answer);
        break;
    }
    default: {
        TileKeyRequest request;
        readTileRequest(body, request);
        break;
    }
    }
    return 0;
}
