#include "net/CTileRequestTracker.h"

CTileRequestTracker::CTileRequestTracker(int layerCount) : m_pending(qMax(layerCount, 0))
{}

QList<QPair<uchar, QList<quint64>>> CTileRequestTracker::takeRequests(const QVector<QList<quint64>>& wanted,
                                                                      int highestLayer, int budget, double nowMs)
{
    QList<QPair<uchar, QList<quint64>>> result;
    int taken = 0;
    const int layers = qMin(m_pending.size(), wanted.size());
    for (int i = 0; i < layers; ++i) {
        if (wanted.at(i).isEmpty() || taken >= budget || i > highestLayer)
            continue;
        QHash<quint64, double>& pending = m_pending[i];
        QList<quint64> keys;
        for (quint64 key : wanted.at(i)) {
            if (taken >= budget)
                break;
            if (pending.contains(key))
                continue;
            pending.insert(key, nowMs);
            ++m_pendingCount;
            keys.append(key);
            ++taken;
        }
        if (!keys.isEmpty())
            result.append(qMakePair(uchar(i), keys));
    }
    return result;
}

void CTileRequestTracker::completeRequest(int layer, quint64 key, double nowMs)
{
    if (layer < 0 || layer >= m_pending.size())
        return;
    auto it = m_pending[layer].find(key);
    if (it == m_pending[layer].end())
        return;
    m_roundTrips[size_t(m_ringPosition)] = nowMs - it.value();
    m_ringPosition = (m_ringPosition + 1) % 16;
    m_pending[layer].erase(it);
    --m_pendingCount;
}

bool CTileRequestTracker::isPending(int layer, quint64 key) const
{
    return layer >= 0 && layer < m_pending.size() && m_pending.at(layer).contains(key);
}
