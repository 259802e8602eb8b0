// Tile keys, tile records and their geometry, and the renderer parameter records with their stream form.
#include "geo/CGeoCamera3D.h"
#include "geo/CGeoProjection.h"
#include "geo/Geocentric.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/RendererRecords.h"
#include "scene3d/core/SEmitterDescription.h"
#include "scene3d/core/STile3D_2.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace
{
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Fills only the four fields that locate a tile, so mask, lod, ancestor count and handles keep the
// record's defaults. Face and level are narrowed to eight bits, so callers must pass 0 to 255.
STile3D_2 tileAt(int face, int level, quint32 x, quint32 y)
{
    STile3D_2 t;
    t.face = quint8(face);
    t.level = quint8(level);
    t.x = x;
    t.y = y;
    return t;
}

// The tolerance is absolute and widens all six sides outward, so a caller testing tiles of
// different sizes has to scale eps itself.
bool inside(const SBoundingBox& b, const Vector3D& p, double eps)
{
    return p.x >= b.minX - eps && p.x <= b.maxX + eps && p.y >= b.minY - eps && p.y <= b.maxY + eps
           && p.z >= b.minZ - eps && p.z <= b.maxZ + eps;
}

// Big-endian stream bytes written by hand from the record's field list.
struct SBytes
{
    QByteArray data;
    // Every method appends and returns the same object, so a chain of calls reads in stream order.
    // The cast to qint8 turns -1 into the byte 0xFF.
    SBytes& i8(int v)
    {
        data.append(char(qint8(v)));
        return *this;
    }
    SBytes& u16(quint16 v)
    {
        data.append(char(v >> 8)).append(char(v & 0xFF));
        return *this;
    }
    SBytes& u32(quint32 v)
    {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first whatever the host's byte
        // order: 7 becomes 0, 0, 0, 7.
        for (int s = 24; s >= 0; s -= 8)
            data.append(char((v >> s) & 0xFF));
        return *this;
    }
    SBytes& f(double v) // a float travels as an 8-byte double
    {
        quint64 bits;
        // Copying the bit pattern into an integer allows the shifts below to emit it high byte
        // first without depending on how the host stores a double.
        std::memcpy(&bits, &v, 8);
        for (int s = 56; s >= 0; s -= 8)
            data.append(char((bits >> s) & 0xFF));
        return *this;
    }
    SBytes& vec(double x, double y, double z) { return f(x).f(y).f(z); }
    // Eleven bytes: the kind, then alpha, red, green, blue and a zero pad of 16 bits each. Alpha
    // comes before red, unlike the usual order of arguments.
    SBytes& colour(int spec, quint16 a, quint16 r, quint16 g, quint16 b)
    {
        return i8(spec).u16(a).u16(r).u16(g).u16(b).u16(0);
    }
};

// An emitter description with every field set to a value of its own; the curves have the given lengths.
SBytes emitterBytes(int sizePoints, int alphaPoints)
{
    // The order of the calls is the format, as nothing in the stream names a field. Adding,
    // removing or resizing anything before the size curve also moves the offsets that the test of
    // damaged bytes computes by hand.
    SBytes b;
    b.f(0.5).f(12.0).f(3.0).i8(3).i8(1).i8(7).i8(-1);                       // 1-7
    b.f(0.25).f(1.5).f(4.0).f(2.5).f(0.75).f(-0.75).f(0.125).f(-0.125);     // 8-15
    b.i8(2).vec(1, 2, 3).vec(0.5, 0.25, 0.125);                             // 16-18
    b.colour(1, 0xFFFF, 0xFFFF, 0x0000, 0x8000).colour(0, 0xFFFF, 0, 0, 0); // 19-20 (rgb, then invalid)
    b.f(0.3).f(0.2).i8(4).i8(0).i8(1).f(5).f(6).f(7).f(8);                  // 21-29
    b.u32(quint32(sizePoints));                                             // 30
    // A size point takes 32 bytes, a time and three components. Point 1 has the value (2, 3, 4),
    // which the stream test looks for.
    for (int i = 0; i < sizePoints; ++i)
        b.f(i * 0.1).vec(i + 1, i + 2, i + 3);
    b.u32(0).u32(quint32(alphaPoints)); // 31, 32
    // Seven points run from time 0 to 3. Point 4, the last one that fits an Emitter, has time 2.0
    // and value 0.0.
    for (int i = 0; i < alphaPoints; ++i)
        b.f(i * 0.5).f(1.0 - i * 0.25);
    b.u32(0);                                                         // 33
    b.vec(9, 10, 11).vec(12, 13, 14).vec(15, 16, 17).vec(18, 19, 20); // 34-37
    b.f(1).f(2).f(3).f(4);                                            // 38
    return b;
}
} // namespace

