// Pending 3D tile keys per layer with the time each was asked for, and the last 16 request-to-answer times.
// Used by the 3D tile thread only.
//
// A key whose answer does not come is not pending for ever: a request the controller gave up (cancelRequests) or
// one that has waited far beyond the recorded round trips (expireRequests) gives its keys up. A key given up is
// asked for again when it is still wanted, but not at once: no sooner than the retry pacing after it was given up,
// and twice as late with every further loss of it (up to a bound), so that a server that keeps failing is not
// flooded. Its answer, whenever it comes, ends that.
#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QVector>

#include <array>

class CTileRequestTracker
{
public:
    // A key pending this many times longer than the longest recorded round trip is given up ...
    static constexpr double kExpiryRoundTrips = 4.0;
    // ... but never before it has been pending this long (also the time-out before any round trip is recorded).
    static constexpr double kMinExpiryMs = 20000.0;
    // A key given up is asked for again no sooner than this after (the map-server workers' failure pacing), twice
    // as late with each further loss of it, and never later than kMaxRetryDelayMs after.
    static constexpr double kRetryPacingMs = 1000.0;
    static constexpr double kMaxRetryDelayMs = 60000.0;
    // The losses of a key that stays unasked this long after its retry time are forgotten.
    static constexpr double kForgetLossMs = 600000.0;

    explicit CTileRequestTracker(int layerCount = 26);

    // Takes at most budget keys that are not pending, layer by layer from 0 up to highestLayer, marking them
    // pending since nowMs; returns them as (layer, keys) pairs. A key given up whose retry time has not come is
    // skipped without counting.
    QList<QPair<uchar, QList<quint64>>> takeRequests(const QVector<QList<quint64>>& wanted, int highestLayer,
                                                     int budget, double nowMs);
    // Records the answer of a pending key: its round trip enters the ring. Unknown keys change nothing, except that
    // a key given up counts as answered from now on.
    void completeRequest(int layer, quint64 key, double nowMs);

    // How long a key may be pending before expireRequests gives it up: kExpiryRoundTrips times the longest round
    // trip in the ring, at least kMinExpiryMs.
    double expiryMs() const;
    // Gives up every key pending longer than expiryMs(); returns how many.
    int expireRequests(double nowMs);
    // Gives up every pending key (the requests were cancelled); returns how many.
    int cancelRequests(double nowMs);

    int pendingCount() const { return m_pendingCount; }
    bool isPending(int layer, quint64 key) const;
    // Keys given up and not answered since (whether or not their retry time has come).
    int lostCount() const;
    // The earliest time the key may be asked for again (0 when it was not given up).
    double retryTime(int layer, quint64 key) const;
    const std::array<double, 16>& roundTrips() const { return m_roundTrips; }
    int ringPosition() const { return m_ringPosition; }

private:
    struct SLoss
    {
        double retryAt = 0.0; // ms: not asked for again before
        int losses = 0;       // times given up since it was last answered
    };
    // Gives up one pending key: it leaves the pending map and waits for its retry time.
    void giveUp(int layer, quint64 key, double nowMs);
    // Forgets losses of keys nobody has asked for again for a long time (at most once a retry pacing).
    void forgetOldLosses(double nowMs);

    QVector<QHash<quint64, double>> m_pending;
    QVector<QHash<quint64, SLoss>> m_lost;
    std::array<double, 16> m_roundTrips{};
    int m_ringPosition = 0;
    int m_pendingCount = 0;
    double m_nextForgetMs = 0.0;
};
