// The 3D scene's projector output: a display channel makes the scene's warp renderer (also when it arrives before
// the scene has its GL context), present goes through it, a refused channel keeps the current one, and the clean-up
// releases it.
#include "GLTestFixture.h"
#include "scene3d/SceneTestView.h"
#include "WaitUntil.h"

#include "net/SWarpChannel.h"
#include "render/warp/CWarpRenderer.h"
#include "scene3d/CGeoScene3D_2.h"

#include <QSignalSpy>

namespace
{
class WarpScene : public SceneGLTest
{};
} // namespace

TEST_F(WarpScene, PresentGoesThroughTheLastAcceptedChannel)
{
    LogCapture log;
    CGeoScene3D_2 scene(&state, smallSceneSizes(8, 64));
    scene.setWarpChannel(SWarpChannel()); // before the GL set-up: kept for the first present
    EXPECT_EQ(scene.warpRenderer(), nullptr);
    QSignalSpy started(&scene, &IVisualScene::startWork);
    scene.init(&view);
    ASSERT_TRUE(scene.waitForPrograms());
    ASSERT_TRUE(waitUntil([&] { return started.count() == 1; }));
    glContext()->makeCurrent();

    GLOffscreenTarget target(64, 64);
    scene.present(target.framebuffer(), QRect(0, 0, 64, 64));
    CWarpRenderer* first = scene.warpRenderer();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isReady());
    EXPECT_EQ(first->targetAllocations(), 1);
    EXPECT_EQ(first->targetWidth(), 64);

    // Refused channels: one line each, the current output stays.
    SWarpChannel flat;
    flat.rows = 1;
    flat.resetGrid();
    scene.setWarpChannel(flat);
    SWarpChannel wide;
    wide.top = 95.0;
    scene.setWarpChannel(wide);
    EXPECT_EQ(log.count(QStringLiteral("warp channel refused")), 2);
    EXPECT_EQ(scene.warpRenderer(), first);

    // An accepted channel replaces the renderer at once; the next present sizes its target to the viewport.
    SWarpChannel other;
    other.columns = other.rows = 5;
    other.resetGrid();
    scene.setWarpChannel(other);
    CWarpRenderer* second = scene.warpRenderer();
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->isReady());
    scene.present(target.framebuffer(), QRect(QPoint(8, 8), QPoint(55, 39)));
    EXPECT_EQ(second->targetWidth(), 48);
    EXPECT_EQ(second->targetHeight(), 32);
    // An inverted viewport presents nothing.
    scene.present(target.framebuffer(), QRect(QPoint(10, 10), QPoint(5, 5)));
    EXPECT_EQ(second->targetAllocations(), 1);
    expectNoGLError("warp present");

    scene.cleanup();
    ASSERT_NE(scene.warpRenderer(), nullptr);
    EXPECT_FALSE(scene.warpRenderer()->isReady());
}

VIEWER_GL_TEST_MAIN()
