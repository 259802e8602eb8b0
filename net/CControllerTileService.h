// The visual controller's tile service: the 3D scene asks for tiles with TileRequestData and gets TileAnswer
// back. What the tile cache holds is answered at once; the rest goes either to the three map servers (one
// request body, time-stamped, to the relief, vector and raster workers) or over the controller link. The relief,
// raster and vector answers of one request are joined tile by tile and handed on in the order of the requests.
//
// Also decodes the vector server's start answer (object descriptions and stars) and the model answers, whose
// bookkeeping it shares with the command decoder through the three model sets.
//
// Lives on the controller's thread; every member is touched only there.
#pragma once

#include "net/CModelKeySet.h"
#include "net/SObject3DResources.h"
#include "net/SRasterAnswer.h"
#include "net/SReliefAnswer.h"
#include "net/SVector3DTile.h"
#include "net/TileCodec.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include <QCache>
#include <QDataStream>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <array>

class QTimer;

class CControllerTileService : public QObject
{
    Q_OBJECT

public:
    // Most tiles the cache keeps (one unit of cost per tile).
    static constexpr int kCacheTiles = 50000;
    // A pending request that is still incomplete this long after it was sent stops holding back the complete
    // answers of later requests (they are handed on out of order; its own answers still count when they come).
    static constexpr int kDefaultHoldBackMs = 30000;
    // Most pending map-server requests remembered; beyond it the oldest is given up.
    static constexpr int kMaxPendingRequests = 1024;
    // Most bytes of answers that pending requests hold (the answer bodies as they came); beyond it the oldest
    // incomplete requests are given up. A server that never answers would otherwise have the other two servers'
    // answers to every request asked again pile up.
    static constexpr qint64 kDefaultMaxPendingBytes = qint64(256) << 20;
    // A malformed relief, vector or raster answer counts as a failed request: it is sent again to that server
    // this many times, then that part of the request is given up: its tiles come without a relief or raster part,
    // and without a vector part there are no tiles (requestGivenUp).
    static constexpr int kMaxResends = 2;

    CControllerTileService(CModelKeySet* delivered, QSet<SModelKey>* requested, QSet<SModelKey>* outstanding,
                           QObject* parent = nullptr);

    // Cache pass: every cached key of the request is answered at once (one tilesUpdated, layers in request
    // order) and removed; returns what is still missing (layers whose keys were all found are dropped).
    TileRequestData answerFromCache(const TileRequestData& request);

    // Map-server mode: writes the request body once and sends it as relief (6), vector (5) and raster (51)
    // request, in that order; the request is pending from then on.
    void requestFromServers(const TileRequestData& request);

    // Worker answers (mode and body as the workers deliver them). Unexpected modes are ignored.
    void reliefAnswer(uchar mode, const QByteArray& buffer);
    void rasterAnswer(uchar mode, const QByteArray& buffer);
    void vectorAnswer(uchar mode, const QByteArray& buffer);

    // Enters one tile into the cache unless its (layer, vector key) is cached already; the cached copy carries
    // no object lists (objects travel with a tile only the first time it is delivered).
    void cacheTile(quint8 layer, const STileServerData& tile);
    int cachedTiles() const { return m_cache.size(); }
    bool isCached(quint8 layer, qint64 key) const { return m_cache.contains(qMakePair(layer, key)); }

    // A model answer: a present model not delivered before is delivered (sendObjectData) and leaves the
    // requested set; in every case the key leaves the outstanding set. A model reported absent stays in the
    // requested set, so it is never asked for again.
    void deliverModel(const SModelAnswer& answer);

    // Object descriptions and stars: int32 n, n x (uint16 type, QString); int32 m, m x 12 raw bytes. Counts are
    // bounded by the bytes left. False when the data are malformed (nothing is returned then).
    static bool readDescriptionsAndStars(QDataStream& in, QList<QPair<quint16, QString>>& descriptions,
                                         QList<SStarData>& stars);

    void setHoldBackMs(int ms) { m_holdBackMs = ms; }
    void setMaxPendingBytes(qint64 bytes) { m_maxPendingBytes = bytes; }
    int pendingRequests() const { return m_pending.size(); }
    qint64 pendingBytes() const { return m_pendingBytes; }

signals:
    void execRequestRelief(uchar mode, QByteArray body);
    void execRequestRaster(uchar mode, QByteArray body);
    void execRequestVector(uchar mode, QByteArray body);
    void tilesUpdated(TileAnswer answer);
    void objectXmlChanged(ushort type, QString xml);
    void astroChanged(QList<SStarData> stars);
    void sendObjectData(Object3DAnswerData data);
    // A request was given up and its tiles will not come (its vector answers stayed malformed, or it was the
    // oldest of too many): the scene may ask for them again.
    void requestGivenUp();

private:
    struct Pending
    {
        double time = 0.0; // request time stamp, the key of every answer map
        bool hasRelief = false;
        bool hasVector = false;
        bool hasRaster = false;
        TileLayerList<SReliefAnswer> relief;
        std::array<TileLayerList<SRasterAnswer>, 6> raster;
        TileLayerList<SVector3DTile> vector;
        QByteArray body;              // sent again when an answer comes malformed
        std::array<int, 3> resends{};    // per server: relief, vector, raster
        std::array<qint64, 3> bytes{};   // of the answer stored, per server

        bool complete() const { return hasRelief && hasVector && hasRaster; }
    };

    enum Server
    {
        kReliefServer,
        kVectorServer,
        kRasterServer
    };
    Pending* findPending(double time);
    // The answer of a server stored in p is this many bytes.
    void holdAnswerBytes(Pending* p, Server server, qint64 bytes);
    // Gives up the oldest incomplete requests while the answers held are more than the bound.
    void limitPendingBytes();
    void removePending(int index);
    // A well-formed answer of a server arrived for the request stamped time.
    void answered(Server server, double time);
    // A server's answer could not be read: it belongs to the oldest request still waiting for that server
    // (each server answers in order), which is sent again or, past kMaxResends, given up for that server.
    void malformedAnswer(Server server);
    void assemble();
    TileAnswer join(const Pending& p);

    CModelKeySet* m_delivered = nullptr;
    QSet<SModelKey>* m_requested = nullptr;
    QSet<SModelKey>* m_outstanding = nullptr;
    QCache<QPair<quint8, qint64>, STileServerData> m_cache;
    QList<Pending> m_pending;               // oldest first
    std::array<QList<double>, 3> m_waiting; // per server, the stamps of requests sent and not yet answered
    double m_lastTime = 0.0;
    qint64 m_pendingBytes = 0;
    qint64 m_maxPendingBytes = kDefaultMaxPendingBytes;
    int m_holdBackMs = kDefaultHoldBackMs;
    QTimer* m_holdTimer = nullptr;
    bool m_mismatchLogged = false;
};
