/*
 * Keeps, for each layer, one hash of keys waiting for an answer and one of keys given up with
 * their next retry time. takeRequests moves wanted keys into the waiting hash, and completeRequest
 * takes them out and records the round trip. expireRequests and cancelRequests both end in giveUp,
 * which sets a growing delay that takeRequests then respects. Times come in as nowMs, so the
 * caller must use one clock throughout. m_pendingCount mirrors the summed sizes of the waiting
 * hashes and must change with each insertion and removal.
 */
#include "net/CTileRequestTracker.h"

#include "net/CDataManagerExt.h"

#include <algorithm>
#include <cmath>

static_assert(CTileRequestTracker::kRetryPacingMs == double(CDataManagerExt::kFailurePacingMs),
              "a lost tile is asked for again at the pace of a failed map-server request");

CTileRequestTracker::CTileRequestTracker(int layerCount) : m_pending(qMax(layerCount, 0)), m_lost(qMax(layerCount, 0))
{}

QList<QPair<uchar, QList<quint64>>> CTileRequestTracker::takeRequests(const QVector<QList<quint64>>& wanted,
                                                                      int highestLayer, int budget, double nowMs)
{
    forgetOldLosses(nowMs);
    QList<QPair<uchar, QList<quint64>>> result;
    int taken = 0;
    const int layers = qMin(m_pending.size(), wanted.size());
    for (int i = 0; i < layers; ++i) {
        if (wanted.at(i).isEmpty() || taken >= budget || i > highestLayer)
            continue;
        QHash<quint64, double>& pending = m_pending[i];
        const QHash<quint64, SLoss>& lost = m_lost.at(i);
        QList<quint64> keys;
        for (quint64 key : wanted.at(i)) {
            if (taken >= budget)
                break;
            if (pending.contains(key))
                continue;
            if (!lost.isEmpty()) {
                const auto loss = lost.constFind(key);
                if (loss != lost.constEnd() && loss->retryAt > nowMs)
                    continue;
            }
            // The loss record stays while the key is pending, so a further loss lengthens the
            // delay instead of starting again at the first one.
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
    // Done before the pending test, so a late answer to a key already given up still clears its
    // losses.
    m_lost[layer].remove(key);
    auto it = m_pending[layer].find(key);
    if (it == m_pending[layer].end())
        return;
    m_roundTrips[size_t(m_ringPosition)] = nowMs - it.value();
    m_ringPosition = (m_ringPosition + 1) % 16;
    m_pending[layer].erase(it);
    --m_pendingCount;
}

double CTileRequestTracker::expiryMs() const
{
    // The ring starts with zeros, which leaves the minimum in force. A longest trip of 3000 ms
    // gives 12000 and is raised to 20000; one of 6000 ms gives 24000.
    const double longest = *std::max_element(m_roundTrips.cbegin(), m_roundTrips.cend());
    return std::max(kMinExpiryMs, kExpiryRoundTrips * longest);
}

int CTileRequestTracker::expireRequests(double nowMs)
{
    if (m_pendingCount == 0)
        return 0;
    const double expiry = expiryMs();
    int given = 0;
    for (int layer = 0; layer < m_pending.size(); ++layer) {
        // The keys are collected first because giveUp removes from the hash this loop walks.
        QList<quint64> expired;
        for (auto it = m_pending.at(layer).cbegin(); it != m_pending.at(layer).cend(); ++it)
            if (nowMs - it.value() > expiry)
                expired.append(it.key());
        for (quint64 key : expired)
            giveUp(layer, key, nowMs);
        given += expired.size();
    }
    return given;
}

int CTileRequestTracker::cancelRequests(double nowMs)
{
    const int given = m_pendingCount;
    for (int layer = 0; layer < m_pending.size(); ++layer) {
        const QList<quint64> keys = m_pending.at(layer).keys();
        for (quint64 key : keys)
            giveUp(layer, key, nowMs);
    }
    return given;
}

void CTileRequestTracker::giveUp(int layer, quint64 key, double nowMs)
{
    if (!m_pending[layer].remove(key))
        return;
    --m_pendingCount;
    SLoss& loss = m_lost[layer][key];
    // The first loss waits 1000 ms, the third 4000 ms; the seventh would wait 64000 ms and is held
    // at 60000. The cap of 30 keeps the counter and the power bounded.
    loss.losses = std::min(loss.losses + 1, 30);
    const double delay = std::min(kMaxRetryDelayMs, kRetryPacingMs * std::ldexp(1.0, loss.losses - 1));
    loss.retryAt = nowMs + delay;
}

void CTileRequestTracker::forgetOldLosses(double nowMs)
{
    if (nowMs < m_nextForgetMs)
        return;
    m_nextForgetMs = nowMs + kRetryPacingMs;
    for (int layer = 0; layer < m_lost.size(); ++layer) {
        QHash<quint64, SLoss>& lost = m_lost[layer];
        for (auto it = lost.begin(); it != lost.end();) {
            // A pending key keeps its record however old it is, since its request may still be
            // lost again.
            if (nowMs - it->retryAt > kForgetLossMs && !m_pending.at(layer).contains(it.key()))
                it = lost.erase(it);
            else
                ++it;
        }
    }
}

bool CTileRequestTracker::isPending(int layer, quint64 key) const
{
    return layer >= 0 && layer < m_pending.size() && m_pending.at(layer).contains(key);
}

int CTileRequestTracker::lostCount() const
{
    int count = 0;
    for (const auto& lost : m_lost)
        count += lost.size();
    return count;
}

double CTileRequestTracker::retryTime(int layer, quint64 key) const
{
    if (layer < 0 || layer >= m_lost.size())
        return 0.0;
    const auto it = m_lost.at(layer).constFind(key);
    return it == m_lost.at(layer).constEnd() ? 0.0 : it->retryAt;
}
