/*
 * Connects the parts of a 3D view from one table that holds signal and slot signatures as text.
 * connectVisualView walks the table from top to bottom, turns the two ends of a row into objects,
 * looks both signatures up in their meta-objects and connects the pair, collecting a text for a
 * row that fails. checkVisualViewClasses walks the same table with class meta-objects, so that a
 * mismatch can be found before a view is built. Both leave the decision to methodsOf and the
 * wording to describe, so a mismatch reads the same from either.
 */
#include "net/VisualViewWiring.h"

#include "net/CVisualController.h"

#include <QDebug>
#include <QMetaMethod>
#include <QMetaObject>
#include <QThread>

namespace
{

// The ends a table row can name. objectOf and classOf each switch over these values, so a new one
// needs a case in both: without it the lookup gives null, and its rows are passed over as if the
// part had been left out.
enum Part
{
    Host,
    Viewer,
    Controller,
    Scene,
    ControllerThread
};

// One row of the table. The compiler doesn't check the signatures, so a renamed slot or a changed
// argument type shows only when methodsOf looks the row up at run time.
struct SConnection
{
    Part sender;
    // Plain signature, without Qt's SIGNAL() or SLOT() macro: those put a code digit in front of
    // the text, and the meta-object lookups would not find it.
    const char* signal;
    Part receiver;
    const char* slot;
};

// sender, signal, receiver, slot: the view's connections in the order they are made.
constexpr SConnection kConnections[] = {
    {Host, "map3dRequest(QByteArray)", Controller, "onMapRequest(QByteArray)"},
    {Viewer, "mouseWheelChanged(uint,int)", Controller, "onChangeMouseWheel(uint,int)"},
    {Viewer, "mousePressChanged(uint,QPoint)", Controller, "onChangeMousePress(uint,QPoint)"},
    {Viewer, "mouseReleaseChanged(uint,QPoint)", Controller, "onChangeMouseRelease(uint,QPoint)"},
    {Viewer, "mouseMoveChanged(uint,QPoint)", Controller, "onChangeMouseMove(uint,QPoint)"},
    {Viewer, "mouseDoubleClickChanged(uint,QPoint)", Controller, "onChangeMouseDoubleClick(uint,QPoint)"},
    {Viewer, "keyPressChanged(int)", Controller, "onChangeKeyPress(int)"},
    {Viewer, "keyReleaseChanged(int)", Controller, "onChangeKeyRelease(int)"},
    {Viewer, "windowResized(int,int)", Controller, "onWindowResized(int,int)"},
    {Scene, "startWork()", Controller, "onStartWork()"},
    {Controller, "warpChanged(SWarpChannel)", Scene, "onWarpChanged(SWarpChannel)"},
    {Controller, "timeChanged(SVisualTime)", Scene, "onTimeChanged(SVisualTime)"},
    {Controller, "screenSettingsChanged(SVisualScreen)", Scene, "onScreenSettingsChanged(SVisualScreen)"},
    {Controller, "atmosphereChanged(SVisualAtmosphere)", Scene, "onAtmosphereChanged(SVisualAtmosphere)"},
    {Controller, "windChanged(QList<SVisualWind>)", Scene, "onWindChanged(QList<SVisualWind>)"},
    {Controller, "cloudChanged(QList<SVisualCloud>)", Scene, "onCloudChanged(QList<SVisualCloud>)"},
    {Controller, "fogChanged(QList<SVisualFog>)", Scene, "onFogChanged(QList<SVisualFog>)"},
    {Controller, "sendObjectData(Object3DAnswerData)", Scene, "onObjectDataUpdated(Object3DAnswerData)"},
    {Controller, "objectAnimationChanged(SVisualObjectHead,QByteArray)", Scene,
     "onObjectAnimationChanged(SVisualObjectHead,QByteArray)"},
    {Controller, "objectTrackChanged(qulonglong,QVector<SVisualObjectTrackPoint>,SVisualObjectTrackSettings)", Scene,
     "onObjectTrackChanged(qulonglong,QVector<SVisualObjectTrackPoint>,SVisualObjectTrackSettings)"},
    {Controller, "objectLabelChanged(qulonglong,QStringList,SVisualObjectLabelSettings)", Scene,
     "onObjectLabelChanged(qulonglong,QStringList,SVisualObjectLabelSettings)"},
    {Controller, "objectSymbolGraphicsChanged(qulonglong,SVisualObjectSymbolGraphicsSettings)", Scene,
     "onObjectSymbolGraphicsChanged(qulonglong,SVisualObjectSymbolGraphicsSettings)"},
    {Controller, "objectVideoFrameChanged(qulonglong,SVisualObjectVideoFrameSettings,QByteArray)", Scene,
     "onObjectVideoFrameChanged(qulonglong,SVisualObjectVideoFrameSettings,QByteArray)"},
    {Controller, "eventLabelChanged(SVisualPoint,QStringList,QColor)", Scene,
     "onEventLabelChanged(SVisualPoint,QStringList,QColor)"},
    {Controller, "visualModeChanged(SVisualMode)", Scene, "onVisualModeChanged(SVisualMode)"},
    {Controller, "globalVisualSettingsChanged(GlobalVisualSettings)", Scene,
     "onGlobalSettingsChanged(GlobalVisualSettings)"},
    {Controller, "symbolLineChanged(QList<SSymbolFigure>)", Scene, "onSymbolLineChanged(QList<SSymbolFigure>)"},
    {Controller, "symbolAreaChanged(QList<SSymbolFigure>)", Scene, "onSymbolAreaChanged(QList<SSymbolFigure>)"},
    {Controller, "symbolVolumeChanged(QList<SSymbolFigure>)", Scene, "onSymbolVolumeChanged(QList<SSymbolFigure>)"},
    {Controller, "cleanChanged(SVisualClean)", Scene, "onCleanChanged(SVisualClean)"},
    {Controller, "objectXmlChanged(ushort,QString)", Scene, "onObjectXmlChanged(ushort,QString)"},
    {Scene, "objectDamaged(qulonglong)", Controller, "onObjectDamaged(qulonglong)"},
    {Controller, "terrainAltitudeRequested(SVisualTerrainAltitudeRequest)", Scene,
     "onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest)"},
    {Controller, "terrainIntersectionRequested(SVisualTerrainIntersectionRequest)", Scene,
     "onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest)"},
    {Scene, "startIntroAnimation()", Controller, "onStartIntroAnimation()"},
    {Scene, "terrainRequestAnswered(SVisualTerrainAnswer)", Controller,
     "onTerrainRequestAnswered(SVisualTerrainAnswer)"},
    {Scene, "reliefHeightUnderCameraChanged(float)", Controller, "onReliefHeightUnderCameraChanged(float)"},
    {Scene, "screenRayIntersectionRequestAnswered(Vector3D)", Controller,
     "onScreenRayIntersectionRequestAnswered(Vector3D)"},
    {Controller, "tilesUpdated(TileAnswer)", Scene, "onTilesUpdated(TileAnswer)"},
    {Scene, "tileDataRequested(TileRequestData)", Controller, "onTileDataRequested(TileRequestData)"},
    {Controller, "hdrChanged(float)", Scene, "onHdrChanged(float)"},
    {Scene, "hdrChanged(float)", Controller, "onHdrChanged(float)"},
    {Scene, "readyChanged(bool)", Controller, "onReadyChanged(bool)"},
    {Scene, "linkedObjectHeightChanged(qulonglong)", Controller, "onLinkedObjectHeightChanged(qulonglong)"},
    {Controller, "requestCanceled()", Scene, "onRequestCanceled()"},
    {Controller, "addTime(qlonglong)", Scene, "onTimeAdded(qlonglong)"},
    {Controller, "astroChanged(QList<SStarData>)", Scene, "onAstroChanged(QList<SStarData>)"},
    {Controller, "select(QPoint)", Scene, "onScreenRayIntersectionRequested(QPoint)"},
    // A statistics query is answered with the statistics of the view's next frame.
    {Controller, "glStatisticsRequested()", Viewer, "onStatisticsRequested()"},
    {Viewer, "frameStatistics(SGPUStatisticsAnswer)", Controller,
     "onGPUStatisticsRequestAnswered(SGPUStatisticsAnswer)"},
    {ControllerThread, "finished()", Controller, "deleteLater()"},
};

// Turns a row's end into the object the caller gave for it. Null stands for a part left out, which
// connectVisualView skips without reporting it as failed.
QObject* objectOf(const SVisualViewParts& parts, Part part)
{
    switch (part) {
    case Host:
        return parts.host;
    case Viewer:
        return parts.viewer;
    case Controller:
        return parts.controller;
    case Scene:
        return parts.scene;
    case ControllerThread:
        return parts.controllerThread;
    }
    return nullptr;
}

// The signal's and the slot's indices when the pair can be connected, else -1 in the first.
QPair<int, int> methodsOf(const QMetaObject& sender, const SConnection& c, const QMetaObject& receiver)
{
    // The lookup compares text with the normalized form that meta-objects hold, so the row is
    // normalized in the same way first. An index of -1 means that neither the class nor its bases
    // declare the signal.
    const int signal = sender.indexOfSignal(QMetaObject::normalizedSignature(c.signal));
    // Base classes are searched too, which is how deleteLater() is found on the controller: it is
    // a slot of QObject.
    const int slot = receiver.indexOfMethod(QMetaObject::normalizedSignature(c.slot));
    // The index tests come first, so that method() is asked only for indices that exist. The
    // arguments fit when the slot takes the signal's arguments in order, or fewer of them:
    // hdrChanged(float) could feed a slot with (float) or (), but not one with (int).
    if (signal < 0 || slot < 0 || !QMetaObject::checkConnectArgs(sender.method(signal), receiver.method(slot)))
        return qMakePair(-1, -1);
    return qMakePair(signal, slot);
}

// The class names come from the meta-objects passed in, while the signatures are the table's own
// text. The row of requestCanceled() thus starts with CVisualController::requestCanceled() when
// the sender's meta-object is that class's.
QString describe(const QMetaObject& sender, const SConnection& c, const QMetaObject& receiver)
{
    // All four texts go into a single arg() call, which replaces the markers in one pass, so that
    // a percent sign in an inserted text is not taken for a marker.
    return QStringLiteral("%1::%2 -> %3::%4")
        .arg(QLatin1String(sender.className()), QLatin1String(c.signal), QLatin1String(receiver.className()),
             QLatin1String(c.slot));
}

} // namespace

