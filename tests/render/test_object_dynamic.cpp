// Animated part transforms and the frame preparation of dynamic objects: animation matrices, static types posed
// with hidden parents, level of detail by projected size, terrain-following altitude and model fences.
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/DynamicObjects.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>

namespace
{
// Metres per world unit. Object matrices work in units of this radius, so ahead() divides by it
// and altitudeOf() multiplies by it.
constexpr double kR = 6371000.0;

// Each triple is kind, axis and value. The value is what a script run would have left in the
// command, so these tests pose parts without compiling any script.
QSharedPointer<SAnimationCommandList> commands(std::initializer_list<std::array<float, 3>> list)
{
    auto c = QSharedPointer<SAnimationCommandList>::create();
    for (const auto& k : list) {
        SAnimationCommand command;
        command.kind = qint8(k[0]);
        command.axis = qint8(k[1]);
        command.value = k[2];
        c->append(command);
    }
    return c;
}

// The tolerance is absolute and applies to each element, which suits matrices whose elements are
// of the order of 1.
bool near(const QMatrix4x4& a, const QMatrix4x4& b, float eps = 1e-5f)
{
    for (int i = 0; i < 16; ++i)
        if (std::fabs(a.constData()[i] - b.constData()[i]) > eps)
            return false;
    return true;
}

QMatrix4x4 diag(float x, float y, float z)
{
    QMatrix4x4 m;
    m.scale(x, y, z);
    return m;
}

// A perspective camera looking down -z: vertical field of view 90 degrees, 64 x 64 pixels.
SObjectFrameCamera camera()
{
    SObjectFrameCamera c;
    c.view.setToIdentity();
    // The first two diagonal entries are 1 / tan(45 degrees) = 1, so they have to change together
    // with the field of view of 90 set below.
    double p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -2e-8, 0};
    c.projection = Matrix4x4D(p);
    c.viewportWidth = 64;
    c.viewportHeight = 64;
    c.fieldOfView = 90;
    return c;
}

// An object matrix at distance metres straight ahead.
Matrix4x4D ahead(double metres)
{
    Matrix4x4D m;
    m.setToIdentity();
    // 40 m becomes about 6.3e-6 units, hence a double matrix.
    m.translate(0, 0, -metres / kR);
    return m;
}

// The threshold is in pixels and the size in metres. Level selection needs no parts, so they may
// stay empty.
SObjectModelLevel level(float threshold, float size, QList<SObjectPart> parts = {})
{
    SObjectModelLevel l;
    l.pixelThreshold = threshold;
    l.size = size;
    l.parts = parts;
    return l;
}

// The parent is an index into the same part list. -1 means a root for the parent and no animation
// for the animation index.
SObjectPart meshPart(qint32 parent = -1, qint16 animation = -1)
{
    SObjectPart p;
    p.partKind = SObjectPart::MeshPart;
    p.resourceId = 1;
    p.parentIndex = parent;
    p.animationIndex = animation;
    return p;
}
} // namespace

TEST(ObjectAnimation, EvaluateAnimationCases)
{
    QMatrix4x4 rotZ90;
    rotZ90.rotate(90, 0, 0, 1);
    QMatrix4x4 half;
    // A translation of (1, 3, 0) under a pivot scaled by 2 comes out as (0.5, 1.5, 0).
    half.translate(0.5f, 1.5f, 0);
    QMatrix4x4 pivotScaled;
    pivotScaled.scale(2.0f);
    QMatrix4x4 moved;
    // Every case starts from this matrix, which no command list here produces. A visible result
    // must therefore have replaced it, and the hidden one must have left it alone.
    moved.translate(9, 9, 9);
    struct Case
    {
        const char* name;
        QSharedPointer<SAnimationCommandList> commands;
        QMatrix4x4 pivot;
        quint8 visible;
        QMatrix4x4 matrix;
    };
    // Kind 1 translates, 2 rotates in degrees, 3 scales, 5 sets visibility and 6 sets a parameter;
    // axes 0 to 2 are x, y and z. A scale component of 0 counts as 1. In the hidden case the
    // rotation comes before the visibility command and still does not reach the matrix, so the
    // matrix may only be stored once the list has run through.
    const Case cases[] = {
        {"no commands: identity", commands({}), QMatrix4x4(), 1, QMatrix4x4()},
        {"rotation z 90 only is a pure rotation", commands({{2, 2, 90}}), QMatrix4x4(), 1, rotZ90},
        {"scale (0, 2, 0) scales by (1, 2, 1)", commands({{3, 1, 2}}), QMatrix4x4(), 1, diag(1, 2, 1)},
        {"translation is divided by the pivot's scale", commands({{1, 0, 1}, {1, 1, 3}}), pivotScaled, 1, half},
        {"visibility 0 hides and stops: the matrix keeps its last value", commands({{2, 2, 90}, {5, 0, 0}, {3, 0, 5}}),
         QMatrix4x4(), 0, moved},
        {"visibility 1 shows", commands({{5, 0, 1}, {3, 2, 4}}), QMatrix4x4(), 1, diag(1, 1, 4)},
        {"axes past the slots are ignored", commands({{1, 7, 5}, {6, 9, 1}, {2, -1, 30}}), QMatrix4x4(), 1,
         QMatrix4x4()},
    };
    for (const Case& c : cases) {
        SAnimationState state;
        state.commands = c.commands;
        state.matrix = moved;
        CObjectRenderer::evaluateAnimation(state, c.pivot);
        EXPECT_EQ(state.visible, c.visible) << c.name;
        EXPECT_TRUE(near(state.matrix, c.matrix)) << c.name;
    }
    SAnimationState state;
    // For kind 6 the axis is the parameter slot. Slot 5 is the last of the six, so this covers
    // both ends of the range.
    state.commands = commands({{6, 5, 2.5f}, {6, 0, -1}});
    CObjectRenderer::evaluateAnimation(state, QMatrix4x4());
    EXPECT_EQ(state.parameters[5], 2.5f);
    EXPECT_EQ(state.parameters[0], -1.0f);
}

