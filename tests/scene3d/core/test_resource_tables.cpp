// The shared resource tables without GL: initial values, every index checked against its table, the reported
// lock wait, the bounded mesh-pool wait, the model protocol's refusals, and the bit-mask subset grids.

#include "GLTestFixture.h" // LogCapture

#include "scene3d/core/CMaskSubsetGrid.h"
#include "scene3d/core/CResourceTables.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace
{

// The position in this list is the bit each flag must have, so the order matters: FACE_NORMAL_FLAG
// is bit 0 and METER_UV_FLAG bit 17.
constexpr quint32 kMaterialFlags[] = {FACE_NORMAL_FLAG,       TWO_SIDED_FLAG,          ROUGHNESS_MAP_FLAG,
                                      NORMAL_MAP_FLAG,        OPACITY_MAP_FLAG,        EMISSION_MAP_FLAG,
                                      HEIGHT_MAP_FLAG,        ALPHA_AS_ROUGHNESS_FLAG, ALPHA_AS_OPACITY_FLAG,
                                      ALBEDO_MAP_FLAG,        ALPHA_AS_HEIGHT_FLAG,    STOCHASTIC_BY_HEIHGT_FLAG,
                                      ORIENTED_MATERIAL_FLAG, METALNESS_MAP_FLAG,      AMBIENT_OCCLUSION_MAP_FLAG,
                                      ALPHA_AS_AO_FLAG,       GRAYSCALE_ALBEDO_FLAG,   METER_UV_FLAG};

// The 18 flags are the bits 0..17, in declaration order.
constexpr bool flagsAreBitsInOrder()
{
    // The bound repeats the length of the list, so a flag appended there is checked only if the
    // bound grows with it. At i = 5, for example, EMISSION_MAP_FLAG must equal 32.
    for (int i = 0; i < 18; ++i)
        if (kMaterialFlags[i] != (1u << i))
            return false;
    return true;
}
static_assert(flagsAreBitsInOrder(), "material flag bits");
// Records lie one behind another in their buffers, so a member that changed a size would shift
// each record after the first.
static_assert(sizeof(Material) == 128 && sizeof(StochasticMaterial) == 64 && sizeof(Light) == 80 && sizeof(BBox) == 32,
              "GPU record sizes");
static_assert(CULL_Z_FLAG == 32u && HIDE_LIGHT_IMPOSTER == 8u && HALF_SPHERE_LIGHT == 3, "light constants");

const float kInf = std::numeric_limits<float>::infinity();

TEST(ResourceTables, EntriesNeverWrittenReadAsTheirInitialValues)
{
    // Reads the shared instance, while the tests below that write build tables of their own; a
    // write to this instance would break the initial values expected here. The indices used are
    // the last of their tables: 511, 16383 and 818.
    CResourceTables& tables = resourceTables();
    const SModelEntry model = tables.readModelEntry(511);
    EXPECT_EQ(model.loaded, 0);
    EXPECT_EQ(model.firstAlbedoItem, 0);
    EXPECT_TRUE(model.textures.isEmpty());

    const SMeshEntry mesh = tables.readMeshEntry(16383);
    for (int i = 0; i < 3; ++i) {
        // An empty box has its minimum at +infinity and its maximum at -infinity, so the first
        // point merged into it becomes both.
        EXPECT_EQ(mesh.bboxMin[i], kInf);
        EXPECT_EQ(mesh.bboxMax[i], -kInf);
    }
    EXPECT_EQ(mesh.loaded, 0);
    EXPECT_TRUE(mesh.ranges.isEmpty());

    const SLightEntry light = tables.readLightEntry(818);
    EXPECT_EQ(light.loaded, 0);
    EXPECT_EQ(light.bboxMin[0], kInf);
    EXPECT_EQ(light.bboxMax[2], -kInf);
    EXPECT_EQ(light.record.flags, 0u);
    EXPECT_EQ(light.record.angle1, 45.0f);
    EXPECT_EQ(light.record.angle2, 45.0f);
    EXPECT_EQ(light.record.minRange, 0.01f);
    // A negative range is no distance but the initial state; a light loaded from an empty record
    // gets a computed range in its GPU record.
    EXPECT_EQ(light.record.maxRange, -1.0f);
    EXPECT_EQ(light.record.color, 0xFFFFFFFFu);
    EXPECT_EQ(light.record.intensity, 100.0f);
    EXPECT_EQ(light.record.colorTemperature, 6500);
    EXPECT_TRUE(light.record.distributionData.isEmpty());
    EXPECT_EQ(light.distributionHandle, 0u);
    EXPECT_EQ(light.distributionTexture, 0u);

    // Every id the wire can carry has an entry, 0xFFFF included.
    for (int id : {0, 0x1234, 0xFFFF}) {
        const STileResourceEntry type = tables.readTileResourceEntry(id);
        EXPECT_EQ(type.loaded, 0);
        EXPECT_TRUE(type.parts.isEmpty());
    }
}

TEST(ResourceTables, ObjectTypeIdsAreTakenModulo65536AndTheLastIdIsItsOwnEntry)
{
    CResourceTables tables;
    {
        // The lock lives in its own block because the reads below take the same entry on the same
        // thread and would wait for a writer that never ends.
        TEntryWriteLock<STileResourceEntry> w = tables.lockTileResourceForWrite(0xFFFF);
        ASSERT_TRUE(w.isValid());
        SObjectPart part;
        part.partKind = SObjectPart::MeshPart;
        part.resourceId = 17;
        w.entry().parts.append(part);
        w.entry().loaded = 1;
    }
    const STileResourceEntry last = tables.readTileResourceEntry(0xFFFF);
    ASSERT_EQ(last.parts.size(), 1);
    EXPECT_EQ(last.parts[0].resourceId, 17);
    // 0x1FFFF is 131071, and 131071 - 65536 = 65535, the entry written above.
    EXPECT_EQ(tables.readTileResourceEntry(0x1FFFF).loaded, 1);
    EXPECT_EQ(tables.readTileResourceEntry(0xFFFE).loaded, 0);
    // A table one entry short would fold 0xFFFF onto entry 0, so that entry must still be
    // unloaded.
    EXPECT_EQ(tables.readTileResourceEntry(0).loaded, 0);
}

TEST(ResourceTables, IndicesOutsideTheirTableAreRefusedWithOneLine)
{
    LogCapture log;
    CResourceTables tables;
    // Readers: the initial value, and one line per table however often it happens.
    EXPECT_EQ(tables.readModelEntry(512).loaded, 0);
    EXPECT_EQ(tables.readModelEntry(65535).loaded, 0);
    EXPECT_EQ(tables.readLightEntry(819).loaded, 0);
    EXPECT_EQ(tables.readLightEntry(40000).loaded, 0);
    EXPECT_EQ(tables.readMeshEntry(16384).loaded, 0);
    EXPECT_EQ(tables.readMeshEntry(-1).loaded, 0);
    // Six bad reads leave three lines, each naming the first bad index of its table; 65535, 40000
    // and -1 add nothing.
    EXPECT_EQ(log.count(QStringLiteral("material slot 512 is outside the table of 512 entries")), 1);
    EXPECT_EQ(log.count(QStringLiteral("light 819 is outside the table of 819 entries")), 1);
    EXPECT_EQ(log.count(QStringLiteral("mesh 16384 is outside the table of 16384 entries")), 1);
    EXPECT_EQ(log.lines().size(), 3);

    // Writers: an invalid lock and one line per refused item.
    log.clear();
    EXPECT_FALSE(tables.lockLightForWrite(819).isValid());
    EXPECT_FALSE(tables.lockMeshForWrite(16384).isValid());
    EXPECT_FALSE(tables.lockMeshForWrite(-5).isValid());
    EXPECT_EQ(log.count(QStringLiteral("cannot add new Light")), 1);
    // Writers are not limited to one line per table: the two bad mesh numbers give two lines, as
    // each stands for an item that was lost.
    EXPECT_EQ(log.count(QStringLiteral("outside the table of 16384 meshes: dropped")), 2);
    EXPECT_TRUE(tables.lockLightForWrite(818).isValid());

    // Models: a first slot outside the table, or slots running past 511, store nothing.
    log.clear();
    {
        CModelSlotWriter outside(tables, 512);
        EXPECT_TRUE(outside.skip());
    }
    {
        // Slot 510 exists, so skip() is false at first. Only reserve(3) finds that 512 would be
        // needed, and from then on writes fail and finish() marks nothing as loaded.
        CModelSlotWriter tooMany(tables, 510);
        EXPECT_FALSE(tooMany.skip());
        EXPECT_FALSE(tooMany.reserve(3));
        EXPECT_FALSE(tooMany.writeMaterial(0, Material(), SModelEntry()));
        tooMany.finish();
    }
    EXPECT_EQ(tables.readModelEntry(510).loaded, 0);
    EXPECT_EQ(log.count(QStringLiteral("material slot 512 is outside the table of 512 slots: model dropped")), 1);
    EXPECT_EQ(log.count(QStringLiteral("model of 3 materials at slot 510 does not fit the 512 slots")), 1);
}

TEST(ResourceTables, AModelWithoutItsGpuBufferIsNotMarkedLoaded)
{
    LogCapture log;
    CResourceTables tables; // no buffers created
    {
        CModelSlotWriter writer(tables, 40);
        ASSERT_TRUE(writer.reserve(1));
        // reserve() succeeds since slot 40 exists; the write is what fails without a buffer.
        // finish() must then leave the entry unloaded, or readers would take it for a model that
        // has its records.
        EXPECT_FALSE(writer.writeMaterial(0, Material(), SModelEntry()));
        writer.finish();
    }
    EXPECT_EQ(tables.readModelEntry(40).loaded, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("material record 40 not stored")));
}

