// Pending 3D tile keys per layer with the time each was asked for, and the last 16 request-to-answer times.
// Used by the 3D tile thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QVector>

#include <array>

class CTileRequestTracker
{
public:
    explicit CTileRequestTracker(int layerCount = 26);

    // Takes at most budget keys that are not pending, layer by layer from 0 up to highestLayer, marking them
    // pending since nowMs; returns them as (layer, keys) pairs.
    QList<QPair<uchar, QList<quint64>>> takeRequests(const QVector<QList<quint64>>& wanted, int highestLayer,
                                                     int budget, double nowMs);
    // Records the answer of a pending key: its round trip enters the ring. Unknown keys change nothing.
    void completeRequest(int layer, quint64 key, double nowMs);

    int pendingCount() const { return m_pendingCount; }
    bool isPending(int layer, quint64 key) const;
    const std::array<double, 16>& roundTrips() const { return m_roundTrips; }
    int ringPosition() const { return m_ringPosition; }

private:
    QVector<QHash<quint64, double>> m_pending;
    std::array<double, 16> m_roundTrips{};
    int m_ringPosition = 0;
    int m_pendingCount = 0;
};
