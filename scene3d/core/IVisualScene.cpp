/*
 * Passes controller commands from Qt's slot mechanism on to the virtual operations of
 * IUpdatableVisualScene. Each slot owns its arguments by value, as suits a queued call whose
 * sender has already moved on, and hands them by reference to the operation that the concrete
 * scene overrides. No state is kept and nothing is checked or filtered here, so commands take
 * effect in the order in which the slots run. An operation runs to its end before its slot
 * returns, so slow work in one holds up the GUI thread.
 */
#include "scene3d/core/IVisualScene.h"

// Only the QObject base takes the parent, which then deletes the scene as its child; the two
// interface bases have no state to set up.
IVisualScene::IVisualScene(QObject* parent) : QObject(parent)
{}

IVisualScene::~IVisualScene() = default;

void IVisualScene::onWarpChanged(SWarpChannel c)
{
    setWarpChannel(c);
}

void IVisualScene::onTimeChanged(SVisualTime t)
{
    setTime(t);
}

void IVisualScene::onScreenSettingsChanged(SVisualScreen a)
{
    setScreenSettings(a);
}

void IVisualScene::onAtmosphereChanged(SVisualAtmosphere a)
{
    setAtmosphere(a);
}

void IVisualScene::onWindChanged(QList<SVisualWind> w)
{
    setWinds(w);
}

void IVisualScene::onCloudChanged(QList<SVisualCloud> c)
{
    setClouds(c);
}

void IVisualScene::onFogChanged(QList<SVisualFog> f)
{
    setFogs(f);
}

void IVisualScene::onObjectAnimationChanged(SVisualObjectHead h, QByteArray p)
{
    setObjectAnimation(h, p);
}

void IVisualScene::onObjectTrackChanged(qulonglong n, QVector<SVisualObjectTrackPoint> p, SVisualObjectTrackSettings s)
{
    setObjectTrack(n, p, s);
}

void IVisualScene::onObjectLabelChanged(qulonglong n, QStringList l, SVisualObjectLabelSettings c)
{
    setObjectLabel(n, l, c);
}

void IVisualScene::onObjectSymbolGraphicsChanged(qulonglong n, SVisualObjectSymbolGraphicsSettings c)
{
    setObjectSymbolGraphics(n, c);
}

void IVisualScene::onObjectVideoFrameChanged(qulonglong n, SVisualObjectVideoFrameSettings s, QByteArray f)
{
    setObjectVideoFrame(n, s, f);
}

void IVisualScene::onEventLabelChanged(SVisualPoint p, QStringList l, QColor c)
{
    setEventLabel(p, l, c);
}

void IVisualScene::onVisualModeChanged(SVisualMode m)
{
    setVisualMode(m);
}

void IVisualScene::onSymbolLineChanged(QList<SSymbolFigure> f)
{
    setSymbolLines(f);
}

void IVisualScene::onSymbolAreaChanged(QList<SSymbolFigure> f)
{
    setSymbolAreas(f);
}

void IVisualScene::onSymbolVolumeChanged(QList<SSymbolFigure> f)
{
    setSymbolVolumes(f);
}

void IVisualScene::onCleanChanged(SVisualClean c)
{
    clean(c);
}

void IVisualScene::onObjectXmlChanged(ushort c, QString x)
{
    setObjectXml(c, x);
}

void IVisualScene::onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest r)
{
    requestTerrainAltitude(r);
}

void IVisualScene::onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest r)
{
    requestTerrainIntersection(r);
}

void IVisualScene::onTilesUpdated(TileAnswer a)
{
    setTileAnswer(a);
}

void IVisualScene::onHdrChanged(float val)
{
    setHdr(val);
}

void IVisualScene::onObjectDataUpdated(Object3DAnswerData data)
{
    setObjectData(data);
}

void IVisualScene::onRequestCanceled()
{
    // Carries no argument, so the command cannot single out one request.
    cancelRequests();
}

void IVisualScene::onTimeAdded(qlonglong s)
{
    addTime(s);
}

void IVisualScene::onAstroChanged(QList<SStarData> s)
{
    setStars(s);
}

void IVisualScene::onScreenRayIntersectionRequested(QPoint pos)
{
    // The position is passed on as received, with no conversion of coordinates.
    requestScreenRayIntersection(pos);
}

void IVisualScene::onGlobalSettingsChanged(GlobalVisualSettings s)
{
    setGlobalSettings(s);
}
