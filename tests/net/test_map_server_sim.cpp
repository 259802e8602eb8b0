// The map-server simulator as a process: its ports, answers of every mode, chunked bodies, list answers, injected
// faults and a clean stop. The client side here is written directly from the protocol's layouts.
#include <gtest/gtest.h>

#include "MapServerSimProcess.h"
#include "net/ReliefTileCodec.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace
{
// Every wait ends on the state it waits for; the bound only ends a failing one. Generous: the 9000-tile answer takes
// seconds to make on a machine loaded several times over.
constexpr int kWaitMs = 60000;
constexpr double kPi = 3.14159265358979323846;

struct Reply
{
    bool received = false;
    qint64 bodyLength = -1;
    qint32 bufferCount = -1;
    quint16 status = 0xffff;
    QList<QByteArray> buffers;
    QList<qint32> chunkLengths; // chunk lengths as received (chunked and list answers)
    QList<qint32> chunkIndices; // list answers: the buffer index of each chunk
};

qint32 le32(const QByteArray& bytes, int offset = 0)
{
    return qFromLittleEndian<qint32>(bytes.constData() + offset);
}

QByteArray le32Bytes(qint32 value)
{
    char bytes[4];
    qToLittleEndian<qint32>(value, bytes);
    return QByteArray(bytes, 4);
}

class Client
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost("127.0.0.1", port);
        return m_socket.waitForConnected(kWaitMs);
    }

    bool readExactly(int n, QByteArray* out)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_socket.bytesAvailable() < n)
            if (timer.elapsed() > kWaitMs || !m_socket.waitForReadyRead(200))
                if (m_socket.state() != QAbstractSocket::ConnectedState || timer.elapsed() > kWaitMs)
                    return m_socket.bytesAvailable() >= n && (*out = m_socket.read(n), true);
        *out = m_socket.read(n);
        return true;
    }

    bool writeAll(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0)
            if (!m_socket.waitForBytesWritten(kWaitMs))
                return false;
        return true;
    }

    // Header (28 bytes, little-endian), then the body: one write up to 65536 bytes, else acknowledged chunks.
    bool send(quint16 mode, const QByteArray& body, QList<qint32>* echoes = nullptr)
    {
        char bytes[28] = {};
        qToLittleEndian<qint32>(0x11223344, bytes);
        qToLittleEndian<qint32>(0x55667788, bytes + 4);
        qToLittleEndian<qint64>(body.size(), bytes + 8);
        qToLittleEndian<qint32>(1, bytes + 16);
        qToLittleEndian<quint16>(mode, bytes + 20);
        qToLittleEndian<qint32>(3, bytes + 24);
        const QByteArray header(bytes, 28);
        if (body.size() <= 65536)
            return writeAll(header + body);
        if (!writeAll(header))
            return false;
        for (int offset = 0; offset < body.size(); offset += 65536) {
            const int size = qMin(65536, body.size() - offset);
            QByteArray echo;
            if (!writeAll(le32Bytes(size) + body.mid(offset, size)) || !readExactly(4, &echo))
                return false;
            if (echoes)
                echoes->append(le32(echo));
        }
        return true;
    }

    Reply receive()
    {
        Reply reply;
        QByteArray header;
        if (!readExactly(28, &header))
            return reply;
        reply.bodyLength = qFromLittleEndian<qint64>(header.constData() + 8);
        reply.bufferCount = le32(header, 16);
        reply.status = qFromLittleEndian<quint16>(header.constData() + 22);
        if (reply.bufferCount == 0 || reply.bodyLength == 0) {
            reply.received = true;
            return reply;
        }
        qint64 got = 0;
        if (reply.bufferCount == 1 && reply.bodyLength <= 65536) {
            QByteArray body;
            if (!readExactly(static_cast<int>(reply.bodyLength), &body))
                return reply;
            reply.buffers.append(body);
        } else if (reply.bufferCount == 1) {
            QByteArray body;
            while (got < reply.bodyLength) {
                QByteArray head, chunk;
                if (!readExactly(4, &head) || !readExactly(le32(head), &chunk) || !writeAll(head))
                    return reply;
                reply.chunkLengths.append(le32(head));
                body += chunk;
                got += chunk.size();
            }
            reply.buffers.append(body);
        } else {
            int current = -1;
            while (got < reply.bodyLength) {
                QByteArray head, chunk;
                if (!readExactly(8, &head) || !readExactly(le32(head, 4), &chunk) || !writeAll(head.mid(4)))
                    return reply;
                reply.chunkIndices.append(le32(head));
                reply.chunkLengths.append(le32(head, 4));
                if (le32(head) != current) {
                    reply.buffers.append(QByteArray());
                    current = le32(head);
                }
                reply.buffers.last() += chunk;
                got += chunk.size();
            }
        }
        reply.received = true;
        return reply;
    }

    Reply exchange(quint16 mode, const QByteArray& body) { return send(mode, body) ? receive() : Reply(); }

    bool closedByPeer()
    {
        QElapsedTimer timer;
        timer.start();
        while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < kWaitMs)
            m_socket.waitForReadyRead(100);
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QTcpSocket m_socket;
};

