// Static object placement: the 33-byte records, the object transform in the geocentric frame, boxes through
// matrices and against the frustum, and the records a tile's objects turn into.
#include "render/objects/ObjectPlacement.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace objects;

namespace
{
constexpr double kR = 6371000.0;
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Little-endian bytes of one placement record, written from its layout.
QByteArray placementBytes(quint16 x, quint16 y, float heading, float height, quint16 type, quint8 absolute = 0,
                          float nextX = 0, float nextY = 0, float nextHeight = 0, float nextHeading = 0,
                          quint8 fade = 0)
{
    QByteArray b(33, '\0');
    auto put = [&](int at, const void* v, int n) { std::memcpy(b.data() + at, v, size_t(n)); };
    const quint16 xl = qToLittleEndian(x), yl = qToLittleEndian(y), tl = qToLittleEndian(type);
    put(0, &xl, 2);
    put(2, &yl, 2);
    put(4, &heading, 4);
    put(8, &height, 4);
    put(12, &nextX, 4);
    put(16, &nextY, 4);
    put(20, &nextHeight, 4);
    put(24, &nextHeading, 4);
    put(28, &tl, 2);
    b[30] = char(fade);
    b[31] = char(0x5A);
    b[32] = char(absolute);
    return b;
}

SObjectPlacement placement(quint16 x, quint16 y, float heading, float height, quint16 type, quint8 absolute = 0,
                           float nextHeight = 0)
{
    return SObjectPlacement::read(placementBytes(x, y, heading, height, type, absolute, 0.001f, 0.0f, nextHeight,
                                                 0.0f, 7)
                                      .constData());
}

QVector3D translationOf(const float* m)
{
    return QVector3D(m[12], m[13], m[14]);
}

BBox box(float x0, float y0, float z0, float x1, float y1, float z1)
{
    BBox b;
    b.min[0] = x0, b.min[1] = y0, b.min[2] = z0;
    b.max[0] = x1, b.max[1] = y1, b.max[2] = z1;
    return b;
}

SObjectPart part(quint8 kind, quint16 resource, QList<SPartMaterial> materials = {}, qint16 animation = -1)
{
    SObjectPart p;
    p.partKind = kind;
    p.resourceId = resource;
    p.materials = materials;
    p.animationIndex = animation;
    return p;
}

// Sources with one type table, a mesh (id 1) of two sub-meshes, lights 2 and 3 (3 with a distribution).
struct Sources
{
    QHash<int, QList<SObjectPart>> types;
    SPlacementSources get() const
    {
        SPlacementSources s;
        const auto t = types;
        s.type = [t](int id) {
            STileResourceEntry e;
            e.parts = t.value(id);
            return e;
        };
        s.mesh = [](int id) {
            SMeshEntry m;
            if (id == 1) {
                m.baseVertex = 10;
                m.firstIndex = 100;
                m.ranges = {SMeshRange{0, 2}, SMeshRange{2, 4}};
                for (int i = 0; i < 3; ++i) {
                    m.bboxMin[i] = -1.0f;
                    m.bboxMax[i] = 1.0f;
                }
            }
            return m;
        };
        s.light = [](int id) {
            SLightEntry l;
            for (int i = 0; i < 3; ++i) {
                l.bboxMin[i] = -0.5f;
                l.bboxMax[i] = 0.5f;
            }
            l.record.flags = id == 3 ? 0x08u : 0u;
            l.distributionHandle = 0xABCD00 + quint64(id);
            return l;
        };
        s.material = [](int id) {
            SModelEntry m;
            m.textures = {STextureItem{0x1000 + quint64(id), 1}};
            return m;
        };
        return s;
    }
};

STilePlacementFrame equatorFrame(const qint32* relief = nullptr)
{
    STilePlacementFrame f;
    f.worldToBox.setToIdentity();
    f.face = 2; // longitudes 0 to 90 degrees
    f.level = 10;
    f.x = 5;
    f.y = 3;
    f.reliefGrid = relief;
    return f;
}
} // namespace

