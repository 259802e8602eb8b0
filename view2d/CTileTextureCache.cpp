/*
 * Keeps a fixed table of tile slots with least-recently-used replacement. The hash index maps a
 * key to its node in the order list, and the node holds the slot number, so look-up, touch and
 * eviction share one structure. The quadtree's selection looks tiles up here and so refreshes
 * their place in the order; insertTiles then protects that selection's visible tiles while it
 * places new ones.
 */
#include "view2d/CTileTextureCache.h"

#include "view2d/DeletableTexture.h"

#include <QDebug>

CTileTextureCache::CTileTextureCache(int deepestLevel)
    : m_slots(kCapacity), m_keys(kCapacity), m_tree(this, deepestLevel)
{
    for (int i = 0; i < kCapacity; ++i)
        m_slots[i].layer = i;
    m_index.reserve(kCapacity);
}

CTileTextureCache::~CTileTextureCache()
{
    for (STileSlot& s : m_slots) {
        s.meshTexture.reset();
        s.heights.clear();
    }
}

void CTileTextureCache::selectTiles(const ICamera2D& camera)
{
    m_tree.select(camera);
}

STileSlot* CTileTextureCache::lookup(const STileHashKey& key)
{
    const auto it = m_index.find(key);
    if (it == m_index.end())
        return nullptr;
    Order::iterator entry = it.value();
    // splice relinks the node without invalidating iterators, so the one stored in the index stays
    // good.
    m_order.splice(m_order.end(), m_order, entry);
    return &m_slots[*entry];
}

STileSlot* CTileTextureCache::parentLookup(int level, quint64 key)
{
    STileHashKey parent;
    if (!parentTileKey2D(level, key, &parent))
        return nullptr;
    return lookup(parent);
}

STileSlot* CTileTextureCache::assignSlot(const STileHashKey& key)
{
    int chosen = -1;
    if (m_index.size() < m_capacity) {
        // Slots are only ever reassigned, not freed, so the count in use is the next unused index:
        // with 3 in use, 0 to 2 are taken and 3 is next.
        chosen = m_index.size();
    } else {
        for (auto it = m_order.begin(); it != m_order.end(); ++it) {
            if (!m_protected.contains(*it)) {
                chosen = *it;
                m_order.erase(it);
                // The evicted tile's key must leave the index while m_keys still holds it; line
                // order matters because the new key overwrites it below.
                m_index.remove(m_keys[chosen]);
                break;
            }
        }
        if (chosen < 0)
            return nullptr;
    }
    m_order.push_back(chosen);
    m_index.insert(key, std::prev(m_order.end()));
    m_keys[chosen] = key;
    return &m_slots[chosen];
}

STileSlot* CTileTextureCache::getOrAssign(const STileHashKey& key)
{
    if (STileSlot* found = lookup(key))
        return found;
    STileSlot* s = assignSlot(key);
    if (s) {
        s->flags &= ~STileSlot::ResetMask;
        s->meshTexture.reset();
        s->heights.clear();
        s->decodeFailures = 0;
    }
    return s;
}

QList<STile2D> CTileTextureCache::insertTiles(const QList<STileHashKey>& tiles)
{
    // Nothing on screen may be taken.
    m_protected.clear();
    for (const STile2D& t : m_tree.visibleTiles()) {
        if (t.slot)
            m_protected.insert(t.slot->layer);
        if (t.parentSlot)
            m_protected.insert(t.parentSlot->layer);
    }

    QList<STile2D> records;
    records.reserve(tiles.size());
    QVector<bool> valid(tiles.size(), false);
    for (int i = 0; i < tiles.size(); ++i) {
        const STileHashKey& k = tiles[i];
        // A key that cannot name a tile of this quadtree is never stored.
        valid[i] = isValidTileKey2D(k.level, k.key);
        STileSlot* parent = nullptr;
        if (valid[i] && k.level != 0) {
            // All parents are found and protected before any slot is assigned, so no entry can
            // evict a later entry's parent. A parent must therefore be in the table before this
            // call; one arriving in the same list is not seen.
            parent = parentLookup(k.level, k.key);
            if (parent)
                m_protected.insert(parent->layer);
        }
        STile2D record = valid[i] ? STile2D::fromKey(k.level, k.key) : STile2D();
        record.parentSlot = parent;
        records.append(record);
    }

    for (int i = 0; i < records.size(); ++i) {
        STile2D& record = records[i];
        if (!valid[i] || (record.level != 0 && !record.parentSlot))
            continue;
        STileSlot* s = getOrAssign(record.hashKey);
        if (!s) {
            qDebug() << "cannot insert To cache";
            continue;
        }
        m_protected.insert(s->layer);
        // Cleared on a hit too: the quadtree does not draw the tile until its data flag is set
        // again.
        s->setHasData(false);
        record.slot = s;
    }

    m_protected.clear();
    return records;
}

QList<int> CTileTextureCache::lruOrder() const
{
    return QList<int>(m_order.begin(), m_order.end());
}