QDataStream* reader(const QByteArray& bytes)
{
    auto* stream = new QDataStream(bytes);
    stream->setVersion(QDataStream::Qt_5_12);
    return stream;
}

// Tile request body: uint8 layer count; per layer uint8 id, int32 key count, int64 keys; double time stamp.
QByteArray tileRequest(const QList<QPair<quint8, QList<qint64>>>& layers, double stamp = 4711.25)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << static_cast<quint8>(layers.size());
    for (const auto& layer : layers) {
        out << layer.first << static_cast<qint32>(layer.second.size());
        for (qint64 key : layer.second)
            out << key;
    }
    out << stamp;
    return body;
}

// Relief answer: uint8 layer count; per layer uint8 id, uint16 record count, records (int64 key, int32 n, n bytes).
QMap<QPair<int, qint64>, QByteArray> readReliefAnswer(const QByteArray& buffer, double* stamp = nullptr)
{
    QMap<QPair<int, qint64>, QByteArray> tiles;
    std::unique_ptr<QDataStream> in(reader(buffer));
    quint8 layers = 0;
    *in >> layers;
    for (int l = 0; l < layers; ++l) {
        quint8 id = 0;
        quint16 count = 0;
        *in >> id >> count;
        for (int r = 0; r < count; ++r) {
            qint64 key = 0;
            qint32 size = 0;
            *in >> key >> size;
            QByteArray data(size, '\0');
            in->readRawData(data.data(), size);
            tiles[{id, key}] = data;
        }
    }
    if (stamp)
        *in >> *stamp;
    EXPECT_EQ(in->status(), QDataStream::Ok);
    EXPECT_TRUE(in->atEnd());
    return tiles;
}

// Latitude and longitude (radians) of a point of a quarter square: north pole at (0, 1), equator on the diagonal.
QPair<double, double> quarterPoint(int quarter, double x, double y)
{
    const double d = y - x;
    const double b = d > 0 ? x : y;
    return {d * kPi / 2, quarter * kPi / 2 - kPi + b / (1 - std::abs(d)) * kPi / 2};
}
} // namespace

