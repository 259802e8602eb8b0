// The frame's tile, cloud and rain records: bytes at the offsets the programs read, the visibility flag bits, the
// order and gaps of the tile block, its capacity, the special cloud, and the star size factor.
#include "scene3d/core/FrameRecords.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/SkyPositions.h"

#include "net/VisualTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace framerecords;

namespace
{
template <typename T>
T at(const void* record, int offset)
{
    T v;
    std::memcpy(&v, static_cast<const char*>(record) + offset, sizeof(T));
    return v;
}

struct Tiles
{
    std::vector<CachedTilePtr> cache;
    explicit Tiles(int n)
    {
        for (int i = 0; i < n; ++i) {
            cache.push_back(std::make_shared<CachedTile_2>());
            cache.back()->slot = i;
        }
    }
    // A tile of level 21 at (x, y) with its own cached tile in slot own and ancestors in the next cache.
    STile3D_2 tile(int own, int ancestors, quint32 x = 5, quint32 y = 7)
    {
        STile3D_2 t;
        t.level = 21;
        t.x = x;
        t.y = y;
        t.handles[0] = cache[size_t(own)];
        for (int i = 1; i <= ancestors; ++i)
            t.handles[size_t(i)] = cache[size_t(own + i)];
        t.ancestorCount = quint32(ancestors);
        cache[size_t(own)]->flags = 21u << CachedTile_2::LevelShift;
        double columns[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25, 0.5, 0.75, 1};
        cache[size_t(own)]->model = Matrix4x4D(columns);
        return t;
    }
};
} // namespace

