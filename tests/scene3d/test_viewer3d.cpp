// The 3D viewer widget on a real window: the paint cycle through the scene's drawing interface, the frame budget
// handed to the tile queue, continuous repaints, the frame grab that hands out each frame three swaps later, and
// the input signals.

#include "GLTestFixture.h"
#include "WaitUntil.h"

#include "app/GLCurrent.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/core/IDrawableScene.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{
// Presents frame n as a uniform colour with red = 20 n, green = 7, blue = 200, and records the calls.
class FakeScene : public IDrawableScene
{
public:
    void init(IContextProvider* view) override
    {
        ++inits;
        initView = view;
    }
    void cleanup() override {}
    void updateTiles() override { calls << QStringLiteral("updateTiles"); }
    void drawFrame(int eye) override { calls << QStringLiteral("drawFrame %1").arg(eye); }
    void beginFrame(const RawOpenVRCamera* stereo) override
    {
        calls << QStringLiteral("beginFrame %1").arg(stereo ? "stereo" : "mono");
    }
    void paintOverlay(QPainter* painter) override
    {
        calls << QStringLiteral("paintOverlay %1").arg(painter != nullptr);
    }
    void present(GLuint target, const QRect& viewport) override
    {
        ++presented;
        calls << QStringLiteral("present %1x%2").arg(viewport.width()).arg(viewport.height());
        QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
        gl->glBindFramebuffer(GL_FRAMEBUFFER, target);
        gl->glViewport(0, 0, viewport.width(), viewport.height());
        gl->glDisable(GL_FRAMEBUFFER_SRGB);
        gl->glClearColor(float(20 * presented % 256) / 255.0f, 7.0f / 255.0f, 200.0f / 255.0f, 1.0f);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    }
    void bindResultTexture(uint) override {}
    void processPendingTiles(float budget) override
    {
        budgets << budget;
        calls << QStringLiteral("processPendingTiles");
    }
    bool cameraStill() const override { return still; }
    bool tileWorkWaits() const override { return tilesWaiting; }
    bool sceneReady() const override { return ready; }

    bool still = false;
    bool tilesWaiting = false;
    bool ready = false;
    int inits = 0;
    IContextProvider* initView = nullptr;
    int presented = 0;
    QList<float> budgets;
    QStringList calls;
};

class TestViewer : public CViewer3D
{
public:
    TestViewer() : CViewer3D(format(), nullptr) {}
    using CSynchroViewer::frameReadFormat;

    static QSurfaceFormat format()
    {
        QSurfaceFormat f;
        f.setVersion(4, 5);
        f.setProfile(QSurfaceFormat::CompatibilityProfile);
        return f;
    }
};

// The red byte of a read-back pixel in the view's read-back format.
int redOf(const char* pixel, GLenum format)
{
    return quint8(pixel[format == GL_BGRA ? 2 : 0]);
}

TEST(Viewer3D, EachPaintRunsTheFrameThenSpendsTheRestOfItsBudgetOnTiles)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    double now = 1000.0;
    viewer.setClock([&now] { return now += 20.0; }); // every frame takes 20 ms
    QSignalSpy resized(&viewer, &CViewer3D::windowResized);
    viewer.resize(64, 48);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 3; })); // repaints follow the swaps
    EXPECT_EQ(scene.inits, 1);
    EXPECT_EQ(scene.initView, static_cast<IContextProvider*>(&viewer));
    ASSERT_GE(resized.count(), 1);
    EXPECT_EQ(resized.last().at(0).toInt(), 64);
    EXPECT_EQ(resized.last().at(1).toInt(), 48);
    const QStringList frame{QStringLiteral("beginFrame mono"),     QStringLiteral("drawFrame 0"),
                            QStringLiteral("present 64x48"),       QStringLiteral("paintOverlay 1"),
                            QStringLiteral("processPendingTiles"), QStringLiteral("updateTiles")};
    EXPECT_EQ(scene.calls.mid(0, 6), frame);
    EXPECT_EQ(scene.calls.mid(6, 6), frame);
    ASSERT_FALSE(scene.budgets.isEmpty());
    EXPECT_FLOAT_EQ(scene.budgets.first(), 10.0f); // a 20 ms frame overruns the 14 ms: the tiles get half its time
}