TEST(MapServerSim, StartStopKeepAliveAndPointQueries)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    for (const char* role : {"topographic", "relief", "raster", "visual"})
        EXPECT_NE(sim.port(role), 0) << role;

    Client visual;
    ASSERT_TRUE(visual.connectTo(sim.port("visual")));
    // The 3D vector server's start answer: int32 n, n (uint16 type, string), int32 m, m stars of 12 raw bytes.
    const Reply start = visual.exchange(0, {});
    ASSERT_TRUE(start.received);
    EXPECT_EQ(start.status, 0);
    ASSERT_EQ(start.bufferCount, 1);
    {
        std::unique_ptr<QDataStream> in(reader(start.buffers[0]));
        qint32 n = 0;
        *in >> n;
        ASSERT_EQ(n, 2);
        for (int i = 0; i < n; ++i) {
            quint16 type = 0;
            QString xml;
            *in >> type >> xml;
            EXPECT_EQ(type, i + 1);
            EXPECT_TRUE(xml.contains("type=\"float\"")) << xml.toStdString();
        }
        qint32 stars = 0;
        *in >> stars;
        ASSERT_EQ(stars, 24 + 600); // a ring of 24, then a sky of 600
        QByteArray star(12, '\0');
        in->skipRawData(12);
        in->readRawData(star.data(), 12); // star 1: right ascension 15, declination 60, magnitude 0.2
        EXPECT_FLOAT_EQ(qFromLittleEndian<float>(star.constData()), 15.0f);
        EXPECT_FLOAT_EQ(qFromLittleEndian<float>(star.constData() + 4), 60.0f);
        EXPECT_FLOAT_EQ(qFromLittleEndian<float>(star.constData() + 8), 0.2f);
        in->skipRawData((22 + 600) * 12);
        EXPECT_TRUE(in->atEnd());
    }
    for (quint16 mode : {101, 1}) {
        const Reply empty = visual.exchange(mode, {});
        EXPECT_TRUE(empty.received);
        EXPECT_EQ(empty.bufferCount, 0) << mode;
        EXPECT_EQ(empty.bodyLength, 0) << mode;
    }

    // Point height (mode 17): int32 1, latitude and longitude in radians; answer int32 n and n floats. The 4000 m
    // cone stands at 45 N 45 E.
    Client relief;
    ASSERT_TRUE(relief.connectTo(sim.port("relief")));
    const Reply empty = relief.exchange(0, {});
    EXPECT_EQ(empty.bufferCount, 0);
    QByteArray query;
    {
        QDataStream out(&query, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << qint32(1) << kPi / 4 << kPi / 4;
    }
    const Reply height = relief.exchange(17, query);
    ASSERT_TRUE(height.received);
    ASSERT_EQ(height.buffers.value(0).size(), 8);
    EXPECT_EQ(le32(height.buffers[0]), qToBigEndian<qint32>(1));
    const float metres = qFromBigEndian<float>(height.buffers[0].constData() + 4);
    EXPECT_GT(metres, 3000.0f);

    // Object information (mode 54): latitude, longitude, int32 10, int32 0; answer one string.
    Client topographic;
    ASSERT_TRUE(topographic.connectTo(sim.port("topographic")));
    QByteArray where;
    {
        QDataStream out(&where, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << kPi / 4 << kPi / 4 << qint32(10) << qint32(0);
    }
    const Reply info = topographic.exchange(54, where);
    ASSERT_EQ(info.buffers.size(), 1);
    QString text;
    *std::unique_ptr<QDataStream>(reader(info.buffers[0])) >> text;
    EXPECT_TRUE(text.contains("45.00000")) << text.toStdString();

    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served visual mode=0 type=start .*buffers=1")));
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served relief mode=0 type=start .*buffers=0")));
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served relief mode=17 type=height layers=0 keys=1 status=0")));
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served visual mode=101 type=keep-alive")));
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served topographic mode=54 type=information")));

    // SIGTERM with clients still connected: a clean exit.
    ::kill(static_cast<pid_t>(sim.process().processId()), SIGTERM);
    ASSERT_TRUE(sim.process().waitForFinished(kWaitMs));
    EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.process().exitCode(), 0);
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^stopped$")));
}

