/*
 * Builds tiles from relief, raster and vector records that arrive in separate answers.
 * answerFromCache serves what is cached and returns the rest, which requestFromServers sends to
 * three servers under one time stamp. The answer handlers store their parts in the pending request
 * with that stamp and call assemble, which joins finished requests, caches their tiles and emits
 * them. m_pending holds the requests not yet emitted, m_waiting the stamps each server still has
 * to answer; they are separate because a request that was given up can still be answered.
 */
#include "net/CControllerTileService.h"

#include "net/MapServerModes.h"
#include "net/StreamReading.h"

#include <QDebug>
#include <QHash>
#include <QTimer>

#include <cmath>
#include <vector>

namespace
{

// Index of the layer with this id: at the given position when it matches there, else the first with that id.
template <typename T>
int findLayer(const TileLayerList<T>& list, int position, uchar id)
{
    // Positions shift when a server leaves out a layer: if the request has layers 3 and 5 and the
    // answer only 5, layer 5 is looked for at position 1 and found at 0, while layer 3 gives -1.
    if (position < list.size() && list[position].first == id)
        return position;
    for (int i = 0; i < list.size(); ++i)
        if (list[i].first == id)
            return i;
    return -1;
}

// The records of one answer matched to the vector records of a layer: by position when the counts agree, by key
// otherwise (a mismatched answer; records without a partner stay default).
template <typename T>
class LayerMatch
{
public:
    // Keeps a pointer into the list, so the list must outlive this object; in join it belongs to
    // the pending request.
    LayerMatch(const TileLayerList<T>& list, int position, uchar id, const QList<SVector3DTile>& vector)
    {
        const int index = findLayer(list, position, id);
        if (index < 0) {
            // A missing layer counts as a mismatch only when there are vector records to match.
            // m_records stays null, so at() finds no partner for them.
            m_mismatch = !vector.isEmpty();
            return;
        }
        m_records = &list[index].second;
        // Equal counts are taken to mean equal order, without comparing keys. With 2 records for 3
        // vector records the keys decide; of two records with the same key the later one wins,
        // because insert replaces the index.
        if (m_records->size() != vector.size()) {
            m_mismatch = true;
            for (int i = 0; i < m_records->size(); ++i)
                m_byKey.insert(m_records->at(i).key, i);
        }
    }
    const T* at(int position, qint64 key) const
    {
        if (!m_records)
            return nullptr;
        if (!m_mismatch)
            return &m_records->at(position);
        const auto it = m_byKey.constFind(key);
        return it == m_byKey.constEnd() ? nullptr : &m_records->at(*it);
    }
    bool mismatch() const { return m_mismatch; }

private:
    const QList<T>* m_records = nullptr;
    QHash<qint64, int> m_byKey;
    bool m_mismatch = false;
};

QList<QPair<uchar, QList<quint64>>> toKeyRequest(const TileRequestData& request)
{
    QList<QPair<uchar, QList<quint64>>> out;
    out.reserve(request.size());
    for (const auto& layer : request) {
        QList<quint64> keys;
        keys.reserve(layer.second.size());
        // The cast keeps the 64 bits as they are: a key of -1 travels as 2^64 - 1.
        for (qint64 k : layer.second)
            keys.append(quint64(k));
        out.append(qMakePair(uchar(layer.first), keys));
    }
    return out;
}

} // namespace

CControllerTileService::CControllerTileService(CModelKeySet* delivered, QSet<SModelKey>* requested,
                                               QSet<SModelKey>* outstanding, QObject* parent)
    : QObject(parent), m_delivered(delivered), m_requested(requested), m_outstanding(outstanding), m_cache(kCacheTiles)
{
    // Runs assemble again when a hold-back ends and no further answer has come in to trigger it.
    m_holdTimer = new QTimer(this);
    m_holdTimer->setSingleShot(true);
    connect(m_holdTimer, &QTimer::timeout, this, &CControllerTileService::assemble);
}

