// The shared tables as the static-object placement reads them (kept apart from the placement itself, which needs
// no tables and so also runs without GL, in tests and fuzzing).
#include "render/objects/ObjectPlacement.h"

#include "scene3d/core/CResourceTables.h"

SPlacementSources SPlacementSources::of(CResourceTables& tables)
{
    SPlacementSources s;
    CResourceTables* t = &tables;
    s.type = [t](int id) { return t->readTileResourceEntry(id); };
    s.mesh = [t](int id) { return t->readMeshEntry(id); };
    s.light = [t](int id) { return t->readLightEntry(id); };
    s.material = [t](int id) { return t->readModelEntry(id); };
    return s;
}
