// The scene interface: its meta-object (indices, signatures, argument names), every slot reaching its one
// operation with its arguments unchanged when delivered queued in order, the fit of its signals and slots to the
// visual controller's, and the screen-ray unprojection.

#include "RecordingVisualScene.h"

#include "scene3d/core/unprojectScreenPoint.h"

#include "net/CVisualController.h"

#include <QCoreApplication>
#include <QMetaMethod>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <tuple>

using namespace scenetest;

namespace
{

// A row's position in the table is its method index counted from the first method the interface
// itself declares, so inserting, removing or reordering a row shifts the expected index of each
// row after it.
struct MethodRow
{
    // Compared byte for byte with what Qt reports: no spaces, and const references written as
    // plain types.
    const char* signature; // normalised
    const char* names;     // parameter names, comma-separated
    // Also decides the expected access: a slot must be private, a signal public.
    QMetaMethod::MethodType type;
};

// The meta-object of the scene interface, in index order.
const MethodRow kMethods[] = {
    {"startWork()", "", QMetaMethod::Signal},
    {"startIntroAnimation()", "", QMetaMethod::Signal},
    {"tileDataRequested(TileRequestData)", "", QMetaMethod::Signal},
    {"terrainRequestAnswered(SVisualTerrainAnswer)", "", QMetaMethod::Signal},
    {"screenRayIntersectionRequestAnswered(Vector3D)", "pos", QMetaMethod::Signal},
    {"frameStatisticsRequestAnswered(SGPUStatisticsAnswer)", "", QMetaMethod::Signal},
    {"objectDamaged(qulonglong)", "", QMetaMethod::Signal},
    {"hdrChanged(float)", "", QMetaMethod::Signal},
    {"readyChanged(bool)", "", QMetaMethod::Signal},
    {"onWarpChanged(SWarpChannel)", "c", QMetaMethod::Slot},
    {"onTimeChanged(SVisualTime)", "t", QMetaMethod::Slot},
    {"onScreenSettingsChanged(SVisualScreen)", "a", QMetaMethod::Slot},
    {"onAtmosphereChanged(SVisualAtmosphere)", "a", QMetaMethod::Slot},
    {"onWindChanged(QList<SVisualWind>)", "w", QMetaMethod::Slot},
    {"onCloudChanged(QList<SVisualCloud>)", "c", QMetaMethod::Slot},
    {"onFogChanged(QList<SVisualFog>)", "f", QMetaMethod::Slot},
    {"onObjectAnimationChanged(SVisualObjectHead,QByteArray)", "h,p", QMetaMethod::Slot},
    {"onObjectTrackChanged(qulonglong,QVector<SVisualObjectTrackPoint>,SVisualObjectTrackSettings)", "n,p,s",
     QMetaMethod::Slot},
    {"onObjectLabelChanged(qulonglong,QStringList,SVisualObjectLabelSettings)", "n,l,c", QMetaMethod::Slot},
    {"onObjectSymbolGraphicsChanged(qulonglong,SVisualObjectSymbolGraphicsSettings)", "n,c", QMetaMethod::Slot},
    {"onObjectVideoFrameChanged(qulonglong,SVisualObjectVideoFrameSettings,QByteArray)", "n,s,f", QMetaMethod::Slot},
    {"onEventLabelChanged(SVisualPoint,QStringList,QColor)", "p,l,c", QMetaMethod::Slot},
    {"onVisualModeChanged(SVisualMode)", "m", QMetaMethod::Slot},
    {"onSymbolLineChanged(QList<SSymbolFigure>)", "f", QMetaMethod::Slot},
    {"onSymbolAreaChanged(QList<SSymbolFigure>)", "f", QMetaMethod::Slot},
    {"onSymbolVolumeChanged(QList<SSymbolFigure>)", "f", QMetaMethod::Slot},
    {"onCleanChanged(SVisualClean)", "c", QMetaMethod::Slot},
    {"onObjectXmlChanged(ushort,QString)", "c,x", QMetaMethod::Slot},
    {"onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest)", "r", QMetaMethod::Slot},
    {"onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest)", "r", QMetaMethod::Slot},
    {"onTilesUpdated(TileAnswer)", "a", QMetaMethod::Slot},
    {"onHdrChanged(float)", "val", QMetaMethod::Slot},
    {"onObjectDataUpdated(Object3DAnswerData)", "data", QMetaMethod::Slot},
    {"onRequestCanceled()", "", QMetaMethod::Slot},
    {"onTimeAdded(qlonglong)", "s", QMetaMethod::Slot},
    {"onAstroChanged(QList<SStarData>)", "s", QMetaMethod::Slot},
    {"onScreenRayIntersectionRequested(QPoint)", "pos", QMetaMethod::Slot},
    {"onGlobalSettingsChanged(GlobalVisualSettings)", "s", QMetaMethod::Slot},
};

// Turns an interface-relative index into a Qt method. methodOffset() skips the methods inherited
// from base classes, so 0 is startWork() and 9 is onWarpChanged(). SlotCase::index and the answers
// table below use the same numbering.
QMetaMethod sceneMethod(int index)
{
    const QMetaObject& mo = IVisualScene::staticMetaObject;
    return mo.method(mo.methodOffset() + index);
}

TEST(VisualSceneMetaObject, IndicesSignaturesAndArgumentNamesAreFixed)
{
    const QMetaObject& mo = IVisualScene::staticMetaObject;
    // A differing count stops the test here, since one extra or missing method would make the
    // later rows fail only because they are shifted.
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), int(std::size(kMethods)));
    for (int i = 0; i < int(std::size(kMethods)); ++i) {
        const QMetaMethod m = sceneMethod(i);
        SCOPED_TRACE(kMethods[i].signature);
        EXPECT_EQ(m.methodSignature(), QByteArray(kMethods[i].signature));
        EXPECT_EQ(m.parameterNames().join(','), QByteArray(kMethods[i].names));
        EXPECT_EQ(m.methodType(), kMethods[i].type);
        // Private slots cannot be called directly from outside the class, but QMetaMethod::invoke
        // and signal connections ignore access, which is how the tests below reach them.
        EXPECT_EQ(m.access(), kMethods[i].type == QMetaMethod::Slot ? QMetaMethod::Private : QMetaMethod::Public);
    }
}

