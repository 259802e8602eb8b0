// Label text drawn for real on the GL context: ink lands where the measuring says.

#include "app/CGLFontManager.h"
#include "app/GLCurrent.h"
#include "app/SFontBundle.h"
#include "geo/CGeoCamera2D.h"

#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <gtest/gtest.h>

#include "StubViewer.h"

#include <functional>
#include <memory>

namespace
{

constexpr int frameWidth = 320;
constexpr int frameHeight = 128;
// A power of two, so pixel to world conversion is exact in double: pixel 20 becomes 20 / 4096 =
// 0.0048828125.
constexpr double unitsPerPixel = 1.0 / 4096.0;

// A fixed camera: the world origin at the lower-left corner, 4096 pixels per world unit.
class FixedViewFontManager : public CGLFontManager
{
public:
    using CGLFontManager::CGLFontManager;
    // In degrees. The suite shares one manager, so a test that changes this must set it back to 0
    // before it ends.
    float rotation = 0.0f;

protected:
    // Stands in for the camera lookup, so labels are placed without a 2D camera in the viewer.
    // Returning true reports a usable view.
    bool viewport(STextViewport& v) const override
    {
        v.width = frameWidth;
        v.height = frameHeight;
        v.rotation = rotation;
        v.unitsPerPixel = unitsPerPixel;
        v.origin = QPointF(0.0, 0.0);
        return true;
    }
};

// Only scales and adds no origin. The result is a world position for the fixed view, whose origin
// is (0, 0); with any other camera it is an offset from that camera's origin.
QPointF worldAt(double px, double py)
{
    return QPointF(px * unitsPerPixel, py * unitsPerPixel);
}

// Bounding box of the pixels matching a predicate, with y counted upwards from the bottom row.
QRect inkBox(const QImage& image, const std::function<bool(QRgb)>& ink)
{
    // Starts as a null rectangle, and uniting with a null rectangle gives the other one. With no
    // matching pixel the result therefore stays empty, which the tests check before they measure.
    QRect box;
    // QImage counts rows from the top, so each row is flipped: in a 128 pixel high image, row 77
    // becomes y = 50. In the returned box top() is thus the lowest ink row and top() + height()
    // lies one past the highest.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (ink(image.pixel(x, y)))
                box |= QRect(x, image.height() - 1 - y, 1, 1);
    return box;
}

// Black at half coverage over white is about 127 per channel and does not count, so faint
// antialiased edges stay out of the box. Red or blue ink fails too, because one of its channels is
// high.
bool dark(QRgb c)
{
    return qRed(c) < 100 && qGreen(c) < 100 && qBlue(c) < 100;
}

class FontDraw : public ::testing::Test
{
protected:
    // A failed ASSERT only leaves this function. The manager is created last, so a null manager
    // tells SetUp() that an earlier step failed.
    static void SetUpTestSuite()
    {
        QSurfaceFormat format;
        format.setVersion(4, 5);
        format.setProfile(QSurfaceFormat::CompatibilityProfile);
        format.setOption(QSurfaceFormat::DeprecatedFunctions);
        context = new QOpenGLContext;
        context->setFormat(format);
        ASSERT_TRUE(context->create());
        surface = new QOffscreenSurface;
        // Uses the format the context really got, which may differ from the requested one, so that
        // the two can be made current together.
        surface->setFormat(context->format());
        surface->create();
        ASSERT_TRUE(context->makeCurrent(surface));
        // Gives null when the context cannot provide the 4.5 compatibility functions.
        functions = context->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
        ASSERT_NE(functions, nullptr);
        functions->initializeOpenGLFunctions();
        setCurrentGLFunctions(functions);
        // Needs the current context, so it comes after makeCurrent().
        fbo = new QOpenGLFramebufferObject(frameWidth, frameHeight);

        SFontBundle bundle;
        ASSERT_TRUE(bundle.readResource());
        manager = new FixedViewFontManager(bundle);
        manager->initialize(&viewer);
    }
    // GL objects go first, while the context is still current; the surface and the context follow.
    // The null checks cover a setup that stopped halfway.
    static void TearDownTestSuite()
    {
        if (manager) {
            EXPECT_EQ(manager->release(), -1);
        }
        delete manager;
        delete fbo;
        setCurrentGLFunctions(nullptr);
        if (context)
            context->doneCurrent();
        delete surface;
        delete context;
    }

    // Runs before each test, and some tests also call it midway to wipe the frame between two
    // drawings. The white background matters: the ink predicates tell text from background by
    // colour alone.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        fbo->bind();
        functions->glViewport(0, 0, frameWidth, frameHeight);
        functions->glClearColor(1, 1, 1, 1);
        functions->glClear(GL_COLOR_BUFFER_BIT);
        functions->glEnable(GL_BLEND);
        // Weights the text colour by its alpha, so partly covered edge pixels mix with what is
        // already in the frame.
        functions->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }

