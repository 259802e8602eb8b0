#include "app/ViewFactories.h"

#include "app/FrameWnd2D.h"
#include "app/SViewServerSettings.h"
#include "net/MapServerSocket.h"
#include "view2d/CViewer2D.h"

#include <QMetaObject>
#include <QSurfaceFormat>

FrameWnd2D* createMap2DView(QWidget* host, const SMap2DViewParams& params)
{
    SViewServerSettings2D& servers = viewServerSettings2D();
    readViewServerSettings(viewConfigPath(params.appDir, params.extra), servers);
    // Only the topographic server's name is looked up here; a name that cannot be resolved keeps its text.
    const QString topographicHost = servers.topographicHost;
    resolveHostAddress(servers.topographicHost, topographicHost);

    auto* frame = new FrameWnd2D(host);

    QSurfaceFormat format;
    format.setStencilBufferSize(8);
    format.setSamples(8);
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);

    auto* viewer = new CViewer2D(format, frame, params, frame->coordsLabel, frame->distLabel);

    // A host that declares the 2D request signal and the answer slot is wired to the view; a host without them
    // (the program's own main window) is left alone, and the view takes its commands from its UDP port.
    const QMetaObject* hostMeta = host ? host->metaObject() : nullptr;
    if (hostMeta && hostMeta->indexOfSignal(QMetaObject::normalizedSignature("map2dRequest(QByteArray)")) >= 0)
        QObject::connect(host, SIGNAL(map2dRequest(QByteArray)), viewer, SLOT(onMapRequest(QByteArray)));
    if (hostMeta && hostMeta->indexOfSlot(QMetaObject::normalizedSignature("onMap2dAnswer(QByteArray)")) >= 0)
        QObject::connect(viewer, SIGNAL(mapAnswer(QByteArray)), host, SLOT(onMap2dAnswer(QByteArray)));

    frame->mapLayout->addWidget(viewer);
    return frame;
}