TEST(ResourceTables, AReaderBlockedByAWriterReportsTheWaitOnceAndGetsTheCompleteEntry)
{
    CResourceTables tables;
    LogCapture log;
    EXPECT_EQ(tables.readMeshEntry(3).loaded, 0);
    EXPECT_EQ(log.count(QStringLiteral("wait on locker")), 0); // no wait, no line

    // The promise tells this thread that the writer holds the lock. Without it the read could come
    // first and find the entry free.
    std::promise<void> locked;
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        TEntryWriteLock<SMeshEntry> w = tables.lockMeshForWrite(3);
        locked.set_value();
        // Hold the entry well past the moment the reader starts waiting for it.
        while (!reading)
            std::this_thread::yield();
        // The flag is set just before the read starts, not once it is blocked, so the pause gives
        // the reader time to reach the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        w.entry().baseVertex = 1000;
        w.entry().firstIndex = 3000;
        w.entry().ranges = {SMeshRange{0, 12}, SMeshRange{12, 4}};
        // All fields are written after the pause and under the lock. A reader that did not wait
        // would still see loaded as 0.
        w.entry().loaded = 1;
    });
    locked.get_future().wait();
    reading = true;
    const SMeshEntry mesh = tables.readMeshEntry(3);
    // The thread uses tables, locked and reading by reference, so it has to end before they go out
    // of scope.
    writer.join();

    EXPECT_EQ(mesh.loaded, 1);
    EXPECT_EQ(mesh.baseVertex, 1000);
    EXPECT_EQ(mesh.firstIndex, 3000);
    EXPECT_EQ(mesh.ranges.size(), 2);
    EXPECT_EQ(log.count(QStringLiteral("wait on locker")), 1);
}

