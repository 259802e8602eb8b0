#pragma once

#include "net/VisualTypes.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <atomic>

// A set of model keys that two threads use: the controller adds delivered models, the UDP receiver looks them
// up while it applies object states.
class CModelKeySet
{
public:
    bool contains(const SModelKey& key) const
    {
        QMutexLocker lock(&m_mutex);
        return m_keys.contains(key);
    }
    void insert(const SModelKey& key)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_keys.contains(key)) {
            m_keys.insert(key);
            m_version.fetch_add(1, std::memory_order_release);
        }
    }
    void remove(const SModelKey& key)
    {
        QMutexLocker lock(&m_mutex);
        if (m_keys.remove(key))
            m_version.fetch_add(1, std::memory_order_release);
    }
    // Changes with every insertion or removal: a reader may remember what it found until the version moves.
    quint64 version() const { return m_version.load(std::memory_order_acquire); }
    int size() const
    {
        QMutexLocker lock(&m_mutex);
        return m_keys.size();
    }

private:
    mutable QMutex m_mutex;
    QSet<SModelKey> m_keys;
    std::atomic<quint64> m_version{0};
};