// qt_metacast returns a bare void pointer, so it must already point at the right base subobject.
// With several base classes these addresses can differ within one object, and a caller would
// otherwise use the wrong vtable.
TEST(VisualSceneMetaObject, CastsByClassNameToEachInterfacePart)
{
    RecordingVisualScene scene;
    QObject* object = &scene;
    EXPECT_EQ(object->qt_metacast("IVisualScene"), static_cast<void*>(&scene));
    // The inner cast moves the pointer to the base part before its type is dropped. Casting the
    // scene straight to void pointer would give the address of the whole object instead.
    EXPECT_EQ(object->qt_metacast("IUpdatableVisualScene"),
              static_cast<void*>(static_cast<IUpdatableVisualScene*>(&scene)));
    EXPECT_EQ(object->qt_metacast("IDrawableScene"), static_cast<void*>(static_cast<IDrawableScene*>(&scene)));
    EXPECT_EQ(object->qt_metacast("QObject"), static_cast<void*>(object));
    // A name that is neither a class of this object nor one of its interfaces must give null.
    EXPECT_EQ(object->qt_metacast("CGeoScene3D_2"), nullptr);
}

// One slot call: the slot, the controller signal connected to it, the operation it must reach, the arguments to
// deliver and their description as the recording scene writes it.
struct SlotCase
{
    // Position in kMethods, resolved through sceneMethod().
    int index;
    const char* controllerSignal;
    // The number the recording scene stores first for a call. It does not follow slot order
    // throughout: slot 36 reaches operation 22 while slot 30 reaches 23.
    int operation;
    // Hides the argument types, so that slots with different parameter lists fit in one vector.
    std::function<void(QObject*, const QMetaMethod&)> invokeQueued;
    QString expected;
};

