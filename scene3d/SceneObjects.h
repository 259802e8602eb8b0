// The scene's side of the object renderer: the static objects of a processed tile placed on the resource thread,
// and the host's object entries as the renderer reads them. The scene's object steps (CGeoScene3D_2::initObjects
// and the cache updates) live in SceneObjects.cpp, the frame's object passes in CSceneFrameObjects.cpp.
#pragma once

#include "render/objects/ObjectRecords.h"
#include "scene3d/core/STile3D_2.h"

class CResourceTables;
struct BBox;
struct SDynamicObject;
struct SVisualObjectEntry;

namespace sceneobjects
{
// Places the objects that the tile's prepared data lists (its 33-byte placement records) on the tile, once its
// frame and relief are known, and keeps the records in the tile's cache slot for the frames that draw it. A tile
// without placement records keeps no object records; a tile's records stop at the object renderer's capacities.
// Resource thread.
void placeTileObjects(TProcessedTile& tile, CResourceTables& tables, const objects::SCapacities& capacities = {});
// Raises the tile's and its ancestors' content reach (CachedTile_2::extraHeight, horizontalMargin) to what its
// objects' box (in the tile's box frame) holds beyond its terrain box. Resource thread.
void raiseObjectReach(const STile3D_2& tile, const BBox& objects);
// One host object as the renderer reads it: the two values carried after the heading are taken as pitch and roll
// (degrees), the reference altitude as the terrain-blend altitude and the terrain height as the ground offset.
SDynamicObject dynamicObject(qint64 id, const SVisualObjectEntry& entry);
} // namespace sceneobjects
