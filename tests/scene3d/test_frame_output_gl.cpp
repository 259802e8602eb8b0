// The scene's frame on llvmpipe beyond its G-buffer: the host's tracks drawn over the finished image when the visual
// mode asks for the 3D overlays, the ring of frame slots with its bounded fence waits, and the frame output cases
// (nothing for an inverted viewport, one exact blit at the render size, a scaled copy otherwise, the warp output).
#include "FrameSceneWorld.h"

#include "net/SWarpChannel.h"
#include "render/tracks/CTrackManager.h"
#include "render/warp/CWarpRenderer.h"
#include "scene3d/core/FramePassPlan.h"

#include <QSet>
#include <QList>

#include <algorithm>
#include <QPair>

using namespace framescene;

namespace
{
// The finished image with a red mark in its lower-left corner and a green one in its upper-right corner (GL rows,
// bottom first), and an output target cleared to blue.
class FrameOutput : public FrameSceneTest
{
protected:
    void markImage()
    {
        size = scene->renderSize();
        pattern.assign(size_t(size.width() * size.height()), 0xFF000000u);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                pattern[size_t(y * size.width() + x)] = 0xFF0000FFu; // red (bytes r, g, b, a)
                pattern[size_t((size.height() - 1 - y) * size.width() + size.width() - 1 - x)] = 0xFF00FF00u;
            }
        gl()->glTextureSubImage2D(scene->deferredRenderer()->outputTexture(), 0, 0, 0, size.width(), size.height(),
                                  GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
    }
    // The target's pixels, bottom row first, as r | g << 8 | b << 16 | a << 24.
    std::vector<quint32> present(GLOffscreenTarget& target, const QRect& viewport)
    {
        target.bind();
        gl()->glClearColor(0, 0, 1, 1);
        gl()->glClear(GL_COLOR_BUFFER_BIT);
        scene->present(target.framebuffer(), viewport);
        std::vector<quint32> pixels(size_t(target.width() * target.height()));
        gl()->glGetTextureImage(target.colorTexture(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                GLsizei(pixels.size() * sizeof(quint32)), pixels.data());
        return pixels;
    }
    static quint32 at(const std::vector<quint32>& p, const GLOffscreenTarget& t, int x, int y)
    {
        return p[size_t(y * t.width() + x)];
    }

    QSize size;
    std::vector<quint32> pattern;
};


bool reddish(QRgb c)
{
    return qRed(c) > 140 && qGreen(c) < qRed(c) / 2 && qBlue(c) < qRed(c) / 2;
}

// Whether a red pixel lies within radius pixels of p.
bool redNear(const QImage& image, const QPoint& p, int radius = 2)
{
    for (int y = p.y() - radius; y <= p.y() + radius; ++y)
        for (int x = p.x() - radius; x <= p.x() + radius; ++x)
            if (image.rect().contains(x, y) && reddish(image.pixel(x, y)))
                return true;
    return false;
}

// A red track 40 m above the tile sent through the scene's setter shows where it projects, only while the visual
// mode asks for the 3D overlays (bits 0-2 = 7, bit 16 clear).
TEST_F(FrameOutput, ATrackShowsWhereItProjectsWhenTheOverlaysAreOn)
{
    placeTile(1500.0, 96, 64);
    QVector<SVisualObjectTrackPoint> points(50);
    for (int i = 0; i < points.size(); ++i) {
        const QPointF g = geoOf(world->tile, 0.35 + 0.3 * i / (points.size() - 1), 0.5);
        points[i].latitude = g.x() / geo::kDegToRad;
        points[i].longitude = g.y() / geo::kDegToRad;
        points[i].altitude = 40.0f;
        points[i].timeMs = quint32(1000 + i);
    }
    SVisualObjectTrackSettings settings;
    settings.colour = 0xFFFF0000u;
    settings.style = 1u << 1; // a line, no time window
    scene->setObjectTrack(7, points, settings);
    ASSERT_TRUE(scene->trackManager()->isInitialized());

    struct Case
    {
        quint32 flags;
        bool shown;
    };
    for (const Case c : {Case{0x7u, true}, Case{0x0u, false}, Case{0x7u | FrameModeBits::kOverlaysOff, false}}) {
        SVisualMode mode;
        mode.flags = c.flags;
        scene->setVisualMode(mode);
        frame();
        const QImage image = readImage();
        if (c.flags == 0x7u)
            image.scaled(image.size() * 4).save(QStringLiteral(VIEWER_BIN_DIR "/frame_track_overlay.png"));
        int red = 0;
        for (double u : {0.42, 0.5, 0.58}) {
            const QPoint p = pixelOf(worldPoint(u, 0.5, 40.0));
            ASSERT_TRUE(image.rect().contains(p)) << p.x() << "," << p.y();
            red += redNear(image, p);
            // Away from the track, across it: never red.
            const QPoint off = pixelOf(worldPoint(u, 0.25, 40.0));
            EXPECT_FALSE(redNear(image, off)) << "flags " << c.flags << " at " << off.x() << "," << off.y();
        }
        EXPECT_EQ(red, c.shown ? 3 : 0) << "flags " << c.flags;
        expectNoGLError("track overlay");
    }
}

// Frames take the slots in turn: three frames use three slots, the fourth the first one's again, once its fence has
// been waited for. A fence that does not pass within the bound is logged and the frame is drawn all the same.
TEST_F(FrameOutput, SlotsTurnAndEveryFenceWaitIsBounded)
{
    placeTile();
    QList<QPair<int, quint64>> waits;
    GLenum answer = GL_ALREADY_SIGNALED;
    scene->setFrameFenceWait([&](int slot, GLsync fence, quint64 timeoutNs) {
        EXPECT_NE(fence, nullptr);
        waits.append(qMakePair(slot, timeoutNs));
        return answer;
    });
    QList<int> usedSlots;
    for (int i = 0; i < 4; ++i) {
        const int slot = scene->frameSlot();
        const bool fenced = scene->frameFencePending(slot);
        usedSlots.append(slot);
        waits.clear();
        frame();
        EXPECT_TRUE(scene->frameFencePending(slot)) << i;
        if (fenced || i == 3) {
            ASSERT_EQ(waits.size(), 1) << i;
            EXPECT_EQ(waits[0].first, slot);
            EXPECT_EQ(waits[0].second, quint64(CGeoScene3D_2::kFrameFenceTimeoutMs) * 1000000u);
        } else {
            EXPECT_TRUE(waits.isEmpty()) << i;
        }
    }
    const int s = usedSlots[0];
    EXPECT_EQ(usedSlots, (QList<int>{s, (s + 1) % 3, (s + 2) % 3, s}));

    LogCapture log;
    answer = GL_TIMEOUT_EXPIRED;
    const quint64 drawn = scene->framesDrawn();
    frame();
    EXPECT_EQ(scene->framesDrawn(), drawn + 1);
    EXPECT_EQ(scene->frameSlot(), (s + 2) % 3);
    EXPECT_EQ(log.count(QStringLiteral("fence not passed")), 1);
    scene->setFrameFenceWait({});
    expectNoGLError("slot ring");
}

constexpr quint32 kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlack = 0xFF000000u, kBlueBytes = 0xFFFF0000u;

TEST_F(FrameOutput, InvertedViewportNothingRenderSizeExactBlitOtherSizesScaled)
{
    placeTile();
    frame();
    markImage();
    ASSERT_EQ(size, QSize(64, 64));

    GLOffscreenTarget big(128, 128);
    // Inverted (x1 > x2, or y1 > y2): nothing is drawn.
    for (const QRect& r : {QRect(QPoint(10, 10), QPoint(5, 40)), QRect(QPoint(10, 10), QPoint(40, 5))}) {
        const std::vector<quint32> p = present(big, r);
        EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](quint32 c) { return c == kBlueBytes; }));
    }
    // The render size at (8, 8): the image byte for byte, nothing around it.
    {
        const std::vector<quint32> p = present(big, QRect(QPoint(8, 8), QPoint(71, 71)));
        int wrong = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const bool inside = x >= 8 && x < 72 && y >= 8 && y < 72;
                const quint32 want = inside ? pattern[size_t((y - 8) * 64 + x - 8)] : kBlueBytes;
                wrong += at(p, big, x, y) != want;
            }
        EXPECT_EQ(wrong, 0);
    }
    // Twice the render size: the copy scales the image, its corners in the target's corners.
    {
        const std::vector<quint32> p = present(big, QRect(0, 0, 128, 128));
        EXPECT_EQ(at(p, big, 3, 3), kRed);
        EXPECT_EQ(at(p, big, 124, 124), kGreen);
        EXPECT_EQ(at(p, big, 64, 64), kBlack);
        EXPECT_EQ(at(p, big, 124, 3), kBlack);
    }
    expectNoGLError("present");
}

