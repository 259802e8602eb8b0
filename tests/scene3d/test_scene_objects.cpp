// The scene's placement of a processed tile's static objects: the records land in the tile's cache slot, in the
// tile's own frame, where the tile's terrain box is.
#include "render/objects/ObjectPlacement.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/SceneObjects.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cstring>
#include <memory>

namespace
{
constexpr double kR = 6371000.0;

SRawRecord<33> record(quint16 x, quint16 y, float height, quint16 type)
{
    SRawRecord<33> r;
    const quint16 xl = qToLittleEndian(x), yl = qToLittleEndian(y), tl = qToLittleEndian(type);
    std::memcpy(r.bytes.data() + 0, &xl, 2);
    std::memcpy(r.bytes.data() + 2, &yl, 2);
    std::memcpy(r.bytes.data() + 8, &height, 4);
    std::memcpy(r.bytes.data() + 28, &tl, 2);
    return r;
}
} // namespace

// Objects at the tile's four corners, 20 m up: their nodes, taken into the tile's frame, stand at the edges of the
// tile's box, and the tile's object box spans it (on an octahedral face a tile is a diamond: each diagonal spans one
// axis of its frame).
TEST(SceneObjects, ProcessedTileObjectsLandInTheTilesFrame)
{
    CResourceTables tables;
    {
        auto type = tables.lockTileResourceForWrite(9);
        SObjectPart part;
        part.partKind = SObjectPart::MeshPart;
        part.resourceId = 5;
        part.materials = {SPartMaterial{3, -1}};
        type.entry().parts = {part};
        type.entry().loaded = 1;
        auto mesh = tables.lockMeshForWrite(5);
        for (int i = 0; i < 3; ++i) {
            mesh.entry().bboxMin[i] = -1.0f;
            mesh.entry().bboxMax[i] = 1.0f;
        }
        mesh.entry().ranges = {SMeshRange{0, 12}};
        mesh.entry().loaded = 1;
    }
    TProcessedTile t;
    t.tile = STile3D_2::fromKey(18, tile3d::tileKey(2, 18, 150000, 90000));
    auto cached = std::make_shared<CachedTile_2>();
    t.tile.handles[0] = cached;
    tile3d::buildTileFrame(t.tile, 0.0, 100.0 / kR, cached->box, cached->model, cached->inverseModel);
    PreparedTileData data;
    data.vectorTile.field7 = {record(0, 0, 20.0f, 9), record(65535, 65535, 20.0f, 9), record(65535, 0, 20.0f, 9),
                              record(0, 65535, 20.0f, 9)};
    t.data = &data;

    sceneobjects::placeTileObjects(t, tables);
    ASSERT_TRUE(cached->resources.objects);
    const STileObjects& objects = *cached->resources.objects;
    ASSERT_EQ(objects.nodes.size(), 4);
    EXPECT_EQ(objects.candidates.size(), 4);
    const SBoundingBox& box = cached->box;
    const double width = box.maxX - box.minX;
    const double eps = 2.0 / kR + width * 1e-3;
    for (int n = 0; n < 4; ++n) {
        const float* m = objects.nodes[n].modelToTileMatrix;
        // Tile-relative world position -> the tile's frame (rotation of the world-to-tile matrix only).
        Matrix4x4D rotation = cached->inverseModel;
        rotation.data()[12] = rotation.data()[13] = rotation.data()[14] = 0.0;
        rotation.optimize();
        const Vector3D local = rotation.map(Vector3D(m[12], m[13], m[14]));
        EXPECT_GE(local.x, box.minX - eps) << n;
        EXPECT_LE(local.x, box.maxX + eps) << n;
        EXPECT_GE(local.y, box.minY - eps) << n;
        EXPECT_LE(local.y, box.maxY + eps) << n;
        EXPECT_NEAR(local.z * kR, 20.0, 5.0) << n; // 20 m over the sphere, which curves away little on the tile
    }
    // The corners span the tile's box in x and y.
    EXPECT_NEAR(objects.box.min[0], box.minX, eps);
    EXPECT_NEAR(objects.box.max[0], box.maxX, eps);
    EXPECT_NEAR(objects.box.min[1], box.minY, eps);
    EXPECT_NEAR(objects.box.max[1], box.maxY, eps);

    // A tile without placements keeps no records.
    data.vectorTile.field7.clear();
    sceneobjects::placeTileObjects(t, tables);
    EXPECT_FALSE(cached->resources.objects);
}

