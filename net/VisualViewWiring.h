// The connections of the 3D view: host, viewer, visual controller and scene, made in one place by the frame
// that builds the view and by the visual harness, so that both run the same wiring.
#pragma once

#include <QStringList>

class CVisualController;
class QObject;
class QThread;
struct QMetaObject;

struct SVisualViewParts
{
    // The embedding host: its map3dRequest(QByteArray) feeds the controller when it declares that signal.
    QObject* host = nullptr;
    // The 3D view's widget: mouseWheelChanged(uint,int), mousePressChanged(uint,QPoint),
    // mouseReleaseChanged(uint,QPoint), mouseMoveChanged(uint,QPoint), mouseDoubleClickChanged(uint,QPoint),
    // keyPressChanged(int), keyReleaseChanged(int), windowResized(int,int), frameStatistics(SGPUStatisticsAnswer),
    // and the slot onStatisticsRequested() (a statistics query; the next frame answers with frameStatistics).
    QObject* viewer = nullptr;
    CVisualController* controller = nullptr;
    // The scene: the slots of IVisualScene and its signals, with linkedObjectHeightChanged(qulonglong) and
    // reliefHeightUnderCameraChanged(float).
    QObject* scene = nullptr;
    // The controller's thread: when it finishes, the controller is deleted.
    QThread* controllerThread = nullptr;
};

// Makes every connection of the view (Qt's automatic connection type, so that the controller's are queued once
// it lives on its own thread). A part that is null is left out with its connections. Returns the connections
// that could not be made, each as "sender::signal -> receiver::slot", and logs each; a host without
// map3dRequest(QByteArray) is not a failure (the program's own main window has none). The scene becomes the
// controller's scene receiver (CVisualController::setSceneReceiver): call it before the controller's thread starts.
QStringList connectVisualView(const SVisualViewParts& parts);

// The same check on classes, without objects: the connections (the host's left out) that a viewer and a scene of
// these classes would not allow, described as above.
QStringList checkVisualViewClasses(const QMetaObject& viewer, const QMetaObject& scene);