// If keys 10, 11 and 12 of a layer are asked for and 11 is cached, 11 is emitted at once and the
// returned request holds 10 and 12. A layer without any missing key does not appear in it.
TileRequestData CControllerTileService::answerFromCache(const TileRequestData& request)
{
    TileAnswer immediate;
    TileRequestData rest;
    for (const auto& layer : request) {
        QVector<STileServerData> found;
        QList<qint64> missing;
        for (qint64 key : layer.second) {
            // object() moves the tile to the front of the use order.
            if (const STileServerData* tile = m_cache.object(qMakePair(quint8(layer.first), key)))
                found.append(*tile);
            else
                missing.append(key);
        }
        if (!found.isEmpty())
            immediate.append(qMakePair(quint8(layer.first), found));
        if (!missing.isEmpty())
            rest.append(qMakePair(layer.first, missing));
    }
    if (!immediate.isEmpty())
        emit tilesUpdated(immediate);
    return rest;
}

void CControllerTileService::requestFromServers(const TileRequestData& request)
{
    // Every pending request needs a time stamp of its own: answers are matched by it.
    double t = tileRequestClockMs();
    // If the clock reads 1000.0 twice, the second request gets the next double above it. Stamps
    // therefore strictly rise, which keeps m_pending in order of age.
    if (t <= m_lastTime)
        t = std::nextafter(m_lastTime, m_lastTime + 1.0);
    m_lastTime = t;

    const QByteArray body = makeTileRequestBody(toKeyRequest(request), t);
    emit execRequestRelief(mapserver::kRelief, body);
    emit execRequestVector(mapserver::kVector3D, body);
    emit execRequestRaster(mapserver::kRaster, body);

    bool givenUp = false;
    // Index 0 is the oldest request. Its stamps stay in m_waiting, since the servers may still
    // answer it and a malformed answer must not be charged to a different request.
    if (m_pending.size() >= kMaxPendingRequests) {
        qWarning() << "tile service: too many unanswered tile requests, the oldest is given up";
        removePending(0);
        givenUp = true;
    }
    Pending p;
    p.time = t;
    // Kept for resends: the same bytes carry the same stamp, so the answer to a repeat still finds
    // this request.
    p.body = body;
    m_pending.append(p);
    // These queues need a bound of their own, because a server that stays silent takes no stamps
    // out.
    for (QList<double>& waiting : m_waiting) {
        if (waiting.size() >= kMaxPendingRequests)
            waiting.removeFirst();
        waiting.append(t);
    }
    // Emitted last, when the new request is already entered, so that a slot calling back finds the
    // lists complete.
    if (givenUp)
        emit requestGivenUp();
}

void CControllerTileService::answered(Server server, double time)
{
    // Removed by value rather than from the front, so an answer out of turn takes out its own
    // stamp; an unknown stamp changes nothing.
    m_waiting[server].removeOne(time);
}

void CControllerTileService::malformedAnswer(Server server)
{
    if (m_waiting[server].isEmpty())
        return;
    // A malformed answer yields no usable stamp, so it is charged to the oldest one waiting at
    // that server. This relies on each server answering in the order it was asked.
    const double time = m_waiting[server].first();
    Pending* p = findPending(time);
    // The stamp belongs to a request already given up: the answer is counted off against it and
    // nothing is resent.
    if (!p) {
        m_waiting[server].removeFirst();
        return;
    }
    if (p->resends[server] < kMaxResends) {
        ++p->resends[server];
        // It is asked again at the end of that server's queue.
        m_waiting[server].removeFirst();
        m_waiting[server].append(time);
        if (server == kReliefServer)
            emit execRequestRelief(mapserver::kRelief, p->body);
        else if (server == kVectorServer)
            emit execRequestVector(mapserver::kVector3D, p->body);
        else
            emit execRequestRaster(mapserver::kRaster, p->body);
        return;
    }
    qWarning() << "tile service: a request answered malformed" << kMaxResends + 1
               << "times is given up for that server";
    m_waiting[server].removeFirst();
    // The part counts as received but stays empty, so that the request can complete with what the
    // other two servers send.
    if (server == kReliefServer)
        p->hasRelief = true;
    else if (server == kVectorServer)
        p->hasVector = true;
    else
        p->hasRaster = true;
    // assemble may remove this request, so p must not be used after the call.
    assemble();
    // The vector records make the tiles: without them the request's tiles will not come.
    if (server == kVectorServer)
        emit requestGivenUp();
}

