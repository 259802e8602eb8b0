#pragma once

#include "net/VisualTypes.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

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
        m_keys.insert(key);
    }
    void remove(const SModelKey& key)
    {
        QMutexLocker lock(&m_mutex);
        m_keys.remove(key);
    }
    int size() const
    {
        QMutexLocker lock(&m_mutex);
        return m_keys.size();
    }

private:
    mutable QMutex m_mutex;
    QSet<SModelKey> m_keys;
};