TEST(ObjectPlacement, RecordFieldsAtTheirOffsets)
{
    const SObjectPlacement p =
        SObjectPlacement::read(placementBytes(0x1234, 0xFEDC, 12.5f, -3.0f, 0x0102, 1, 4, 5, 6, 7, 9).constData());
    EXPECT_EQ(p.x, 0x1234);
    EXPECT_EQ(p.y, 0xFEDC);
    EXPECT_EQ(p.heading, 12.5f);
    EXPECT_EQ(p.height, -3.0f);
    EXPECT_EQ(p.nextX, 4.0f);
    EXPECT_EQ(p.nextY, 5.0f);
    EXPECT_EQ(p.nextHeight, 6.0f);
    EXPECT_EQ(p.nextHeading, 7.0f);
    EXPECT_EQ(p.typeId, 0x0102);
    EXPECT_EQ(p.fadeLevel, 9);
    EXPECT_EQ(p.byte31, 0x5A);
    EXPECT_EQ(p.absoluteHeight, 1);
}

// The transform takes model metres (x, y on the ground, z up, rotated by the heading) to the geocentric frame
// relative to the tile origin: the origin of the model lands on the sphere of radius 1 + h / R above (lat, lon),
// its z axis points outward and, at heading 90, its x axis points north.
TEST(ObjectPlacement, ComposeObjectTransformPlacesAndOrientsTheModel)
{
    struct Case
    {
        double lat, lon, heading, h;
    };
    for (const Case c : {Case{0, 0, 90, 100}, Case{30, 45, 90, 0}, Case{-60, 170, 0, 2500}, Case{10, -20, 33, 5}}) {
        const double lat = c.lat * kDeg, lon = c.lon * kDeg;
        const double O[3] = {0.1, 0.2, 0.9};
        const Matrix4x4D m = composeObjectTransform(O, lon, lat, c.heading, c.h);
        const double r = 1.0 + c.h / kR;
        const Vector3D up(std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon));
        const Vector3D north(-std::sin(lat) * std::sin(lon), std::cos(lat), -std::sin(lat) * std::cos(lon));
        const Vector3D east(std::cos(lon), 0.0, -std::sin(lon));
        const Vector3D p0 = m.map(Vector3D(0, 0, 0));
        EXPECT_NEAR(p0.x, r * up.x - O[0], 1e-12) << c.lat << " " << c.lon;
        EXPECT_NEAR(p0.y, r * up.y - O[1], 1e-12);
        EXPECT_NEAR(p0.z, r * up.z - O[2], 1e-12);
        // One metre along the model's axes.
        const Vector3D ax = m.map(Vector3D(1, 0, 0)) - p0, az = m.map(Vector3D(0, 0, 1)) - p0;
        const double hr = c.heading * kDeg;
        const Vector3D expectedX = (east * std::cos(hr) + north * std::sin(hr)) * (1.0 / kR);
        EXPECT_NEAR(ax.x, expectedX.x, 1e-15);
        EXPECT_NEAR(ax.y, expectedX.y, 1e-15);
        EXPECT_NEAR(ax.z, expectedX.z, 1e-15);
        EXPECT_NEAR(az.x, up.x / kR, 1e-15);
        EXPECT_NEAR(az.y, up.y / kR, 1e-15);
        EXPECT_NEAR(az.z, up.z / kR, 1e-15);
    }
}

