#pragma once

#include "scene3d/core/IDrawableScene.h"
#include "scene3d/core/IUpdatableVisualScene.h"

#include "geo/Vector3D.h"

#include <QObject>

// The object base of the 3D scene. The visual controller drives the scene through its slots (each connected
// queued from the like-named controller signal, run on the GUI thread) and the scene answers through its
// signals. Every slot copies its arguments and calls exactly one operation of IUpdatableVisualScene; the slot
// and operation numbers differ, the comments give both. IDrawableScene is what the 3D view draws through.
//
// The meta-object order is part of the interface: signals 0-8, slots 9-37, as below.
class IVisualScene : public QObject, public IUpdatableVisualScene, public IDrawableScene
{
    Q_OBJECT

public:
    explicit IVisualScene(QObject* parent = nullptr);
    ~IVisualScene() override;

signals:
    void startWork();                                          // 0: both worker contexts ready
    void startIntroAnimation();                                // 1: first prepared tile taken in
    void tileDataRequested(TileRequestData);                   // 2: relayed from the tile thread
    void terrainRequestAnswered(SVisualTerrainAnswer);         // 3
    void screenRayIntersectionRequestAnswered(Vector3D pos);   // 4
    void frameStatisticsRequestAnswered(SGPUStatisticsAnswer); // 5: never emitted
    void objectDamaged(qulonglong);                            // 6
    void hdrChanged(float);                                    // 7: never emitted
    void readyChanged(bool);                                   // 8: relayed from the tile thread

private slots:
    void onWarpChanged(SWarpChannel c);                               // 9 -> setWarpChannel (1)
    void onTimeChanged(SVisualTime t);                                // 10 -> setTime (2)
    void onScreenSettingsChanged(SVisualScreen a);                    // 11 -> setScreenSettings (3)
    void onAtmosphereChanged(SVisualAtmosphere a);                    // 12 -> setAtmosphere (4)
    void onWindChanged(QList<SVisualWind> w);                         // 13 -> setWinds (5)
    void onCloudChanged(QList<SVisualCloud> c);                       // 14 -> setClouds (6)
    void onFogChanged(QList<SVisualFog> f);                           // 15 -> setFogs (7)
    void onObjectAnimationChanged(SVisualObjectHead h, QByteArray p); // 16 -> setObjectAnimation (8)
    void onObjectTrackChanged(qulonglong n, QVector<SVisualObjectTrackPoint> p,
                              SVisualObjectTrackSettings s);                              // 17 -> setObjectTrack (9)
    void onObjectLabelChanged(qulonglong n, QStringList l, SVisualObjectLabelSettings c); // 18 -> setObjectLabel (10)
    void onObjectSymbolGraphicsChanged(qulonglong n, SVisualObjectSymbolGraphicsSettings c);       // 19 -> (11)
    void onObjectVideoFrameChanged(qulonglong n, SVisualObjectVideoFrameSettings s, QByteArray f); // 20 -> (12)
    void onEventLabelChanged(SVisualPoint p, QStringList l, QColor c);        // 21 -> setEventLabel (13)
    void onVisualModeChanged(SVisualMode m);                                  // 22 -> setVisualMode (14)
    void onSymbolLineChanged(QList<SSymbolFigure> f);                         // 23 -> setSymbolLines (15)
    void onSymbolAreaChanged(QList<SSymbolFigure> f);                         // 24 -> setSymbolAreas (16)
    void onSymbolVolumeChanged(QList<SSymbolFigure> f);                       // 25 -> setSymbolVolumes (17)
    void onCleanChanged(SVisualClean c);                                      // 26 -> clean (18)
    void onObjectXmlChanged(ushort c, QString x);                             // 27 -> setObjectXml (19)
    void onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest r);         // 28 -> requestTerrainAltitude (20)
    void onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest r); // 29 -> requestTerrainIntersection (21)
    void onTilesUpdated(TileAnswer a);                                        // 30 -> setTileAnswer (23)
    void onHdrChanged(float val);                                             // 31 -> setHdr (24)
    void onObjectDataUpdated(Object3DAnswerData data);                        // 32 -> setObjectData (25)
    void onRequestCanceled();                                                 // 33 -> cancelRequests (26)
    void onTimeAdded(qlonglong s);                                            // 34 -> addTime (27)
    void onAstroChanged(QList<SStarData> s);                                  // 35 -> setStars (28)
    void onScreenRayIntersectionRequested(QPoint pos);                        // 36 -> requestScreenRayIntersection (22)
    void onGlobalSettingsChanged(GlobalVisualSettings s);                     // 37 -> setGlobalSettings (29)
};