void CControllerTileService::removePending(int index)
{
    // Taking the shares off before the removal keeps m_pendingBytes equal to the sum over
    // m_pending.
    for (qint64 bytes : m_pending[index].bytes)
        m_pendingBytes -= bytes;
    m_pending.removeAt(index);
}

void CControllerTileService::holdAnswerBytes(Pending* p, Server server, qint64 bytes)
{
    // A repeated answer replaces the earlier one: 300 bytes after 500 change the sum by -200.
    // Counted are the received buffers, not the decoded records.
    m_pendingBytes += bytes - p->bytes[server];
    p->bytes[server] = bytes;
}

void CControllerTileService::limitPendingBytes()
{
    bool givenUp = false;
    // Goes from the oldest on and gives up incomplete requests until the sum fits. Complete ones
    // are passed over, as they only wait for assemble to emit them. After a removal the index
    // stays, because the next request has moved into its place.
    for (int i = 0; i < m_pending.size() && m_pendingBytes > m_maxPendingBytes;) {
        if (m_pending[i].complete()) {
            ++i;
            continue;
        }
        removePending(i);
        givenUp = true;
    }
    if (givenUp) {
        qWarning() << "tile service: unanswered tile requests hold more than" << m_maxPendingBytes
                   << "bytes of answers; the oldest are given up";
        emit requestGivenUp();
    }
}

CControllerTileService::Pending* CControllerTileService::findPending(double time)
{
    // The exact comparison relies on the servers returning the stamp unchanged. The pointer must
    // not be kept across a change of m_pending.
    for (Pending& p : m_pending)
        if (p.time == time)
            return &p;
    return nullptr;
}

void CControllerTileService::reliefAnswer(uchar mode, const QByteArray& buffer)
{
    if (mode != mapserver::kRelief)
        return;
    QDataStream in(buffer);
    mapstream::prepare(in);
    TileLayerList<SReliefAnswer> layers;
    double t = 0.0;
    if (!readTileLayerListWithTime(in, layers, t)) {
        qWarning() << "tile service: malformed relief answer of" << buffer.size() << "bytes";
        malformedAnswer(kReliefServer);
        return;
    }
    // Taken off the queue before the request is looked up, so that the stamp of a request given up
    // leaves it too.
    answered(kReliefServer, t);
    Pending* p = findPending(t);
    if (!p)
        return; // a late duplicate or an answer to a request given up
    p->relief = layers;
    p->hasRelief = true;
    holdAnswerBytes(p, kReliefServer, buffer.size());
    // assemble comes first because it frees the bytes of finished requests; the limit then applies
    // to what is left.
    assemble();
    limitPendingBytes();
}

void CControllerTileService::rasterAnswer(uchar mode, const QByteArray& buffer)
{
    if (mode != mapserver::kRaster)
        return;
    QDataStream in(buffer);
    mapstream::prepare(in);
    // The six groups follow one another and the stamp comes after the last, so an answer that
    // breaks off in a group can only be matched through the queue of waiting stamps.
    std::array<TileLayerList<SRasterAnswer>, 6> groups;
    for (auto& group : groups) {
        if (!readTileLayerList(in, group)) {
            qWarning() << "tile service: malformed raster answer of" << buffer.size() << "bytes";
            malformedAnswer(kRasterServer);
            return;
        }
    }
    double t = 0.0;
    in >> t;
    if (!mapstream::ok(in)) {
        qWarning() << "tile service: raster answer without time stamp";
        malformedAnswer(kRasterServer);
        return;
    }
    answered(kRasterServer, t);
    Pending* p = findPending(t);
    if (!p)
        return;
    p->raster = groups;
    p->hasRaster = true;
    holdAnswerBytes(p, kRasterServer, buffer.size());
    assemble();
    limitPendingBytes();
}