// A warp output takes the image through its channel and leaves the plain path alone; without an overlay record no
// 2D overlay is made. A warp output that is switched off (its GL objects gone with a clean-up) gives the plain path.
TEST_F(FrameOutput, WarpOutputAndItsSwitch)
{
    placeTile();
    scene->setWarpChannel(SWarpChannel());
    ASSERT_NE(scene->warpRenderer(), nullptr);
    ASSERT_TRUE(scene->warpRenderer()->isReady());
    frame();
    markImage();
    GLOffscreenTarget target(64, 64);
    const std::vector<quint32> warped = present(target, QRect(0, 0, 64, 64));
    EXPECT_EQ(scene->warpRenderer()->targetAllocations(), 1);
    EXPECT_EQ(scene->overlay(), nullptr);
    EXPECT_NE(warped, pattern); // not the plain blit

    scene->cleanup();
    scene->init(sceneView());
    ASSERT_TRUE(scene->waitForPrograms());
    glContext()->makeCurrent();
    ASSERT_NE(scene->warpRenderer(), nullptr);
    ASSERT_FALSE(scene->warpRenderer()->isReady());
    placeTile();
    frame();
    markImage();
    EXPECT_EQ(present(target, QRect(0, 0, 64, 64)), pattern);
    expectNoGLError("warp present");
}
// A scene whose atmosphere has no table set yet: the passes that read the tables wait, the image is one plain colour,
// the frame is not counted as complete; with the tables the frame is whole.
class FrameBeforeAtmosphere : public SceneGLTest
{};

