#pragma once

#include "view2d/ObjectRecords2D.h"

#include <QString>

// What the 2D command stream asks of the view: one operation per command, called by readMapCommands2D in block
// order with payloads already decoded and checked (every floating-point value finite). List commands call their
// operation once per entry.
class IMapCommandHandler2D
{
public:
    virtual ~IMapCommandHandler2D() = default;

    // 3000: centre the view on the point (degrees); the shorter side of the view spans twice halfExtentKm.
    virtual void setView(double latitude, double longitude, float halfExtentKm) = 0;
    // 3001: insert or update one object.
    virtual void updateObject(const SObjectRecord2D& record) = 0;
    // 3002: delete one object with its track.
    virtual void removeObject(const QString& id) = 0;
    // 3003: insert or replace one route.
    virtual void setRoute(const SRouteRecord2D& record) = 0;
    // 3004: delete one route, optionally with the objects it joins.
    virtual void removeRoute(const QString& id, bool removePoints) = 0;
    // 3005: append points to one object's track.
    virtual void appendTrack(const STrackRecord2D& record) = 0;
    // 3006: delete one track.
    virtual void removeTrack(const QString& id) = 0;
    // 3007: delete every object, route and track.
    virtual void clearAll() = 0;
    // 3008: interactive mode on or off.
    virtual void setInteractive(bool interactive) = 0;
    // 3009: the followed object; empty for none.
    virtual void setFollowedObject(const QString& id) = 0;
    // 3010: layer opacities (0 hides a layer; values above 1 are possible).
    virtual void setLayerOpacities(float topographic, float raster, float relief) = 0;
    // 3020: answer with the current view.
    virtual void reportView() = 0;
    // 3021: the height of a point (degrees), answered under requestId.
    virtual void queryHeight(const QString& requestId, double latitude, double longitude) = 0;
};