// Builds a case from typed arguments. The same values are described at once as the expected text
// and kept for the later queued call, so the two cannot drift apart.
template <typename... A>
SlotCase slotCase(int index, const char* controllerSignal, int operation, const A&... args)
{
    // The lambda is stored in a std::function and copied along with its SlotCase. The copies share
    // this one tuple, which keeps the argument addresses valid for as long as a case exists.
    auto values = std::make_shared<std::tuple<A...>>(args...);
    SlotCase c{index, controllerSignal, operation, {}, describeAll(args...)};
    c.invokeQueued = [values](QObject* target, const QMetaMethod& method) {
        // The type names come from the method itself, because invoke compares them with the slot's
        // signature before it accepts the arguments.
        const QList<QByteArray> types = method.parameterTypes();
        // Ten is the most that invoke takes. Entries left untouched have no name, and the first of
        // these ends the argument list, so a slot without parameters passes ten empty ones.
        QGenericArgument g[10];
        std::apply(
            [&](const A&... a) {
                // The comma fold below runs from left to right, so the counter gives the first
                // argument g[0], the second g[1] and so on.
                int i = 0;
                ((g[i] = QGenericArgument(types.at(i).constData(), &a), ++i), ...);
            },
            *values);
        // A queued invoke copies the arguments before it returns, and returns false when the
        // signature does not match or a type is unknown to Qt's metatype system. A failed
        // assertion leaves only this lambda; the calling test goes on.
        ASSERT_TRUE(
            method.invoke(target, Qt::QueuedConnection, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9]));
    };
    return c;
}

// Fills a plain struct with a recognisable pattern, without naming its fields. T must be a type
// whose bytes may be overwritten; one that owns memory, such as a struct with a QString, has to be
// filled by hand as in slotCases().
template <typename T>
T filled(unsigned char seed)
{
    T v;
    auto* bytes = reinterpret_cast<unsigned char*>(&v);
    // With seed 3 the bytes are 3, 10, 17 and so on, wrapping at 256. Another seed changes every
    // byte, so swapped arguments or list items show up.
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>(seed + 7 * i);
    return v;
}