    static QImage frame()
    {
        functions->glFinish();
        return fbo->toImage();
    }

    // Takes the position in pixels from the lower-left corner. The white second colour vanishes
    // against the cleared frame, so by default only the black glyphs count as ink. For param 0 to
    // 10 a capital is about 2 * param + 7 pixels tall.
    static STextDrawParams params(double px, double py, int param)
    {
        STextDrawParams p;
        p.position = worldAt(px, py);
        p.param = param;
        p.textColor = Qt::black;
        p.secondColor = Qt::white;
        return p;
    }

    static StubViewer viewer;
    static QOpenGLContext* context;
    static QOffscreenSurface* surface;
    static QOpenGLFunctions_4_5_Compatibility* functions;
    static QOpenGLFramebufferObject* fbo;
    static FixedViewFontManager* manager;
};

StubViewer FontDraw::viewer;
QOpenGLContext* FontDraw::context = nullptr;
QOffscreenSurface* FontDraw::surface = nullptr;
QOpenGLFunctions_4_5_Compatibility* FontDraw::functions = nullptr;
QOpenGLFramebufferObject* FontDraw::fbo = nullptr;
FixedViewFontManager* FontDraw::manager = nullptr;

} // namespace

TEST_F(FontDraw, CyrillicLineInkWhereMeasured)
{
    const QString line = QString::fromUtf8(u8"Привет №7");
    const int param = 5; // capital height 17 pixels
    ASSERT_TRUE(manager->selectFont(7));
    const QSize size = manager->textSize(line, param);
    // Rules out the (-1, -1) error size and a uselessly narrow measure before the right edge is
    // compared with it.
    ASSERT_GT(size.width(), 60);

    manager->beginDraw();
    manager->drawText(line, params(20, 50, param));
    manager->endDraw();
    const QRect ink = inkBox(frame(), dark);

    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.left(), 20, 3);
    // QRect::right() is left + width - 1, so one is added to get the outer edge.
    EXPECT_NEAR(ink.right() + 1, 20 + size.width(), 4);
    EXPECT_NEAR(ink.top() + ink.height(), 50 + 17, 2); // capitals stand on the baseline
    EXPECT_NEAR(ink.top(), 50 - 5, 2);                 // the descender of the small "р"
}

TEST_F(FontDraw, HaloSurroundsTheGlyphs)
{
    ASSERT_TRUE(manager->selectFont(2));
    STextDrawParams p = params(40, 40, 10);
    p.secondColor = Qt::red;
    manager->beginDraw();
    manager->drawText(QString::fromUtf8(u8"Ж"), p);
    manager->endDraw();
    const QImage image = frame();
    const QRect glyph = inkBox(image, dark);
    // Pixels where black half covers red come out near (127, 0, 0) and match neither predicate, so
    // glyph and halo are measured separately.
    const QRect halo = inkBox(image, [](QRgb c) { return qRed(c) > 200 && qGreen(c) < 80 && qBlue(c) < 80; });
    ASSERT_FALSE(glyph.isEmpty());
    ASSERT_FALSE(halo.isEmpty());
    // Param 10 gives 2 * 10 + 7 = 27 rows.
    EXPECT_NEAR(glyph.height(), 27, 1);
    EXPECT_TRUE(halo.adjusted(-1, -1, 1, 1).contains(glyph));
    // The halo reaches one pixel further on each side, hence two more in width and height.
    EXPECT_NEAR(halo.width(), glyph.width() + 2, 1);
    EXPECT_NEAR(halo.height(), glyph.height() + 2, 1);
}

TEST_F(FontDraw, BoxLabelHasFrameWiderThanFill)
{
    ASSERT_TRUE(manager->selectFont(8));
    const QString line = QString::fromUtf8(u8"Мир");
    const QSize size = manager->textSize(line, 4);
    STextDrawParams p = params(100, 60, 4);
    p.background = false;
    p.secondColor = Qt::yellow;
    p.textColor = Qt::blue;
    manager->beginDraw();
    manager->drawText(line, p);
    manager->endDraw();
    const QImage image = frame();
    // Only pure yellow matches, which leaves out blended border pixels. The blue letters inside do
    // not disturb a bounding box.
    const QRect fill = inkBox(image, [](QRgb c) { return c == qRgb(255, 255, 0); });
    const QRect all = inkBox(image, [](QRgb c) { return c != qRgb(255, 255, 255); });
    ASSERT_FALSE(fill.isEmpty());
    // Fill from x - 3 to x + W + 3, frame 1.5 pixels further out on each side.
    EXPECT_NEAR(fill.left(), 100 - 3, 1);
    EXPECT_NEAR(fill.right() + 1, 100 + size.width() + 3, 1);
    EXPECT_NEAR(all.left(), 100 - 4.5, 1);
    EXPECT_NEAR(all.right() + 1, 100 + size.width() + 4.5, 1);
    // Twice the 1.5 pixel frame: 3 in all.
    EXPECT_NEAR(all.height() - fill.height(), 3, 1);
    EXPECT_NEAR(fill.height(), size.height(), 1);
}

