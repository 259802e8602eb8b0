// The map-server worker and the answer readers against the simulator: two independent implementations of the
// protocol meeting over real loopback sockets.
#include <gtest/gtest.h>

#include "../tools/map-server-sim/SimContent.h"
#include "MapServerSimProcess.h"
#include "net/CDataManagerExt.h"
#include "net/ObjectModelRecords.h"
#include "net/ReliefTileCodec.h"
#include "net/SObject3DResources.h"
#include "net/TileCodec.h"
#include "scene3d/core/SEmitterDescription.h"

#include "terrain/maps/SurfaceData.h"
#include "terrain/vegetation/SVegetationType.h"
#include "terrain/vegetation/VegetationRecords.h"

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
constexpr double kPi = 3.14159265358979323846;

struct Signal
{
    bool failed = false;
    uchar mode = 0;
    QByteArray buffer;
};

// A worker on its own thread, as the views run it; its signals are collected on the test thread.
class Worker
{
public:
    // The simulator draws and encodes every raster tile it answers: on a machine loaded several times over, 64
    // of them took it up to 12 s.
    static constexpr int kAnswerWaitMs = 60000;

    Worker(quint16 port, int tag)
    {
        m_worker = new CDataManagerExt("127.0.0.1", port, 0x1234, tag);
        m_worker->setFailurePacingMs(0);
        m_worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        QObject::connect(m_worker, &CDataManagerExt::updated, &m_context, [this](uchar mode, QByteArray buffer) {
            m_signals.append({false, mode, buffer});
        });
        QObject::connect(m_worker, &CDataManagerExt::failed, &m_context, [this](uchar mode, QByteArray buffer) {
            m_signals.append({true, mode, buffer});
        });
        m_thread.start();
    }
    ~Worker()
    {
        m_thread.quit();
        m_thread.wait(kSimWaitMs);
    }

    void request(uchar mode, const QByteArray& body)
    {
        QMetaObject::invokeMethod(m_worker, "execRequest", Qt::QueuedConnection, Q_ARG(uchar, mode),
                                  Q_ARG(QByteArray, body));
    }

    // The next n signals, waiting at most kAnswerWaitMs.
    QList<Signal> take(int n)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_signals.size() < n && timer.elapsed() < kAnswerWaitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QList<Signal> taken = m_signals.mid(0, n);
        m_signals = m_signals.mid(taken.size());
        return taken;
    }

    // Sends a request and returns the buffer of the first signal for its mode (signals for other modes, such as an
    // empty answer to an earlier start request, are skipped).
    QByteArray answer(uchar mode, const QByteArray& body)
    {
        request(mode, body);
        for (;;) {
            const QList<Signal> got = take(1);
            if (got.isEmpty()) {
                ADD_FAILURE() << "no answer for mode " << int(mode);
                return {};
            }
            if (got[0].mode != mode)
                continue;
            EXPECT_FALSE(got[0].failed) << "mode " << int(mode);
            return got[0].buffer;
        }
    }

private:
    QThread m_thread;
    CDataManagerExt* m_worker = nullptr;
    QObject m_context;
    QList<Signal> m_signals;
};

std::unique_ptr<QDataStream> reader(const QByteArray& bytes)
{
    auto stream = std::make_unique<QDataStream>(bytes);
    stream->setVersion(QDataStream::Qt_5_12);
    return stream;
}

QByteArray pointHeightRequest(double latitude, double longitude)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_12);
    out << qint32(1) << latitude << longitude;
    return body;
}

float pointHeight(const QByteArray& answer)
{
    auto in = reader(answer);
    in->setFloatingPointPrecision(QDataStream::SinglePrecision);
    qint32 n = 0;
    float height = 0;
    *in >> n >> height;
    EXPECT_EQ(n, 1);
    return height;
}
} // namespace

// Relief chain through the worker: level 0 whole, levels 1-6 as residuals, read with the relief record reader and
// rebuilt with the codec; the grid agrees with the server's point heights.
TEST(SimInterop, ReliefTilesAndPointHeights)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    Worker worker(sim.port("relief"), 1);
    worker.request(0, {}); // the relief server's start answer has no body

    const int quarter = 3, deepest = 6, xd = 21, yd = 50;
    TileKeyRequest request;
    for (int level = 0; level <= deepest; ++level) {
        const quint64 n = quint64(1) << level;
        request.append({uchar(level), {(quarter * n + (yd >> (deepest - level))) * n + (xd >> (deepest - level))}});
    }
    const QByteArray answer = worker.answer(6, makeTileRequestBody(request, 321.0));
    auto in = reader(answer);
    TileLayerList<SReliefAnswer> layers;
    double stamp = 0;
    ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
    EXPECT_EQ(stamp, 321.0);
    ASSERT_EQ(layers.size(), deepest + 1);

    QVector<qint32> grid = reliefGridFromLevel0Data(layers[0].second.value(0).data);
    ASSERT_EQ(grid.size(), relief::kGridSize);
    for (int level = 1; level <= deepest; ++level) {
        ASSERT_EQ(layers[level].first, level);
        ASSERT_EQ(layers[level].second.size(), 1);
        EXPECT_EQ(quint64(layers[level].second[0].key), request[level].second[0]);
        const int x = xd >> (deepest - level), y = yd >> (deepest - level);
        grid = buildReliefTile(grid, x % 2, y % 2, decodeReliefResidualGrid(layers[level].second[0].data), level);
        ASSERT_EQ(grid.size(), relief::kGridSize);
    }
    // Centre of the deepest tile in geographic coordinates (quarter square: north pole at (0, 1)).
    const double n = 1 << deepest, gx = (xd + 0.5) / n, gy = (yd + 0.5) / n;
    const double d = gy - gx, b = d > 0 ? gx : gy;
    const double latitude = d * kPi / 2, longitude = quarter * kPi / 2 - kPi + b / (1 - std::abs(d)) * kPi / 2;
    const float expected = pointHeight(worker.answer(17, pointHeightRequest(latitude, longitude)));
    // Level 6 tiles have about 1.5 km between grid points: the grid follows the terrain to a few metres.
    EXPECT_NEAR(reliefHeightAt(grid.constData(), 0.5, 0.5), expected, 25.0);
    EXPECT_TRUE(sim.waitForLine(QRegularExpression("^served relief mode=0 type=start .*buffers=0")));
}

