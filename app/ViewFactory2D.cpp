#include "app/ViewFactories.h"

#include "app/FrameWnd2D.h"
#include "app/SViewServerSettings.h"

FrameWnd2D* createMap2DView(QWidget* host, const SMap2DViewParams& params)
{
    Q_UNUSED(host);
    readViewServerSettings(viewConfigPath(params.appDir, params.extra), viewServerSettings2D());
    // The 2D viewer is not part of this build yet: no frame, the host's window stays empty.
    return nullptr;
}