// Rows stand on their own: a failed one is logged and listed, and the loop goes on to make the
// others. An empty result means that no attempted row failed, not that every part was present.
// Call it once for a set of parts, because connect is not asked for unique connections and a
// second call would have each signal delivered twice.
QStringList connectVisualView(const SVisualViewParts& parts)
{
    // What the controller's signals carry counts until the scene's thread has taken them.
    if (parts.controller && parts.scene)
        parts.controller->setSceneReceiver(parts.scene);
    QStringList failed;
    for (const SConnection& c : kConnections) {
        QObject* sender = objectOf(parts, c.sender);
        QObject* receiver = objectOf(parts, c.receiver);
        if (!sender || !receiver)
            continue;
        // Only an embedding host declares the request signal.
        if (c.sender == Host && sender->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(c.signal)) < 0)
            continue;
        // metaObject() is virtual and gives the object's real class, so signals and slots of a
        // derived class are found although the parts are held as QObject pointers.
        const QPair<int, int> m = methodsOf(*sender->metaObject(), c, *receiver->metaObject());
        // connect can still refuse a pair that passed the lookup. Its result then converts to
        // false, and the row falls through to the same report as a failed lookup. Argument types
        // must be known to Qt's meta-type system before a queued call can carry them to another
        // thread.
        if (m.first >= 0
            && QObject::connect(sender, sender->metaObject()->method(m.first), receiver,
                                receiver->metaObject()->method(m.second)))
            continue;
        const QString what = describe(*sender->metaObject(), c, *receiver->metaObject());
        qWarning() << "3D view wiring: connection not made:" << what;
        failed.append(what);
    }
    return failed;
}

// Compares signatures only: no object is touched and nothing is connected or logged, so the caller
// has to look at the returned list.
QStringList checkVisualViewClasses(const QMetaObject& viewer, const QMetaObject& scene)
{
    // The counterpart of objectOf for classes. Only the viewer's and the scene's class vary, so
    // the controller and its thread use their static meta-objects.
    auto classOf = [&](Part part) -> const QMetaObject* {
        switch (part) {
        case Viewer:
            return &viewer;
        case Controller:
            return &CVisualController::staticMetaObject;
        case Scene:
            return &scene;
        case ControllerThread:
            return &QThread::staticMetaObject;
        // The host's request signal is optional, so there is no class to hold its row against. The
        // null returned below makes the loop pass over it.
        case Host:
            break;
        }
        return nullptr;
    };
    QStringList missing;
    for (const SConnection& c : kConnections) {
        const QMetaObject* sender = classOf(c.sender);
        const QMetaObject* receiver = classOf(c.receiver);
        if (sender && receiver && methodsOf(*sender, c, *receiver).first < 0)
            missing.append(describe(*sender, c, *receiver));
    }
    return missing;
}