// Raster answers large enough for chunks, read as six groups and the time stamp; list answers give one updated per
// buffer; a failed request gives failed with the request body, and sending it again succeeds.
TEST(SimInterop, RasterChunksListsAndFailures)
{
    {
        SimProcess sim;
        ASSERT_TRUE(sim.started());
        Worker worker(sim.port("raster"), 2);
        QList<quint64> keys;
        for (quint64 key = 0; key < 4 * 16 * 16; key += 9)
            keys.append(key);
        const QByteArray answer = worker.answer(51, makeTileRequestBody({{uchar(4), keys}}, 7.0));
        EXPECT_GT(answer.size(), 65536);
        auto in = reader(answer);
        for (int group = 0; group < 6; ++group) {
            TileLayerList<SRasterAnswer> layers;
            ASSERT_TRUE(readTileLayerList(*in, layers)) << group;
            ASSERT_EQ(layers.size(), 1);
            ASSERT_EQ(layers[0].second.size(), keys.size());
            EXPECT_EQ(quint64(layers[0].second.last().key), keys.last());
            if (group == 0) {
                QImage image;
                EXPECT_TRUE(image.loadFromData(layers[0].second[3].image, "PNG"));
                EXPECT_EQ(image.width(), 256);
            }
        }
        double stamp = 0;
        *in >> stamp;
        EXPECT_EQ(stamp, 7.0);
        EXPECT_TRUE(in->atEnd());
    }
    {
        SimProcess sim({"--list-answers"});
        ASSERT_TRUE(sim.started());
        Worker worker(sim.port("relief"), 1);
        worker.request(6, makeTileRequestBody({{uchar(0), {0, 1}}, {uchar(1), {5}}}, 1.0));
        const QList<Signal> got = worker.take(2);
        ASSERT_EQ(got.size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(got[i].failed);
            auto in = reader(got[i].buffer);
            TileLayerList<SReliefAnswer> layers;
            double stamp = 0;
            ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
            ASSERT_EQ(layers.size(), 1);
            EXPECT_EQ(layers[0].first, i);
            EXPECT_EQ(layers[0].second.size(), i == 0 ? 2 : 1);
        }
    }
    {
        SimProcess sim({"--status", "9", "--fault-count", "1"});
        ASSERT_TRUE(sim.started());
        Worker worker(sim.port("relief"), 1);
        const QByteArray body = makeTileRequestBody({{uchar(2), {17}}}, 2.0);
        worker.request(6, body);
        const QList<Signal> first = worker.take(1);
        ASSERT_EQ(first.size(), 1);
        EXPECT_TRUE(first[0].failed);
        EXPECT_EQ(first[0].buffer, body);
        EXPECT_FALSE(worker.answer(6, body).isEmpty());
    }
}

