// The 3D viewer widget on a real window: the paint cycle through the scene's drawing interface, the frame budget
// handed to the tile queue, continuous repaints, the frame grab that hands out each frame three swaps later, and
// the input signals.

#include "GLTestFixture.h"
#include "WaitUntil.h"

#include "app/GLCurrent.h"
#include "scene3d/CViewer3D.h"
#include "scene3d/IDrawableScene.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSignalSpy>
#include <QWheelEvent>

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
    EXPECT_FLOAT_EQ(scene.budgets.first(), -6.0f); // 14 - 20, passed on as it is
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