// Vector tiles, models and start data all arrive here, told apart by mode. Only the tiles take
// part in stamps and resends; a malformed model or start answer is logged and dropped.
void CControllerTileService::vectorAnswer(uchar mode, const QByteArray& buffer)
{
    QDataStream in(buffer);
    mapstream::prepare(in);
    switch (mode) {
    case mapserver::kVector3D: {
        TileLayerList<SVector3DTile> layers;
        double t = 0.0;
        if (!readTileLayerListWithTime(in, layers, t)) {
            qWarning() << "tile service: malformed vector answer of" << buffer.size() << "bytes";
            malformedAnswer(kVectorServer);
            return;
        }
        answered(kVectorServer, t);
        Pending* p = findPending(t);
        if (!p)
            return;
        p->vector = layers;
        p->hasVector = true;
        holdAnswerBytes(p, kVectorServer, buffer.size());
        assemble();
        limitPendingBytes();
        break;
    }
    case mapserver::kModel: {
        SModelAnswer answer;
        if (!readModelAnswer(buffer, answer)) {
            qWarning() << "tile service: malformed model answer of" << buffer.size() << "bytes";
            return;
        }
        deliverModel(answer);
        break;
    }
    case mapserver::kStart: {
        QList<QPair<quint16, QString>> descriptions;
        QList<SStarData> stars;
        if (!readDescriptionsAndStars(in, descriptions, stars)) {
            qWarning() << "tile service: malformed start answer of" << buffer.size() << "bytes";
            return;
        }
        for (const auto& d : descriptions)
            emit objectXmlChanged(d.first, d.second);
        // Emitted even when the list is empty, unlike in the controller link.
        emit astroChanged(stars);
        break;
    }
    default:
        break;
    }
}

bool CControllerTileService::readDescriptionsAndStars(QDataStream& in, QList<QPair<quint16, QString>>& descriptions,
                                                      QList<SStarData>& stars)
{
    // The lists are cleared here and again on failure, so the caller gets either everything or two
    // empty lists.
    descriptions.clear();
    stars.clear();
    qint32 n = 0;
    // The last argument is the smallest size of a record: a 2-byte type and the 4-byte length of a
    // string. For a star below it is three 4-byte floats, 12 bytes.
    if (!mapstream::readCount(in, n, 2 + 4))
        return false;
    descriptions.reserve(n);
    for (qint32 i = 0; i < n; ++i) {
        quint16 type = 0;
        QString text;
        in >> type;
        if (!mapstream::readString(in, text)) {
            descriptions.clear();
            return false;
        }
        descriptions.append(qMakePair(type, text));
    }
    qint32 m = 0;
    if (!mapstream::readCount(in, m, 12)) {
        descriptions.clear();
        return false;
    }
    stars.reserve(m);
    for (qint32 i = 0; i < m; ++i) {
        SStarData s;
        mapstream::readRawFloat(in, s.rightAscension);
        mapstream::readRawFloat(in, s.declination);
        // Testing the last of the three reads is enough: if the data runs out earlier, this one
        // fails as well.
        if (!mapstream::readRawFloat(in, s.magnitude)) {
            descriptions.clear();
            stars.clear();
            return false;
        }
        stars.append(s);
    }
    return true;
}

void CControllerTileService::deliverModel(const SModelAnswer& answer)
{
    SModelKey key;
    key.type = answer.type;
    key.subtype = quint32(answer.subtype);
    // The key is entered before the signal, so a second answer for the same model is not passed on
    // again. An absent model stays in m_requested, but its key leaves m_outstanding below in
    // either case, since the question has been answered.
    if (answer.present && !m_delivered->contains(key)) {
        m_delivered->insert(key);
        m_requested->remove(key);
        Object3DAnswerData data;
        data.modelType = answer.type;
        data.modelSubtype = quint32(answer.subtype);
        data.resources = answer.resources;
        emit sendObjectData(data);
    }
    m_outstanding->remove(key);
}

