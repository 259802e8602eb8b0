// The tile thread's least-recently-used tile cache over the scene's cache slots: a doubly linked list of slot
// indices (least recently used first), an index from packed tile key to slot and the key of each slot. A slot is
// only taken from another tile when nobody but the slot holds its cached tile.
#pragma once

#include "scene3d/core/STile3D_2.h"

#include <QHash>
#include <QVector>

#include <vector>

class CTileCache
{
public:
    // The product's number of cache slots.
    static constexpr int kDefaultCapacity = 2000;

    // tileSlots: the scene's cache slots (not owned); the capacity is at most their number.
    CTileCache(std::vector<CachedTilePtr>* tileSlots, int capacity = kDefaultCapacity);

    // The cached tile of a key, moved to the most-recently-used end; null when the key is not cached.
    CachedTilePtr lookup(const SPackedTileKey& key);
    bool contains(const SPackedTileKey& key) const { return m_index.contains(key); }
    // Caches a key that is not cached yet in the next unused slot or, once every slot is used, in the least
    // recently used slot whose tile nobody else holds. Returns the slot, or -1 when every slot is held elsewhere.
    int insert(const SPackedTileKey& key);
    // Forgets every key (the slots and their tiles stay). The slots used so far become the least recently used;
    // insert() takes them like any other, that is only once nobody else holds their tiles.
    void clear();

    const CachedTilePtr& tileOfSlot(int slot) const { return (*m_slots)[size_t(slot)]; }
    SPackedTileKey keyOfSlot(int slot) const { return m_slotKeys[slot]; }
    int size() const { return m_index.size(); }
    int capacity() const { return m_capacity; }
    // Slots from least to most recently used (for tests and diagnostics).
    QVector<int> lruOrder() const;

private:
    void unlink(int slot);
    void appendMostRecent(int slot);

    std::vector<CachedTilePtr>* m_slots;
    int m_capacity;
    int m_nextUnused = 0;
    QHash<SPackedTileKey, int> m_index;
    QVector<SPackedTileKey> m_slotKeys;
    QVector<int> m_prev; // -1 at the least recently used end
    QVector<int> m_next; // -1 at the most recently used end
    int m_head = -1;     // least recently used
    int m_tail = -1;     // most recently used
};