TEST_F(FrameBeforeAtmosphere, PassesThatReadTheTablesWaitAndTheImageStaysPlain)
{
    CSceneWorld world;
    world.createScene(state, &view, smallSceneSizes(4, 16, 2), false);
    glContext()->makeCurrent();
    AtmosphereGLModel* model = world.scene->atmosphereModel();
    ASSERT_NE(model, nullptr);
    model->holdFinishedTables = true; // the worker's sets wait, however fast they come
    world.placeTile();
    world.frame();
    const auto left = [&](EFramePass pass) {
        const std::vector<EFramePass>& out = world.scene->lastFrameReport().notReady;
        return std::find(out.begin(), out.end(), pass) != out.end();
    };
    EXPECT_TRUE(model->waitingForTables());
    for (EFramePass pass : {EFramePass::Preexposure, EFramePass::Lighting})
        EXPECT_TRUE(left(pass)) << framePassName(pass);
    EXPECT_FALSE(world.scene->lastFrameReport().complete());
    const auto colours = [](const QImage& image) {
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                seen.insert(image.pixel(x, y));
        return seen;
    };
    const QImage waiting = world.readImage();
    waiting.scaled(waiting.size() * 4).save(QStringLiteral(VIEWER_BIN_DIR "/frame_before_atmosphere.png"));
    EXPECT_EQ(colours(waiting).size(), 1);

    model->holdFinishedTables = false;
    ASSERT_TRUE(model->waitForTables(240000));
    world.frame();
    EXPECT_FALSE(left(EFramePass::Lighting));
    EXPECT_FALSE(left(EFramePass::Preexposure));
    EXPECT_GT(colours(world.readImage()).size(), 1);
    expectNoGLError("frame before the atmosphere");
    world.destroyScene();
}
} // namespace

VIEWER_GL_TEST_MAIN()