// A hidden animated part hides its descendants in the same frame; a visible one poses its children with its
// transform of this frame; a root part shows again once its animation does.
TEST(ObjectAnimation, StaticTypesPosedWithHiddenParentsHidingDescendants)
{
    QList<SObjectPart> parts;
    // Two trees: 0 > 1 > 2 with part 0 on animation 1, and 3 > 4 with part 3 on animation 2.
    // Parents stand before their children in the list.
    parts << meshPart(-1, 1) << meshPart(0) << meshPart(1) << meshPart(-1, 2) << meshPart(3);
    parts[1].pivotTransform.translate(0, 0, 1);
    parts[4].pivotTransform.translate(1, 0, 0);
    parts[4].secondTransform.scale(3);
    CObjectTypeCache types([&](int) {
        STileResourceEntry e;
        e.parts = parts;
        return e;
    });
    // This fills the static types and the list of animated ones, so it has to come before
    // animateStaticTypes().
    types.updateTileTypes({12});
    ASSERT_EQ(types.animatedTypes(), QVector<qint32>({12}));
    CObjectAnimations animations;
    animations.staticState(1).commands = commands({{5, 0, 0}});
    animations.staticState(2).commands = commands({{2, 2, 90}});
    animateStaticTypes(types, animations);
    const QList<SObjectPart>& posed = types.staticTypes()[12].parts;
    EXPECT_EQ(posed[0].visible, 0);
    EXPECT_EQ(posed[1].visible, 0);
    // Part 2 has no animation and its parent has none either; it is hidden only because the state
    // is handed down from part 0 through part 1.
    EXPECT_EQ(posed[2].visible, 0);
    EXPECT_EQ(posed[3].visible, 1);
    EXPECT_EQ(posed[4].visible, 1);
    QMatrix4x4 rot;
    rot.rotate(90, 0, 0, 1);
    // The parent's rotation comes first, then the child's pivot offset, so the child's origin (1,
    // 0, 0) turns to (0, 1, 0). The second transform, the scale by 3, shows up in finalTransform
    // only.
    QMatrix4x4 expected = rot;
    expected.translate(1, 0, 0);
    EXPECT_TRUE(near(posed[4].localTransform, expected));
    EXPECT_TRUE(near(posed[4].finalTransform, expected * diag(3, 3, 3)));
    EXPECT_EQ(parts[4].localTransform, QMatrix4x4()); // the shared table's copy is never written

    animations.staticState(1).commands = commands({{5, 0, 1}});
    // Visibility is worked out anew on each call, so the hidden state of the previous one must not
    // stick to the parts.
    animateStaticTypes(types, animations);
    EXPECT_EQ(types.staticTypes()[12].parts[0].visible, 1);
    EXPECT_EQ(types.staticTypes()[12].parts[2].visible, 1);
}

