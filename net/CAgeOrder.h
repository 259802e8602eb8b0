// The keys of a table that holds at most a fixed number of entries, from the oldest (set longest ago) to the newest.
// Tables filled by peers, one entry per id they name, keep one beside them: setting a new key into a full table
// gives back the oldest key, which the table then drops. The first drop is logged once, with the table's kind.
#pragma once

#include <QHash>
#include <QString>

#include <list>

// Logs once per order that a table of the kind is full and drops its oldest entries from now on.
void logAgeOrderFull(const char* kind, int capacity);

template <typename Key>
class CAgeOrder
{
public:
    // kind names the table in the log line ("object labels"); capacity is at least 1.
    CAgeOrder(const char* kind, int capacity) : m_kind(kind), m_capacity(capacity < 1 ? 1 : capacity) {}

    // Marks key as set now. Returns true with the key to drop in *oldest when key is new and the table already holds
    // capacity keys (the oldest is forgotten here; the caller removes its entry).
    bool touch(const Key& key, Key* oldest)
    {
        const auto known = m_positions.find(key);
        if (known != m_positions.end()) {
            m_order.splice(m_order.end(), m_order, known.value());
            return false;
        }
        bool dropped = false;
        if (int(m_order.size()) >= m_capacity) {
            *oldest = m_order.front();
            m_positions.remove(m_order.front());
            m_order.pop_front();
            dropped = true;
            if (!m_logged)
                logAgeOrderFull(m_kind, m_capacity);
            m_logged = true;
        }
        m_order.push_back(key);
        m_positions.insert(key, std::prev(m_order.end()));
        return dropped;
    }
    void remove(const Key& key)
    {
        const auto known = m_positions.find(key);
        if (known == m_positions.end())
            return;
        m_order.erase(known.value());
        m_positions.erase(known);
    }
    void clear()
    {
        m_order.clear();
        m_positions.clear();
    }
    bool contains(const Key& key) const { return m_positions.contains(key); }
    int size() const { return int(m_order.size()); }
    int capacity() const { return m_capacity; }
    // The oldest key (the order must not be empty).
    const Key& oldest() const { return m_order.front(); }

private:
    const char* m_kind;
    int m_capacity;
    bool m_logged = false;
    std::list<Key> m_order;
    QHash<Key, typename std::list<Key>::iterator> m_positions;
};

// Sets table[key] = value with the order kept beside it; the oldest entry goes when the table is full.
template <typename Key, typename Table, typename Value>
void setBounded(Table& table, CAgeOrder<Key>& order, const Key& key, const Value& value)
{
    Key oldest{};
    if (order.touch(key, &oldest))
        table.remove(oldest);
    table.insert(key, value);
}
