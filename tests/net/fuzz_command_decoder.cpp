// Feeds arbitrary bytes to the 3D command stream decoder. The controller runs in controller mode with a channel
// that does not answer, so no datagram leaves the process; the scene is ready, so the model rules run too.

#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"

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
    return 0;
}