// One case per slot, in index order from 9 to 37. The operations 1 to 29 each occur exactly once,
// so a slot wired to another slot's operation cannot pass.
std::vector<SlotCase> slotCases()
{
    SWarpChannel warp;
    warp.left = 41.5;
    warp.yawOffset = -3.25;
    warp.columns = 5;
    SSymbolFigure figure;
    figure.colour = 0x80FF0000u;
    figure.text = QStringLiteral("line");
    figure.points.append(filled<SVisualPoint>(3));
    figure.points.append(filled<SVisualPoint>(9));
    STileServerData tile;
    // Needs more than 32 bits, so a key narrowed on the way would no longer match.
    tile.key = 0x123456789LL;
    TileAnswer answer{{quint8(0xFF), {tile}}};
    Object3DAnswerData model;
    model.modelType = 77;
    model.modelSubtype = 123456;
    model.resources.meshes = {{quint16(4), QByteArray("mesh")}};
    // A 48-bit value, for the same reason as the tile key.
    const qulonglong id = 0xF00DFEEDBEEFull;

    return {
        slotCase(9, "warpChanged(SWarpChannel)", 1, warp),
        slotCase(10, "timeChanged(SVisualTime)", 2, filled<SVisualTime>(1)),
        slotCase(11, "screenSettingsChanged(SVisualScreen)", 3, filled<SVisualScreen>(2)),
        slotCase(12, "atmosphereChanged(SVisualAtmosphere)", 4, filled<SVisualAtmosphere>(3)),
        slotCase(13, "windChanged(QList<SVisualWind>)", 5,
                 QList<SVisualWind>{filled<SVisualWind>(4), filled<SVisualWind>(5)}),
        slotCase(14, "cloudChanged(QList<SVisualCloud>)", 6, QList<SVisualCloud>{filled<SVisualCloud>(6)}),
        slotCase(15, "fogChanged(QList<SVisualFog>)", 7, QList<SVisualFog>{filled<SVisualFog>(7)}),
        slotCase(16, "objectAnimationChanged(SVisualObjectHead,QByteArray)", 8, filled<SVisualObjectHead>(8),
                 QByteArray("\x01\x02\x03", 3)),
        slotCase(17, "objectTrackChanged(qulonglong,QVector<SVisualObjectTrackPoint>,SVisualObjectTrackSettings)", 9,
                 id, QVector<SVisualObjectTrackPoint>{filled<SVisualObjectTrackPoint>(9)},
                 filled<SVisualObjectTrackSettings>(10)),
        // A second command for the same object right behind the first: both arrive, in this order.
        slotCase(18, "objectLabelChanged(qulonglong,QStringList,SVisualObjectLabelSettings)", 10, id,
                 QStringList{QStringLiteral("Метка"), QStringLiteral("2")}, filled<SVisualObjectLabelSettings>(11)),
        slotCase(19, "objectSymbolGraphicsChanged(qulonglong,SVisualObjectSymbolGraphicsSettings)", 11, id,
                 filled<SVisualObjectSymbolGraphicsSettings>(12)),
        slotCase(20, "objectVideoFrameChanged(qulonglong,SVisualObjectVideoFrameSettings,QByteArray)", 12, id,
                 filled<SVisualObjectVideoFrameSettings>(13), QByteArray("frame")),
        slotCase(21, "eventLabelChanged(SVisualPoint,QStringList,QColor)", 13, filled<SVisualPoint>(14),
                 QStringList{QStringLiteral("event")}, QColor(10, 20, 30, 40)),
        slotCase(22, "visualModeChanged(SVisualMode)", 14, filled<SVisualMode>(15)),
        slotCase(23, "symbolLineChanged(QList<SSymbolFigure>)", 15, QList<SSymbolFigure>{figure}),
        slotCase(24, "symbolAreaChanged(QList<SSymbolFigure>)", 16, QList<SSymbolFigure>{figure, figure}),
        slotCase(25, "symbolVolumeChanged(QList<SSymbolFigure>)", 17, QList<SSymbolFigure>{}),
        slotCase(26, "cleanChanged(SVisualClean)", 18, filled<SVisualClean>(16)),
        slotCase(27, "objectXmlChanged(ushort,QString)", 19, ushort(0xBEEF), QStringLiteral("<PROTOCOL/>")),
        slotCase(28, "terrainAltitudeRequested(SVisualTerrainAltitudeRequest)", 20,
                 filled<SVisualTerrainAltitudeRequest>(17)),
        slotCase(29, "terrainIntersectionRequested(SVisualTerrainIntersectionRequest)", 21,
                 filled<SVisualTerrainIntersectionRequest>(18)),
        slotCase(30, "tilesUpdated(TileAnswer)", 23, answer),
        slotCase(31, "hdrChanged(float)", 24, 2.5f),
        slotCase(32, "sendObjectData(Object3DAnswerData)", 25, model),
        slotCase(33, "requestCanceled()", 26),
        slotCase(34, "addTime(qlonglong)", 27, qlonglong(-3600)),
        slotCase(35, "astroChanged(QList<SStarData>)", 28,
                 QList<SStarData>{filled<SStarData>(19), filled<SStarData>(20)}),
        slotCase(36, "select(QPoint)", 22, QPoint(-5, 700)),
        slotCase(37, "globalVisualSettingsChanged(GlobalVisualSettings)", 29, filled<GlobalVisualSettings>(21)),
    };
}