TEST_F(FontDraw, LargeSizeIsRasterisedOnDemand)
{
    ASSERT_TRUE(manager->selectFont(15));
    manager->beginDraw();
    manager->drawText(QString::fromUtf8(u8"ЖI"), params(30, 30, 20));
    // A small size after the large one uses the font's own atlas again.
    manager->drawText("I", params(250, 30, 0));
    manager->endDraw();
    const QImage image = frame();
    // The cut at x = 200 keeps the two labels apart. Both parts keep the full height, so the
    // flipped y values remain valid.
    const QRect large = inkBox(image.copy(0, 0, 200, frameHeight), dark);
    const QRect small = inkBox(image.copy(200, 0, 120, frameHeight), dark);
    // Param 20 means 20 / 2 + 2 = 12 mm, which is about 45 pixels at 96 dpi.
    EXPECT_NEAR(large.height(), 45, 2);
    EXPECT_NEAR(large.top(), 30, 1);
    EXPECT_NEAR(small.height(), 7, 1);
}

// Glyphs of large sizes are kept across lines: a line drawn after others of its size shows the pixels it shows from
// a fresh manager, also once the size's atlas has filled up and started again.
TEST_F(FontDraw, KeptLargeGlyphsDrawTheSamePixels)
{
    const auto drawLine = [](FixedViewFontManager& m, const QString& line, int param) {
        EXPECT_TRUE(m.selectFont(15));
        m.beginDraw();
        m.drawText(line, params(10, 40, param));
        m.endDraw();
    };
    const auto clear = [] {
        functions->glClearColor(1, 1, 1, 1);
        functions->glClear(GL_COLOR_BUFFER_BIT);
    };
    const struct
    {
        int param;
        // At param 60 the first three lines bring 24 different letters, over twice what the atlas
        // holds, so it has to start again before the compared line is drawn.
        QStringList before; // lines drawn first at that size
    } cases[] = {
        {20, {QStringLiteral("Волга"), QStringLiteral("Жук 12"), QStringLiteral("abc")}},
        {60,
         {QStringLiteral("ABCDEFGH"), QStringLiteral("IJKLMNOP"), QStringLiteral("QRSTUVWX"),
          QStringLiteral("Жук")}}, // about ten glyphs with halos fill the atlas at this size
    };
    const QString line = QStringLiteral("Жук");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        SFontBundle bundle;
        ASSERT_TRUE(bundle.readResource());
        // Its first line at this size is the compared one, so the expected pixels come from glyphs
        // with no earlier lines behind them.
        FixedViewFontManager fresh(bundle);
        fresh.initialize(&viewer);
        clear();
        drawLine(fresh, line, c.param);
        const QImage expected = frame();
        fresh.release();

        for (const QString& other : c.before)
            drawLine(*manager, other, c.param);
        // Removes the earlier lines from the frame, so only the glyphs kept in the manager can
        // affect the result.
        clear();
        drawLine(*manager, line, c.param);
        const QImage kept = frame();
        EXPECT_EQ(kept, expected);
        // Two blank frames would also be equal; this makes sure something was drawn.
        EXPECT_TRUE(inkBox(kept, dark).isValid());
    }
}

