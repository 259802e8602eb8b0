#pragma once

#include "net/VisualTypes.h"

#include <QSharedData>
#include <QSharedDataPointer>
#include <QtGlobal>

#include <vector>

// The shared object table of the 3D view: object entries by their 64-bit id.
//
// The entries and their ids lie in two dense arrays; an open-addressed index of places (linear probing, at most half
// full) leads from an id to its place. A look-up is one multiplication and, as a rule, one probe of a small array,
// which keeps the command decoder's per-object work close to copying the bytes. Copies share the arrays until one
// of them is changed (copy on write), so a reader can take a copy under the lock and let go of the lock at once.
//
// Iteration runs over the dense arrays in no particular order. Inserting or removing an entry invalidates
// iterators and pointers to entries; removing moves the last entry into the freed place.
class CObjectTable
{
public:
    using Entry = SVisualObjectEntry;

    template <bool Const>
    class Iterator
    {
    public:
        using TablePointer = std::conditional_t<Const, const CObjectTable*, CObjectTable*>;
        using Reference = std::conditional_t<Const, const Entry&, Entry&>;
        using Pointer = std::conditional_t<Const, const Entry*, Entry*>;

        Iterator() = default;
        Iterator(TablePointer table, int index) : m_table(table), m_index(index) {}
        // A mutable iterator converts to a constant one.
        template <bool OtherConst, typename = std::enable_if_t<Const && !OtherConst>>
        Iterator(const Iterator<OtherConst>& other) : m_table(other.table()), m_index(other.index())
        {}

        qint64 key() const { return m_table->keyAt(m_index); }
        Reference value() const { return m_table->entryAt(m_index); }
        Reference operator*() const { return value(); }
        Pointer operator->() const { return &value(); }
        Iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_index;
            return before;
        }
        bool operator==(const Iterator& o) const { return m_index == o.m_index && m_table == o.m_table; }
        bool operator!=(const Iterator& o) const { return !(*this == o); }

        TablePointer table() const { return m_table; }
        int index() const { return m_index; }

    private:
        TablePointer m_table = nullptr;
        int m_index = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    CObjectTable();
    ~CObjectTable();
    CObjectTable(const CObjectTable&);
    CObjectTable& operator=(const CObjectTable&);
    CObjectTable(CObjectTable&&) noexcept;
    CObjectTable& operator=(CObjectTable&&) noexcept;

    int size() const { return int(d->keys.size()); }
    int count() const { return size(); }
    bool isEmpty() const { return d->keys.empty(); }
    bool contains(qint64 id) const { return indexOf(id) >= 0; }
    // A copy of the entry of id, or a default entry.
    Entry value(qint64 id) const;
    // The entry of id, or null.
    const Entry* entry(qint64 id) const
    {
        const int i = indexOf(id);
        return i < 0 ? nullptr : &d->entries[size_t(i)];
    }
    Entry* entry(qint64 id)
    {
        const int i = indexOf(id);
        return i < 0 ? nullptr : &d->entries[size_t(i)];
    }
    // The entry of id; a missing one is made (a default entry) while the table holds fewer than limit entries,
    // otherwise the result is null. The decoder's per-object call: a hit is inline.
    Entry* findOrInsert(qint64 id, int limit)
    {
        const int i = indexOf(id);
        if (i >= 0)
            return &d->entries[size_t(i)];
        return insertBelow(id, limit);
    }
    // The same, looked for first at place `next` of the dense arrays, where a list of updates finds each entry when it
    // comes in the order of the one before (as hosts send them); next becomes the place found plus one.
    Entry* findOrInsert(qint64 id, int limit, int& next)
    {
        Data* data = d.data(); // writes follow: the table detaches here, not per field
        if (quint32(next) < quint32(data->keys.size()) && data->keys[size_t(next)] == id)
            return &data->entries[size_t(next++)];
        Entry* entry = findOrInsert(id, limit);
        if (entry)
            next = int(entry - d->entries.data()) + 1;
        return entry;
    }
    // The entry of id, made when missing.
    Entry& operator[](qint64 id);

    iterator find(qint64 id);
    const_iterator find(qint64 id) const;
    const_iterator constFind(qint64 id) const { return find(id); }
    // Sets the entry of id (made when missing); returns its place.
    iterator insert(qint64 id, const Entry& entry);
    // Removes the entry of id; returns the number removed (0 or 1).
    int remove(qint64 id);
    // Removes the entry at it; returns the place of the entry that follows in iteration (the last entry, moved).
    iterator erase(iterator it);
    void clear();

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_iterator constBegin() const { return begin(); }
    const_iterator constEnd() const { return end(); }

    qint64 keyAt(int index) const { return d->keys[size_t(index)]; }
    const Entry& entryAt(int index) const { return d->entries[size_t(index)]; }
    Entry& entryAt(int index) { return d->entries[size_t(index)]; }

private:
    // A place of the index holds the id beside the entry's index, so a probe reads one place.
    struct Place
    {
        qint64 id = 0;
        qint32 index = 0; // index + 1 of the entry, 0 for a free place
    };
    struct Data : QSharedData
    {
        std::vector<qint64> keys; // dense: keys[i] is the id of entries[i]
        std::vector<Entry> entries;
        std::vector<Place> places; // a power of two in size, at most half used
        quint32 mask = 0;          // places.size() - 1
        int shift = 64;            // 64 - log2(places.size())
    };

    int slotOf(qint64 id) const { return slotOf(id, d->shift); }
    static int slotOf(qint64 id, int shift) { return int((quint64(id) * Q_UINT64_C(0x9E3779B97F4A7C15)) >> shift); }
    // Index of the entry of id in the dense arrays, or -1.
    int indexOf(qint64 id) const
    {
        const Data* data = d.constData();
        if (data->places.empty())
            return -1;
        const Place* places = data->places.data();
        for (quint32 s = quint32(slotOf(id));; s = (s + 1) & data->mask) {
            const Place& place = places[s];
            if (place.index == 0)
                return -1;
            if (place.id == id)
                return place.index - 1;
        }
    }
    // The slow half of findOrInsert: id is missing.
    Entry* insertBelow(qint64 id, int limit);
    // Appends a new entry for id (not present) and indexes it; returns its index.
    int append(qint64 id);
    void rehash(size_t slotCount);
    // Frees the place that leads to index and closes the gap behind it in its probe run.
    void unlinkSlot(qint64 id);
    // Points the place that leads to from at to instead.
    void relinkSlot(qint64 id, int from, int to);

    QSharedDataPointer<Data> d;
};
