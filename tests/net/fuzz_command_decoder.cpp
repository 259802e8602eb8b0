// Feeds arbitrary bytes to the 3D command stream decoder. The controller runs in controller mode with a channel
// that does not answer, so no datagram leaves the process; the scene is ready, so the model rules run too. The
// same bytes, cut into datagrams, go through the UDP receiver's datagram joining.

#include "net/CControlUDP.h"
#include "net/CModelKeySet.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"

#include <QCoreApplication>
#include <QWriteLocker>

#include <cstddef>
#include <cstdint>

namespace
{

SSharedCameraState& sharedState()
{
    static SSharedCameraState state;
    return state;
}

CVisualController& controller()
{
    static int argc = 1;
    static char name[] = "fuzz_command_decoder";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv); // outlives the controller's threads
    Q_UNUSED(app);
    static CVisualController* c = [] {
        auto* c = new CVisualController(QSize(320, 256), &sharedState(), QStringLiteral("."), false);
        c->setControllerMode(true);
        QMetaObject::invokeMethod(c, "onReadyChanged", Qt::DirectConnection, Q_ARG(bool, true));
        return c;
    }();
    return *c;
}

CControlUDP& receiver()
{
    static CManagedCamera camera;
    static CModelKeySet delivered;
    static CControlUDP* r = new CControlUDP(&sharedState(), &camera, &delivered);
    return *r;
}

// The datagrams of one input: the first byte gives the cut points' spacing; every camera query (1103) becomes a
// terrain query (1102) so that no answer leaves the process.
QList<QByteArray> datagramsOf(const uint8_t* data, size_t size)
{
    QList<QByteArray> out;
    if (size < 1)
        return out;
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    for (int i = 0; i + 4 <= bytes.size(); ++i)
        if (bytes.mid(i, 4) == QByteArray::fromHex("0000044f"))
            bytes[i + 3] = char(0x4e);
    const int step = 1 + data[0];
    for (int at = 0; at < bytes.size(); at += step)
        out.append(bytes.mid(at, step));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray block = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    CVisualController& c = controller();
    {
        // Each input starts from an empty object table (a table that only grows hides leaks and slows the run).
        QWriteLocker lock(&sharedState().lock);
        sharedState().objects.clear();
    }
    c.processCommands(block);
    CControlUDP& r = receiver();
    r.processDatagrams(datagramsOf(data, size));
    r.forwardedBlockDone(); // a batch passes on one block at most; nobody decodes it here
    return 0;
}
