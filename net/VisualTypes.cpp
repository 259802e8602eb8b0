/*
 * Computes the derived values of an object entry, its display altitude and expiry time, and
 * registers the record types with Qt. assign stores a new state but leaves displayAltitude as it
 * was, so updateDisplayAltitude has to run afterwards, and again when terrainHeight changes.
 */
#include "net/VisualTypes.h"

#include "geo/Vector3D.h"
#include "net/SWarpChannel.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualClock.h"

#include <QPoint>

#include <algorithm>

void SVisualObjectEntry::updateDisplayAltitude()
{
    if ((state.flags & SVisualObjectState::TerrainRelative) == 0) {
        displayAltitude = state.altitude;
        return;
    }
    const float h = state.altitude;
    // Terrain below zero counts as zero: a height of 3 over terrain at -5 gives 3, not -2.
    const float c = h + std::max(0.0f, terrainHeight);
    const float r = state.referenceAltitude;
    // Exactly 0 means that no reference altitude is set, so the height above terrain is used
    // unblended.
    if (r == 0.0f) {
        displayAltitude = c;
        return;
    }
    // For h = 10, t is 7.5 / 15 = 0.5; with terrain at 100 and a reference of 120, the result is
    // halfway between 110 and 120, so 115.
    const float t = std::clamp((h - 2.5f) / 15.0f, 0.0f, 1.0f);
    displayAltitude = c * (1.0f - t) + r * t;
}

void SVisualObjectEntry::assign(const SVisualObjectHead& head, const SVisualObjectState& newState)
{
    modelType = head.modelType;
    modelSubtype = head.modelSubtype;
    state = newState;
    // The sum is in milliseconds and the result in seconds: 5000 ms at clock 20000 gives 25.0. A
    // lifetime of 0 becomes infinity, which no clock value reaches.
    expiryTime = head.lifetimeMs != 0 ? (visualClockMs() + double(head.lifetimeMs)) / 1000.0
                                      : std::numeric_limits<double>::infinity();
}

void registerVisualTypes()
{
    // The order is the one the 3D view has always registered them in.
    qRegisterMetaType<SWarpChannel>("SWarpChannel");
    qRegisterMetaType<SVisualTime>("SVisualTime");
    qRegisterMetaType<SVisualAtmosphere>("SVisualAtmosphere");
    // Lists are registered under their full template spelling, the name by which Qt looks up a
    // queued signal's argument.
    qRegisterMetaType<QList<SVisualWind>>("QList<SVisualWind>");
    qRegisterMetaType<QList<SVisualCloud>>("QList<SVisualCloud>");
    qRegisterMetaType<QList<SVisualFog>>("QList<SVisualFog>");
    qRegisterMetaType<SVisualExplosion>("SVisualExplosion");
    qRegisterMetaType<SVisualFire>("SVisualFire");
    qRegisterMetaType<SVisualObjectHead>("SVisualObjectHead");
    qRegisterMetaType<QVector<SVisualObjectTrackPoint>>("QVector<SVisualObjectTrackPoint>");
    qRegisterMetaType<SVisualObjectTrackSettings>("SVisualObjectTrackSettings");
    qRegisterMetaType<SVisualMode>("SVisualMode");
    qRegisterMetaType<SVisualPoint>("SVisualPoint");
    qRegisterMetaType<QList<SSymbolFigure>>("QList<SSymbolFigure>");
    qRegisterMetaType<SVisualClean>("SVisualClean");
    qRegisterMetaType<SVisualScreen>("SVisualScreen");
    qRegisterMetaType<SVisualTerrainAltitudeRequest>("SVisualTerrainAltitudeRequest");
    qRegisterMetaType<SVisualTerrainIntersectionRequest>("SVisualTerrainIntersectionRequest");
    qRegisterMetaType<SVisualTerrainAnswer>("SVisualTerrainAnswer");
    registerTileAnswerType();
    registerTileRequestDataType();
    registerObject3DAnswerDataType();
    qRegisterMetaType<QList<SStarData>>("QList<SStarData>");
    qRegisterMetaType<QPoint>("QPoint");
    qRegisterMetaType<Vector3D>("Vector3D");
    qRegisterMetaType<SGPUStatisticsAnswer>("SGPUStatisticsAnswer");
    qRegisterMetaType<GlobalVisualSettings>("GlobalVisualSettings");
    qRegisterMetaType<SVisualObjectVideoFrameSettings>("SVisualObjectVideoFrameSettings");
    qRegisterMetaType<SVisualObjectLabelSettings>("SVisualObjectLabelSettings");
    qRegisterMetaType<SVisualObjectSymbolGraphicsSettings>("SVisualObjectSymbolGraphicsSettings");
}
