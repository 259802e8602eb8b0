// The warp output on llvmpipe: the default channel reproduces the scene image (orientation shown by marks in known
// corners), the output gamma, corner darkening and edge blending, the warp target's lifetime, indication windows,
// and refused channels.
#include "GLTestFixture.h"

#include "net/SWarpChannel.h"
#include "render/warp/CWarpRenderer.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <vector>

namespace
{
constexpr int kSize = 64;

double srgbToLinear(double s)
{
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

class WarpGL : public GLTest
{
protected:
    // An sRGB scene image, top row first in `rows`: mid grey with a red block in the top-left corner and a blue one
    // in the bottom-right corner (8 x 8 each).
    GLuint sceneImage(QRgb fill = qRgb(128, 128, 128), bool marks = true)
    {
        std::vector<quint8> pixels(size_t(kSize) * kSize * 4);
        for (int y = 0; y < kSize; ++y)     // GL rows: y = 0 is the bottom
            for (int x = 0; x < kSize; ++x) {
                QRgb c = fill;
                if (marks && x < 8 && y >= kSize - 8)
                    c = qRgb(255, 0, 0);
                if (marks && x >= kSize - 8 && y < 8)
                    c = qRgb(0, 0, 255);
                quint8* p = &pixels[(size_t(y) * kSize + x) * 4];
                p[0] = quint8(qRed(c));
                p[1] = quint8(qGreen(c));
                p[2] = quint8(qBlue(c));
                p[3] = 255;
            }
        GLuint t = 0;
        gl()->glCreateTextures(GL_TEXTURE_2D, 1, &t);
        gl()->glTextureStorage2D(t, 1, GL_SRGB8_ALPHA8, kSize, kSize);
        gl()->glTextureSubImage2D(t, 0, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        gl()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textures.push_back(t);
        return t;
    }

    void TearDown() override
    {
        if (!textures.empty())
            gl()->glDeleteTextures(GLsizei(textures.size()), textures.data());
    }

    static SWarpChannel linearChannel()
    {
        SWarpChannel c;
        for (float& g : c.gammaPower)
            g = 1.0f;
        return c;
    }

    // Warps the image through the channel into a fresh 64 x 64 target and returns it (GL order, (0, 0) bottom-left).
    QImage warped(CWarpRenderer& renderer, GLuint image, GLOffscreenTarget& target)
    {
        renderer.renderWarp(QRect(0, 0, kSize, kSize), image);
        renderer.present(target.framebuffer(), QRect(0, 0, kSize, kSize));
        expectNoGLError("warp");
        return target.readImage();
    }

    std::vector<GLuint> textures;
};

struct Ready
{
    CWarpRenderer renderer;
    explicit Ready(const SWarpChannel& c)
    {
        EXPECT_TRUE(renderer.initialize());
        EXPECT_TRUE(renderer.setChannel(c));
    }
    ~Ready() { renderer.releaseGL(); }
};
} // namespace

TEST_F(WarpGL, DefaultChannelReproducesTheSceneImage)
{
    // The default output gamma of 2.2 writes the linear image back close to its sRGB bytes.
    Ready r{SWarpChannel()};
    GLOffscreenTarget target(kSize, kSize);
    const QImage out = warped(r.renderer, sceneImage(), target); // top row first
    const int grey = qRound(255.0 * std::pow(srgbToLinear(128 / 255.0), 1.0 / 2.2));
    if (qEnvironmentVariableIsSet("WARP_TEST_DUMP"))
        out.save(QString::fromLocal8Bit(qgetenv("WARP_TEST_DUMP")));
    // The marks stay in their corners.
    EXPECT_EQ(out.pixel(2, 2), qRgb(255, 0, 0));
    EXPECT_EQ(out.pixel(kSize - 3, kSize - 3), qRgb(0, 0, 255));
    // Elsewhere the image is the same within resampling: at most a pixel's shift at the marks' borders.
    int differing = 0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const bool nearMark = (x < 10 && y < 10) || (x >= kSize - 10 && y >= kSize - 10);
            const QRgb c = out.pixel(x, y);
            if (!nearMark) {
                ASSERT_NEAR(qRed(c), grey, 1) << x << "," << y;
                ASSERT_NEAR(qGreen(c), grey, 1) << x << "," << y;
                ASSERT_NEAR(qBlue(c), grey, 1) << x << "," << y;
            }
            const QRgb expected =
                x < 8 && y < 8 ? qRgb(255, 0, 0) : x >= kSize - 8 && y >= kSize - 8 ? qRgb(0, 0, 255) : qRgb(grey, grey, grey);
            if (std::abs(qRed(c) - qRed(expected)) > 24 || std::abs(qBlue(c) - qBlue(expected)) > 24)
                ++differing;
        }
    EXPECT_LE(differing, 2 * 2 * 9); // the marks' inner borders, one pixel wide at most
    EXPECT_EQ(r.renderer.targetAllocations(), 1);
}

TEST_F(WarpGL, OutputGammaAndBrightness)
{
    struct Case { int level; float gamma; float brightness; } cases[] = {
        {128, 2.2f, 1.0f}, {64, 2.2f, 1.0f}, {200, 2.2f, 1.0f}, {128, 1.0f, 0.5f}, {255, 1.8f, 0.8f}};
    for (const Case& k : cases) {
        SWarpChannel c;
        for (int i = 0; i < 3; ++i) {
            c.gammaPower[i] = k.gamma;
            c.brightness[i] = k.brightness;
        }
        Ready r(c);
        GLOffscreenTarget target(kSize, kSize);
        const QImage out = warped(r.renderer, sceneImage(qRgb(k.level, k.level, k.level), false), target);
        const double expected = 255.0 * std::pow(srgbToLinear(k.level / 255.0) * k.brightness, 1.0 / k.gamma);
        for (const QPoint& p : {QPoint(0, 0), QPoint(32, 32), QPoint(63, 10)})
            EXPECT_NEAR(qGreen(out.pixel(p)), expected, 2.0) << k.level << " " << k.gamma << " " << k.brightness;
    }
}

TEST_F(WarpGL, CornerAndEdgeBlendsDarkenTheirSideOnly)
{
    SWarpChannel c = linearChannel();
    c.cornerBrightness[0] = 0.0; // top-left fully dark at the corner
    c.cornerPower[0] = 1.0;
    SWarpEdge& right = c.edges[SWarpChannel::Right];
    right.enabled = true;
    right.count = 3;
    for (float& g : right.gamma)
        g = 1.0f;
    right.curveA = {QPointF(0.75, 1.0), QPointF(0.75, 0.5), QPointF(0.75, 0.0)}; // full image left of 3/4
    right.curveB = {QPointF(0.875, 1.0), QPointF(0.875, 0.5), QPointF(0.875, 0.0)}; // black right of 7/8
    Ready r(c);
    GLOffscreenTarget target(kSize, kSize);
    const QImage out = warped(r.renderer, sceneImage(qRgb(255, 255, 255), false), target);
    EXPECT_LE(qGreen(out.pixel(0, 0)), 8);                        // the dark corner
    EXPECT_LT(qGreen(out.pixel(12, 12)), qGreen(out.pixel(24, 24))); // fading out from it
    EXPECT_GE(qGreen(out.pixel(0, kSize - 1)), 250);               // the other corners untouched
    EXPECT_GE(qGreen(out.pixel(40, 58)), 250);
    // The right edge band along the bottom rows (out of the corner's reach): full, ramp, black.
    EXPECT_GE(qGreen(out.pixel(44, 58)), 250);
    const int mid = qGreen(out.pixel(52, 58));
    EXPECT_GT(mid, 40);
    EXPECT_LT(mid, 215);
    EXPECT_LE(qGreen(out.pixel(58, 58)), 2);
    EXPECT_LE(qGreen(out.pixel(63, 20)), 2);
}

TEST_F(WarpGL, TheWarpTargetFollowsTheOutputSize)
{
    Ready r(linearChannel());
    const GLuint image = sceneImage();
    GLOffscreenTarget target(kSize, kSize);
    gl()->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl()->glClear(GL_COLOR_BUFFER_BIT);
    r.renderer.renderWarp(QRect(0, 0, 64, 64), image);
    r.renderer.renderWarp(QRect(0, 0, 64, 64), image);
    EXPECT_EQ(r.renderer.targetAllocations(), 1);
    r.renderer.renderWarp(QRect(QPoint(0, 0), QPoint(47, 31)), image); // inclusive corners: 48 x 32
    EXPECT_EQ(r.renderer.targetAllocations(), 2);
    EXPECT_EQ(r.renderer.targetWidth(), 48);
    EXPECT_EQ(r.renderer.targetHeight(), 32);
    r.renderer.present(target.framebuffer(), QRect(8, 16, 48, 32));
    const QImage out = target.readImage();
    EXPECT_EQ(out.pixel(0, 0), qRgb(0, 0, 0)); // outside the rectangle nothing is written
    // The rectangle's top-left is GL (8, 47): the red mark.
    EXPECT_EQ(out.pixel(9, kSize - 1 - 46), qRgb(255, 0, 0));
    expectNoGLError("resize");
}

TEST_F(WarpGL, IndicationWindowsShowInTheirAngularBoxOnly)
{
    Ready r(linearChannel());
    const GLuint image = sceneImage(qRgb(0, 0, 0), false);
    const GLuint white = sceneImage(qRgb(255, 255, 255), false);
    GLOffscreenTarget target(kSize, kSize);
    // A 20 x 20 degree box right of centre (tenths of a degree), and one wholly behind the view.
    const QList<SWarpWindow> windows = {{QRectF(0, -100, 200, 200), white}, {QRectF(1700, -100, 200, 200), white}};
    r.renderer.renderWarp(QRect(0, 0, kSize, kSize), image);
    r.renderer.renderIndication(windows, 1.0f);
    r.renderer.present(target.framebuffer(), QRect(0, 0, kSize, kSize));
    const QImage out = target.readImage();
    // tan(30 degrees) spans 32 pixels: the box is x in [0, tan 20] right of centre, about 32..52, y about +-20.
    EXPECT_GE(qGreen(out.pixel(42, 32)), 250);
    EXPECT_LE(qGreen(out.pixel(20, 32)), 2); // left of centre: outside
    EXPECT_LE(qGreen(out.pixel(42, 2)), 2);  // above the box
    EXPECT_LE(qGreen(out.pixel(60, 32)), 2); // right of the box
    // Nothing at all with brightness 0.
    r.renderer.renderWarp(QRect(0, 0, kSize, kSize), image);
    r.renderer.renderIndication(windows, 0.0f);
    r.renderer.present(target.framebuffer(), QRect(0, 0, kSize, kSize));
    EXPECT_LE(qGreen(target.readImage().pixel(42, 32)), 2);
    expectNoGLError("indication");
}

TEST_F(WarpGL, ARefusedChannelLeavesTheRendererAsItWas)
{
    LogCapture log;
    CWarpRenderer fresh;
    ASSERT_TRUE(fresh.initialize());
    SWarpChannel bad;
    bad.columns = 1;
    EXPECT_FALSE(fresh.setChannel(bad));
    EXPECT_FALSE(fresh.isReady());
    EXPECT_EQ(log.count(QStringLiteral("warp channel refused")), 1);

    // A refused channel after a good one keeps the good one on screen.
    ASSERT_TRUE(fresh.setChannel(linearChannel()));
    SWarpChannel wide = linearChannel();
    wide.left = 90.0;
    EXPECT_FALSE(fresh.setChannel(wide));
    EXPECT_TRUE(fresh.isReady());
    GLOffscreenTarget target(kSize, kSize);
    EXPECT_EQ(warped(fresh, sceneImage(), target).pixel(2, 2), qRgb(255, 0, 0));

    // Without programs the renderer is never ready.
    CWarpRenderer unbuilt;
    EXPECT_FALSE(unbuilt.setChannel(linearChannel()));
    EXPECT_FALSE(unbuilt.isReady());
    fresh.releaseGL();
}

VIEWER_GL_TEST_MAIN()