TEST(DynamicObjects, LevelOfDetailByProjectedSize)
{
    // A 10 m object at d metres covers 10 / (2 d) * 64 pixels: 40 m -> 8 px.
    struct Case
    {
        const char* name;
        QVector<SObjectModelLevel> levels;
        double metres;
        float angular;
        int lod;
        float scale;
    };
    const QVector<SObjectModelLevel> one = {level(0, 10)};
    const QVector<SObjectModelLevel> two = {level(50, 10), level(0, 10)};
    // A scale of 0 stands for no enlargement as well as for not drawn. At 40 m the 8 px object
    // grows by 10 / 8 = 1.25. At 0.75 px the scale is 5, and this ramp reaches 10 at 1 px, the
    // same value as 10 / size there. With two levels, 4 m gives 80 px, above the threshold of 50,
    // while 16 m gives 20 px and falls to level 1.
    const Case cases[] = {
        {"8 px on a last level of threshold 0 is drawn at 10 px", one, 40, 0, 0, 10.0f / 8.0f},
        {"0.75 px gives (0.75 - 0.5) * 2 * 10", one, 40 * 8 / 0.75, 0, 0, 5.0f},
        {"below half a pixel it is not drawn", one, 40 * 8 / 0.4, 0, -1, 0.0f},
        {"20 px needs no enlargement", one, 16, 0, 0, 0.0f},
        {"the first level above its threshold", two, 4, 0, 0, 0.0f},
        {"the next level below it", two, 16, 0, 1, 0.0f},
        {"no level matches", {level(50, 10)}, 16, 0, -1, 0.0f},
        // E = 32 * 2 tan(30 deg) / tan(45 deg) = 36.95 px
        {"angular size enlarges to its extent", two, 40, 60, 1, 36.950417f / 8.0f},
    };
    for (const Case& c : cases) {
        // No case expects -1, so the scale has to be written even when no level is returned.
        float size = -1, scale = -1;
        const int lod = selectLevelOfDetail(c.levels, ahead(c.metres), camera(), c.angular, &size, &scale);
        EXPECT_EQ(lod, c.lod) << c.name;
        EXPECT_NEAR(scale, c.scale, 1e-3) << c.name;
    }
}

TEST(DynamicObjects, TerrainBlendFactor)
{
    // The factor is 0 at 2.5 m and 1 at 17.5 m, with 0.5 at the midpoint of 10 m. Heights outside
    // that range are clamped, negative ones included.
    const std::pair<float, float> cases[] = {{0, 0}, {2.5f, 0}, {10, 0.5f}, {17.5f, 1}, {400, 1}, {-5, 0}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(objects::terrainBlendFactor(c.first), c.second) << c.first;
}

// Runs prepareObjects() with two lambdas in place of real fences. Each test gets a fresh fixture,
// so fences, track settings and animation states do not carry over.
class DynamicObjectFrame : public ::testing::Test
{
protected:
    DynamicObjectFrame() : renderer(nullptr)
    {
        renderer.setFenceSource({[this](void*) { return signalled; }, [this](void* s) { released.append(s); }});
        QList<SObjectPart> parts;
        parts << meshPart() << meshPart(-1, 3) << meshPart(1);
        // The camera sits at the origin, one radius away from the objects, so 1e7 m covers about
        // 1e7 / (2 * 6371000) * 64 = 50 px and the level is chosen without enlargement.
        renderer.typeCache().model(7, 1).levels = {level(0, 1e7f, parts)}; // seen from anywhere
    }

    SDynamicObject object(quint64 id, float altitude) const
    {
        SDynamicObject o;
        o.id = id;
        o.modelType = 7;
        o.modelVariant = 1;
        o.altitude = altitude;
        return o;
    }

    // The list is handed on by reference, so the tests either use it at once or copy it before
    // preparing another frame.
    const QVector<SObjectFrameState*>& prepare(const QVector<SDynamicObject>& queue)
    {
        return renderer.prepareObjects(
            queue, camera(),
            [](const SDynamicObject& o, SObjectTilePosition& p) {
                // Id 99 plays the object with no tile under it. Every other object gets the same
                // tile with a relief height of 100 m.
                if (o.id == 99)
                    return false;
                p.slot = 4;
                p.u = 0.25f;
                p.v = 0.75f;
                p.reliefHeight = 100.0f;
                return true;
            },
            0, 1.0);
    }

    static double altitudeOf(const SObjectFrameState* s)
    {
        // Camera view is the identity and the object stands on the pole axis z: radius - 1 in metres.
        const Vector3D t = s->objectToCamera.translation();
        // The tolerance of 0.01 m in the tests needs double precision, since a float near 1 moves
        // in steps of about 0.76 m.
        return (std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z) - 1.0) * kR;
    }

    CObjectRenderer renderer;
    bool signalled = false;
    QVector<void*> released;
};

