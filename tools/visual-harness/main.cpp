// visual-harness: runs the visual controller and its UDP receiver on the configured "INPORTMAP3D" port with a
// stand-in scene that prints every signal as a JSON line.
//
//   visual-harness [--app-dir DIR] [--hold-ready] [--record-interval MS] [--keepalive-interval MS]
//                  [--terrain-height METRES] [FILE.INI]
//
// The configuration comes from the usual files: "viewer.ini" in DIR/../Ini (or FILE.INI) for the port, the
// controller mode ("-M"), interactive input ("-I") and recording ("-REC"); "pluginViewer.ini" (or "EXTRA") for
// the map servers. --hold-ready keeps the stand-in scene from reporting ready (model requests stay off);
// --terrain-height makes it answer terrain altitude queries over flat terrain at that height.

#include "CHarnessScene.h"

#include "app/SStartupSettings.h"
#include "app/SViewServerSettings.h"
#include "net/CVisualController.h"
#include "net/SSharedCameraState.h"
#include "net/VisualViewWiring.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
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
    bool flatTerrain = false;
    float terrainHeight = 0.0f;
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
        else if (a == QLatin1String("--terrain-height") && i + 1 < args.size()) {
            flatTerrain = true;
            terrainHeight = args[++i].toFloat();
        }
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
    if (flatTerrain)
        scene.setFlatTerrain(terrainHeight);
    CHarnessViewer viewer;
    SVisualViewParts parts;
    parts.host = &app; // no map3dRequest: left out, as for the program's own main window
    parts.viewer = &viewer;
    parts.controller = controller;
    parts.scene = &scene;
    parts.controllerThread = &controllerThread;
    const QStringList failed = connectVisualView(parts);
    // Beyond the view's wiring: what the harness prints besides the scene's slots.
    QObject::connect(controller, &CVisualController::glStatisticsRequested, &scene,
                     &CHarnessScene::onGlStatisticsRequested);
    QObject::connect(controller, &CVisualController::execRequestVector, &scene, &CHarnessScene::onModelRequested);

    controllerThread.start();
    // The scene's start signal and its readiness, as the real scene gives them once its GL workers are up.
    emit scene.startWork();
    if (!holdReady)
        emit scene.readyChanged(true);

    QJsonObject started;
    started.insert(QStringLiteral("event"), QStringLiteral("started"));
    started.insert(QStringLiteral("udpPort"), settings.port3D);
    started.insert(QStringLiteral("controllerMode"), settings.controllerMode);
    started.insert(QStringLiteral("record"), settings.record);
    started.insert(QStringLiteral("failedConnections"), QJsonArray::fromStringList(failed));
    CHarnessScene::print(started);

    const int code = app.exec();

    // The controller goes away when its thread finishes (it stops the UDP receiver and the workers and writes what
    // is left of the recording), through the wiring's finished() -> deleteLater().
    controllerThread.quit();
    controllerThread.wait();
    return code;
}
