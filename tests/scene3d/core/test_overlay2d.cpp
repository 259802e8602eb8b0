// The 2D overlay output: a host scene's items drawn per viewport into targets three times the viewport's size, and
// over the 3D image into one multisampled target composited onto the image; read back to see where marks land.

#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "scene3d/core/COverlay2D.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// A host scene that draws, for every item, a square of its 2D units with fixed-function GL: from (x0, y0) to
// (x1, y1) in the colour of the item.
class SquareScene : public IOverlayScene2D
{
public:
    struct Square
    {
        double x0, y0, x1, y1;
        QColor colour;
    };

    void setMatrices(const Matrix4x4D& p, const Matrix4x4D& v) override
    {
        projection = p;
        view = v;
        ++matrixCalls;
    }
    void setPixelsPerUnit(double x, double y) override { pixelsPerUnit = QPointF(x, y); }
    void initialize(const QPair<double, double>& size, QOpenGLFunctions_4_5_Compatibility* gl) override
    {
        initSize = size;
        initGL = gl;
    }
    float valueForId(int) override { return 0.5f; }
    QList<SOverlayItem> itemsForId(int id) override
    {
        askedId = id;
        return items;
    }
    void drawItem(int id, quint16 item) override
    {
        drawn << qMakePair(id, item);
        QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
        gl->glMatrixMode(GL_PROJECTION);
        gl->glLoadMatrixd(projection.constData());
        gl->glMatrixMode(GL_MODELVIEW);
        gl->glLoadMatrixd(view.constData());
        const Square& s = squares.value(item);
        gl->glColor4f(s.colour.redF(), s.colour.greenF(), s.colour.blueF(), 1.0f);
        gl->glBegin(GL_QUADS);
        gl->glVertex2d(s.x0, s.y0);
        gl->glVertex2d(s.x1, s.y0);
        gl->glVertex2d(s.x1, s.y1);
        gl->glVertex2d(s.x0, s.y1);
        gl->glEnd();
        gl->glMatrixMode(GL_PROJECTION);
        gl->glLoadIdentity();
        gl->glMatrixMode(GL_MODELVIEW);
        gl->glLoadIdentity();
    }

    QList<SOverlayItem> items;
    QHash<quint16, Square> squares;
    Matrix4x4D projection;
    Matrix4x4D view;
    QPointF pixelsPerUnit;
    QPair<double, double> initSize;
    QOpenGLFunctions_4_5_Compatibility* initGL = nullptr;
    int askedId = -1;
    int matrixCalls = 0;
    QList<QPair<int, quint16>> drawn;
};

class Overlay2DGL : public GLTest
{};

// A texture's pixel (bottom-left origin) as 0xAARRGGBB.
QRgb texel(GLuint texture, int x, int y)
{
    uchar p[4] = {0, 0, 0, 0};
    currentGLFunctions()->glGetTextureSubImage(texture, 0, x, y, 0, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 4, p);
    return qRgba(p[0], p[1], p[2], p[3]);
}

QSize textureSize(GLuint texture)
{
    GLint w = 0;
    GLint h = 0;
    currentGLFunctions()->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &w);
    currentGLFunctions()->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_HEIGHT, &h);
    return QSize(w, h);
}

