#include "app/ViewFactories.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "net/MapServerSocket.h"

FrameWnd3D* createMap3DView(QWidget* host, const SMap3DViewParams& params)
{
    SViewServerSettings3D& servers = viewServerSettings3D();
    readViewServerSettings(viewConfigPath(params.appDir, params.extra), servers);
    // Names are looked up once, here; a name that cannot be resolved keeps its text.
    for (QString* host : {&servers.reliefHost, &servers.visualHost, &servers.rasterHost, &servers.controllerHost}) {
        const QString name = *host;
        if (!name.isEmpty())
            resolveHostAddress(*host, name);
    }
    return new FrameWnd3D(host, params);
}