TEST(ObjectPlacement, TransformBBoxCases)
{
    QMatrix4x4 translate, scale, rotate, perspective;
    translate.translate(1, 2, 3);
    scale.scale(-2, 1, 0.5f);
    rotate.rotate(90, 0, 0, 1);
    perspective.perspective(90, 1, 1, 100);
    struct Case
    {
        const char* name;
        QMatrix4x4 m;
        BBox in, expected;
    };
    const BBox unit = box(0, 0, 0, 1, 2, 4);
    const Case cases[] = {
        {"identity", QMatrix4x4(), unit, unit},
        {"translation", translate, unit, box(1, 2, 3, 2, 4, 7)},
        {"mirroring scale swaps the x bounds", scale, unit, box(-2, 0, 0, 0, 2, 2)},
        {"rotation about z", rotate, unit, box(-2, 0, 0, 0, 1, 4)},
        // corners at z = -2 and z = -4 after the divide: x in [-1/2, 1/2] * (x / -z)
        {"perspective divide", perspective, box(-1, -1, -4, 1, 1, -2), box(-0.5f, -0.5f, 0.010101f, 0.5f, 0.5f, 0.515152f)},
    };
    for (const Case& c : cases) {
        const BBox b = transformBBox(c.in, c.m);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(b.min[i], c.expected.min[i], 1e-5) << c.name << " min " << i;
            EXPECT_NEAR(b.max[i], c.expected.max[i], 1e-5) << c.name << " max " << i;
        }
    }
}

TEST(ObjectPlacement, BoxOutsideFrustumCases)
{
    QMatrix4x4 projection;
    projection.perspective(90, 1, 0.5f, 1000); // w = -z
    struct Case
    {
        const char* name;
        float x, y, z;
        float nearLimit, farLimit;
        bool outside;
    };
    // A 2 x 2 x 2 box centred at (x, y, z) in camera space.
    const Case cases[] = {
        {"ahead", 0, 0, -10, 0, 100, false},
        {"left of the view", -20, 0, -10, 0, 100, true},
        {"right of the view", 20, 0, -10, 0, 100, true},
        {"above", 0, 20, -10, 0, 100, true},
        {"below", 0, -20, -10, 0, 100, true},
        {"behind the camera", 0, 0, 10, 0, 100, true},
        {"straddling the left plane", -10, 0, -10, 0, 100, false},
        {"beyond the far limit", 0, 0, -200, 0, 100, true},
        {"across the far limit", 0, 0, -100, 0, 100, false},
        {"left and above but no single plane", -11, 11, -10, 0, 100, false},
    };
    for (const Case& c : cases) {
        QMatrix4x4 modelView;
        modelView.translate(c.x, c.y, c.z);
        EXPECT_EQ(boxOutsideFrustum(projection, modelView, c.nearLimit, box(-1, -1, -1, 1, 1, 1), c.farLimit),
                  c.outside)
            << c.name;
    }
    EXPECT_EQ(multiplyMatrices(projection, QMatrix4x4()), projection);
}

