#pragma once
// The forest renderer's tile-cache state (ForestTileCache.cpp): what each 16-bit id of the tiles' vegetation
// descriptions currently holds, so that a description sent again replaces its predecessor instead of adding to it.
#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/VegetationRecords.h"

#include <QByteArray>
#include <QSet>

#include <array>
#include <memory>
#include <vector>

namespace forest
{
// One capture in progress: its textures, its work arrays and box buffer, and the next view to draw. A capture
// runs in three stages (begin, views a slice at a time, finish), each of which sets the GL state it needs and
// gives the caller's back.
struct CForestRenderer::SCapture
{
    STreeResourceRef resource;
    STreeImposters out{};
    GLTexture normalWork;
    GLTexture colourWork;
    GLTexture frontWork;
    GLTexture backWork;
    GLBuffer boxBuffer;
    int nextView = 0;
    bool failed = false;
};

// A queued capture of a tree resource: which of its three captures (summer, autumn, winter), the imposter
// material slot it fills, and the capture once begun.
struct CForestRenderer::SCaptureJob
{
    int resource = -1;
    int which = 0;
    int slot = -1;
    STreeResourceRef ref;
    std::unique_ptr<SCapture> capture;
};

struct CForestRenderer::STileCacheState
{
    struct SSpecies
    {
        bool present = false;
        QByteArray description;
        // The packed records with parent indices relative to the species' first trunk (-1: none), and where they
        // lie in the geometry buffers (the room reserved may exceed the counts after a smaller re-send).
        std::vector<TrunkBlock> trunks;
        std::vector<LeafBlock> leaves;
        int trunkOffset = 0;
        int leafOffset = 0;
        int trunkRoom = 0;
        int leafRoom = 0;
        std::vector<SForestTexture> displacement; // one per trunk with a bend
        quint32 version = 0;                      // raised whenever the species is regenerated
    };
    struct SResource
    {
        bool present = false;
        QByteArray description;
        STreeResourceRecord record;
        quint32 speciesVersion = 0;
        std::array<STreeImposters, 3> captures{}; // summer, autumn, winter
        std::array<int, 3> materialSlots{{-1, -1, -1}};
        QSet<quint64> materialHandles;
        // Deferred imposter work: captures not done yet, and the record written once they are.
        int pendingCaptures = 0;
        TreeResourceBlock block;
    };
    struct SType
    {
        bool present = false;
        QByteArray description;
        SVegetationType type;
        SForestTextures forest;
        quint32 resourceGeneration = 0; // of the captures the canopy atlas was drawn from
        QSet<quint64> fieldHandles;
    };
    struct SGrass
    {
        bool present = false;
        SGrassKindRecord record;
        QSet<quint64> handles;
    };

    std::array<SSpecies, CForestRenderer::kTableEntries> species;
    std::array<SResource, CForestRenderer::kTableEntries> resources;
    std::array<SType, CForestRenderer::kTableEntries> types;
    std::array<SGrass, CForestRenderer::kTableEntries> grass;
    std::vector<bool> imposterSlotUsed = std::vector<bool>(size_t(CForestRenderer::kImposterMaterials), false);
    quint32 resourceGeneration = 0; // raised by every capture
};
} // namespace forest
