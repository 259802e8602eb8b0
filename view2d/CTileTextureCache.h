#pragma once

#include "view2d/CTileQuadTree.h"
#include "view2d/STile2D.h"
#include "view2d/STileHashKey.h"
#include "view2d/STileSlot.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QVector>

#include <list>

class ICamera2D;

// Fixed-slot cache of the raster or the relief layer of the 2D view.
//
// Slot i is layer i of the layer's array textures. Slots are handed out in first-use order until all are in
// use, then taken back least recently used first. During an insertion the tiles on screen, the parents found
// for decoding and the slots already assigned are protected; when every slot in use is protected the new tile
// is dropped with a debug message. GUI thread only.
class CTileTextureCache
{
public:
    static constexpr int kCapacity = 500;

    // deepestLevel: deepest tile level the layer's server serves (see CTileQuadTree).
    explicit CTileTextureCache(int deepestLevel = kDeepestTileLevel2D);
    ~CTileTextureCache();

    CTileTextureCache(const CTileTextureCache&) = delete;
    CTileTextureCache& operator=(const CTileTextureCache&) = delete;

    // Selects the tiles to draw for the camera; keeps the visible list and the missing keys.
    void selectTiles(const ICamera2D& camera);

    // Slot of a tile or null; a hit moves it to the most recently used end.
    STileSlot* lookup(const STileHashKey& key);
    // Whether the table holds the tile (not counted as a use).
    bool contains(const STileHashKey& key) const { return m_index.contains(key); }
    // Slot of the parent of (level, key) or null (level 0 has no parent); a hit counts as a use.
    STileSlot* parentLookup(int level, quint64 key);
    // The tile's slot; on a miss a slot is assigned and reset. Null when every slot in use is protected.
    STileSlot* getOrAssign(const STileHashKey& key);

    // Places the tiles of one server answer: one record per entry, in order, each with its slot (ready for
    // the upload; its data flag cleared) or without one.
    QList<STile2D> insertTiles(const QList<STileHashKey>& tiles);

    const QList<STile2D>& visibleTiles() const { return m_tree.visibleTiles(); }
    const TTileKeyLists& missingTiles() const { return m_tree.missingTiles(); }
    bool complete() const { return m_tree.complete(); }

    STileSlot& slot(int i) { return m_slots[i]; }
    const STileSlot& slot(int i) const { return m_slots[i]; }
    // Key held by slot i (meaningful for slots in use).
    const STileHashKey& slotKey(int i) const { return m_keys[i]; }
    int usedSlots() const { return m_index.size(); }
    int deepestLevel() const { return m_tree.deepestLevel(); }
    // Slot indices in use, least recently used first.
    QList<int> lruOrder() const;

private:
    STileSlot* assignSlot(const STileHashKey& key);

    using Order = std::list<int>;

    QVector<STileSlot> m_slots;
    Order m_order;
    QHash<STileHashKey, Order::iterator> m_index;
    QVector<STileHashKey> m_keys;
    QSet<int> m_protected;
    int m_capacity = kCapacity;
    CTileQuadTree m_tree;
};