// Relief tiles from level 0 down to level 8 decode with the residual codec into grids whose heights agree with
// the server's own point heights.
TEST(MapServerSim, ReliefChainDecodesToTheTerrain)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    Client client;
    ASSERT_TRUE(client.connectTo(sim.port("relief")));

    // A level-8 tile in quarter 2 near 45 N 45 E and its ancestors.
    const int quarter = 2, deepest = 8;
    const int x8 = 40, y8 = 170;
    QList<QPair<quint8, QList<qint64>>> layers;
    for (int level = 0; level <= deepest; ++level) {
        const qint64 n = qint64(1) << level;
        const qint64 x = x8 >> (deepest - level), y = y8 >> (deepest - level);
        layers.append({static_cast<quint8>(level), {(quarter * n + y) * n + x}});
    }
    const Reply reply = client.exchange(6, tileRequest(layers));
    ASSERT_TRUE(reply.received);
    ASSERT_EQ(reply.buffers.size(), 1);
    double stamp = 0;
    const auto tiles = readReliefAnswer(reply.buffers[0], &stamp);
    EXPECT_EQ(stamp, 4711.25);
    ASSERT_EQ(tiles.size(), deepest + 1);

    QVector<qint32> grid = reliefGridFromLevel0Data(tiles.value({0, layers[0].second[0]}));
    ASSERT_EQ(grid.size(), relief::kGridSize);
    for (int level = 1; level <= deepest; ++level) {
        const QByteArray data = tiles.value({level, layers[level].second[0]});
        bool complete = false;
        const QVector<qint32> residuals = decodeReliefResidualGrid(data, &complete);
        EXPECT_TRUE(complete) << level;
        const int x = x8 >> (deepest - level), y = y8 >> (deepest - level);
        const QVector<qint32> child = buildReliefTile(grid, x % 2, y % 2, residuals, level);
        ASSERT_EQ(child.size(), relief::kGridSize) << level;
        grid = child;
    }

    // Compare the tile's heights with point queries at a few positions of its own square.
    for (const auto& [u, v] : {std::pair{0.5, 0.5}, {0.0, 0.0}, {0.25, 0.75}, {1.0, 0.4}}) {
        const double n = 1 << deepest;
        const auto geo = quarterPoint(quarter, (x8 + u) / n, (y8 + v) / n);
        QByteArray query;
        QDataStream out(&query, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << qint32(1) << geo.first << geo.second;
        const Reply height = client.exchange(17, query);
        ASSERT_EQ(height.buffers.value(0).size(), 8);
        const float expected = qFromBigEndian<float>(height.buffers[0].constData() + 4);
        EXPECT_NEAR(reliefHeightAt(grid.constData(), u, v), expected, 1.0) << u << "," << v;
    }
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served relief mode=6 type=relief layers=9 keys=9 status=0")));
}

// Raster answers over 65536 bytes come in acknowledged chunks; six groups of records and the time stamp; the
// images are PNG tiles. A request body over 65536 bytes goes in chunks that the server acknowledges.
TEST(MapServerSim, ChunkedBodiesBothWays)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    Client raster;
    ASSERT_TRUE(raster.connectTo(sim.port("raster")));
    QList<qint64> keys;
    for (qint64 key = 0; key < 80; ++key)
        keys.append(key);
    const Reply reply = raster.exchange(51, tileRequest({{4, keys}}, 99.5));
    ASSERT_TRUE(reply.received);
    ASSERT_EQ(reply.buffers.size(), 1);
    const QByteArray& body = reply.buffers[0];
    ASSERT_GT(body.size(), 65536);
    ASSERT_GE(reply.chunkLengths.size(), 2);
    for (int i = 0; i + 1 < reply.chunkLengths.size(); ++i)
        EXPECT_EQ(reply.chunkLengths[i], 65536);

    std::unique_ptr<QDataStream> in(reader(body));
    for (int group = 0; group < 6; ++group) {
        quint8 layers = 0, id = 0;
        quint16 count = 0;
        *in >> layers >> id >> count;
        ASSERT_EQ(layers, 1);
        ASSERT_EQ(id, 4);
        ASSERT_EQ(count, 80);
        for (int r = 0; r < count; ++r) {
            qint64 key = 0;
            QByteArray image;
            qint32 value = 0;
            *in >> key >> image >> value;
            ASSERT_EQ(key, r);
            if (group == 0 && r == 37) {
                QImage decoded;
                ASSERT_TRUE(decoded.loadFromData(image, "PNG"));
                EXPECT_EQ(decoded.size(), QSize(256, 256));
            }
            if (group == 2) {
                // The winter block: a grey snow mask, full snow (153) at most.
                QImage decoded;
                ASSERT_TRUE(decoded.loadFromData(image, "PNG")) << r;
                EXPECT_EQ(decoded.size(), QSize(256, 256));
                const QImage grey = decoded.convertToFormat(QImage::Format_Grayscale8);
                int highest = 0;
                for (int y = 0; y < 256; ++y)
                    for (int x = 0; x < 256; ++x)
                        highest = std::max(highest, int(grey.constScanLine(y)[x]));
                EXPECT_LE(highest, 153) << r;
            } else if (group > 0) {
                EXPECT_TRUE(image.isEmpty());
            }
        }
    }
    double stamp = 0;
    *in >> stamp;
    EXPECT_EQ(stamp, 99.5);
    EXPECT_TRUE(in->atEnd());

    // 9000 keys: a 72 KB request body, sent as a chunk of 65536 bytes and one of the rest, each echoed.
    Client visual;
    ASSERT_TRUE(visual.connectTo(sim.port("visual")));
    QList<qint64> many;
    for (qint64 key = 0; key < 9000; ++key)
        many.append(key);
    const QByteArray bigRequest = tileRequest({{10, many}});
    QList<qint32> echoes;
    ASSERT_TRUE(visual.send(5, bigRequest, &echoes));
    EXPECT_EQ(echoes, (QList<qint32>{65536, bigRequest.size() - 65536}));
    const Reply tiles = visual.receive();
    ASSERT_TRUE(tiles.received);
    EXPECT_EQ(tiles.status, 0);
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served visual mode=5 type=vector3d layers=1 keys=9000 status=0")));
}