TEST_F(Overlay2DGL, EachViewportGroupGetsATargetThreeTimesItsSizeWithItsItemsInPlace)
{
    SquareScene host;
    // Two items share the first rectangle, one has a rectangle of the same size elsewhere.
    host.items = {{1, QRectF(10, 20, 100, 50)}, {2, QRectF(10, 20, 100, 50)}, {3, QRectF(500, 0, 100, 50)}};
    // Item 1 fills the lower-left quarter of its rectangle, item 2 the upper-right one; item 3 the left half.
    host.squares[1] = {10, 20, 60, 45, Qt::red};
    host.squares[2] = {60, 45, 110, 70, Qt::green};
    host.squares[3] = {500, 0, 550, 50, Qt::blue};
    COverlay2D overlay(&host, 42);
    overlay.initialize();
    EXPECT_EQ(host.initSize, qMakePair(128.0, 128.0));
    EXPECT_NE(host.initGL, nullptr);

    const QList<SOverlayViewport> viewports = overlay.renderPerViewport();
    EXPECT_FALSE(overlay.isMultisampled());
    EXPECT_EQ(host.askedId, 42);
    ASSERT_EQ(viewports.size(), 2);
    EXPECT_EQ(viewports[0].rect, QRectF(10, 20, 100, 50));
    EXPECT_EQ(viewports[1].rect, QRectF(500, 0, 100, 50));
    EXPECT_NE(viewports[0].texture, viewports[1].texture); // equal sizes, two targets
    EXPECT_EQ(textureSize(viewports[0].texture), QSize(300, 150));
    EXPECT_EQ(textureSize(viewports[1].texture), QSize(300, 150));
    EXPECT_EQ((QList<QPair<int, quint16>>{{42, 1}, {42, 2}, {42, 3}}), host.drawn);
    EXPECT_DOUBLE_EQ(host.pixelsPerUnit.x(), 3.0);
    EXPECT_DOUBLE_EQ(host.pixelsPerUnit.y(), 3.0);

    // The result is an sRGB view of the colour: full red and green stay full.
    EXPECT_EQ(texel(viewports[0].texture, 10, 10), qRgba(255, 0, 0, 255));   // lower left
    EXPECT_EQ(texel(viewports[0].texture, 290, 140), qRgba(0, 255, 0, 255)); // upper right
    EXPECT_EQ(texel(viewports[0].texture, 290, 10), qRgba(0, 0, 0, 0));      // lower right: clear
    EXPECT_EQ(texel(viewports[1].texture, 10, 140), qRgba(0, 0, 255, 255));  // left half
    EXPECT_EQ(texel(viewports[1].texture, 290, 140), qRgba(0, 0, 0, 0));
    expectNoGLError("per viewport");

    // The next frame with one group keeps one of the targets and releases the other.
    host.items = {{1, QRectF(10, 20, 100, 50)}};
    const GLuint kept = viewports[0].texture;
    const QList<SOverlayViewport> next = overlay.renderPerViewport();
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(overlay.targets().size(), 1u);
    EXPECT_TRUE(next[0].texture == kept || next[0].texture == viewports[1].texture);
    overlay.release();
    EXPECT_TRUE(overlay.targets().empty());
    expectNoGLError("release");
}

TEST_F(Overlay2DGL, OverTheImageItemsArePlacedByTheirAnglesAndCompositedIntoTheRectangle)
{
    GLOffscreenTarget image(96, 64);
    gl()->glClearColor(0.0f, 0.0f, 1.0f, 1.0f); // the 3D image: blue
    gl()->glClear(GL_COLOR_BUFFER_BIT);

    SquareScene host;
    // Straight ahead (angles 0, 0): a square from the 2D origin up and to the right.
    host.items = {{5, QRectF(0, 0, 1, 1)}};
    host.squares[5] = {0.0, 0.0, 3.0, 3.0, Qt::white};
    COverlay2D overlay(&host, 1);
    overlay.initialize();

    // A symmetric perspective of 60 x 40 degrees; the overlay takes the same angles.
    const double fx = 1.0 / std::tan(M_PI / 6.0);
    const double fy = 1.0 / std::tan(M_PI / 9.0);
    double p[16] = {};
    p[0] = fx;
    p[5] = fy;
    p[10] = -1.0;
    p[11] = -1.0;
    p[14] = -0.1;
    const Matrix4x4D projection(p);
    overlay.renderOverImage(image.framebuffer(), QRect(0, 0, 96, 64), projection, float(M_PI / 3.0),
                            float(2.0 * M_PI / 9.0));
    ASSERT_TRUE(overlay.isMultisampled());
    ASSERT_EQ(overlay.targets().size(), 1u);
    EXPECT_EQ(overlay.targets()[0]->width, 96);
    EXPECT_LE(overlay.targets()[0]->samples, 4); // 6 asked for, clamped to the context's limit
    EXPECT_GE(overlay.targets()[0]->samples, 1);
    GLint maxSamples = 0;
    gl()->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    EXPECT_EQ(overlay.targets()[0]->samples, std::min(6, int(maxSamples)));

    // The square starts at the image centre and reaches up and to the right; the rest of the image is untouched.
    image.bind();
    EXPECT_EQ(image.pixel(50, 34), qRgba(255, 255, 255, 255));
    EXPECT_EQ(image.pixel(44, 28), qRgba(0, 0, 255, 255)); // below left of the centre
    EXPECT_EQ(image.pixel(2, 2), qRgba(0, 0, 255, 255));
    EXPECT_EQ(image.pixel(93, 61), qRgba(0, 0, 255, 255));

    // An inverted rectangle draws nothing; another image size replaces the target.
    host.drawn.clear();
    overlay.renderOverImage(image.framebuffer(), QRect(QPoint(10, 10), QPoint(5, 5)), projection, 1.0f, 1.0f);
    EXPECT_TRUE(host.drawn.isEmpty());
    overlay.renderOverImage(image.framebuffer(), QRect(0, 0, 48, 32), projection, float(M_PI / 3.0),
                            float(2.0 * M_PI / 9.0));
    ASSERT_EQ(overlay.targets().size(), 1u);
    EXPECT_EQ(overlay.targets()[0]->width, 48);
    overlay.release();
    expectNoGLError("over the image");
}

} // namespace

VIEWER_GL_TEST_MAIN()