TEST_F(FontDraw, TextAlongPathFollowsTheChord)
{
    ASSERT_TRUE(manager->selectFont(7));
    const QString text = QString::fromUtf8(u8"Волга");
    const QSize size = manager->textSize(text, 6);
    STextDrawParams p = params(0, 0, 6);

    // Horizontal, centred at the middle of the path.
    QVector<QPointF> path = {worldAt(40, 40), worldAt(100, 40), worldAt(280, 40)};
    manager->beginDraw();
    manager->drawTextAlongPath(text, p, path, 0.5f);
    manager->endDraw();
    QRect ink = inkBox(frame(), dark);
    ASSERT_FALSE(ink.isEmpty());
    // The chord runs from x = 40 to 280, so fraction 0.5 puts the text centre at 160.
    EXPECT_NEAR((ink.left() + ink.right() + 1) / 2.0, 160, 3);
    EXPECT_NEAR(ink.width(), size.width(), 4);
    EXPECT_NEAR(ink.top(), 40, 3); // no descenders: the ink stands on the path

    // An interior point that projects backwards onto the chord: every glyph still finds its segment.
    SetUp();
    // The third point, x = 120, lies behind the second, x = 180, while the ends and so the chord
    // stay as before.
    path = {worldAt(40, 40), worldAt(180, 40), worldAt(120, 40), worldAt(280, 40)};
    manager->beginDraw();
    manager->drawTextAlongPath(text, p, path, 0.5f);
    manager->endDraw();
    ink = inkBox(frame(), dark);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GE(ink.left(), 40);
    EXPECT_LE(ink.right(), 280);
    EXPECT_NEAR(ink.top(), 40, 3);

    // Upwards: the line turns to read bottom to top.
    SetUp();
    path = {worldAt(160, 10), worldAt(160, 120)};
    manager->beginDraw();
    manager->drawTextAlongPath(text, p, path, 0.5f);
    // Degenerate paths draw nothing.
    manager->drawTextAlongPath(text, p, {worldAt(10, 10)}, 0.5f);
    // Both points coincide, so the chord has no length and no direction.
    manager->drawTextAlongPath(text, p, {worldAt(10, 10), worldAt(10, 10)}, 0.5f);
    manager->endDraw();
    ink = inkBox(frame(), dark);
    EXPECT_NEAR(ink.height(), size.width(), 4);
    // Also checks the degenerate calls: ink near x = 10 would stretch the box to about 150 pixels,
    // as the upright line stands at x = 160.
    EXPECT_LT(ink.width(), 25);
    EXPECT_NEAR((ink.top() + ink.bottom() + 1) / 2.0, 65, 3);
}

TEST_F(FontDraw, MapRotationTurnsTheLabelAboutTheViewCentre)
{
    ASSERT_TRUE(manager->selectFont(7));
    const QString line = QString::fromUtf8(u8"Юг");
    const QSize size = manager->textSize(line, 2); // capital height 11
    manager->rotation = 90.0f;
    manager->beginDraw();
    // The anchor is the view centre, (160, 64), the point that the rotation leaves in place.
    manager->drawText(line, params(frameWidth / 2, frameHeight / 2, 2));
    manager->endDraw();
    manager->rotation = 0.0f;
    const QRect ink = inkBox(frame(), dark);
    ASSERT_FALSE(ink.isEmpty());
    // A quarter turn: the line runs down from the centre, the capitals stand to its right.
    EXPECT_NEAR(ink.top() + ink.height(), frameHeight / 2, 3);
    // The turn swaps the axes: the measured width shows up as ink height, and the capital height
    // of 11 as ink width.
    EXPECT_NEAR(ink.height(), size.width(), 4);
    EXPECT_NEAR(ink.left(), frameWidth / 2, 2);
    EXPECT_NEAR(ink.width(), 11, 1);
}

TEST_F(FontDraw, PlacesTextWithTheViewsCamera)
{
    // The plain manager takes viewport, scale, origin and rotation from the view's 2D camera.
    CGeoCamera2D camera;
    camera.setViewport(0, 0, frameWidth, frameHeight);
    camera.setUnitsPerPixel(unitsPerPixel); // zoom 4
    // A nonzero origin makes the test notice if it is ignored: 0.25 units are 1024 pixels, far
    // outside the 320 pixel frame.
    camera.setOrigin(QPointF(0.25, 0.5));
    StubViewer view;
    view.cameraObject = &camera;
    SFontBundle bundle;
    ASSERT_TRUE(bundle.readResource());
    CGLFontManager plain(bundle);
    plain.initialize(&view);
    ASSERT_TRUE(plain.selectFont(7));
    const QString line = QString::fromUtf8(u8"Дом");
    const QSize size = plain.textSize(line, 5);

    STextDrawParams p = params(0, 0, 5);
    // The origin is added so that the label is expected at pixel (40, 30) of the frame.
    p.position = camera.origin() + worldAt(40, 30);
    plain.beginDraw();
    plain.drawText(line, p);
    plain.endDraw();
    const QRect ink = inkBox(frame(), dark);
    plain.release();

    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.left(), 40, 3);
    EXPECT_NEAR(ink.right() + 1, 40 + size.width(), 4);
    EXPECT_NEAR(ink.top() + ink.height(), 30 + 17, 2);

    // Without a 2D camera nothing is drawn.
    view.cameraObject = nullptr;
    // Wipes the previous label, which would otherwise count as ink in the check for an empty
    // frame.
    SetUp();
    CGLFontManager blind(bundle);
    blind.initialize(&view);
    // The font is still selected without a camera, so a missing font cannot be the reason for the
    // empty frame.
    ASSERT_TRUE(blind.selectFont(7));
    blind.beginDraw();
    blind.drawText(line, p);
    blind.endDraw();
    EXPECT_TRUE(inkBox(frame(), dark).isEmpty());
    blind.release();
}

int main(int argc, char** argv)
{
    // Qt needs the application object before the offscreen surface and the context are created. It
    // outlives the whole run, including the suite teardown.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