TEST(MapServerSim, ListAnswersAndVectorTiles)
{
    SimProcess sim({"--list-answers"});
    ASSERT_TRUE(sim.started());
    Client topographic;
    ASSERT_TRUE(topographic.connectTo(sim.port("topographic")));
    const Reply reply = topographic.exchange(4, tileRequest({{3, {10}}, {5, {0, 1023}}}));
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.bufferCount, 2);
    ASSERT_EQ(reply.buffers.size(), 2);
    EXPECT_EQ(reply.chunkIndices.first(), 0);
    EXPECT_EQ(reply.chunkIndices.last(), 1);

    // Second buffer: layer 5 with two 2D vector records.
    std::unique_ptr<QDataStream> in(reader(reply.buffers[1]));
    quint8 layers = 0, id = 0;
    quint16 count = 0;
    *in >> layers >> id >> count;
    EXPECT_EQ(layers, 1);
    EXPECT_EQ(id, 5);
    ASSERT_EQ(count, 2);
    qint64 key = 0;
    QByteArray vertices, description;
    *in >> key >> vertices >> description;
    EXPECT_EQ(key, 0);
    // Five draw groups (wood 8, lake 24, shore 25, road casing and road 5 vertices), 4 bytes each.
    EXPECT_EQ(vertices.size(), (8 + 24 + 25 + 5 + 5) * 4);
    std::unique_ptr<QDataStream> style(reader(description));
    style->setFloatingPointPrecision(QDataStream::SinglePrecision);
    qint32 styleWord = 0, colour = 0, first = 0;
    quint16 parts = 0;
    quint8 runLength = 0;
    *style >> styleWord >> colour >> first >> parts >> runLength;
    EXPECT_EQ(styleWord & 31, 3);   // flat technique
    EXPECT_EQ(styleWord & 0x60, 0); // area
    // Bits 28-29 hold v with a vertex stride of 2 (v + 1) bytes: the 4 bytes of the packed vertices.
    EXPECT_EQ(2 * (((styleWord >> 28) & 3) + 1), 4);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(parts, 1);
    EXPECT_EQ(runLength, 8);
    // The label groups follow (single precision); the level word ends the record.
    in->setFloatingPointPrecision(QDataStream::SinglePrecision);
    qint32 groupCount = 0, code = 0;
    *in >> groupCount >> code;
    EXPECT_EQ(groupCount, 4);
    EXPECT_EQ(code, 50);
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served topographic mode=4 type=vector2d layers=2 keys=3 "
                                                   "status=0 buffers=2")));
}