TEST(ResourceTables, WaitingForTheMeshPoolIsBoundedAndEndsWhenItsCreationFails)
{
    LogCapture log;
    CResourceTables tables;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tables.waitForMeshPool(30));
    // Only the lower limit is checked, so a slow machine cannot fail the test by waking late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(log.contains(QStringLiteral("mesh pool not created within 30 ms")));

    // A waiter with a long time-out returns as soon as the resource thread reports that it cannot make the pool.
    auto waiter = std::async(std::launch::async, [&] { return tables.waitForMeshPool(60000); });
    // Gives the waiter time to start waiting. If it is later than that the result is the same,
    // because a reported failure is remembered, as the last call shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tables.reportMeshPoolFailure();
    // Ten seconds is far below the waiter's own time-out of 60, so being ready by then means the
    // failure report woke it.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(tables.waitForMeshPool(60000)); // at once from now on
    // One line comes from the waiter and one from the call after it; the first wait ended by
    // time-out and logged a different message.
    EXPECT_EQ(log.count(QStringLiteral("mesh pool unavailable")), 2);
}

int popcount(quint32 v)
{
    int n = 0;
    // v & (v - 1) clears the lowest set bit, so the loop runs once for each set bit: 6 goes to 4,
    // then to 0, and gives 2. Zero gives 0.
    for (; v; v &= v - 1)
        ++n;
    return n;
}

TEST(MaskSubsetGrid, HoldsTheMasksOfEachBitCountInAscendingOrder)
{
    CMaskSubsetGrid& grid9 = maskSubsetGrid9();
    CMaskSubsetGrid& grid17 = maskSubsetGrid17();
    EXPECT_EQ(grid9.size(), 9);
    EXPECT_EQ(grid17.size(), 17);
    // Asking a grid that has not been filled is allowed and gives an empty set.
    CMaskSubsetGrid unfilled(9);
    EXPECT_TRUE(unfilled.masks(8, 4).isEmpty());

    grid9.fill();
    grid17.fill();
    grid9.fill(); // a second fill changes nothing
    // The numbers of ways to choose k of 8 bits; they add up to 256, so each 8-bit mask is held
    // exactly once.
    const int sizes8[] = {1, 8, 28, 56, 70, 56, 28, 8, 1};
    for (int k = 0; k <= 8; ++k)
        EXPECT_EQ(grid9.masks(8, k).size(), sizes8[k]);
    EXPECT_EQ(grid17.masks(16, 8).size(), 12870);
    EXPECT_EQ(grid17.masks(16, 16), QVector<quint32>{0xFFFFu});
    EXPECT_EQ(grid9.masks(3, 2), (QVector<quint32>{3u, 5u, 6u}));
    for (CMaskSubsetGrid* grid : {&grid9, &grid17}) {
        for (int n = 0; n < grid->size(); ++n) {
            for (int k = 0; k < grid->size(); ++k) {
                const QVector<quint32>& set = grid->masks(n, k);
                // More bits than positions is impossible, so those sets are empty. n = 0 with k =
                // 0 is not: it holds the single mask 0.
                EXPECT_EQ(set.isEmpty(), k > n) << n << " " << k;
                for (int i = 0; i < set.size(); ++i) {
                    EXPECT_EQ(popcount(set[i]), k);
                    EXPECT_LT(set[i], 1u << n);
                    if (i > 0) {
                        // Strictly ascending order also rules out duplicates.
                        EXPECT_LT(set[i - 1], set[i]);
                    }
                }
            }
        }
    }
}

} // namespace

// A plain main is enough here because these tests need no GL context.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
