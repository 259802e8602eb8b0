// Feeds arbitrary bytes to the controller link as an initial package, as a host message, and to the tile
// service as relief, raster and vector answers of a pending request. The link's socket is never connected.

#include "net/CControllerLink.h"
#include "net/CControllerTileService.h"
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstddef>
#include <cstdint>

namespace
{

struct Fixture
{
    Fixture() : tiles(&delivered, &requested, &outstanding), link(&socket, &state, &camera, &channel, &tiles) {}

    QTcpSocket socket;
    SSharedCameraState state;
    CManagedCamera camera;
    SWarpChannel channel;
    CModelKeySet delivered;
    QSet<SModelKey> requested;
    QSet<SModelKey> outstanding;
    CControllerTileService tiles;
    CControllerLink link;
};

Fixture& fixture()
{
    static int argc = 1;
    static char name[] = "fuzz_controller_link";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    Q_UNUSED(app);
    static Fixture* f = new Fixture;
    return *f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& f = fixture();
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    f.link.processPackage(bytes);
    f.link.processMessage(bytes);

    // A pending request whose three answers are the input followed by the request's time stamp.
    CControllerTileService tiles(&f.delivered, &f.requested, &f.outstanding);
    QByteArray body;
    QObject::connect(&tiles, &CControllerTileService::execRequestRelief, [&](uchar, QByteArray b) { body = b; });
    tiles.requestFromServers(TileRequestData{qMakePair(quint8(1), QList<qint64>{1, 2})});
    const QByteArray answer = QByteArray(bytes).append(body.right(8));
    tiles.reliefAnswer(6, answer);
    tiles.rasterAnswer(51, answer);
    tiles.vectorAnswer(5, answer);
    tiles.vectorAnswer(66, bytes);
    tiles.vectorAnswer(0, bytes);
    return 0;
}