// Candidates, nodes and light nodes of one object: sub-meshes with their first index and count; a material of
// 0xFFFF gives no candidate; a light part listed before its mesh does not link that mesh, a later one does; a
// distribution light adds its handle; material handles are collected; the tile box holds the parts' boxes.
TEST(ObjectPlacement, RecordsOfOneObject)
{
    Sources sources;
    sources.types[5] = {part(SObjectPart::LightPart, 2),
                        part(SObjectPart::MeshPart, 1, {SPartMaterial{3, 0}, SPartMaterial{kNoMaterial, -1}}),
                        part(SObjectPart::MeshPart, 1, {SPartMaterial{4, 3}, SPartMaterial{6, -1}}),
                        part(SObjectPart::LightPart, 3), part(7, 1)};
    STileObjects out;
    placeTileObjects(out, equatorFrame(), {placement(100, 200, 0, 2, 5)}, sources.get());
    ASSERT_EQ(out.candidates.size(), 3);
    EXPECT_EQ(out.candidates[0].baseVertex, 10);
    EXPECT_EQ(out.candidates[0].firstIndex, 100u);
    EXPECT_EQ(out.candidates[0].count, 6u);
    EXPECT_EQ(out.candidates[0].materialIndex, 3u);
    EXPECT_EQ(out.candidates[0].nodeIndex, 0u);
    EXPECT_EQ(out.candidates[0].lightNodeIndex, -1); // its light part came before it
    EXPECT_EQ(out.candidates[1].materialIndex, 4u);
    EXPECT_EQ(out.candidates[1].nodeIndex, 1u);
    EXPECT_EQ(out.candidates[1].lightNodeIndex, 1); // linked to the second light node
    EXPECT_EQ(out.candidates[2].firstIndex, 106u);
    EXPECT_EQ(out.candidates[2].count, 12u);
    EXPECT_EQ(out.candidates[2].lightNodeIndex, -1);
    ASSERT_EQ(out.nodes.size(), 2);
    EXPECT_EQ(out.nodes[0].meshIndex, 1);
    EXPECT_EQ(out.nodes[0].tileIndex, -1);
    EXPECT_EQ(out.nodes[0].prevTransformIndex, -1);
    EXPECT_EQ(out.nodes[0].visible, 1u);
    EXPECT_NEAR(out.nodes[0].uv[0], 100.0 / 65535.0, 1e-7);
    EXPECT_NEAR(out.nodes[0].uv[1], 200.0 / 65535.0, 1e-7);
    ASSERT_EQ(out.lightNodes.size(), 2);
    EXPECT_EQ(out.lightNodes[1].lightIndex, 3);
    EXPECT_EQ(out.lightNodes[1].fadeLevel, 7);
    EXPECT_EQ(out.lightNodes[1].shadowMapIndex, -1);
    EXPECT_EQ(out.lightHandles, QSet<quint64>({0xABCD03}));
    EXPECT_EQ(out.materialHandles, QSet<quint64>({0x1003, 0x1004, 0x1006}));
    EXPECT_TRUE(out.animatedParts.isEmpty());
    EXPECT_TRUE(out.powerLineNodes.isEmpty()); // no power-line part
    // The box: the parts' 2 m boxes around a point on the unit sphere (identity box frame, origin 0).
    ASSERT_FALSE(isEmptyBox(out.box));
    const QVector3D centre = translationOf(out.nodes[0].modelToTileMatrix);
    EXPECT_NEAR(centre.length(), 1.0 + 2.0 / kR, 1e-7);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(out.box.min[i], centre[i]);
        EXPECT_GE(out.box.max[i], centre[i]);
        EXPECT_LT(out.box.max[i] - out.box.min[i], 4.0 / kR);
    }
}

// Heights: relative heights stand on the relief, absolute ones ignore it. Power-line spans only with a next object,
// which is taken at its absolute height. Animated parts are posed later: their node keeps the object's matrix and a
// reference is recorded.
TEST(ObjectPlacement, HeightsPowerLinesAndAnimatedParts)
{
    std::vector<qint32> relief(85 * 85, 50 * 128); // 50 m everywhere
    Sources sources;
    SObjectPart animated = part(SObjectPart::MeshPart, 1, {}, 4);
    animated.localTransform.translate(0, 0, 1000);
    SObjectPart line = part(SObjectPart::PowerLineAttachment, 0);
    sources.types[9] = {part(SObjectPart::MeshPart, 1), animated, line};
    STileObjects out;
    placeTileObjects(out, equatorFrame(relief.data()),
                     {placement(30000, 30000, 0, 10, 9, 0, 0.0f), placement(30000, 30000, 0, 10, 9, 1, 25.0f)},
                     sources.get());
    ASSERT_EQ(out.nodes.size(), 4);
    EXPECT_NEAR(translationOf(out.nodes[0].modelToTileMatrix).length() * kR, kR + 60.0, 0.5);
    EXPECT_NEAR(translationOf(out.nodes[2].modelToTileMatrix).length() * kR, kR + 10.0, 0.5);
    // The animated part's node stands where the object stands (its local transform is applied per frame).
    EXPECT_NEAR(translationOf(out.nodes[1].modelToTileMatrix).length() * kR, kR + 60.0, 0.5);
    ASSERT_EQ(out.animatedParts.size(), 2);
    EXPECT_EQ(out.animatedParts[0].nodeIndex, 1);
    EXPECT_EQ(out.animatedParts[0].typeId, 9);
    EXPECT_EQ(out.animatedParts[0].partIndex, 1);
    EXPECT_EQ(out.animatedParts[1].nodeIndex, 3);
    ASSERT_EQ(out.powerLineNodes.size(), 1); // the first object has no next object
    const PowerLineNode& span = out.powerLineNodes[0];
    EXPECT_NEAR(translationOf(span.modelToTileMatrixNext).length() * kR, kR + 25.0, 0.5);
    EXPECT_GT((translationOf(span.modelToTileMatrixNext) - translationOf(span.modelToTileMatrix)).length() * kR,
              1.0);
    EXPECT_EQ(span.tileIndex, -1);
}