// A model whose answer is still uploading is not drawn and is tried again next frame; once its fence has passed
// the fence is released once and the object is drawn.
TEST_F(DynamicObjectFrame, UnsignalledFenceSkipsTheObjectUntilItPasses)
{
    // Only a token to compare; the lambdas of the fixture never dereference it.
    void* fence = reinterpret_cast<void*>(0x1234);
    renderer.typeCache().model(7, 1).sync = fence;
    EXPECT_TRUE(prepare({object(1, 5000)}).isEmpty());
    EXPECT_TRUE(prepare({object(1, 5000)}).isEmpty());
    signalled = true;
    EXPECT_EQ(prepare({object(1, 5000)}).size(), 1);
    EXPECT_EQ(prepare({object(1, 5000)}).size(), 1);
    // Two frames were drawn after the signal, yet the fence appears once, because the model's sync
    // is cleared on release.
    EXPECT_EQ(released, QVector<void*>({fence}));
    EXPECT_EQ(renderer.typeCache().model(7, 1).sync, nullptr);
}

TEST_F(DynamicObjectFrame, AltitudesOfTerrainFollowingAndAbsoluteObjects)
{
    // Below the blend range the factor is 0, leaving relief plus altitude: 100 + 2 = 102.
    SDynamicObject low = object(1, 2.0f);
    low.flags = SDynamicObject::TerrainFollowing;
    SDynamicObject high = object(2, 17.5f);
    high.flags = SDynamicObject::TerrainFollowing;
    high.blendAltitude = 500.0f;
    SDynamicObject middle = object(3, 10.0f);
    middle.flags = SDynamicObject::TerrainFollowing;
    middle.blendAltitude = 500.0f;
    // With this offset the terrain side is 40 + 10 = 50 and the relief height of 100 does not
    // enter. At factor 0.5 the result is 25 + 250 = 275.
    middle.groundOffset = 40.0f;
    SDynamicObject absolute = object(4, 10.0f);
    absolute.flags = SDynamicObject::TerrainFollowing;
    // Takes precedence over the terrain-following flag: neither the altitude of 10 nor the relief
    // is used.
    absolute.absolute = true;
    absolute.absoluteAltitude = 321.0f;
    // Without the flag the altitude is taken as it is, with no relief added.
    SDynamicObject plain = object(5, 250.0f);
    SDynamicObject noTile = object(99, 1.0f);
    noTile.flags = SDynamicObject::TerrainFollowing;
    // The result keeps the order of the queue, so the checks below can go by index; the dropped
    // object is queued last.
    const auto drawn = prepare({low, high, middle, absolute, plain, noTile});
    ASSERT_EQ(drawn.size(), 5); // the object without a tile under it waits
    EXPECT_NEAR(altitudeOf(drawn[0]), 102.0, 0.01); // on the terrain plus its altitude
    EXPECT_EQ(drawn[0]->tile.slot, 4);
    EXPECT_FLOAT_EQ(drawn[0]->tile.u, 0.25f);
    EXPECT_NEAR(altitudeOf(drawn[1]), 500.0, 0.01);              // the blend altitude
    EXPECT_NEAR(altitudeOf(drawn[2]), 50.0 * 0.5 + 250.0, 0.01); // half way
    EXPECT_NEAR(altitudeOf(drawn[3]), 321.0, 0.01);
    EXPECT_NEAR(altitudeOf(drawn[4]), 250.0, 0.01);
}

// A hidden animated part hides its child; static parts are posed by the object matrix; the model hidden by its
// track settings is skipped, and clean(0) brings it back.
TEST_F(DynamicObjectFrame, PartsPosedAndHiddenWithTheirParents)
{
    // The key is model type, variant, level and animation index, and has to match the model set up
    // in the fixture.
    renderer.animations().dynamicState(7, 1, 0, 3).commands = commands({{5, 0, 0}});
    auto drawn = prepare({object(1, 1000)});
    ASSERT_EQ(drawn.size(), 1);
    ASSERT_EQ(drawn[0]->parts.size(), 3);
    EXPECT_EQ(drawn[0]->parts[0].visible, 1);
    EXPECT_EQ(drawn[0]->parts[1].visible, 0);
    EXPECT_EQ(drawn[0]->parts[2].visible, 0);
    EXPECT_EQ(drawn[0]->parts[2].previousNode, -1);
    const QVector3D t = drawn[0]->parts[0].finalTransform.column(3).toVector3D();
    // The part matrix holds floats, so the altitude is only good to about a metre here.
    EXPECT_NEAR((t.length() - 1.0) * kR, 1000.0, 1.0);

    renderer.setObjectTrack(1, true, 0.0f);
    EXPECT_TRUE(prepare({object(1, 1000)}).isEmpty());
    renderer.clean(0);
    EXPECT_EQ(prepare({object(1, 1000)}).size(), 1);
}

int main(int argc, char** argv)
{
    // The renderer's animations include the script engine, which needs an application object that
    // lives for the whole run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
