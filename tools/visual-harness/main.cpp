// visual-harness: runs the visual controller and its UDP receiver on the configured "INPORTMAP3D" port with a
// stand-in scene that prints every signal as a JSON line.
//
//   visual-harness [--app-dir DIR] [--hold-ready] [--record-interval MS] [--keepalive-interval MS] [FILE.INI]
//
// The configuration comes from the usual files: "viewer.ini" in DIR/../Ini (or FILE.INI) for the port, the
// controller mode ("-M"), interactive input ("-I") and recording ("-REC"); "pluginViewer.ini" (or "EXTRA") for
// the map servers. --hold-ready keeps the stand-in scene from reporting ready (model requests stay off).

#include "CHarnessScene.h"

#include "app/SStartupSettings.h"
#include "app/SViewServerSettings.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerVisualTypes();

    QString appDir = QCoreApplication::applicationDirPath();
    bool holdReady = false;
    int recordInterval = -1;
    int keepAliveInterval = -1;
    QStringList configArgs;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--app-dir") && i + 1 < args.size())
            appDir = args[++i];
        else if (a == QLatin1String("--hold-ready"))
            holdReady = true;
        else if (a == QLatin1String("--record-interval") && i + 1 < args.size())
            recordInterval = args[++i].toInt();
        else if (a == QLatin1String("--keepalive-interval") && i + 1 < args.size())
            keepAliveInterval = args[++i].toInt();
        else
            configArgs.append(a);
    }

    SStartupSettings& settings = startupSettings();
    settings.appDir = appDir;
    const QString configDir = QDir(appDir).filePath(QStringLiteral("../Ini"));
    if (readStartupConfig(startupConfigPath(configDir, configArgs), settings) == EConfigRead::Unreadable) {
        std::fprintf(stderr, "visual-harness: the configuration file cannot be read\n");
        return 1;
    }
    SViewServerSettings3D& servers = viewServerSettings3D();
    readViewServerSettings(viewConfigPath(appDir, settings.extra), servers);

    SSharedCameraState state;
    QThread controllerThread;
    auto* controller =
        new CVisualController(QSize(settings.windowWidth, settings.windowHeight), &state, appDir, settings.record);
    controller->setInteractive(settings.interactive);
    controller->setControllerMode(settings.controllerMode);
    controller->setReliefServer(servers.reliefHost, servers.reliefPort);
    controller->setRasterServer(servers.rasterHost, servers.rasterPort);
    controller->setVectorServer(servers.visualHost, servers.visualPort);
    controller->setControllerHost(servers.controllerHost, servers.controllerPort);
    controller->setUdpCommandPort(settings.port3D);
    if (recordInterval > 0)
        controller->setRecordInterval(recordInterval);
    if (keepAliveInterval > 0)
        controller->setKeepAliveInterval(keepAliveInterval);
    controller->moveToThread(&controllerThread);

    CHarnessScene scene(&state);
    const auto q = Qt::QueuedConnection;
    QObject::connect(controller, &CVisualController::screenSettingsChanged, &scene,
                     &CHarnessScene::onScreenSettingsChanged, q);
    QObject::connect(controller, &CVisualController::warpChanged, &scene, &CHarnessScene::onWarpChanged, q);
    QObject::connect(controller, &CVisualController::timeChanged, &scene, &CHarnessScene::onTimeChanged, q);
    QObject::connect(controller, &CVisualController::atmosphereChanged, &scene, &CHarnessScene::onAtmosphereChanged, q);
    QObject::connect(controller, &CVisualController::windChanged, &scene, &CHarnessScene::onWindChanged, q);
    QObject::connect(controller, &CVisualController::cloudChanged, &scene, &CHarnessScene::onCloudChanged, q);
    QObject::connect(controller, &CVisualController::fogChanged, &scene, &CHarnessScene::onFogChanged, q);
    QObject::connect(controller, &CVisualController::objectAnimationChanged, &scene,
                     &CHarnessScene::onObjectAnimationChanged, q);
    QObject::connect(controller, &CVisualController::objectTrackChanged, &scene, &CHarnessScene::onObjectTrackChanged,
                     q);
    QObject::connect(controller, &CVisualController::objectLabelChanged, &scene, &CHarnessScene::onObjectLabelChanged,
                     q);
    QObject::connect(controller, &CVisualController::objectSymbolGraphicsChanged, &scene,
                     &CHarnessScene::onObjectSymbolGraphicsChanged, q);
    QObject::connect(controller, &CVisualController::objectVideoFrameChanged, &scene,
                     &CHarnessScene::onObjectVideoFrameChanged, q);
    QObject::connect(controller, &CVisualController::eventLabelChanged, &scene, &CHarnessScene::onEventLabelChanged, q);
    QObject::connect(controller, &CVisualController::visualModeChanged, &scene, &CHarnessScene::onVisualModeChanged, q);
    QObject::connect(controller, &CVisualController::globalVisualSettingsChanged, &scene,
                     &CHarnessScene::onGlobalVisualSettingsChanged, q);
    QObject::connect(controller, &CVisualController::symbolLineChanged, &scene, &CHarnessScene::onSymbolLineChanged, q);
    QObject::connect(controller, &CVisualController::symbolAreaChanged, &scene, &CHarnessScene::onSymbolAreaChanged, q);
    QObject::connect(controller, &CVisualController::symbolVolumeChanged, &scene, &CHarnessScene::onSymbolVolumeChanged,
                     q);
    QObject::connect(controller, &CVisualController::cleanChanged, &scene, &CHarnessScene::onCleanChanged, q);
    QObject::connect(controller, &CVisualController::objectXmlChanged, &scene, &CHarnessScene::onObjectXmlChanged, q);
    QObject::connect(controller, &CVisualController::terrainAltitudeRequested, &scene,
                     &CHarnessScene::onTerrainAltitudeRequested, q);
    QObject::connect(controller, &CVisualController::terrainIntersectionRequested, &scene,
                     &CHarnessScene::onTerrainIntersectionRequested, q);
    QObject::connect(controller, &CVisualController::glStatisticsRequested, &scene,
                     &CHarnessScene::onGlStatisticsRequested, q);
    QObject::connect(controller, &CVisualController::tilesUpdated, &scene, &CHarnessScene::onTilesUpdated, q);
    QObject::connect(controller, &CVisualController::hdrChanged, &scene, &CHarnessScene::onHdrChanged, q);
    QObject::connect(controller, &CVisualController::sendObjectData, &scene, &CHarnessScene::onObjectDataUpdated, q);
    QObject::connect(controller, &CVisualController::requestCanceled, &scene, &CHarnessScene::onRequestCanceled, q);
    QObject::connect(controller, &CVisualController::addTime, &scene, &CHarnessScene::onAddTime, q);
    QObject::connect(controller, &CVisualController::astroChanged, &scene, &CHarnessScene::onAstroChanged, q);
    QObject::connect(controller, &CVisualController::select, &scene, &CHarnessScene::onSelect, q);
    QObject::connect(controller, &CVisualController::execRequestVector, &scene, &CHarnessScene::onModelRequested, q);

    controllerThread.start();
    // The scene's start signal and its readiness, as the real scene gives them once its GL workers are up.
    QMetaObject::invokeMethod(controller, "onStartWork", Qt::QueuedConnection);
    if (!holdReady)
        QMetaObject::invokeMethod(controller, "onReadyChanged", Qt::QueuedConnection, Q_ARG(bool, true));

    QJsonObject started;
    started.insert(QStringLiteral("event"), QStringLiteral("started"));
    started.insert(QStringLiteral("udpPort"), settings.port3D);
    started.insert(QStringLiteral("controllerMode"), settings.controllerMode);
    started.insert(QStringLiteral("record"), settings.record);
    CHarnessScene::print(started);

    const int code = app.exec();

    // The controller goes away on its own thread (it stops the UDP receiver and the workers, writes what is
    // left of the recording).
    QMetaObject::invokeMethod(
        controller, [controller] { delete controller; }, Qt::BlockingQueuedConnection);
    controllerThread.quit();
    controllerThread.wait();
    return code;
}