// While the owner holds the tiles back, paints go on (frame, image, overlay) without working on pending tiles.
TEST(Viewer3D, TilesHeldBackByTheOwnerAreNotWorkedOnUntilReleased)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    bool allowed = false;
    viewer.setTileWorkAllowed([&allowed] { return allowed; });
    viewer.resize(64, 48);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 3; }));
    EXPECT_FALSE(scene.calls.contains(QStringLiteral("processPendingTiles")));
    EXPECT_TRUE(scene.calls.contains(QStringLiteral("updateTiles")));
    allowed = true;
    const int presented = scene.presented;
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= presented + 2; }));
    EXPECT_TRUE(scene.calls.contains(QStringLiteral("processPendingTiles")));
}

TEST(Viewer3D, AGrabbedFrameComesThreeSwapsLaterWithThePixelsOfItsFrame)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    viewer.setFrameGrabbing(true);
    int swaps = 0;
    QList<int> shownAtSwap; // the frame on screen at each swap
    QObject::connect(&viewer, &QOpenGLWidget::frameSwapped, [&] {
        ++swaps;
        shownAtSwap << scene.presented;
    });
    struct Grab
    {
        int swap;
        int red;
        int width;
        int height;
        bool uniform;
    };
    QList<Grab> grabs;
    QObject::connect(&viewer, &CViewer3D::frameGrabbed, [&](const char* pixels, int w, int h) {
        const int rowPixels = (w + 31) / 32 * 32;
        bool uniform = true;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                uniform = uniform && std::memcmp(pixels + 4 * (y * rowPixels + x), pixels, 4) == 0;
        grabs.append({swaps, redOf(pixels, viewer.frameReadFormat()), w, h, uniform});
    });
    viewer.resize(40, 24);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return grabs.size() >= 3; }));
    EXPECT_EQ(grabs[0].swap, 4);
    ASSERT_GE(shownAtSwap.size(), 5);
    EXPECT_EQ(grabs[0].red, 20 * shownAtSwap[0] % 256); // the frame of the first swap
    EXPECT_EQ(grabs[1].red, 20 * shownAtSwap[1] % 256);
    EXPECT_EQ(grabs[0].width, 40);
    EXPECT_EQ(grabs[0].height, 24);
    EXPECT_TRUE(grabs[0].uniform);
    EXPECT_TRUE(grabs[1].uniform);
}

TEST(Viewer3D, WithoutGrabbingNoFrameIsHandedOutAndPaintingGoesOn)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    QSignalSpy grabbed(&viewer, &CViewer3D::frameGrabbed);
    viewer.resize(32, 32);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 6; }));
    EXPECT_EQ(grabbed.count(), 0);
}

// At a still camera with tiles waiting three paints after each drawn one work on the tiles alone, for the last
// frame's time, and the widget keeps showing the last frame's picture; once the camera moves, or once the scene has
// reported ready, every paint draws again.
TEST(Viewer3D, AtAStillCameraWithTilesWaitingThreePaintsAfterEachFrameWorkOnTheTilesAloneAndKeepThePicture)
{
    FakeScene scene;
    scene.still = true;
    scene.tilesWaiting = true;
    TestViewer viewer;
    viewer.setScene(&scene);
    double now = 1000.0;
    viewer.setClock([&now] { return now += 20.0; }); // every frame takes 20 ms
    QList<QPair<int, int>> shown;                    // (frames presented, red of the widget's picture) at each swap
    QObject::connect(&viewer, &QOpenGLWidget::frameSwapped, [&] {
        viewer.makeCurrent();
        GLubyte pixel[4] = {0, 0, 0, 0};
        QOpenGLFunctions_4_5_Compatibility* gl = viewer.glFunctions();
        gl->glBindFramebuffer(GL_FRAMEBUFFER, viewer.defaultFramebufferObject());
        gl->glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        shown.append({scene.presented, int(pixel[0])});
        viewer.doneCurrent();
    });
    viewer.resize(48, 32);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 3 && shown.size() >= 9; }));
    const QStringList frame{QStringLiteral("beginFrame mono"),     QStringLiteral("drawFrame 0"),
                            QStringLiteral("present 48x32"),       QStringLiteral("paintOverlay 1"),
                            QStringLiteral("processPendingTiles"), QStringLiteral("updateTiles")};
    const QStringList tilesOnly{QStringLiteral("processPendingTiles"), QStringLiteral("updateTiles")};
    EXPECT_EQ(scene.calls.mid(0, 18), frame + tilesOnly + tilesOnly + tilesOnly + frame);
    ASSERT_GE(scene.budgets.size(), 5);
    EXPECT_FLOAT_EQ(scene.budgets[0], 10.0f);
    for (int i = 1; i <= 3; ++i)
        EXPECT_FLOAT_EQ(scene.budgets[i], 20.0f) << i; // the frame's own time
    EXPECT_FLOAT_EQ(scene.budgets[4], 10.0f);
    for (const auto& s : shown)
        EXPECT_EQ(s.second, 20 * s.first % 256) << "after frame " << s.first; // never a cleared picture

    struct Phase
    {
        const char* what;
        bool still, ready;
    };
    for (const Phase& p : {Phase{"moving", false, false}, Phase{"still, the scene ready", true, true}}) {
        scene.still = p.still;
        scene.ready = p.ready;
        const int calls = scene.calls.size();
        const int presented = scene.presented;
        ASSERT_TRUE(waitUntil([&] { return scene.presented >= presented + 4; })) << p.what;
        const QStringList later = scene.calls.mid(calls);
        const int firstFrame = int(later.indexOf(QStringLiteral("beginFrame mono")));
        ASSERT_GE(firstFrame, 0) << p.what;
        EXPECT_EQ(later.mid(firstFrame, 18), frame + frame + frame) << p.what;
    }
}