void CControllerTileService::cacheTile(quint8 layer, const STileServerData& tile)
{
    // The vector record's key is used because join may have set tile.key from the relief record.
    const auto key = qMakePair(layer, tile.vector.key);
    // A cached tile is not replaced by a later one with the same key; contains(), unlike object(),
    // leaves the use order alone.
    if (m_cache.contains(key))
        return;
    // The cache owns the copy once it is inserted and may delete it. Each tile costs 1, so the
    // maximum cost is a number of tiles.
    auto* copy = new STileServerData(tile);
    moveVectorTileObjects(copy->vector, nullptr);
    m_cache.insert(key, copy, 1); // drops the least recently used tiles beyond the maximum cost
}

// The vector answer decides which layers and records there are and their order. Relief and raster
// records without a vector partner are left out; a vector record without partners goes out with
// those parts at their defaults.
TileAnswer CControllerTileService::join(const Pending& p)
{
    TileAnswer answer;
    answer.reserve(p.vector.size());
    bool mismatch = false;
    for (int li = 0; li < p.vector.size(); ++li) {
        const uchar id = p.vector[li].first;
        const QList<SVector3DTile>& vectors = p.vector[li].second;
        const LayerMatch<SReliefAnswer> relief(p.relief, li, id, vectors);
        std::vector<LayerMatch<SRasterAnswer>> raster;
        raster.reserve(p.raster.size());
        for (const TileLayerList<SRasterAnswer>& group : p.raster)
            raster.emplace_back(group, li, id, vectors);
        // Groups 1 to 5 may be left out by a server; only group 0 must line up.
        mismatch = mismatch || relief.mismatch() || raster[0].mismatch();
        QVector<STileServerData> tiles;
        tiles.reserve(vectors.size());
        for (int ri = 0; ri < vectors.size(); ++ri) {
            const SVector3DTile& v = vectors[ri];
            STileServerData tile;
            tile.key = v.key;
            if (const SReliefAnswer* r = relief.at(ri, v.key)) {
                // After a match by key this changes nothing; after a match by position the relief
                // key can differ and wins.
                tile.key = r->key;
                tile.reliefData = r->data;
            }
            for (size_t g = 0; g < raster.size(); ++g)
                if (const SRasterAnswer* r = raster[g].at(ri, v.key))
                    tile.raster[g] = *r;
            tile.vector = v;
            tiles.append(tile);
        }
        answer.append(qMakePair(quint8(id), tiles));
    }
    if (mismatch && !m_mismatchLogged) {
        m_mismatchLogged = true;
        qWarning() << "tile service: the relief, raster and vector answers of a request do not line up; "
                      "records are matched by key";
    }
    return answer;
}

void CControllerTileService::assemble()
{
    const double now = tileRequestClockMs();
    double nextDeadline = -1.0;
    for (int i = 0; i < m_pending.size();) {
        const Pending& p = m_pending[i];
        if (p.complete()) {
            // Joined before removePending, because p refers to the entry removed there. The signal
            // follows the removal, so that a slot calling back does not meet this request again.
            const TileAnswer answer = join(p);
            for (const auto& layer : answer)
                for (const STileServerData& tile : layer.second)
                    cacheTile(layer.first, tile);
            removePending(i);
            emit tilesUpdated(answer);
            continue;
        }
        // An incomplete request blocks those behind it until this time. After that the loop steps
        // over it, but it stays pending and late answers can still complete it.
        const double deadline = p.time + m_holdBackMs;
        if (now < deadline) {
            // Later requests wait for this one; look again when it stops holding them back.
            bool laterComplete = false;
            for (int j = i + 1; j < m_pending.size() && !laterComplete; ++j)
                laterComplete = m_pending[j].complete();
            // With no finished request behind it no timer is needed: the answer that completes one
            // calls assemble itself.
            if (laterComplete)
                nextDeadline = deadline;
            break;
        }
        ++i; // incomplete for too long: it no longer holds back the requests after it
    }
    // If m_holdBackMs were 50, a request stamped 1000 would block until 1050; at 1020.4 the timer
    // gets ceil(29.6) + 1 = 31 ms. Rounding up makes sure the deadline has passed when it fires,
    // as an earlier run would only have to wait again.
    if (nextDeadline >= 0.0)
        m_holdTimer->start(int(std::ceil(nextDeadline - now)) + 1);
}