TEST(TileKey, FaceRowAndColumnOfKeys)
{
    struct Case
    {
        int level;
        quint64 key;
        int face;
        quint32 x, y;
    };
    // A key is face * 4^level + y * 2^level + x. For key 37 at level 2 the remainder 5 splits into
    // row 1 and column 1. Only the last case has different x and y, so it alone would reveal the
    // two being swapped.
    const Case cases[] = {
        {0, 0, 0, 0, 0},  {0, 3, 3, 0, 0},
        {2, 37, 2, 1, 1}, // 37 div 16 = 2, 37 mod 16 = 5
        {1, 7, 1, 1, 1},  {25, (3ull << 50) + ((1ull << 25) - 1) * (1ull << 25) + 5, 3, 5, (1u << 25) - 1},
    };
    for (const Case& c : cases) {
        const STile3D_2 t = STile3D_2::fromKey(c.level, c.key);
        EXPECT_EQ(t.face, c.face) << c.key;
        EXPECT_EQ(t.x, c.x) << c.key;
        EXPECT_EQ(t.y, c.y) << c.key;
        EXPECT_EQ(t.level, c.level);
        EXPECT_EQ(t.key(), c.key);
        EXPECT_EQ(t.ancestorCount, 0u);
        // From the low byte up, the word holds face, level, mask and lod. Key 37 at level 2 gives
        // 0xFF0F0202, with mask 0x0F and lod 0xFF still at their defaults.
        EXPECT_EQ(t.word(), 0xFF0F0000u | quint32(c.face) | quint32(c.level) << 8);
    }
}

// A level has 4 * 4^level keys, so the first impossible key is 4 at level 0, 64 at level 2 and
// 2^52 at level 25. Levels outside 0 to 25 are refused even with key 0.
TEST(TileKey, ImpossibleKeysAreRecognised)
{
    EXPECT_TRUE(tile3d::isValidTileKey(0, 3));
    EXPECT_FALSE(tile3d::isValidTileKey(0, 4));
    EXPECT_TRUE(tile3d::isValidTileKey(2, 63));
    EXPECT_FALSE(tile3d::isValidTileKey(2, 64));
    EXPECT_TRUE(tile3d::isValidTileKey(25, (4ull << 50) - 1));
    EXPECT_FALSE(tile3d::isValidTileKey(25, 4ull << 50));
    EXPECT_FALSE(tile3d::isValidTileKey(26, 0));
    EXPECT_FALSE(tile3d::isValidTileKey(-1, 0));
    EXPECT_FALSE(tile3d::isValidTileKey(255, 0));
}

TEST(TileKey, PackedKeyWords)
{
    const SPackedTileKey k = SPackedTileKey::of(5, 7, 3, 25);
    EXPECT_EQ(k.first, 0x18000005u);  // 5 | 3 << 27
    EXPECT_EQ(k.second, 0xC8000007u); // 7 | 25 << 27
    // Each word keeps 27 bits of its coordinate, with the face or level above them. Bit 27 of the
    // second coordinate is dropped here, leaving 1 | 2 << 27 = 0x10000001; without the mask it
    // would have altered the level.
    const SPackedTileKey masked = SPackedTileKey::of(0xFFFFFFFFu, 0x08000001u, 1, 2);
    EXPECT_EQ(masked.first, 0x0FFFFFFFu);
    EXPECT_EQ(masked.second, 0x10000001u);
    EXPECT_EQ(tileAt(3, 25, 5, 7).packedKey(), k);
}

TEST(TileRecord, DefaultWordAndProcessedTile)
{
    STile3D_2 t;
    EXPECT_EQ(t.word(), 0xFF0F0000u);
    // Four different bytes make a swap of any two fields visible.
    t.setWord(0x12340102u);
    EXPECT_EQ(t.face, 2);
    EXPECT_EQ(t.level, 1);
    EXPECT_EQ(t.mask, 0x34);
    EXPECT_EQ(t.lod, 0x12);
    const TProcessedTile p;
    EXPECT_EQ(p.tile.word(), 0xFF0F0000u);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_FALSE(p.tile.tile());
}

