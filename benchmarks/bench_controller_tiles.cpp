// The tile service: the cache pass over a full cache (50000 tiles) and the joining of three map-server answers
// into one tile answer, beside the decoding of the same answers alone.

#include "net/CControllerTileService.h"

#include <QByteArray>
#include <QDataStream>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

// The stream writes into bytes, so bytes is declared first. The fixed stream version keeps the
// encoding the same under newer Qt releases.
struct Writer
{
    Writer() : out(&bytes, QIODevice::WriteOnly) { out.setVersion(QDataStream::Qt_5_12); }
    QByteArray bytes;
    QDataStream out;
};

// An empty 3D vector tile on the wire: key, 29 empty counted items, F = 0 and two raw values, three empty lists.
void writeVectorTile(QDataStream& out, qint64 key)
{
    out << key;
    for (int i = 0; i < 29; ++i)
        out << qint32(0);
    // Raw bytes carry no length prefix, so a tile takes 8 + 29 * 4 + 12 + 3 * 4 = 148 bytes.
    const char raw[12] = {};
    out.writeRawData(raw, 12);
    out << qint32(0) << qint32(0) << qint32(0);
}

struct Answers
{
    QByteArray relief, raster, vector;
};

// Builds the three bodies for the same keys, 0 to tiles - 1, each ending in the time t. The raster
// body repeats header and tiles for six groups but has one time at its end. The tile count is
// written as 16 bits, so it must not exceed 65535.
Answers makeAnswers(int tiles, double t)
{
    Answers a;
    const QByteArray reliefData(2000, 'r');
    const QByteArray image(8000, 'i');
    {
        Writer w;
        w.out << quint8(1) << quint8(12) << quint16(tiles);
        for (int k = 0; k < tiles; ++k) {
            w.out << qint64(k) << qint32(reliefData.size());
            w.out.writeRawData(reliefData.constData(), reliefData.size());
        }
        w.out << t;
        a.relief = w.bytes;
    }
    {
        Writer w;
        for (int g = 0; g < 6; ++g) {
            w.out << quint8(1) << quint8(12) << quint16(tiles);
            for (int k = 0; k < tiles; ++k)
                w.out << qint64(k) << image << qint32(g);
        }
        w.out << t;
        a.raster = w.bytes;
    }
    {
        Writer w;
        w.out << quint8(1) << quint8(12) << quint16(tiles);
        for (int k = 0; k < tiles; ++k)
            writeVectorTile(w.out, k);
        w.out << t;
        a.vector = w.bytes;
    }
    return a;
}

// Reads the double in the last 8 bytes of a request, big-endian as QDataStream writes it by
// default. The body must hold at least 8 bytes.
double bodyTime(const QByteArray& body)
{
    const quint64 bits = qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(body.constData() + body.size() - 8));
    double t;
    std::memcpy(&t, &bits, 8);
    return t;
}

void BM_CachePassFullCache(benchmark::State& state)
{
    CModelKeySet delivered;
    QSet<SModelKey> requested, outstanding;
    CControllerTileService service(&delivered, &requested, &outstanding);
    STileServerData tile;
    tile.reliefData = QByteArray(2000, 'r');
    for (int k = 0; k < CControllerTileService::kCacheTiles; ++k) {
        tile.vector.key = k;
        service.cacheTile(quint8(k % 20), tile);
    }
    // 256 keys, every other one cached.
    TileRequestData request;
    QList<qint64> keys;
    // The cache was filled with key k at level k % 20. Odd k asks for k * 20 + 3, which lies at
    // level 3: k = 1 gives 23, k = 255 gives 5103. Even k gives a negative key, or 0, which was
    // stored at level 0, so both miss.
    for (int k = 0; k < 256; ++k)
        keys.append(k % 2 ? qint64(k) * 20 + 3 : -k);
    request.append(qMakePair(quint8(3), keys));
    for (auto _ : state)
        benchmark::DoNotOptimize(service.answerFromCache(request));
    state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_CachePassFullCache);

void BM_JoinAnswers(benchmark::State& state)
{
    const int tiles = int(state.range(0));
    CModelKeySet delivered;
    QSet<SModelKey> requested, outstanding;
    CControllerTileService service(&delivered, &requested, &outstanding);
    QByteArray body;
    // Connected without a receiver object, the lambda runs directly inside the emit, so no event
    // loop is needed to fill body.
    QObject::connect(&service, &CControllerTileService::execRequestRelief, [&](uchar, QByteArray b) { body = b; });
    qint64 answered = 0;
    QObject::connect(&service, &CControllerTileService::tilesUpdated, [&](TileAnswer) { ++answered; });
    for (auto _ : state) {
        state.PauseTiming();
        // A new request each round supplies the time that the answers must carry. Sending it and
        // building the answers stay outside the measured time.
        service.requestFromServers(TileRequestData{qMakePair(quint8(12), QList<qint64>{0})});
        const Answers a = makeAnswers(tiles, bodyTime(body));
        state.ResumeTiming();
        service.reliefAnswer(6, a.relief);
        service.rasterAnswer(51, a.raster);
        service.vectorAnswer(5, a.vector);
    }
    // Each round must emit exactly one joined answer. Otherwise the figure would time answers that
    // were dropped, so the run is reported as an error.
    if (answered != qint64(state.iterations()))
        state.SkipWithError("answers were not joined");
    state.SetItemsProcessed(state.iterations() * tiles);
}
BENCHMARK(BM_JoinAnswers)->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
