#include "app/ViewFactories.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"

FrameWnd3D* createMap3DView(QWidget* host, const SMap3DViewParams& params)
{
    Q_UNUSED(host);
    readViewServerSettings(viewConfigPath(params.appDir, params.extra), viewServerSettings3D());
    // The 3D view is not part of this build yet: no frame, the host's window stays empty.
    return nullptr;
}
