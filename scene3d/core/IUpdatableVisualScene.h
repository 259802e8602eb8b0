/*
 * Gives the scene's state changes, data deliveries and requests one plain C++ interface, free of
 * signals, slots and any QObject base. IVisualScene inherits it beside IDrawableScene and forwards
 * its slots here, so a concrete scene supplies the behaviour by overriding these operations. They
 * are all pure virtual, so a class must implement the whole set before it can be created. None
 * returns a value; answers leave through the signals of IVisualScene.
 */
#pragma once

#include "net/SWarpChannel.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVector>

// Named below only as a pointer, so this declaration is enough; an implementation that calls the
// overlay scene must include its header itself.
class IOverlayScene2D;

// The state-setting side of the 3D scene: one operation per controller command, called by the slots of
// IVisualScene on the GUI thread. The order of the operations is part of the interface; the slot that calls
// each one is named beside it (attachOverlayScene has none: the host that embeds the view calls it).
class IUpdatableVisualScene
{
public:
    // Virtual, so that deleting a scene through a pointer to this interface runs the destructor of
    // the concrete class.
    virtual ~IUpdatableVisualScene() = default;

    virtual void attachOverlayScene(IOverlayScene2D* scene, int id) = 0;                  // 0
    // When a slot makes the call, the reference points at that slot's own parameter, which ends
    // with the slot. An implementation that needs the data later must copy it; this holds for the
    // other reference arguments too.
    virtual void setWarpChannel(const SWarpChannel& c) = 0;                               // 1 onWarpChanged
    virtual void setTime(const SVisualTime& t) = 0;                                       // 2 onTimeChanged
    virtual void setScreenSettings(const SVisualScreen& a) = 0;                           // 3
    virtual void setAtmosphere(const SVisualAtmosphere& a) = 0;                           // 4
    virtual void setWinds(const QList<SVisualWind>& w) = 0;                               // 5
    virtual void setClouds(const QList<SVisualCloud>& c) = 0;                             // 6
    virtual void setFogs(const QList<SVisualFog>& f) = 0;                                 // 7
    virtual void setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p) = 0; // 8
    virtual void setObjectTrack(qulonglong n, const QVector<SVisualObjectTrackPoint>& p,
                                const SVisualObjectTrackSettings& s) = 0;                                     // 9
    virtual void setObjectLabel(qulonglong n, const QStringList& l, const SVisualObjectLabelSettings& c) = 0; // 10
    virtual void setObjectSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c) = 0;     // 11
    virtual void setObjectVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s,
                                     const QByteArray& f) = 0;                                    // 12
    virtual void setEventLabel(const SVisualPoint& p, const QStringList& l, const QColor& c) = 0; // 13
    virtual void setVisualMode(const SVisualMode& m) = 0;                                         // 14
    virtual void setSymbolLines(const QList<SSymbolFigure>& f) = 0;                               // 15
    virtual void setSymbolAreas(const QList<SSymbolFigure>& f) = 0;                               // 16
    virtual void setSymbolVolumes(const QList<SSymbolFigure>& f) = 0;                             // 17
    virtual void clean(const SVisualClean& c) = 0;                                                // 18
    virtual void setObjectXml(ushort c, const QString& x) = 0;                                    // 19
    virtual void requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r) = 0;              // 20
    virtual void requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r) = 0;      // 21
    // The distance between slot and operation numbers is not constant: this is slot 36 for
    // operation 22, while onTilesUpdated is slot 30 for operation 23. Look a pair up instead of
    // computing it.
    virtual void requestScreenRayIntersection(const QPoint& pos) = 0;                             // 22 onScreenRay...
    virtual void setTileAnswer(const TileAnswer& a) = 0;                                          // 23 onTilesUpdated
    virtual void setHdr(float val) = 0;                                                           // 24
    virtual void setObjectData(const Object3DAnswerData& data) = 0;                               // 25
    virtual void cancelRequests() = 0;                                                            // 26
    virtual void addTime(qlonglong s) = 0;                                                        // 27 onTimeAdded
    virtual void setStars(const QList<SStarData>& s) = 0;                                         // 28 onAstroChanged
    // Add a new operation after this one; inserting it higher up would shift the position of those
    // that follow.
    virtual void setGlobalSettings(const GlobalVisualSettings& s) = 0;                            // 29
};