TEST(ObjectPlacement, EmptyListsAndEmptyTypesLeaveTheTileAsItWas)
{
    Sources sources;
    sources.types[5] = {part(SObjectPart::MeshPart, 1, {SPartMaterial{3, -1}})};
    STileObjects out;
    out.nodes.append(Node());
    out.box = box(1, 2, 3, 4, 5, 6);
    placeTileObjects(out, equatorFrame(), {}, sources.get());
    EXPECT_EQ(out.nodes.size(), 1);
    EXPECT_EQ(out.box.max[2], 6.0f);

    STileObjects fresh;
    placeTileObjects(fresh, equatorFrame(), {placement(1, 1, 0, 0, 77)}, sources.get()); // type 77 has no parts
    EXPECT_FALSE(fresh.hasNodes());
    EXPECT_TRUE(fresh.candidates.isEmpty());
    EXPECT_TRUE(isEmptyBox(fresh.box));
}

// A tile whose objects would need more nodes than a frame holds keeps the first 65535 and says so once.
TEST(ObjectPlacement, NodesBeyondTheFrameCapacityStopWithOneLogLine)
{
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { messages << m; });
    Sources sources;
    QList<SObjectPart> parts;
    for (int i = 0; i < 1000; ++i)
        parts.append(part(SObjectPart::MeshPart, 1));
    sources.types[2] = parts;
    QVector<SObjectPlacement> objects(70, placement(5, 5, 0, 0, 2));
    STileObjects out;
    placeTileObjects(out, equatorFrame(), objects, sources.get());
    qInstallMessageHandler(previous);
    EXPECT_EQ(out.nodes.size(), kNodeCapacity);
    EXPECT_EQ(messages.filter(QStringLiteral("Oh no! The")).size(), 1) << messages.join('\n').toStdString();
}

// The frame capacities the placement keeps to: the records stop at the first part that would pass any of them, with
// one log line; the product's capacities hold the same tile whole.
TEST(ObjectPlacement, RecordsStopAtTheGivenCapacities)
{
    static QStringList messages;
    Sources sources;
    sources.types[2] = {part(SObjectPart::MeshPart, 1, {SPartMaterial{3, -1}, SPartMaterial{3, -1}}),
                        part(SObjectPart::LightPart, 2), part(SObjectPart::PowerLineAttachment, 0)};
    const QVector<SObjectPlacement> objects(5, placement(5, 5, 0, 0, 2, 0, 12.0f));
    SCapacities fewNodes, fewCandidates, fewLights, fewSpans;
    fewNodes.nodes = 3;
    fewCandidates.candidates = 5;
    fewLights.lightNodes = 1;
    fewSpans.powerLineNodes = 2;
    const struct
    {
        SCapacities capacities;
        int nodes, candidates, lightNodes, spans, logLines;
    } cases[] = {
        {SCapacities(), 5, 10, 5, 5, 0},
        {fewNodes, 3, 6, 3, 3, 1},
        {fewCandidates, 2, 4, 2, 2, 1},
        {fewLights, 2, 4, 1, 1, 1}, // the second object's mesh part fits, its light does not
        {fewSpans, 3, 6, 3, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        messages.clear();
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { messages << m; });
        STileObjects out;
        placeTileObjects(out, equatorFrame(), objects, sources.get(), c.capacities);
        qInstallMessageHandler(previous);
        EXPECT_EQ(out.nodes.size(), c.nodes);
        EXPECT_EQ(out.candidates.size(), c.candidates);
        EXPECT_EQ(out.lightNodes.size(), c.lightNodes);
        EXPECT_EQ(out.powerLineNodes.size(), c.spans);
        EXPECT_EQ(messages.filter(QStringLiteral("Oh no! The")).size(), c.logLines);
    }
}
