/*
 * Keeps entries by id in two parallel dense arrays, keys and entries, with an open-addressed slot
 * array that maps an id to its row. A slot stores the row number plus one, so zero marks it free.
 * Additions go through append, which grows the slots first; removals go through erase, which fills
 * the hole with the last row, so row order is not stable.
 */
#include "net/CObjectTable.h"

CObjectTable::CObjectTable() : d(new Data)
{}

CObjectTable::~CObjectTable() = default;
CObjectTable::CObjectTable(const CObjectTable&) = default;
CObjectTable& CObjectTable::operator=(const CObjectTable&) = default;
CObjectTable::CObjectTable(CObjectTable&& other) noexcept : d(new Data)
{
    d.swap(other.d);
}
// Swapping leaves this table's former contents in other until that is destroyed or reassigned.
CObjectTable& CObjectTable::operator=(CObjectTable&& other) noexcept
{
    d.swap(other.d);
    return *this;
}

CObjectTable::Entry CObjectTable::value(qint64 id) const
{
    const Entry* e = entry(id);
    return e ? *e : Entry();
}

// The id must not be in the table yet: append does no lookup and would add a second row for it.
CObjectTable::Entry* CObjectTable::insertBelow(qint64 id, int limit)
{
    if (size() >= limit)
        return nullptr;
    return &d->entries[size_t(append(id))];
}

CObjectTable::Entry& CObjectTable::operator[](qint64 id)
{
    int i = indexOf(id);
    if (i < 0)
        i = append(id);
    return d->entries[size_t(i)];
}

CObjectTable::iterator CObjectTable::find(qint64 id)
{
    const int i = indexOf(id);
    if (i < 0)
        return end();
    d.detach(); // the caller may change the entry through the iterator
    return iterator(this, i);
}

CObjectTable::const_iterator CObjectTable::find(qint64 id) const
{
    const int i = indexOf(id);
    return i < 0 ? end() : const_iterator(this, i);
}

CObjectTable::iterator CObjectTable::insert(qint64 id, const Entry& entry)
{
    int i = indexOf(id);
    if (i < 0)
        i = append(id);
    d->entries[size_t(i)] = entry;
    return iterator(this, i);
}

int CObjectTable::remove(qint64 id)
{
    const int i = indexOf(id);
    if (i < 0)
        return 0;
    erase(iterator(this, i));
    return 1;
}

// The returned iterator keeps the same row, now holding the former last entry, so a loop that
// erases must not advance as well.
CObjectTable::iterator CObjectTable::erase(iterator it)
{
    const int i = it.index();
    Data* data = d.data();
    const int last = int(data->keys.size()) - 1;
    unlinkSlot(data->keys[size_t(i)]);
    if (i != last) {
        // With four rows, erasing row 1 moves row 3 there, and its slot changes from 4 to 2.
        relinkSlot(data->keys[size_t(last)], last, i);
        data->keys[size_t(i)] = data->keys[size_t(last)];
        data->entries[size_t(i)] = std::move(data->entries[size_t(last)]);
    }
    data->keys.pop_back();
    data->entries.pop_back();
    return iterator(this, i);
}

void CObjectTable::clear()
{
    if (d->keys.empty() && d->places.empty())
        return;
    d = new Data;
}

int CObjectTable::append(qint64 id)
{
    Data* data = d.data();
    const size_t n = data->keys.size() + 1;
    // At most half the slots fill, so every probe meets a free one: 16 slots take 8 keys, the
    // ninth doubles them. Growing before push_back keeps rehash from placing the new key too.
    if (n * 2 > data->places.size())
        rehash(qMax<size_t>(16, data->places.size() * 2));
    data->keys.push_back(id);
    data->entries.emplace_back();
    const int index = int(n - 1);
    quint32 s = quint32(slotOf(id));
    while (data->places[s].index != 0)
        s = (s + 1) & data->mask;
    data->places[s] = Place{id, index + 1};
    return index;
}

// slotCount must be a power of two for the mask to wrap probes; 16 gives mask 15 and shift 60.
void CObjectTable::rehash(size_t slotCount)
{
    Data* data = d.data();
    data->places.assign(slotCount, Place());
    data->mask = quint32(slotCount - 1);
    int bits = 0;
    while ((size_t(1) << bits) < slotCount)
        ++bits;
    data->shift = 64 - bits;
    for (size_t i = 0; i < data->keys.size(); ++i) {
        quint32 s = quint32(slotOf(data->keys[i]));
        while (data->places[s].index != 0)
            s = (s + 1) & data->mask;
        data->places[s] = Place{data->keys[i], qint32(i + 1)};
    }
}

void CObjectTable::unlinkSlot(qint64 id)
{
    Data* data = d.data();
    quint32 s = quint32(slotOf(id));
    // The id must be present, or this loop never ends.
    while (data->places[s].id != id || data->places[s].index == 0)
        s = (s + 1) & data->mask;
    // Backward-shift deletion: every later slot of the run whose home lies at or before the gap moves into it.
    quint32 gap = s;
    for (quint32 next = (gap + 1) & data->mask; data->places[next].index != 0; next = (next + 1) & data->mask) {
        // With 16 slots, gap 14 and next 1, home 15 stays while home 13 moves.
        const quint32 home = quint32(slotOf(data->places[next].id));
        // The entry at next may fill the gap when its home is not cyclically within (gap, next].
        const bool homeBetween = gap < next ? (home > gap && home <= next) : (home > gap || home <= next);
        if (homeBetween)
            continue;
        data->places[gap] = data->places[next];
        gap = next;
    }
    data->places[gap] = Place();
}

void CObjectTable::relinkSlot(qint64 id, int from, int to)
{
    Data* data = d.data();
    quint32 s = quint32(slotOf(id));
    while (data->places[s].index != from + 1)
        s = (s + 1) & data->mask;
    data->places[s].index = to + 1;
}