// A pylon whose cables run on to the next pylon two tiles east: the tile and its ancestors reach that far (the tile
// selection keeps them while the span is in view), and a tile whose objects stay on it reaches no farther than its
// terrain box.
TEST(SceneObjects, CableSpansWidenTheTilesReach)
{
    CResourceTables tables;
    {
        auto type = tables.lockTileResourceForWrite(9);
        SObjectPart mesh;
        mesh.partKind = SObjectPart::MeshPart;
        mesh.resourceId = 5;
        mesh.materials = {SPartMaterial{3, -1}};
        SObjectPart cable;
        cable.partKind = SObjectPart::PowerLineAttachment;
        cable.localTransform.translate(0.0f, 0.0f, 20.0f);
        type.entry().parts = {mesh, cable};
        type.entry().loaded = 1;
        auto m = tables.lockMeshForWrite(5);
        for (int i = 0; i < 3; ++i) {
            m.entry().bboxMin[i] = -1.0f;
            m.entry().bboxMax[i] = 1.0f;
        }
        m.entry().ranges = {SMeshRange{0, 12}};
        m.entry().loaded = 1;
    }
    const int level = 18;
    TProcessedTile t;
    t.tile = STile3D_2::fromKey(level, tile3d::tileKey(2, level, 150000, 90000));
    auto cached = std::make_shared<CachedTile_2>();
    auto parent = std::make_shared<CachedTile_2>();
    t.tile.handles[0] = cached;
    t.tile.handles[1] = parent;
    t.tile.ancestorCount = 1;
    tile3d::buildTileFrame(t.tile, 0.0, 100.0 / kR, cached->box, cached->model, cached->inverseModel);
    cached->maxHeight = parent->maxHeight = float(100.0 / kR);
    PreparedTileData data;
    t.data = &data;
    const double width = cached->box.maxX - cached->box.minX;

    struct Case
    {
        float nextX; // face units
        bool wider;
    };
    for (const Case c : {Case{0.0f, false}, Case{float(2.0 / std::ldexp(1.0, level)), true}}) {
        SCOPED_TRACE(c.wider ? "a span to a pylon two tiles east" : "no span");
        cached->horizontalMargin = cached->extraHeight = parent->horizontalMargin = parent->extraHeight = 0.0f;
        SRawRecord<33> pylon = record(32768, 32768, 0.0f, 9);
        const float nextHeight = c.wider ? 1.0f : 0.0f;
        std::memcpy(pylon.bytes.data() + 12, &c.nextX, 4);
        std::memcpy(pylon.bytes.data() + 20, &nextHeight, 4);
        data.vectorTile.field7 = {pylon};
        sceneobjects::placeTileObjects(t, tables);
        ASSERT_TRUE(cached->resources.objects);
        EXPECT_EQ(cached->resources.objects->powerLineNodes.size(), c.wider ? 1 : 0);
        if (c.wider) {
            // The next pylon lies 1.5 tiles beyond the tile's side (along the diamond's side, not its frame's axis).
            EXPECT_GT(cached->horizontalMargin.load(), 0.5 * width);
            EXPECT_EQ(parent->horizontalMargin.load(), cached->horizontalMargin.load());
        } else {
            EXPECT_EQ(cached->horizontalMargin.load(), 0.0f);
            EXPECT_EQ(parent->horizontalMargin.load(), 0.0f);
        }
        EXPECT_EQ(cached->extraHeight.load(), 0.0f); // 20 m up, under the box's 100 m top
    }
}