TEST(FrameRecords, VisibilityFlagBits)
{
    const struct
    {
        quint8 mask;
        quint32 w, c, flag;
    } cases[] = {
        {0x09, 0, 0, 0x09},     // quarters 0 and 3
        {0x0F, 0, 0x80, 0x8F},  // content water sets bit 7
        {0x8F, 0, 0, 0x8F},     // else the mask's own bit 7
        {0x0F, 0x10, 0, 0x10F}, // maps rendered: colour valid
        {0x0F, 0x01, 0, 0x20F}, // block A: own raster
        {0x0F, 0x40, 0, 0x40F}, // light map
        {0x0F, 0x80, 0, 0x80F},
        {0x0F, 0x20, 0, 0x100F},
        {0x0F, 0x02, 0, 0x400F}, // block B
        {0x7F, 0xFFFFFFFF, 0xFF, 0x5FFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibilityFlag(c.mask, c.w, c.c), c.flag) << std::hex << int(c.mask) << " " << c.w;
}

TEST(FrameRecords, TileRecordsAtTheirOffsetsInFrameOrder)
{
    Tiles world(12);
    std::vector<STileRecord> block(8);
    std::memset(block.data(), 0xAB, block.size() * sizeof(STileRecord));
    Matrix4x4D view;
    view.translate(-0.25, -0.5, -1.75); // the first tile's origin ends 1 unit ahead of the camera
    CTileBlockWriter writer(block.data(), int(block.size()), view);

    STile3D_2 visible = world.tile(0, 3);
    visible.mask = 0x09;
    visible.sourceA = world.cache[2]; // level 19: two levels up
    world.cache[2]->flags = 19u << CachedTile_2::LevelShift;
    world.cache[0]->flatMarker = -1.0f;
    world.cache[0]->contentTop = 0.125f;
    writer.addVisible(visible);

    STile3D_2 objectTile = world.tile(4, 1);
    world.cache[4]->contentFlags = 0x80; // carries water
    writer.addObject(objectTile);
    STile3D_2 orphan; // an object tile without its own cached tile
    writer.addObject(orphan);
    writer.addFurther(world.tile(6, 2, 9, 11));
    EXPECT_EQ(writer.count(), 4);
    EXPECT_FALSE(writer.waterVisible()); // an object tile's water does not count

    const void* r = &block[0];
    EXPECT_EQ(at<qint32>(r, 0), 21);
    EXPECT_EQ(at<quint32>(r, 4), 0x09u);
    EXPECT_EQ(at<qint32>(r, 8), 4); // min(3 + 1, 4)
    EXPECT_EQ(at<float>(r, 16), -1.0f);
    EXPECT_EQ(at<float>(r, 20), 0.125f);
    EXPECT_EQ(at<qint32>(r, 24), 5);
    EXPECT_EQ(at<qint32>(r, 28), 7);
    EXPECT_EQ(at<double>(r, 32), 0.25);
    EXPECT_EQ(at<double>(r, 40), 0.5);
    EXPECT_EQ(at<double>(r, 48), 0.75);
    // tileToCamera = view x translation to the origin: the origin lands 1 unit ahead.
    EXPECT_FLOAT_EQ(at<float>(r, 64 + 4 * 12), 0.0f);
    EXPECT_FLOAT_EQ(at<float>(r, 64 + 4 * 14), -1.0f);
    EXPECT_FLOAT_EQ(at<float>(r, 64 + 4 * 15), 1.0f);
    EXPECT_EQ(at<qint32>(r, 128), 0);
    EXPECT_EQ(at<qint32>(r, 132), 1);
    EXPECT_EQ(at<qint32>(r, 136), 2);
    EXPECT_EQ(at<qint32>(r, 140), 3);
    EXPECT_EQ(at<qint32>(r, 144), 2);            // raster parent: source A's slot
    EXPECT_EQ(at<qint32>(r, 148), 2);            // two levels above
    EXPECT_EQ(at<qint32>(r, 152), 1);            // grass parent: handle min(3, 21 - 20)
    EXPECT_EQ(at<quint32>(r, 156), 0xABABABABu); // reserve: not written

    const void* o = &block[1];
    EXPECT_EQ(at<quint32>(o, 4), 0x8Fu);
    EXPECT_EQ(at<qint32>(o, 8), 2);
    EXPECT_EQ(at<float>(o, 64), 1.0f); // identity
    EXPECT_EQ(at<float>(o, 64 + 4 * 14), 0.0f);
    EXPECT_EQ(at<quint32>(o, 16), 0xABABABABu);
    EXPECT_EQ(at<quint32>(&block[2], 0), 0xABABABABu); // the gap keeps its place

    const void* f = &block[3];
    EXPECT_EQ(at<quint32>(f, 4), 0x0Fu);
    EXPECT_EQ(at<qint32>(f, 24), 9);
    EXPECT_EQ(at<qint32>(f, 128), 6);
    EXPECT_EQ(at<quint32>(f, 8), 0xABABABABu); // lodCount not written
    EXPECT_EQ(at<quint32>(f, 144), 0xABABABABu);

    // A visible tile carrying water makes water visible.
    world.cache[0]->contentFlags = 0x80;
    CTileBlockWriter second(block.data(), int(block.size()), view);
    second.addVisible(visible);
    EXPECT_TRUE(second.waterVisible());
    EXPECT_EQ(at<quint32>(&block[0], 4), 0x89u);
}

TEST(FrameRecords, TileBlockStopsAtItsCapacity)
{
    Tiles world(4);
    std::vector<STileRecord> block(3);
    CTileBlockWriter writer(block.data(), 2, Matrix4x4D());
    std::memset(&block[2], 0xCD, sizeof(STileRecord));
    for (int i = 0; i < 4; ++i)
        writer.addVisible(world.tile(i, 0));
    EXPECT_EQ(writer.count(), 2);
    EXPECT_TRUE(writer.capped());
    EXPECT_EQ(at<quint32>(&block[2], 0), 0xCDCDCDCDu);
}

TEST(FrameRecords, CloudAndRainRecords)
{
    QList<SVisualCloud> clouds;
    for (int i = 0; i < 4; ++i) {
        SVisualCloud c;
        c.latitude = 10.0 * i;
        c.longitude = 20.0;
        c.height = 1000.0f;
        const float depth = 500.0f;
        std::memcpy(&c.value20, &depth, 4);
        c.value24 = 3.0f;
        c.typeWord = quint32(i == 1 ? 14 : 3) | (i == 2 ? 0u : (2u << 17));
        clouds.append(c);
    }
    std::vector<SCloudLayerRecord> layers(2);
    std::vector<SRainPointRecord> rain(4);
    std::vector<int> heightAsked;
    Matrix4x4D view;
    view.rotate(30.0, 0.0, 1.0, 0.0);
    Matrix4x4D previous;
    const SCloudCounts counts = fillCloudRecords(
        clouds,
        [&](int i) {
            heightAsked.push_back(i);
            return 100.0f * float(i);
        },
        view, previous, [&](int n) { return n < 2 ? &layers[size_t(n)] : nullptr; },
        [&](int n) { return n < 4 ? &rain[size_t(n)] : nullptr; });
    // Cloud 1 is the special cloud; clouds 0 and 2 fill the two layer cache, cloud 3 finds none; clouds 0 and 3 rain.
    EXPECT_EQ(counts.cloudLayers, 2);
    EXPECT_EQ(counts.rainPoints, 2);
    EXPECT_EQ(heightAsked, (std::vector<int>{0, 2, 3}));
    const void* second = &layers[1];
    EXPECT_EQ(at<float>(second, 192), 500.0f);
    EXPECT_EQ(at<float>(second, 196), 3.0f);
    EXPECT_EQ(at<float>(second, 200), 1200.0f); // terrain height of entry 2 + the cloud's height
    EXPECT_EQ(at<qint32>(second, 204), 3);
    const Matrix4x4D a = view * sky::geoPointFrame(20.0, 20.0);
    EXPECT_NEAR(at<float>(second, 4 * 12), a(0, 3), 1e-6);
    EXPECT_NEAR(at<float>(second, 128 + 4 * 12), sky::geoPointFrame(20.0, 20.0)(0, 3), 1e-6);
    const void* wet = &rain[1];
    EXPECT_EQ(at<float>(wet, 64), 500.0f);
    EXPECT_EQ(at<float>(wet, 68), 3000.0f);
    EXPECT_EQ(at<float>(wet, 72), 1300.0f);
    EXPECT_EQ(at<qint32>(wet, 76), 2);
    const Matrix4x4D inverse = (view * sky::geoPointFrame(30.0, 20.0)).inverted();
    EXPECT_NEAR(at<float>(wet, 4 * 13), inverse(1, 3), 1e-6);
}

TEST(FrameRecords, StarScaleOfTheReferenceImage)
{
    const SStarScale s = starScale(QSize(1920, 1056), 80.0, 45.0);
    EXPECT_NEAR(s.px, 1144.08, 0.01);
    EXPECT_NEAR(s.py, 1274.70, 0.01);
    EXPECT_NEAR(s.fovFactor, 1274.70 / 1303.68, 1e-4);
}