TEST(Viewer3D, InputLeavesAsSignalsWithTheButtonsHeldAfterTheEvent)
{
    TestViewer viewer;
    QSignalSpy wheel(&viewer, &CViewer3D::mouseWheelChanged);
    QSignalSpy press(&viewer, &CViewer3D::mousePressChanged);
    QSignalSpy release(&viewer, &CViewer3D::mouseReleaseChanged);
    QSignalSpy move(&viewer, &CViewer3D::mouseMoveChanged);
    QSignalSpy keys(&viewer, &CViewer3D::keyPressChanged);

    QWheelEvent turn(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::LeftButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&viewer, &turn);
    ASSERT_EQ(wheel.count(), 1);
    EXPECT_EQ(wheel.at(0).at(0).toUInt(), uint(Qt::LeftButton));
    EXPECT_EQ(wheel.at(0).at(1).toInt(), 120);

    QMouseEvent down(QEvent::MouseButtonPress, QPointF(10.6, 20.4), Qt::RightButton, Qt::RightButton | Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&viewer, &down);
    ASSERT_EQ(press.count(), 1);
    EXPECT_EQ(press.at(0).at(0).toUInt(), uint(Qt::RightButton | Qt::LeftButton));
    EXPECT_EQ(press.at(0).at(1).toPoint(), QPoint(11, 20));

    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(3, 4), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&viewer, &up);
    ASSERT_EQ(release.count(), 1);
    EXPECT_EQ(release.at(0).at(0).toUInt(), 0u);

    QMouseEvent hover(QEvent::MouseMove, QPointF(7, 8), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&viewer, &hover);
    ASSERT_EQ(move.count(), 1);
    EXPECT_EQ(move.at(0).at(1).toPoint(), QPoint(7, 8));

    QKeyEvent key(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
    QCoreApplication::sendEvent(&viewer, &key);
    ASSERT_EQ(keys.count(), 1);
    EXPECT_EQ(keys.at(0).at(0).toInt(), int(Qt::Key_F5));
}

TEST(Viewer3D, AStatusLineIsPaintedOverTheImage)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    viewer.resize(200, 60);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 2; }));
    const auto whitePixels = [&] {
        const QImage image = viewer.grabFramebuffer();
        int white = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                white += image.pixelColor(x, y).lightness() > 200 ? 1 : 0;
        return white;
    };
    EXPECT_EQ(whitePixels(), 0);
    viewer.showStatus(QStringLiteral("3D view stopped"));
    const int presented = scene.presented;
    ASSERT_TRUE(waitUntil([&] { return scene.presented > presented + 1; }));
    EXPECT_GT(whitePixels(), 20);
}

