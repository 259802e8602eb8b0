// The water surface in the scene's frame on llvmpipe: over a tile whose west half is sea and east half land, the
// frame simulates the waves and draws the surface into the water G-buffer where the sea projects and nowhere over
// the land; the water switch and plain colour do what the visual mode says.
#include "FrameSceneWorld.h"

#include "terrain/water/CWaterRenderer.h"
#include "scene3d/core/FramePassPlan.h"

#include <QThread>

using namespace framescene;

namespace
{
class FrameWater : public FrameSceneTest
{};

TEST_F(FrameWater, SeaPixelsGetWaterDepthLandPixelsNone)
{
    ASSERT_TRUE(scene->waterRenderer()->isInitialized());
    placeTile();
    struct Case
    {
        const char* name;
        quint32 flags;
        bool water;
    };
    for (const Case c : {Case{"waves", 0u, true}, Case{"plain colour", 1u << 28, true},
                         Case{"wireframe", FrameModeBits::kWireframe, true},
                         Case{"water off", FrameModeBits::kWaterOff, false}}) {
        SVisualMode mode;
        mode.flags = c.flags;
        scene->setVisualMode(mode);
        frame();
        ASSERT_TRUE(scene->waterVisible()) << c.name;
        const std::vector<float> water = readDepth(scene->deferredRenderer()->waterDepth());
        const std::vector<float> ground = readSceneDepth();
        // West of the coast (u < 0.5) the sea, east of it the land; a margin keeps the tessellated coast out.
        int seaPixels = 0, landPixels = 0;
        for (double v : {0.47, 0.5, 0.53}) {
            for (double u : {0.46, 0.47, 0.48}) {
                const QPoint p = pixelOf(worldPoint(u, v));
                ASSERT_TRUE(QRect(QPoint(0, 0), scene->renderSize()).contains(p)) << c.name;
                if (c.water && c.flags != FrameModeBits::kWireframe) {
                    EXPECT_GT(depthAt(water, p), 0.0f) << c.name << " sea at " << p.x() << "," << p.y();
                }
                seaPixels += depthAt(water, p) > 0.0f;
            }
            for (double u : {0.52, 0.53, 0.54}) {
                const QPoint p = pixelOf(worldPoint(u, v, kLandMeters));
                EXPECT_EQ(depthAt(water, p), 0.0f) << c.name << " land at " << p.x() << "," << p.y();
                EXPECT_GT(depthAt(ground, p), 0.0f) << c.name << " terrain at " << p.x() << "," << p.y();
                landPixels += depthAt(water, p) > 0.0f;
            }
        }
        EXPECT_EQ(landPixels, 0) << c.name;
        if (!c.water) {
            EXPECT_EQ(seaPixels, 0) << c.name;
        } else if (c.flags != FrameModeBits::kWireframe) { // lines cross few of the sampled pixels
            EXPECT_GT(seaPixels, 0) << c.name;
        }
        if (c.water && c.flags == 0u) {
            // In the image the sea is darker than the bright land beside it.
            const QImage image = readImage();
            const auto grey = [&](const QPoint& p) { return qGray(image.pixel(p)); };
            const int sea = grey(pixelOf(worldPoint(0.44, 0.5)));
            const int land = grey(pixelOf(worldPoint(0.56, 0.5, kLandMeters)));
            EXPECT_LT(sea + 20, land) << "sea " << sea << " land " << land;
            image.scaled(scene->renderSize() * 4).save(QStringLiteral(VIEWER_BIN_DIR "/frame_water_coast.png"));
        }
        expectNoGLError(c.name);
    }
}

// The waves run once a frame on the scene's clock: the FFT results change from frame to frame, and not at all in
// plain-colour mode.
TEST_F(FrameWater, WavesMoveFromFrameToFrameUnlessThePlainColourStopsThem)
{
    placeTile();
    const auto waves = [&] {
        const int n = scene->waterRenderer()->parameters().fftSize;
        std::vector<float> texels(size_t(n * n * 4 * CWaterRenderer::FftLayerCount));
        gl()->glGetTextureImage(scene->waterRenderer()->fftArray(), 0, GL_RGBA, GL_FLOAT,
                                GLsizei(texels.size() * sizeof(float)), texels.data());
        return texels;
    };
    frame();
    const std::vector<float> first = waves();
    QThread::msleep(50);
    frame();
    EXPECT_NE(waves(), first);

    SVisualMode plain;
    plain.flags = 1u << 28;
    scene->setVisualMode(plain);
    frame();
    const std::vector<float> held = waves();
    QThread::msleep(50);
    frame();
    EXPECT_EQ(waves(), held);
    scene->setVisualMode(SVisualMode());
}

// Water sizes the renderer refuses leave the scene without water: the frames go on, the sea stays dry, and the
// skipped water passes are reported once, not every frame.
class FrameWaterRefused : public FrameSceneTest
{
protected:
    int fftSize() const override { return 12; }
};

TEST_F(FrameWaterRefused, FramesGoOnWithoutWaterAndSayItOnce)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    EXPECT_FALSE(scene->waterRenderer()->isInitialized());
    placeTile();
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_EQ(scene->framesDrawn(), 3u);
    EXPECT_EQ(log.count(QStringLiteral("the water simulation pass is skipped")), 1);
    EXPECT_EQ(log.count(QStringLiteral("the water surface pass is skipped")), 1);
    const std::vector<float> water = readDepth(scene->deferredRenderer()->waterDepth());
    EXPECT_EQ(depthAt(water, pixelOf(worldPoint(0.47, 0.5))), 0.0f);
    expectNoGLError("no water");
}
} // namespace

VIEWER_GL_TEST_MAIN()