TEST(TileRecord, LevelOfDetail)
{
    struct Case
    {
        double d2;
        float bias;
        int lod;
    };
    // The lod is bias - 0.5 * log2(d2), limited to 0 to 25 and rounded. As d2 is a squared
    // distance, half its logarithm is the logarithm of the distance. Zero makes the logarithm
    // minus infinity, which has to end at 25 and not in an undefined conversion to an integer.
    const Case cases[] = {
        {4.0, 2.0f, 1},                 // 2 - 0.5 log2 4
        {1e-30, 2.0f, 25},              // far above 25
        {0.0, 2.0f, 25},                // on the camera
        {1e6, 2.0f, 0},                 // below 0
        {std::pow(2.0, -3.0), 0.0f, 2}, // 1.5 rounds up
        {std::pow(2.0, -2.8), 0.0f, 1}, // 1.4 rounds down
    };
    for (const Case& c : cases) {
        STile3D_2 t;
        t.setLod(c.d2, c.bias);
        EXPECT_EQ(t.lod, c.lod) << c.d2;
    }
}

TEST(TileRecord, ChildrenTakeTheParentAndItsAncestors)
{
    STile3D_2 parent = tileAt(1, 24, 10, 21);
    // A separate object for each slot lets the pointer comparisons below prove which slot a
    // child's handle came from.
    for (auto& h : parent.handles)
        h = std::make_shared<CachedTile_2>();
    parent.ancestorCount = 7;
    parent.sourceA = parent.handles[3];
    parent.sourceS = parent.handles[5];
    parent.level18Ancestor = parent.handles[6];

    for (int i = 0; i < 4; ++i) {
        const STile3D_2 c = parent.child(i);
        // A child doubles the parent's coordinates, then bit 0 of its index adds a column and bit
        // 1 a row: child 3 of (10, 21) is (21, 43).
        EXPECT_EQ(c.x, 20u + quint32(i & 1));
        EXPECT_EQ(c.y, 42u + quint32(i >> 1));
        EXPECT_EQ(c.face, 1);
        EXPECT_EQ(c.level, 25);
        EXPECT_EQ(c.word() >> 16, 0xFF0Fu);
        EXPECT_EQ(c.ancestorCount, 7u); // the oldest ancestor drops out
        // Slot 0 belongs to the tile itself, so a new child has it empty and the parent's handles
        // move up by one, its own landing in slot 1.
        EXPECT_FALSE(c.handles[0]);
        EXPECT_EQ(c.handles[1], parent.handles[0]);
        for (int k = 2; k < 8; ++k)
            EXPECT_EQ(c.handles[size_t(k)], parent.handles[size_t(k - 1)]);
        EXPECT_EQ(c.sourceA, parent.sourceA);
        EXPECT_FALSE(c.sourceB);
        EXPECT_EQ(c.sourceS, parent.sourceS);
        // The parent's value is set above, so this shows that a level 25 child does not inherit
        // it, unlike sourceA and sourceS.
        EXPECT_FALSE(c.level18Ancestor);
    }

    // The count limits what is passed on. The parent's slot 3 is still filled, but with two
    // ancestors it is stale and must not appear in the child's slot 4.
    parent.ancestorCount = 2;
    EXPECT_EQ(parent.child(0).ancestorCount, 3u);
    EXPECT_FALSE(parent.child(0).handles[4]);

    // Without the parent's own tile the chain is broken at its first link, so the child gets no
    // ancestors at all, although the parent's older slots are filled. The sources do not depend on
    // the chain and remain.
    parent.handles[0].reset();
    const STile3D_2 orphan = parent.child(3);
    EXPECT_EQ(orphan.ancestorCount, 0u);
    for (const auto& h : orphan.handles)
        EXPECT_FALSE(h);
    EXPECT_EQ(orphan.sourceA, parent.sourceA);
}

