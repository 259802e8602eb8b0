#include "scene3d/core/CTileCache.h"

#include <algorithm>
#include <atomic>

CTileCache::CTileCache(std::vector<CachedTilePtr>* tileSlots, int capacity)
    : m_slots(tileSlots), m_capacity(std::max(0, std::min(capacity, tileSlots ? int(tileSlots->size()) : 0)))
{
    m_index.reserve(m_capacity);
    m_slotKeys.resize(m_capacity);
    m_prev.fill(-1, m_capacity);
    m_next.fill(-1, m_capacity);
}

CachedTilePtr CTileCache::lookup(const SPackedTileKey& key)
{
    const auto it = m_index.constFind(key);
    if (it == m_index.constEnd())
        return {};
    const int slot = it.value();
    if (slot != m_tail) {
        unlink(slot);
        appendMostRecent(slot);
    }
    return tileOfSlot(slot);
}

int CTileCache::insert(const SPackedTileKey& key)
{
    int slot = -1;
    if (m_nextUnused < m_capacity) {
        // Slots the scene has not filled yet are skipped.
        while (m_nextUnused < m_capacity && !tileOfSlot(m_nextUnused))
            ++m_nextUnused;
        if (m_nextUnused < m_capacity)
            slot = m_nextUnused++;
    }
    if (slot < 0) {
        for (int s = m_head; s >= 0; s = m_next[s]) {
            if (tileOfSlot(s).use_count() == 1) {
                slot = s;
                break;
            }
        }
        if (slot < 0)
            return -1;
        // use_count() reads the count without ordering. The last other holder (the GUI thread's draw queue, a
        // tile on its way) let go with a releasing decrement after its last read of the tile; this fence orders
        // that read before the reset the caller makes now, so the reset never races it.
        std::atomic_thread_fence(std::memory_order_acquire);
        unlink(slot);
        // A slot freed by clear() keeps its last key, which may name another slot's tile by now.
        const auto it = m_index.find(m_slotKeys[slot]);
        if (it != m_index.end() && it.value() == slot)
            m_index.erase(it);
    }
    appendMostRecent(slot);
    m_index.insert(key, slot);
    m_slotKeys[slot] = key;
    return slot;
}

void CTileCache::clear()
{
    m_index.clear();
    m_prev.fill(-1);
    m_next.fill(-1);
    m_head = m_tail = -1;
    // The slots used so far go back as the least recently used: a tile on its way through the other threads may
    // still hold one, and insert() takes a slot only once nobody else does.
    for (int slot = 0; slot < m_nextUnused; ++slot)
        if (tileOfSlot(slot))
            appendMostRecent(slot);
}

QVector<int> CTileCache::lruOrder() const
{
    QVector<int> order;
    for (int s = m_head; s >= 0; s = m_next[s])
        order.append(s);
    return order;
}

void CTileCache::unlink(int slot)
{
    const int p = m_prev[slot];
    const int n = m_next[slot];
    if (p >= 0)
        m_next[p] = n;
    else
        m_head = n;
    if (n >= 0)
        m_prev[n] = p;
    else
        m_tail = p;
    m_prev[slot] = m_next[slot] = -1;
}

void CTileCache::appendMostRecent(int slot)
{
    m_prev[slot] = m_tail;
    m_next[slot] = -1;
    if (m_tail >= 0)
        m_next[m_tail] = slot;
    else
        m_head = slot;
    m_tail = slot;
}