// Injected faults: each affects only the selected requests.
TEST(MapServerSim, InjectedFaults)
{
    const QByteArray request = tileRequest({{1, {3}}});
    {
        SimProcess sim({"--status", "7", "--fault-count", "1"});
        ASSERT_TRUE(sim.started());
        Client client;
        ASSERT_TRUE(client.connectTo(sim.port("relief")));
        const Reply failed = client.exchange(6, request);
        EXPECT_EQ(failed.status, 7);
        EXPECT_EQ(failed.bufferCount, 0);
        const Reply ok = client.exchange(6, request);
        EXPECT_EQ(ok.status, 0);
        EXPECT_EQ(ok.buffers.size(), 1);
    }
    {
        SimProcess sim({"--drop", "--fault-mode", "51"});
        ASSERT_TRUE(sim.started());
        Client client;
        ASSERT_TRUE(client.connectTo(sim.port("raster")));
        EXPECT_EQ(client.exchange(0, {}).bufferCount, 0); // other modes are answered
        ASSERT_TRUE(client.send(51, request));
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_TRUE(sim.waitForLine(QRegularExpression("^dropped raster mode=51")));
    }
    {
        SimProcess sim({"--delay", "200"});
        ASSERT_TRUE(sim.started());
        Client client;
        ASSERT_TRUE(client.connectTo(sim.port("relief")));
        EXPECT_EQ(client.exchange(6, request).buffers.size(), 1);
    }
    {
        SimProcess sim({"--malformed", "truncated"});
        ASSERT_TRUE(sim.started());
        Client client;
        ASSERT_TRUE(client.connectTo(sim.port("relief")));
        const Reply reply = client.exchange(6, request);
        EXPECT_FALSE(reply.received); // 1000 bytes promised, 10 sent
        EXPECT_EQ(reply.bodyLength, 1000);
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        SimProcess sim({"--malformed", "garbage", "--fault-mode", "6"});
        ASSERT_TRUE(sim.started());
        Client client;
        ASSERT_TRUE(client.connectTo(sim.port("relief")));
        const Reply reply = client.exchange(6, request);
        ASSERT_TRUE(reply.received);
        ASSERT_EQ(reply.buffers.size(), 1);
        // One layer claiming 65535 records, the first with a 2 GiB relief payload.
        EXPECT_EQ(reply.buffers[0].left(4), QByteArray::fromHex("0105ffff"));
        EXPECT_EQ(client.exchange(6, request).buffers.size(), 1); // the connection stays usable
    }
}

// With --forest the raster answers carry a forest density mask in group 1 for tiles of levels 13 to 18: a 256 x 256
// grey PNG of 100 (full density) everywhere. Other levels, and every tile without the option, leave group 1 empty.
TEST(MapServerSim, ForestDensityMaskInTheSecondRasterGroup)
{
    for (const bool forest : {false, true}) {
        SimProcess sim(forest ? QStringList{"--forest"} : QStringList{});
        ASSERT_TRUE(sim.started());
        Client raster;
        ASSERT_TRUE(raster.connectTo(sim.port("raster")));
        const Reply reply = raster.exchange(51, tileRequest({{12, {0}}, {13, {0, 5}}, {18, {7}}}, 1.0));
        ASSERT_TRUE(reply.received);
        ASSERT_EQ(reply.buffers.size(), 1);
        std::unique_ptr<QDataStream> in(reader(reply.buffers[0]));
        for (int group = 0; group < 6; ++group) {
            quint8 layers = 0;
            *in >> layers;
            ASSERT_EQ(layers, 3);
            for (int layer = 0; layer < 3; ++layer) {
                quint8 level = 0;
                quint16 count = 0;
                *in >> level >> count;
                for (int r = 0; r < count; ++r) {
                    qint64 key = 0;
                    QByteArray image;
                    qint32 value = 0;
                    *in >> key >> image >> value;
                    ASSERT_EQ(in->status(), QDataStream::Ok);
                    if (group != 1)
                        continue;
                    EXPECT_EQ(value, 1) << "level " << int(level);
                    if (!forest || level < 13) {
                        EXPECT_TRUE(image.isEmpty()) << "level " << int(level) << " forest " << forest;
                        continue;
                    }
                    QImage mask;
                    ASSERT_TRUE(mask.loadFromData(image, "PNG")) << "level " << int(level);
                    ASSERT_EQ(mask.size(), QSize(256, 256));
                    EXPECT_EQ(mask.format(), QImage::Format_Grayscale8);
                    for (const QPoint& p : {QPoint(0, 0), QPoint(128, 77), QPoint(255, 255)})
                        EXPECT_EQ(qGray(mask.pixel(p)), 100) << "level " << int(level);
                }
            }
        }
        double stamp = 0;
        *in >> stamp;
        EXPECT_EQ(stamp, 1.0);
        EXPECT_TRUE(in->atEnd());
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