// The frame is orthonormal with z outward at the tile centre and the origin on the sphere, and the box holds the
// whole curved surface of the tile between the two heights, also for the coarse levels where the surface bulges
// far beyond the corners.
TEST(TileRecord, FrameAndBoxBoundTheTileSurface)
{
    const STile3D_2 tiles[] = {tileAt(2, 0, 0, 0),   tileAt(0, 1, 1, 0),        tileAt(3, 2, 2, 3),
                               tileAt(1, 7, 40, 99), tileAt(2, 14, 9000, 9100), tileAt(0, 25, 123456, 654321)};
    for (const STile3D_2& t : tiles) {
        // Lengths are in units of the sphere's radius, so metres are divided by 6371000. The range
        // runs from 500 m below the surface to 9000 m above it.
        const double hMin = -500.0 / 6371000.0, hMax = 9000.0 / 6371000.0;
        SBoundingBox box;
        Matrix4x4D model, inverse;
        tile3d::buildTileFrame(t, hMin, hMax, box, model, inverse);

        // The edge of a tile in the unit square of its face: 1 at level 0, 1/128 at level 7.
        const double size = std::ldexp(1.0, -t.level);
        const QPointF centre = octahedralInverse(QPointF((t.x + 0.5) * size, (t.y + 0.5) * size), t.face);
        const Vector3D up = geoToUnitSphere(centre.x(), centre.y(), 0.0);
        EXPECT_NEAR((model.translation() - up).length(), 0.0, 1e-12) << int(t.level);
        // Mapping a point also applies the translation, so subtracting it leaves the pure
        // direction of the axis.
        const Vector3D zAxis = model.map(Vector3D(0, 0, 1)) - model.translation();
        EXPECT_NEAR((zAxis - up).length(), 0.0, 1e-12);
        const Vector3D xAxis = model.map(Vector3D(1, 0, 0)) - model.translation();
        EXPECT_NEAR(dotProduct(xAxis, zAxis), 0.0, 1e-12);
        EXPECT_NEAR(xAxis.length(), 1.0, 1e-12);
        const Vector3D back = inverse.map(model.map(Vector3D(0.1, -0.2, 0.3)));
        EXPECT_NEAR((back - Vector3D(0.1, -0.2, 0.3)).length(), 0.0, 1e-12);

        // A fine grid of surface points at both heights lies in the box (float box, relative tolerance).
        const double eps = 1e-6 * std::max(size, 1e-4);
        // Both loops include 0 and 32, so edges and corners are sampled as well as the interior,
        // where coarse tiles bulge most.
        for (int i = 0; i <= 32; ++i) {
            for (int j = 0; j <= 32; ++j) {
                const QPointF g = octahedralInverse(QPointF((t.x + j / 32.0) * size, (t.y + i / 32.0) * size), t.face);
                for (double h : {hMin, hMax}) {
                    const Vector3D p = inverse.map(geoToUnitSphere(g.x(), g.y(), h));
                    ASSERT_TRUE(inside(box, p, eps)) << "level " << int(t.level) << " sample " << i << "," << j;
                }
            }
        }
        // Not much larger than the tile: the top of the box is the raised centre.
        EXPECT_NEAR(box.maxZ, hMax, 1e-6);
    }
}

TEST(TileRecord, RayTestWithinFiveHundredKilometres)
{
    auto cached = std::make_shared<CachedTile_2>();
    STile3D_2 t = tileAt(2, 12, 1500, 2600);
    tile3d::buildTileFrame(t, 0.0, 100.0 / 6371000.0, cached->box, cached->model, cached->inverseModel);
    // The ray test takes its box and matrices from the tile's own cached entry in slot 0, so the
    // frame has to be attached before any ray is tried.
    t.handles[0] = cached;
    const Vector3D up = t.origin().normalized();
    const Vector3D east = crossProduct(Vector3D(0, 1, 0), up).normalized();

    struct Case
    {
        const char* what;
        double startKm; // above the tile centre
        Vector3D direction;
        bool hit;
    };
    // The cases at 499 km and 600 km differ only in height, so the range limit alone decides
    // between them.
    const Case cases[] = {
        {"straight down from 10 km", 10.0, -up, true},    {"straight down from 499 km", 499.0, -up, true},
        {"straight down from 600 km", 600.0, -up, false}, {"pointing away", 10.0, up, false},
        {"parallel above the box", 10.0, east, false},
    };
    for (const Case& c : cases) {
        const Vector3D start = up * (1.0 + c.startKm * 1000.0 / 6371000.0);
        EXPECT_EQ(t.intersectsRay(start, c.direction), c.hit) << c.what;
    }
    // Parallel inside the slab: a ray along the surface through the box.
    const Vector3D low = up * (1.0 + 50.0 / 6371000.0) - east * 1e-3;
    // The start is 50 m up, halfway between the box's 0 and 100 m, and about 6.4 km to the side.
    // The ray has no vertical component at the tile centre, so the slab test must cope with a
    // direction near zero on that axis.
    EXPECT_TRUE(t.intersectsRay(low, east));
    // A record without its own cached tile has nothing to hit.
    EXPECT_FALSE(tileAt(2, 12, 1500, 2600).intersectsRay(up * 1.001, -up));
}