// 2D vector tiles, 3D vector tiles and the model answer read with their record readers.
TEST(SimInterop, VectorTilesAndModels)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    Worker topographic(sim.port("topographic"), 1);
    const quint64 key2d = 9 * 32 + 20; // level 5, x 20, y 9
    {
        auto in = reader(topographic.answer(4, makeTileRequestBody({{uchar(5), {key2d}}}, 0.0)));
        TileLayerList<SVectorAnswer> layers;
        ASSERT_TRUE(readTileLayerList(*in, layers));
        ASSERT_EQ(layers.size(), 1);
        ASSERT_EQ(layers[0].second.size(), 1);
        const SVectorAnswer& tile = layers[0].second[0];
        EXPECT_EQ(quint64(tile.key), key2d);
        EXPECT_EQ(tile.level & 31, 5);
        EXPECT_EQ(tile.level >> 10, 5); // draw groups
        ASSERT_EQ(tile.groups.size(), 4);
        const SVectorFeatureGroup& name = tile.groups[0];
        EXPECT_EQ(name.code, 50);
        ASSERT_EQ(name.pointTexts.size(), 1);
        EXPECT_EQ(name.pointTexts[0].text, QStringLiteral("L5 X20 Y9"));
        ASSERT_EQ(tile.groups[1].framedTexts.size(), 1);
        EXPECT_EQ(tile.groups[1].framedTexts[0].text, QStringLiteral("Озеро"));
        const SVectorFeatureGroup& road = tile.groups[2];
        ASSERT_EQ(road.lineTexts.size(), 1);
        ASSERT_EQ(road.lineTexts[0].polylines.size(), 1);
        EXPECT_EQ(road.lineTexts[0].polylines[0].points.size(), 5);
        EXPECT_EQ(road.lineTexts[0].polylines[0].positions.size(), 1);
        ASSERT_EQ(tile.groups[3].framedTexts.size(), 1);
        EXPECT_EQ(tile.groups[3].framedTexts[0].text, QStringLiteral("Лес"));
    }

    Worker visual(sim.port("visual"), 3);
    {
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(3), {5, 200}}}, 5.5)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        EXPECT_EQ(stamp, 5.5);
        ASSERT_EQ(layers.value(0).second.size(), 2);
        EXPECT_EQ(layers[0].second[1].key, 200);
        // A tile of level 3 carries its regions and the ground's materials, and nothing else.
        const SVector3DTile& coarse = layers[0].second[1];
        const surfacemap::SSurfaceLayout layout = surfacemap::layoutSurfaceData(coarse);
        EXPECT_TRUE(layout.log.isEmpty()) << layout.log.join('\n').toStdString();
        for (int type = 0; type < int(layout.counts.size()); ++type) {
            if (type != surfacemap::Regions) {
                EXPECT_EQ(layout.counts[size_t(type)], 0u) << type;
            }
        }
        EXPECT_GE(layout.counts[surfacemap::Regions], 16u);
        EXPECT_EQ(coarse.field2.size(), 5);  // regions 0 to 4
        EXPECT_GE(coarse.field9.size(), 14); // ground materials
        EXPECT_TRUE(coarse.field3.isEmpty() && coarse.field4.isEmpty() && coarse.field5.isEmpty());
        EXPECT_TRUE(coarse.field25.isEmpty() && coarse.field29.isEmpty() && coarse.field30.isEmpty());
        EXPECT_TRUE(in->atEnd());
    }
    {
        // A tile of level 14 carries the surface content of the 3D demo, and all of it passes the upload checks.
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(14), {5}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        ASSERT_EQ(layers.value(0).second.size(), 1);
        const SVector3DTile& tile = layers[0].second[0];
        const surfacemap::SSurfaceLayout layout = surfacemap::layoutSurfaceData(tile);
        EXPECT_TRUE(layout.log.isEmpty()) << layout.log.join('\n').toStdString();
        using namespace surfacemap;
        for (int type : {ForestAreas, LinearRoads, LinearMarkings, RiverAreas, Fields, Buildings, RiverCenterLines,
                         FieldBorders})
            EXPECT_EQ(layout.counts[size_t(type)], 1u) << type;
        // The regions by height: one draw per run of grid cells of one region, along the grid's 16 rows.
        EXPECT_GE(layout.counts[Regions], 16u);
        EXPECT_EQ(layout.counts[RiverAreaBorders], 2u);
        EXPECT_EQ(layout.counts[ArealRoads], 0u);
        SRoadMarkingBlock marking;
        QString error;
        ASSERT_EQ(tile.field5.size(), 1);
        ASSERT_TRUE(parseMarkingRecord(tile.field5[0].second, &marking, &error)) << error.toStdString();
        EXPECT_EQ(marking.materialIndexType, 1u | (8u << 16));
        SResourceRegionBlock region;
        ASSERT_TRUE(parseRegionRecord(tile.field2.value(0).second, &region, &error)) << error.toStdString();
        EXPECT_EQ(region.fieldIndex, 2);
        SWaterBlock water;
        ASSERT_TRUE(parseWaterRecord(tile.field3.value(0).second, &water, &error)) << error.toStdString();
        SRoadBlock road;
        ASSERT_TRUE(parseRoadRecord(tile.field4.value(0).second, &road, &error)) << error.toStdString();
    }
    {
        // A tile of level 14 carries the street's lamps and power line: ten lamp placements on the ground and three
        // pylons at absolute heights, each carrying its cables on to the next; the light-map request (slot 0, the
        // lamp type), the lamp's light, the two static types as part instances (the lamp: a mesh of two materials,
        // the second linked to its light part; the pylon: a mesh and two power-line attachments), their meshes with
        // one range per material, and the lamps' light records (three positions each).
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(14), {5}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        const SVector3DTile& tile = layers.value(0).second.value(0);
        ASSERT_EQ(tile.field7.size(), 13);
        const auto u16At = [](const SRawRecord<33>& r, int at) { return qFromLittleEndian<quint16>(r.bytes.data() + at); };
        const auto f32At = [](const SRawRecord<33>& r, int at) { return qFromLittleEndian<float>(r.bytes.data() + at); };
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(u16At(tile.field7[i], 28), 1) << i;       // the lamp type
            EXPECT_EQ(f32At(tile.field7[i], 8), 0.0f) << i;     // on the ground
            EXPECT_EQ(f32At(tile.field7[i], 20), 0.0f) << i;    // linked to nothing
            EXPECT_EQ(quint8(tile.field7[i].bytes[32]), 0) << i; // relative height
        }
        for (int i = 10; i < 13; ++i) {
            EXPECT_EQ(u16At(tile.field7[i], 28), 2) << i;       // the pylon type
            EXPECT_EQ(quint8(tile.field7[i].bytes[32]), 1) << i; // absolute height
            EXPECT_GT(f32At(tile.field7[i], 12), 0.0f) << i;    // the next pylon lies east
            EXPECT_GT(f32At(tile.field7[i], 20), 0.0f) << i;    // at its height above sea level
        }
        ASSERT_EQ(tile.field8.size(), 1);
        EXPECT_EQ(tile.field8[0], qMakePair(qint16(0), qint16(1)));
        ASSERT_EQ(tile.field11.size(), 1);
        SLightRecord light;
        ASSERT_TRUE(readLightRecord(tile.field11[0].second, light));
        EXPECT_EQ(light.intensity, 3000.0f);
        EXPECT_TRUE(tile.field12.isEmpty());
        ASSERT_EQ(tile.field6.size(), 2);
        const QVector<SObjectInstance>& lamp = tile.field6[0].second;
        const QVector<SObjectInstance>& pylon = tile.field6[1].second;
        EXPECT_EQ(tile.field6[0].first, 1);
        EXPECT_EQ(tile.field6[1].first, 2);
        ASSERT_EQ(lamp.size(), 2);
        ASSERT_EQ(pylon.size(), 3);
        // (kind, parent, resource, references) of each part; a reference is the material slot and, in the high
        // half, the linked light part (0xFFFF: none).
        struct Part
        {
            const SObjectInstance& part;
            quint8 kind;
            QVector<quint32> refs;
            float z;
        };
        for (const Part& p : {Part{lamp[0], 1, {0xFFFF0000u | 440u, 0x00010000u | 441u}, 0.0f},
                              Part{lamp[1], 3, {}, 8.0f}, Part{pylon[0], 1, {0xFFFF0000u | 442u}, 0.0f},
                              Part{pylon[1], 4, {}, 20.0f}, Part{pylon[2], 4, {}, 20.0f}}) {
            EXPECT_EQ(p.part.kind, p.kind);
            EXPECT_EQ(p.part.id, -1); // a root
            EXPECT_EQ(p.part.param2, -1); // no animation
            EXPECT_EQ(p.part.refs, p.refs);
            EXPECT_EQ(p.part.matrixA[14], p.z); // the part's height on its object
        }
        EXPECT_EQ(tile.field11[0].first, quint16(lamp[1].param1)); // the lamp's light
        EXPECT_LT(tile.field11[0].first, 819);                    // within the light table
        EXPECT_EQ(pylon[1].matrixA[13], -3.0f);
        EXPECT_EQ(pylon[2].matrixA[13], 3.0f);
        // The meshes the mesh parts name, one range per material, and those materials among the tile's models.
        ASSERT_EQ(tile.field10.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const SObjectInstance& meshPart = i == 0 ? lamp[0] : pylon[0];
            EXPECT_EQ(tile.field10[i].first, quint16(meshPart.param1));
            SObjectMesh mesh;
            QString meshError;
            ASSERT_TRUE(readObjectMesh(tile.field10[i].second, mesh, &meshError)) << meshError.toStdString();
            EXPECT_EQ(mesh.ranges.size(), meshPart.refs.size());
            EXPECT_GT(mesh.bboxMax.z(), 8.0f);
            for (quint32 ref : meshPart.refs) {
                const quint16 slot = quint16(ref & 0xFFFFu);
                const auto model = std::find_if(tile.field9.begin(), tile.field9.end(),
                                                [&](const auto& item) { return item.first == slot; });
                ASSERT_NE(model, tile.field9.end()) << slot;
                QVector<SMaterialRecord> materials;
                EXPECT_TRUE(readModelData(model->second, materials));
            }
        }
        const surfacemap::SSurfaceLayout layout = surfacemap::layoutSurfaceData(tile);
        EXPECT_TRUE(layout.log.isEmpty()) << layout.log.join('\n').toStdString();
        EXPECT_EQ(layout.counts[surfacemap::Lights], 1u);
    }
    {
        // Under each tile of level 14 the wind turbine, with the tile of level 17 at column 5 and row 0 of its 8 x 8
        // tiles (here the tile (13, 8) of face 0): one placement on the ground, the turbine's type as part
        // instances (its tower, the hub turned by the rotor's animation and three blades, children of the hub, 120
        // degrees apart about the rotor's axis, the model's y, all at the hub 30 m up, 2.6 m to the south), its three
        // meshes and the rotor's animation description; the tile beside it has none of them.
        const quint64 n17 = quint64(1) << 17;
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(17), {8 * n17 + 13, 8 * n17 + 14}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        ASSERT_EQ(layers.value(0).second.size(), 2);
        const SVector3DTile& tile = layers[0].second[0];
        const SVector3DTile& beside = layers[0].second[1];
        EXPECT_TRUE(beside.field6.isEmpty() && beside.field7.isEmpty() && beside.field12.isEmpty());
        ASSERT_EQ(tile.field7.size(), 1);
        const char* placement = tile.field7[0].bytes.data();
        EXPECT_EQ(qFromLittleEndian<quint16>(placement), quint16(std::lround(sim::Turbine::kU * 65535.0)));
        EXPECT_EQ(qFromLittleEndian<quint16>(placement + 2), quint16(std::lround(sim::Turbine::kV * 65535.0)));
        EXPECT_EQ(qFromLittleEndian<float>(placement + 8), 0.0f); // on the ground
        EXPECT_EQ(qFromLittleEndian<float>(placement + 20), 0.0f); // linked to nothing
        EXPECT_EQ(qFromLittleEndian<quint16>(placement + 28), sim::Turbine::kType);
        EXPECT_EQ(quint8(placement[32]), 0); // relative height
        ASSERT_EQ(tile.field6.size(), 1);
        ASSERT_EQ(tile.field6[0].first, sim::Turbine::kType);
        const QVector<SObjectInstance>& turbine = tile.field6[0].second;
        ASSERT_EQ(turbine.size(), 5);
        EXPECT_EQ(turbine[0].kind, 1);
        EXPECT_EQ(turbine[0].id, -1);
        EXPECT_EQ(turbine[0].param2, -1);
        EXPECT_EQ(turbine[1].id, -1);
        EXPECT_EQ(turbine[1].param2, qint16(sim::Turbine::kRotorAnimation));
        for (int i = 1; i < 5; ++i) {
            EXPECT_EQ(turbine[i].kind, 1) << i;
            EXPECT_EQ(turbine[i].matrixA[13], sim::Turbine::kHubY) << i;
            EXPECT_EQ(turbine[i].matrixA[14], sim::Turbine::kHubHeight) << i;
            EXPECT_EQ(turbine[i].refs, turbine[0].refs) << i; // one white paint
        }
        for (int blade = 0; blade < 3; ++blade) {
            const SObjectInstance& b = turbine[2 + blade];
            EXPECT_EQ(b.id, 1) << blade;
            EXPECT_EQ(b.param2, -1) << blade;
            EXPECT_EQ(b.param1, turbine[2].param1) << blade; // one blade mesh
            const double angle = 120.0 * blade * 3.14159265358979323846 / 180.0;
            EXPECT_NEAR(b.matrixA[0], std::cos(angle), 1e-6) << blade; // x turned towards z
            EXPECT_NEAR(b.matrixA[2], -std::sin(angle), 1e-6) << blade;
            EXPECT_NEAR(b.matrixA[8], std::sin(angle), 1e-6) << blade; // the blade's z axis
            EXPECT_EQ(b.matrixA[5], 1.0f) << blade;
        }
        ASSERT_EQ(tile.field10.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(tile.field10[i].first, quint16(turbine[i].param1)) << i;
            SObjectMesh mesh;
            QString meshError;
            ASSERT_TRUE(readObjectMesh(tile.field10[i].second, mesh, &meshError)) << meshError.toStdString();
            EXPECT_EQ(mesh.ranges.size(), 1) << i;
        }
        const quint16 paint = quint16(turbine[0].refs.value(0) & 0xFFFFu);
        EXPECT_TRUE(std::any_of(tile.field9.begin(), tile.field9.end(),
                                [&](const auto& item) { return item.first == paint; }));
        // The object-type list holds no type but the entry 0xFFFF: the tile's animation descriptions, one pair
        // (index 1, description) in the stream's form, and the description: int16 index 1, int32 key 0, int8 level
        // 0, uint16 one command, kind 2 (rotate) about axis 1 (y), third byte 0, a null name, the body, six doubles.
        ASSERT_EQ(tile.field12.size(), 1);
        EXPECT_EQ(tile.field12[0].first, 0xFFFF);
        const QByteArray entry = tile.field12[0].second;
        const QString body = QStringLiteral("return (time * 0.06) % 360;");
        const int length = 2 + 4 + 1 + 2 + 3 + 4 + 4 + 2 * body.size() + 6 * 8;
        ASSERT_EQ(entry.size(), 4 + 2 + 4 + length);
        const auto be16 = [&](int at) { return qFromBigEndian<quint16>(entry.constData() + at); };
        const auto be32 = [&](int at) { return qFromBigEndian<quint32>(entry.constData() + at); };
        EXPECT_EQ(be32(0), 1u);
        EXPECT_EQ(be16(4), sim::Turbine::kRotorAnimation);
        EXPECT_EQ(be32(6), quint32(length));
        const int d = 10;
        EXPECT_EQ(be16(d), sim::Turbine::kRotorAnimation);
        EXPECT_EQ(be32(d + 2), 0u);
        EXPECT_EQ(quint8(entry[d + 6]), 0);
        EXPECT_EQ(be16(d + 7), 1);
        EXPECT_EQ(entry.mid(d + 9, 3), QByteArray("\x02\x01\x00", 3));
        EXPECT_EQ(be32(d + 12), 0xFFFFFFFFu);
        EXPECT_EQ(be32(d + 16), quint32(2 * body.size()));
        QString read;
        for (int i = 0; i < body.size(); ++i)
            read.append(QChar(be16(d + 20 + 2 * i)));
        EXPECT_EQ(read, body);
        EXPECT_EQ(entry.right(48), QByteArray(48, '\0'));
        EXPECT_NEAR(sim::Turbine::kDegreesPerMs, 0.06, 1e-12); // the body above turns at that rate
    }
    {
        // The sea: south-west of the demo's foothills, where the terrain lies below sea level, a tile of level 13
        // (43.49 N 43.75 E) carries standing water of water body 2 (no mean depth: the sea) at sea level; a tile on
        // the land (44 N 44 E) none.
        const quint64 seaKey = 183502857, landKey = 183789566;
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(13), {seaKey, landKey}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        ASSERT_EQ(layers.value(0).second.size(), 2);
        using namespace surfacemap;
        const SVector3DTile& sea = layers[0].second[0];
        const SSurfaceLayout layout = layoutSurfaceData(sea);
        EXPECT_TRUE(layout.log.isEmpty()) << layout.log.join('\n').toStdString();
        ASSERT_GT(layout.counts[StandingWaterAreas], 0u);
        const QByteArray& record = layout.settings[StandingWaterAreas];
        ASSERT_EQ(record.size(), kWaterRecordSize);
        EXPECT_EQ(qFromLittleEndian<float>(record.constData()), 0.0f);     // level from
        EXPECT_EQ(qFromLittleEndian<float>(record.constData() + 4), 0.0f); // level to
        EXPECT_EQ(qFromLittleEndian<qint32>(record.constData() + 20), 2);  // water body
        SWaterBlock body;
        QString error;
        ASSERT_EQ(sea.field3.size(), 2);
        EXPECT_EQ(sea.field3[1].first, 2);
        ASSERT_TRUE(parseWaterRecord(sea.field3[1].second, &body, &error)) << error.toStdString();
        EXPECT_EQ(body.meanDepth, 0.0f);
        EXPECT_EQ(layoutSurfaceData(layers[0].second[1]).counts[StandingWaterAreas], 0u);

        // Coarse tiles carry the sea as well (their regions and nothing else besides), so that it is water out to the
        // horizon: the tile of level 8 around the same point.
        auto coarseIn = reader(visual.answer(5, makeTileRequestBody({{uchar(8), {quint64(179264)}}}, 1.0)));
        TileLayerList<SVector3DTile> coarse;
        ASSERT_TRUE(readTileLayerListWithTime(*coarseIn, coarse, stamp));
        ASSERT_EQ(coarse.value(0).second.size(), 1);
        const SVector3DTile& far = coarse[0].second[0];
        const SSurfaceLayout farLayout = layoutSurfaceData(far);
        EXPECT_TRUE(farLayout.log.isEmpty()) << farLayout.log.join('\n').toStdString();
        EXPECT_GT(farLayout.counts[StandingWaterAreas], 0u);
        EXPECT_GT(farLayout.counts[Regions], 0u);
        EXPECT_EQ(farLayout.settings[StandingWaterAreas], record);
        ASSERT_EQ(far.field3.size(), 1);
        EXPECT_EQ(far.field3[0].first, 2);
    }
    {
        SModelAnswer model;
        ASSERT_TRUE(readModelAnswer(visual.answer(66, writeModelRequest(12, 34)), model));
        EXPECT_EQ(model.type, 12);
        EXPECT_EQ(model.subtype, 34);
        EXPECT_TRUE(model.present);
        // Type 12: the box building, one material, one mesh part and no light; type 14: the mast with its light.
        ASSERT_EQ(model.resources.models.size(), 1);
        QVector<SMaterialRecord> materials;
        QString error;
        EXPECT_TRUE(readModelData(model.resources.models[0].second, materials, &error)) << error.toStdString();
        EXPECT_EQ(materials.size(), 1);
        ASSERT_EQ(model.resources.meshes.size(), 1);
        SObjectMesh mesh;
        ASSERT_TRUE(readObjectMesh(model.resources.meshes[0].second, mesh, &error)) << error.toStdString();
        EXPECT_EQ(mesh.triangles.size(), 12);
        EXPECT_TRUE(model.resources.lights.isEmpty());
        ASSERT_EQ(model.resources.parts.size(), 1);
        ASSERT_EQ(model.resources.parts[0].instances.size(), 1);
        EXPECT_EQ(model.resources.parts[0].instances[0].kind, 1);
        EXPECT_EQ(model.resources.parts[0].instances[0].id, -1);
        EXPECT_EQ(model.resources.parts[0].instances[0].param1, qint16(model.resources.meshes[0].first));
        SModelAnswer mast;
        ASSERT_TRUE(readModelAnswer(visual.answer(66, writeModelRequest(14, 1)), mast));
        EXPECT_EQ(mast.resources.lights.size(), 1);
        ASSERT_EQ(mast.resources.parts.size(), 1);
        ASSERT_EQ(mast.resources.parts[0].instances.size(), 2);
        EXPECT_EQ(mast.resources.parts[0].instances[1].kind, 3);
    }
    // Types 900 and 901, the emitter posts: the post and an emitter part (kind 6) on its top, without material,
    // naming the effect description the answer brings under the type; the description reads to its end, the smoke's
    // visible, the wind's transparent and thrown outward at the post's wind speed.
    for (const quint16 type : {sim::EmitterPost::kSmokeType, sim::EmitterPost::kWindType}) {
        SModelAnswer post;
        ASSERT_TRUE(readModelAnswer(visual.answer(66, writeModelRequest(type, 1)), post));
        ASSERT_EQ(post.resources.parts.size(), 1);
        ASSERT_EQ(post.resources.parts[0].instances.size(), 2);
        const SObjectInstance& emitter = post.resources.parts[0].instances[1];
        EXPECT_EQ(emitter.kind, 6);
        EXPECT_EQ(emitter.param1, qint16(type));
        EXPECT_TRUE(emitter.refs.isEmpty());
        ASSERT_EQ(post.resources.list5.size(), 1);
        EXPECT_EQ(post.resources.list5[0].first, type);
        QDataStream in(post.resources.list5[0].second);
        in.setByteOrder(QDataStream::BigEndian);
        in.setVersion(QDataStream::Qt_5_12);
        SEmitterDescription d;
        ASSERT_TRUE(readEmitterDescription(in, d)) << type;
        EXPECT_TRUE(in.atEnd()) << type;
        EXPECT_GT(d.spawnRate, 0.0f);
        EXPECT_GE(d.duration * float(d.loops), 600.0f);
        if (type == sim::EmitterPost::kSmokeType) {
            EXPECT_GT(d.colorMax.alphaF(), 0.5);
            EXPECT_GE(d.sizeMin.x(), 4.0f);
        } else {
            EXPECT_EQ(d.colorMax.alpha(), 0);
            EXPECT_EQ(d.spawnerType, 3);
            EXPECT_FLOAT_EQ(d.spawnerRadiusMax * d.spawnerVelocityScaleMax, sim::EmitterPost::kWindSpeed);
        }
    }
}