TEST(VisualSceneSlots, EachQueuedSlotCallsItsOneOperationWithItsArgumentsInArrivalOrder)
{
    const std::vector<SlotCase> cases = slotCases();
    // The 38 rows of kMethods less the 9 signals at indices 0 to 8. A new slot needs a row there
    // and a case in slotCases().
    ASSERT_EQ(cases.size(), 29u);
    RecordingVisualScene scene;
    for (const SlotCase& c : cases)
        c.invokeQueued(&scene, sceneMethod(c.index));
    EXPECT_TRUE(scene.calls.isEmpty()); // queued: nothing runs before the event loop delivers
    // The scene lives in this thread, so this call delivers the posted calls here, in the order in
    // which they were posted.
    QCoreApplication::processEvents();

    // Equal counts rule out a slot that reaches a second operation or none, and keep the indexing
    // below in range.
    ASSERT_EQ(scene.calls.size(), int(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(sceneMethod(cases[i].index).methodSignature().constData());
        EXPECT_EQ(scene.calls[int(i)].first, cases[i].operation);
        EXPECT_EQ(scene.calls[int(i)].second, cases[i].expected);
    }
}

// Checks signatures only; nothing is connected or emitted. In the first loop the controller sends
// and the scene receives, in the second the roles are reversed.
TEST(VisualSceneSlots, FitTheControllerSignalsAndTheSignalsFitTheControllerSlots)
{
    const QMetaObject& controller = CVisualController::staticMetaObject;
    for (const SlotCase& c : slotCases()) {
        const int signal = controller.indexOfSignal(c.controllerSignal);
        SCOPED_TRACE(c.controllerSignal);
        // indexOfSignal gives -1 for an unknown signature, which must not go on to method().
        ASSERT_GE(signal, 0);
        // Accepts a slot that takes fewer arguments than the signal carries, as long as those it
        // takes agree in type and order.
        EXPECT_TRUE(QMetaObject::checkConnectArgs(controller.method(signal), sceneMethod(c.index)));
    }
    // Scene signal index paired with the controller slot that must accept it. Index 5,
    // frameStatisticsRequestAnswered, has no pair here.
    const std::pair<int, const char*> answers[] = {
        {0, "onStartWork()"},
        {1, "onStartIntroAnimation()"},
        {2, "onTileDataRequested(TileRequestData)"},
        {3, "onTerrainRequestAnswered(SVisualTerrainAnswer)"},
        {4, "onScreenRayIntersectionRequestAnswered(Vector3D)"},
        {6, "onObjectDamaged(qulonglong)"},
        {7, "onHdrChanged(float)"},
        {8, "onReadyChanged(bool)"},
    };
    for (const auto& [index, slotSignature] : answers) {
        const int slot = controller.indexOfSlot(slotSignature);
        SCOPED_TRACE(slotSignature);
        ASSERT_GE(slot, 0);
        EXPECT_TRUE(QMetaObject::checkConnectArgs(sceneMethod(index), controller.method(slot)));
    }
}

TEST(ScreenRayUnprojection, DepthZeroIsNoHitAndTheCentreAtDepthOneIsTheNearPointOnTheViewAxis)
{
    // A power of two, about 1.5e-8, is exact in float and double, so it adds no rounding of its
    // own to the tight tolerances below.
    const double nearPlane = std::ldexp(1.0, -26);
    // A symmetric reverse-depth projection with an infinite far plane, and a camera somewhere over the Earth.
    double p[16] = {};
    // Elements run column by column. p[11] makes the clip w equal to -z and p[14] makes the clip z
    // equal to the near distance, so depth is near / distance: 1 on the near plane, falling
    // towards 0 at infinity.
    p[0] = 1.0 / std::tan(0.5);
    p[5] = 1.0 / std::tan(0.4);
    p[11] = -1.0;
    p[14] = nearPlane;
    const Matrix4x4D inverseProjection = Matrix4x4D(p).inverted();
    Matrix4x4D inverseView;
    // This vector is about 1.002 long, which in Earth radii lies just above the surface.
    inverseView.translate(0.1, 0.7, 0.71);
    inverseView.rotate(33.0, 0.3, 1.0, 0.2);

    // Preset to a value no case produces, to show that a miss leaves the output untouched.
    Vector3D hit(9.0, 9.0, 9.0);
    EXPECT_FALSE(unprojectScreenPoint(QPointF(0.5, 0.5), 0.0f, nearPlane, inverseProjection, inverseView, &hit));
    EXPECT_EQ(hit, Vector3D(9.0, 9.0, 9.0));

    ASSERT_TRUE(unprojectScreenPoint(QPointF(0.5, 0.5), 1.0f, nearPlane, inverseProjection, inverseView, &hit));
    // The camera looks along negative z in view space, and depth 1 means a distance of exactly the
    // near plane.
    const Vector3D expected = inverseView.mapPoint(Vector3D(0.0, 0.0, -nearPlane));
    EXPECT_NEAR((hit - expected).length(), 0.0, 1e-15);
    EXPECT_NEAR((hit - inverseView.translation()).length(), nearPlane, 1e-15);
}

TEST(ScreenRayUnprojection, OffAxisPointsComeBackWhereTheyWereProjectedFrom)
{
    // An off-axis frustum (left 40, right 20, top 25, bottom 10 degrees) with reverse depth.
    const double nearPlane = 1e-6;
    // Slopes of the frustum sides at distance 1: about -0.839 on the left and 0.364 on the right.
    const double l = -std::tan(40.0 * M_PI / 180.0), r = std::tan(20.0 * M_PI / 180.0);
    const double b = -std::tan(10.0 * M_PI / 180.0), t = std::tan(25.0 * M_PI / 180.0);
    double p[16] = {};
    p[0] = 2.0 / (r - l);
    // Shifts the centre for unequal sides, here by about -0.395. A point straight ahead therefore
    // lands at 0.697 across the screen instead of 0.5.
    p[8] = (r + l) / (r - l);
    p[5] = 2.0 / (t - b);
    p[9] = (t + b) / (t - b);
    p[11] = -1.0;
    p[14] = nearPlane;
    const Matrix4x4D projection(p);
    Matrix4x4D inverseView;
    inverseView.rotate(-70.0, 1.0, 0.0, 0.0);
    inverseView.translate(0.0, 0.0, 1.001);

    // The distances 2e-6, 1e-3 and 5e-5 give depths of 0.5, 0.001 and 0.02. The third point has
    // slope 0.4, just past the right side at 0.364, so its screen x is about 1.03 and the round
    // trip needs positions that are not clamped to 0..1.
    const Vector3D viewPoints[] = {{0.0, 0.0, -2e-6}, {-3e-4, 1e-4, -1e-3}, {2e-5, -4e-6, -5e-5}};
    for (const Vector3D& v : viewPoints) {
        const double in[4] = {v.x, v.y, v.z, 1.0};
        double clip[4];
        projection.mapVector4(in, clip);
        // Perspective divide, then -1..1 mapped to 0..1 on both axes. Y is not flipped, so it
        // grows upwards.
        const QPointF pos((clip[0] / clip[3] + 1.0) / 2.0, (clip[1] / clip[3] + 1.0) / 2.0);
        // Narrowed to float on purpose of the interface: unprojectScreenPoint is given its depth
        // in single precision, which limits how exactly the distance can come back.
        const float depth = float(clip[2] / clip[3]);
        Vector3D hit;
        ASSERT_TRUE(unprojectScreenPoint(pos, depth, nearPlane, projection.inverted(), inverseView, &hit));
        const Vector3D expected = inverseView.mapPoint(v);
        // The error is taken relative to the distance from the camera, because the points lie up
        // to 500 times further apart from it; 1e-6 leaves room for the rounding of the float
        // depth.
        EXPECT_NEAR((hit - expected).length() / v.length(), 0.0, 1e-6) << v.x << " " << v.y << " " << v.z;
    }
}

} // namespace

// The tests need their own main, since queued calls are delivered only with an application object
// in place.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Must come before the tests run: a queued call copies its arguments through Qt's metatype
    // system, which has to know their types by name.
    registerVisualTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