TEST(TileRecord, HorizonAndFrustumTest)
{
    CGeoCamera3D camera;
    camera.resize(320, 256);
    camera.setPosition(10.0, 20.0, 1000.0);
    camera.setOrientation(0.0, -10.0, 0.0); // looking north, 10 degrees down: sees -35 to +15 degrees
    const STileCameraView view(camera);

    // Finds the tile of the given level that contains a point, builds its frame and returns
    // whether the view rejects it. The squared distance comes back through d2, in squared sphere
    // radii.
    const auto hidden = [&](double latDeg, double lonDeg, int level, double& d2, double topM = 0.0) {
        CGeoProjection p(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
        const int zone = octantQuadrant(latDeg * kDeg, lonDeg * kDeg);
        // The zone has to be set before projecting, because the coordinates are relative to the
        // face and the same zone becomes the tile's face.
        p.setZone(zone);
        const QPointF xy = p.forward(QPointF(latDeg * kDeg, lonDeg * kDeg));
        const double n = std::ldexp(1.0, level);
        // Truncation picks the tile containing the point: at level 14 a coordinate of 0.5 gives
        // column 8192.
        const STile3D_2 t = tileAt(zone, level, quint32(xy.x() * n), quint32(xy.y() * n));
        SBoundingBox box;
        Matrix4x4D model, inverse;
        const double top = topM / 6371000.0;
        tile3d::buildTileFrame(t, 0.0, top, box, model, inverse);
        return tile3d::isBoxHidden(view, box, model, inverse, top, d2);
    };
    double d2 = 0.0;
    EXPECT_FALSE(hidden(10.02, 20.0, 14, d2)) << "ahead, 2 km";
    // 0.02 degrees of latitude is about 2.2 km. The wide tolerance allows for the 1 km of height
    // and for the point lying anywhere within its tile.
    EXPECT_NEAR(std::sqrt(d2) * 6371000.0, 2200.0, 800.0);
    EXPECT_TRUE(hidden(9.98, 20.0, 14, d2)) << "behind, 2 km";
    EXPECT_TRUE(hidden(10.02, 20.2, 14, d2)) << "ahead but far to the side";
    EXPECT_TRUE(hidden(11.5, 20.0, 14, d2)) << "ahead beyond the horizon (113 km at 1000 m)";
    // A box around the camera: in view, and the distance is never below the near plane.
    EXPECT_FALSE(hidden(10.0, 20.0, 12, d2, 2000.0));
    // The camera, at 1000 m, is inside this box from 0 to 2000 m. The near plane as a lower bound
    // keeps d2 from reaching zero.
    EXPECT_GE(d2, camera.nearPlane() * camera.nearPlane());
    // A mountain beyond the camera's horizon is seen when its top rises above the horizon.
    CGeoProjection p(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
    p.setZone(2);
    const QPointF xy = p.forward(QPointF(11.5 * kDeg, 20.0 * kDeg));
    const STile3D_2 far = tileAt(2, 14, quint32(xy.x() * 16384), quint32(xy.y() * 16384));
    SBoundingBox box;
    Matrix4x4D model, inverse;
    // The tile is about 167 km away and the camera's horizon 113 km. A 4000 m summit has a horizon
    // of its own at about 226 km, and the two together reach beyond the tile.
    const double top = 4000.0 / 6371000.0;
    tile3d::buildTileFrame(far, 0.0, top, box, model, inverse);
    EXPECT_FALSE(tile3d::isBoxHidden(view, box, model, inverse, top, d2));
    EXPECT_FALSE(tile3d::isBoxBeyondHorizon(view, box, inverse, top));
    // Box and matrices are those of the line before; only the top height differs, so that argument
    // alone turns the result.
    EXPECT_TRUE(tile3d::isBoxBeyondHorizon(view, box, inverse, 0.0));
}

TEST(RendererRecords, Defaults)
{
    SBoundingBox box;
    makeEmptyBounds(box);
    // With the minimum at plus infinity and the maximum at minus infinity, the first point added
    // sets both limits, and a box that never received one stays invalid.
    EXPECT_TRUE(std::isinf(box.minX) && box.minX > 0 && std::isinf(box.maxZ) && box.maxZ < 0);
    EXPECT_FALSE(box.isValid());

    const SObjectModelPart part;
    EXPECT_EQ(part.colour, QColor(0, 0, 0));
    EXPECT_EQ(part.colour.alpha(), 255);
    EXPECT_EQ(part.flags, 0x20000u);
    EXPECT_EQ(part.counts[0], 1);
    EXPECT_EQ(part.counts[1], 1);
    EXPECT_EQ(part.transform[1][1], 1.0f);
    EXPECT_EQ(part.transform[3][0], 0.0f);
    EXPECT_FALSE(part.flag);

    STileObjectRecord r;
    r.first = QByteArray(64, 'x');
    // QByteArray shares its data until one side is written. The comparison uses constData, since
    // data() on a non-const array would detach it.
    const STileObjectRecord copy = r;
    EXPECT_EQ(copy.first.constData(), r.first.constData()); // shared, not copied

    const Emitter e;
    EXPECT_EQ(e.deadParticles, 256);
    EXPECT_EQ(e.texIndex, -1);
    EXPECT_EQ(e.frameCount, -1);
    EXPECT_EQ(e.burstScale, 1.0f);
    EXPECT_EQ(e.rotationMin, -1.0f);
    EXPECT_EQ(e.spawnerType, 1u);
    EXPECT_EQ(e.spawnerSurfaceOnly, 1u);
    EXPECT_EQ(e.aliveParticles, 0);
    const EmitterParam m;
    EXPECT_EQ(m.spawnRateMult, 1.0f);
    EXPECT_EQ(m.alphaMult, 1.0f);
    EXPECT_EQ(m.padding, 0.0f);
}

TEST(EmitterDescription, StreamFormAndEmitterRecord)
{
    // Seven alpha points are more than an Emitter holds, so the description must keep them all
    // while the conversion below shortens them.
    const SEmitterDescription d = SEmitterDescription::fromBytes(emitterBytes(2, 7).data);
    EXPECT_EQ(d.startTime, 0.5f);
    EXPECT_EQ(d.spawnRate, 12.0f);
    EXPECT_EQ(d.loops, 3);
    EXPECT_TRUE(d.flag);
    EXPECT_EQ(d.burstCount, 7);
    EXPECT_EQ(d.burstCountLow, -1);
    EXPECT_EQ(d.rotationRateMin, -0.125f);
    EXPECT_EQ(d.flipUVMode, 2);
    EXPECT_EQ(d.sizeMin, QVector3D(0.5f, 0.25f, 0.125f));
    EXPECT_EQ(d.colorMax.spec(), QColor::Rgb);
    EXPECT_FALSE(d.colorMin.isValid());
    EXPECT_EQ(d.spawnerType, 4);
    EXPECT_FALSE(d.spawnerSurfaceOnly);
    EXPECT_TRUE(d.spawnerVelocity);
    EXPECT_EQ(d.spawnerVelocityScaleMin, 8.0f);
    ASSERT_EQ(d.sizeLifeCurve.size(), 2);
    EXPECT_EQ(d.sizeLifeCurve[1].value, QVector3D(2, 3, 4));
    EXPECT_EQ(d.alphaLifeCurve.size(), 7);
    EXPECT_EQ(d.accelMin, QVector3D(18, 19, 20));
    // This is also 1 after rejected bytes, as the next test shows, so it does not tell whether the
    // stream was read successfully.
    EXPECT_EQ(d.loaded, 1);

    const Emitter e(d);
    EXPECT_EQ(e.burstCountLow, -1);
    EXPECT_EQ(e.loops, 3u);
    EXPECT_EQ(e.texIndex, -1);
    // Each size vector has three components, and the fourth slot carries the rotation rate.
    EXPECT_EQ(e.sizeMax[3], 0.125f); // the initial rotation rate
    EXPECT_EQ(e.sizeMin[3], -0.125f);
    EXPECT_EQ(e.colorMax[0], 1.0f);
    EXPECT_EQ(e.colorMax[1], 0.0f);
    // 0x8000 / 0xFFFF is slightly more than one half, hence the tolerance.
    EXPECT_NEAR(e.colorMax[2], 0.5f, 1e-4);
    EXPECT_EQ(e.colorMax[3], 1.0f);
    EXPECT_EQ(e.spawnerSurfaceOnly, 0u);
    EXPECT_EQ(e.sizeLifeCurvePoints, 2);
    EXPECT_EQ(e.sizeLifeCurve[1].outval[2], 4.0f);
    EXPECT_EQ(e.sizeLifeCurve[1].outval[3], 0.0f);
    // Points beyond the count must be zero, not leftovers from memory.
    for (int i = 2; i < MAX_POINTS_IN_CURVE; ++i)
        EXPECT_EQ(e.sizeLifeCurve[i].outval[0] + e.sizeLifeCurve[i].tp, 0.0f);
    // A curve longer than the shaders hold is cut at five points, count included.
    EXPECT_EQ(e.alphaLifeCurvePoints, MAX_POINTS_IN_CURVE);
    EXPECT_EQ(e.alphaLifeCurve[4].outval, 0.0f);
    EXPECT_EQ(e.alphaLifeCurve[4].tp, 2.0f);
    EXPECT_EQ(e.velocityMax[1], 10.0f);
    EXPECT_EQ(e.velocityMax[3], 0.0f);
    // Speed scale (1, 2, 3, 4) gives (3, 1, 4, 2).
    EXPECT_EQ(e.scaleBySpeed[0], 3.0f);
    EXPECT_EQ(e.scaleBySpeed[1], 1.0f);
    EXPECT_EQ(e.scaleBySpeed[2], 4.0f);
    EXPECT_EQ(e.scaleBySpeed[3], 2.0f);
    EXPECT_EQ(e.spawnerType, 4u);
    EXPECT_EQ(e.flipUVMode, 2u);
    EXPECT_EQ(e.deadParticles, 256);
}

TEST(EmitterDescription, EmptyShortAndHostileBytesKeepTheDefaults)
{
    const QByteArray full = emitterBytes(2, 1).data;
    QByteArray hugeCurve = emitterBytes(0, 0).data;
    // Fields 1-29 take 24 + 4 + 64 + 1 + 48 + 22 + 16 + 3 + 32 = 214 bytes; the size curve's count follows.
    const int countAt = 214;
    // Confirms the hand-computed offset before it is overwritten. If the layout changes, the test
    // stops here and does not corrupt some other field unnoticed.
    ASSERT_EQ(quint32(qFromBigEndian<quint32>(full.constData() + countAt)), 2u);
    // A reader that reserved room for this count would ask for over 100 GB, and as a signed 32-bit
    // number it is -16. Both readings have to end in the defaults.
    qToBigEndian<quint32>(0xFFFFFFF0u, hugeCurve.data() + countAt); // about four billion points
    QByteArray badColour = full;
    // The sum is 141, the size of fields 1 to 18, so this hits the kind byte of the first colour.
    // Writing detaches the copy and leaves full intact.
    badColour[24 + 4 + 64 + 1 + 48] = char(9); // colorMax of an unknown kind

    // The second input lacks just the final byte, so everything before it is readable and yet
    // nothing may be kept: a description is taken whole or not at all.
    const QByteArray inputs[] = {QByteArray(), full.left(full.size() - 1), full.left(40), hugeCurve, badColour};
    for (const QByteArray& bytes : inputs) {
        const SEmitterDescription d = SEmitterDescription::fromBytes(bytes);
        EXPECT_EQ(d.lifetimeMax, 2.0f) << bytes.size();
        EXPECT_EQ(d.loops, 1);
        EXPECT_EQ(d.burstScale, 1.0f);
        EXPECT_TRUE(d.sizeLifeCurve.isEmpty());
        EXPECT_FALSE(d.colorMax.isValid());
        EXPECT_EQ(d.speedScale[2], 1.0f);
        EXPECT_EQ(d.loaded, 1);
    }
    // The unaltered bytes still parse, so the defaults above come from the damage and not from a
    // faulty sample.
    EXPECT_EQ(SEmitterDescription::fromBytes(full).sizeLifeCurve.size(), 2);
}