// The street's second pylon (u 0.4333, v 0.25 of its tile of level 14, here the tile (5, 0) of face 0) in the tile
// of each level from 14 to 18 that it stands in, the turbine's level among them: at the same place of the face,
// carrying its cables on to the next pylon a third of the tile of level 14 to the east.
TEST(SimInterop, PylonOnEveryStreetLevel)
{
    SimProcess sim;
    ASSERT_TRUE(sim.started());
    Worker visual(sim.port("visual"), 3);
    const double u14 = 0.4333, v14 = 0.25, street = 16384.0;
    for (int level = 14; level <= 18; ++level) {
        SCOPED_TRACE(level);
        const double n = std::ldexp(1.0, level), f = n / street;
        const quint64 x = quint64(std::floor((5.0 + u14) * f)), y = quint64(std::floor(v14 * f));
        auto in = reader(visual.answer(5, makeTileRequestBody({{uchar(level), {y * quint64(n) + x}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        ASSERT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        const SVector3DTile& tile = layers.value(0).second.value(0);
        int found = 0;
        for (const SRawRecord<33>& r : tile.field7) {
            const char* b = r.bytes.data();
            if (qFromLittleEndian<quint16>(b + 28) != 2)
                continue;
            const double fu = (double(x) + qFromLittleEndian<quint16>(b) / 65535.0) / n;
            const double fv = (double(y) + qFromLittleEndian<quint16>(b + 2) / 65535.0) / n;
            if (std::abs(fu - (5.0 + u14) / street) > 1.0 / (65535.0 * n)
                || std::abs(fv - v14 / street) > 1.0 / (65535.0 * n))
                continue;
            ++found;
            EXPECT_NEAR(qFromLittleEndian<float>(b + 12), (0.7667 - u14) / street, 1e-10); // face units
            EXPECT_EQ(qFromLittleEndian<float>(b + 16), 0.0f);
            EXPECT_GT(qFromLittleEndian<float>(b + 20), 0.0f);
        }
        EXPECT_EQ(found, 1) << "the pylon is not on its tile";
        EXPECT_TRUE(std::any_of(tile.field6.begin(), tile.field6.end(),
                                [](const auto& type) { return type.first == 2 && type.second.size() == 3; }))
            << "the pylon's type is not on its tile";
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// With --forest, tiles of levels 13 to 18 carry the vegetation lists in the places the viewer reads them, and
// every record passes the viewer's readers; without it, and at level 19, the lists stay empty.
TEST(SimInterop, ForestOptionSendsVegetation)
{
    const auto tileOf = [](Worker& w, int level) {
        auto in = reader(w.answer(5, makeTileRequestBody({{uchar(level), {5}}}, 1.0)));
        TileLayerList<SVector3DTile> layers;
        double stamp = 0;
        EXPECT_TRUE(readTileLayerListWithTime(*in, layers, stamp));
        return layers.value(0).second.value(0);
    };
    {
        SimProcess sim({"--forest"});
        ASSERT_TRUE(sim.started());
        Worker visual(sim.port("visual"), 3);
        const SVector3DTile tile = tileOf(visual, 14);
        const forest::STileVegetationLists lists = forest::readTileVegetation(tile);
        EXPECT_EQ(lists.forestTypes, std::vector<quint16>{1});
        EXPECT_EQ(lists.fieldTypes, std::vector<quint16>{2});
        EXPECT_EQ(lists.regionKeys, std::vector<quint16>{1});
        ASSERT_EQ(forest::treeSpeciesList(tile).size(), 2);
        for (const auto& s : forest::treeSpeciesList(tile)) {
            forest::STreeSpeciesRecord species;
            EXPECT_TRUE(forest::readTreeSpecies(s.second, &species)) << s.first;
            EXPECT_EQ(species.nodes.size(), 3u);
        }
        ASSERT_EQ(forest::treeResourceList(tile).size(), 2);
        forest::STreeResourceRecord resource;
        ASSERT_TRUE(forest::readTreeResource(forest::treeResourceList(tile)[1].second, &resource));
        EXPECT_EQ(resource.species, 1);
        EXPECT_FALSE(resource.hasAutumn() || resource.hasWinter());
        forest::SGrassKindRecord grass;
        ASSERT_EQ(forest::grassKindList(tile).size(), 1);
        ASSERT_TRUE(forest::readGrassKind(forest::grassKindList(tile)[0].second, &grass));
        forest::SVegetationType type;
        ASSERT_EQ(forest::firstVegetationTypeList(tile).size(), 1);
        ASSERT_TRUE(type.read(forest::firstVegetationTypeList(tile)[0].second));
        EXPECT_TRUE(type.isForest());
        EXPECT_EQ(type.entries.size(), 2u);
        ASSERT_EQ(forest::secondVegetationTypeList(tile).size(), 1);
        EXPECT_EQ(forest::secondVegetationTypeList(tile)[0].first, 2);
        ASSERT_TRUE(type.read(forest::secondVegetationTypeList(tile)[0].second));
        EXPECT_FALSE(type.isForest());
        EXPECT_EQ(type.entries, std::vector<std::uint32_t>{0u | (80u << 16)});
        // The materials they name come with the tile's models.
        QList<quint16> models;
        for (const auto& m : tile.field9)
            models.append(m.first);
        EXPECT_TRUE(models.contains(grass.textureIndex));
        EXPECT_TRUE(models.contains(resource.trunkMaterial) && models.contains(resource.branchMaterial));
        // The surface content is unchanged by the option.
        EXPECT_TRUE(surfacemap::layoutSurfaceData(tile).log.isEmpty());
        EXPECT_TRUE(forest::treeSpeciesList(tileOf(visual, 19)).isEmpty());
    }
    SimProcess plain;
    ASSERT_TRUE(plain.started());
    Worker visual(plain.port("visual"), 3);
    const SVector3DTile tile = tileOf(visual, 14);
    EXPECT_TRUE(tile.field20.isEmpty());
    EXPECT_TRUE(forest::treeSpeciesList(tile).isEmpty());
    EXPECT_TRUE(forest::firstVegetationTypeList(tile).isEmpty());
}

namespace
{
// The key of the tile of a level that holds a point (degrees) of the northern hemisphere's quarter-square layout.
quint64 tileKeyAt(int level, double latitude, double longitude)
{
    const int quarter = int(std::floor((longitude + 180.0) / 90.0));
    const double d = latitude / 90.0;
    const double x = (longitude + 180.0 - quarter * 90.0) / 90.0 * (1.0 - d), y = x + d;
    const quint64 n = quint64(1) << level;
    return quint64(quarter) * n * n + quint64(y * double(n)) * n + quint64(x * double(n));
}

double lightness(QRgb p)
{
    return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
}

// Rows and columns (as "row N" / "column N") of which at least nine tenths of the pixels stand 12 levels or more
// above or below the pixels beside them: drawn lines (a grid, a border) that imagery of the ground does not have.
QStringList fullLengthLines(const QImage& image)
{
    QStringList lines;
    const int size = image.width();
    for (const bool rows : {true, false})
        for (int i = 0; i < size; ++i) {
            int brighter = 0, darker = 0;
            for (int j = 0; j < size; ++j) {
                const auto at = [&](int k) { return lightness(rows ? image.pixel(j, k) : image.pixel(k, j)); };
                const double here = at(i);
                const double beside = i == 0 ? at(1) : i == size - 1 ? at(size - 2) : 0.5 * (at(i - 1) + at(i + 1));
                brighter += here > beside + 12.0 ? 1 : 0;
                darker += here < beside - 12.0 ? 1 : 0;
            }
            if (std::max(brighter, darker) >= size * 9 / 10)
                lines.append(QStringLiteral("%1 %2").arg(rows ? "row" : "column").arg(i));
        }
    return lines;
}
} // namespace

// With --imagery the raster tiles show the ground as seen from above: the colours of the sea, the lowland's fields
// and woods, the mountain's rock and its snow by the terrain's height, with a pattern in them, and no drawn lines
// (grid, border) across a tile.
TEST(SimInterop, ImageryShowsTheGroundWithoutLines)
{
    SimProcess sim({"--imagery"});
    ASSERT_TRUE(sim.started());
    Worker worker(sim.port("raster"), 2);
    struct Place
    {
        const char* name;
        int level;
        double latitude, longitude;
    };
    const Place places[] = {{"sea", 12, 40.0, 44.0},
                            {"lowland", 14, 44.02, 44.03},
                            {"lowland coarse", 9, 44.02, 44.03},
                            {"rock", 12, 44.6, 44.6},
                            {"snow", 12, 45.0, 45.0}};
    struct Look
    {
        double red = 0, green = 0, blue = 0, lightness = 0, spread = 0;
    };
    QHash<QString, Look> looks;
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        const quint64 key = tileKeyAt(place.level, place.latitude, place.longitude);
        auto in = reader(worker.answer(51, makeTileRequestBody({{uchar(place.level), {key}}}, 1.0)));
        TileLayerList<SRasterAnswer> layers;
        ASSERT_TRUE(readTileLayerList(*in, layers));
        ASSERT_EQ(layers.value(0).second.size(), 1);
        QImage image;
        ASSERT_TRUE(image.loadFromData(layers[0].second[0].image, "PNG"));
        ASSERT_EQ(image.size(), QSize(256, 256));
        image = image.convertToFormat(QImage::Format_RGB32).rgbSwapped(); // stored with red and blue exchanged
        const QStringList lines = fullLengthLines(image);
        EXPECT_TRUE(lines.isEmpty()) << "drawn lines: " << lines.join(", ").toStdString();
        Look look;
        double squares = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const QRgb p = image.pixel(x, y);
                look.red += qRed(p) / 65536.0;
                look.green += qGreen(p) / 65536.0;
                look.blue += qBlue(p) / 65536.0;
                look.lightness += lightness(p) / 65536.0;
                squares += lightness(p) * lightness(p) / 65536.0;
            }
        look.spread = std::sqrt(std::max(0.0, squares - look.lightness * look.lightness));
        std::printf("%s: mean %.0f %.0f %.0f, lightness %.1f, spread %.1f\n", place.name, look.red, look.green,
                    look.blue, look.lightness, look.spread);
        looks[place.name] = look;
    }
    const Look sea = looks["sea"], land = looks["lowland"], coarse = looks["lowland coarse"], rock = looks["rock"],
               snow = looks["snow"];
    EXPECT_GT(sea.blue, sea.red + 25) << "the sea is not blue";
    EXPECT_GT(land.green, land.blue + 20) << "the lowland is not green";
    EXPECT_GE(land.green, land.red);
    EXPECT_GT(land.spread, 8.0) << "the lowland shows no fields or woods";
    EXPECT_NEAR(coarse.lightness, land.lightness, 0.25 * land.lightness) << "the coarse tile's tone differs";
    EXPECT_LT(std::abs(rock.red - rock.blue), 25.0) << "the mountain's rock is not grey";
    EXPECT_GT(rock.lightness, land.lightness);
    EXPECT_GT(snow.lightness, rock.lightness + 40.0) << "no snow on the summit";
}