// While a start stage runs, its text is painted on a band at the bottom of the view (the top stays as the scene
// drew it); once nothing runs, the view shows the scene's image alone.
TEST(Viewer3D, TheStartTextIsPaintedAtTheBottomWhileAStageRuns)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    QString text = QStringLiteral("compiling shaders 31/93");
    viewer.setStartupText([&text] { return text; });
    viewer.resize(200, 60);
    viewer.show();
    const auto whiteRows = [&] {
        const QImage image = viewer.grabFramebuffer();
        QPair<int, int> white{0, 0}; // in the top half, in the bottom half
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).lightness() > 200)
                    ++(y < image.height() / 2 ? white.first : white.second);
        return white;
    };
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 2; }));
    EXPECT_EQ(viewer.shownStartupText(), text);
    const QPair<int, int> starting = whiteRows();
    EXPECT_EQ(starting.first, 0);
    EXPECT_GT(starting.second, 20);

    text.clear();
    const int presented = scene.presented;
    ASSERT_TRUE(waitUntil([&] { return scene.presented > presented + 1; }));
    EXPECT_TRUE(viewer.shownStartupText().isEmpty());
    EXPECT_EQ(whiteRows(), qMakePair(0, 0));
}

// A statistics request is answered by the next frame and by that frame only (frames before it answer nothing). The
// answer's 20 bytes: the frame's time on the GUI thread (float, ms; the test clock makes each paint take 20 ms), its
// GPU time (float, ms), the time since the frame before began (float, ms: 40 with this clock), a flag word whose bit
// 0 says that a start stage runs, and the frame's number; all little-endian.
TEST(Viewer3D, AStatisticsRequestIsAnsweredByTheNextFrame)
{
    FakeScene scene;
    TestViewer viewer;
    viewer.setScene(&scene);
    double now = 1000.0;
    viewer.setClock([&now] { return now += 20.0; });
    QString text = QStringLiteral("loading the first tiles");
    viewer.setStartupText([&text] { return text; });
    QSignalSpy answers(&viewer, &CViewer3D::frameStatistics);
    viewer.resize(64, 48);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return scene.presented >= 3; }));
    EXPECT_EQ(answers.count(), 0);

    const auto bytesOf = [](const QVariant& v) {
        const SGPUStatisticsAnswer a = v.value<SGPUStatisticsAnswer>();
        return QByteArray(reinterpret_cast<const char*>(&a), int(sizeof a));
    };
    const auto le = [](auto value) {
        QByteArray out(int(sizeof value), '\0');
        std::memcpy(out.data(), &value, sizeof value); // this machine is little-endian, as the answer is
        return out;
    };
    for (const bool starting : {true, false}) {
        SCOPED_TRACE(starting ? "starting" : "started");
        text = starting ? QStringLiteral("loading the first tiles") : QString();
        const int before = answers.count();
        const int presented = scene.presented;
        QMetaObject::invokeMethod(&viewer, "onStatisticsRequested");
        ASSERT_TRUE(waitUntil([&] { return answers.count() > before && scene.presented > presented + 2; }));
        ASSERT_EQ(answers.count(), before + 1);
        const QByteArray answer = bytesOf(answers.last().at(0));
        ASSERT_EQ(answer.size(), 20);
        EXPECT_EQ(answer.mid(0, 4), le(20.0f));
        float gpuMs = -1.0f;
        std::memcpy(&gpuMs, answer.constData() + 4, 4);
        EXPECT_TRUE(std::isfinite(gpuMs) && gpuMs >= 0.0f) << gpuMs;
        EXPECT_EQ(answer.mid(8, 4), le(40.0f));
        EXPECT_EQ(answer.mid(12, 4), le(quint32(starting ? 1 : 0)));
        quint32 frame = 0;
        std::memcpy(&frame, answer.constData() + 16, 4);
        EXPECT_GT(frame, quint32(presented));
        EXPECT_LE(frame, quint32(scene.presented));
    }
}

TEST(Viewer3D, TheSignalsAndSlotsKeepTheirOrder)
{
    const char* const expected[] = {
        "mouseWheelChanged(uint,int)",
        "mousePressChanged(uint,QPoint)",
        "mouseReleaseChanged(uint,QPoint)",
        "mouseMoveChanged(uint,QPoint)",
        "mouseDoubleClickChanged(uint,QPoint)",
        "keyPressChanged(int)",
        "keyReleaseChanged(int)",
        "frameStatistics(SGPUStatisticsAnswer)",
        "windowResized(int,int)",
        "frameGrabbed(const char*,int,int)",
        "onAboutToCompose()",
        "onFrameSwapped()",
        "onStatisticsRequested()",
    };
    const QMetaObject& mo = CViewer3D::staticMetaObject;
    ASSERT_EQ(mo.methodCount() - mo.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i)
        EXPECT_EQ(mo.method(mo.methodOffset() + i).methodSignature(), QByteArray(expected[i])) << i;
}

} // namespace

VIEWER_GL_TEST_MAIN()
