// The distance ruler of the 2D view: distance texts, the geodesic distance and azimuth, and its drawing.
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "geo/CGeoCamera2D.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "geo/Geodesic.h"
#include "view2d/CRuler.h"

#include <gtest/gtest.h>

#include "StubViewer.h"

#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSurfaceFormat>

#include <cmath>
#include <memory>

namespace
{
constexpr double kDeg = geo::kPi / 180.0;

CGeoProjection mercatorPlane()
{
    CGeoProjection p;
    p.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 0.0);
    return p;
}

QPointF mapPointDeg(const CGeoProjection& p, double latDeg, double lonDeg)
{
    return p.forward(QPointF(latDeg * kDeg, lonDeg * kDeg));
}

double dms(int d, int m, double s)
{
    const double v = std::abs(d) + m / 60.0 + s / 3600.0;
    return d < 0 ? -v : v;
}
} // namespace

TEST(RulerText, FormatDistance)
{
    // Independent of the system locale: a point as separator, no group separators.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Case
    {
        double metres;
        const char* text;
    } cases[] = {
        {0.0, "0.00 см"},      {0.5, "50.00 см"},   {0.999, "99.90 см"},       {1.0, "1.00 м"},
        {999.994, "999.99 м"}, {1000.0, "1.00 км"}, {1234567.0, "1234.57 км"}, {20003931.46, "20003.93 км"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatDistance(c.metres), QString::fromUtf8(c.text)) << c.metres;
    QLocale::setDefault(QLocale::c());
}

TEST(Ruler, StateDistanceAndLabel)
{
    const CGeoProjection projection = mercatorPlane();
    CRuler ruler(&projection);
    EXPECT_FALSE(ruler.isActive());
    EXPECT_EQ(ruler.points(), qMakePair(QPointF(), QPointF()));
    EXPECT_EQ(ruler.azimuth(), 0.0f);
    EXPECT_EQ(ruler.mapLength(), 0.0);

    // Start equals end.
    ruler.setStartPoint(mapPointDeg(projection, 55.75, 37.62));
    ruler.setEndPoint(mapPointDeg(projection, 55.75, 37.62));
    ruler.setActive(true);
    EXPECT_TRUE(ruler.isActive());
    EXPECT_EQ(distanceLabelText(ruler.distance(), ruler.azimuth()), QString::fromUtf8("Расстояние: 0.00 см, 0°"));

    // Straight north along the meridian from the equator: one degree of latitude on WGS 84, azimuth 0.
    ruler.setStartPoint(mapPointDeg(projection, 0.0, 10.0));
    ruler.setEndPoint(mapPointDeg(projection, 1.0, 10.0));
    const double north = ruler.distance();
    EXPECT_NEAR(north, 110574.389, 1e-3);
    EXPECT_EQ(ruler.azimuth(), 0.0f);
    EXPECT_EQ(distanceLabelText(north, ruler.azimuth()), QString::fromUtf8("Расстояние: 110.57 км, 0°"));

    // A published geodesic on WGS 84 (Flinders Peak to Buninyong): 54972.271 m, initial azimuth 306 52 05.37.
    ruler.setStartPoint(mapPointDeg(projection, dms(-37, 57, 3.72030), dms(144, 25, 29.52440)));
    ruler.setEndPoint(mapPointDeg(projection, dms(-37, 39, 10.15610), dms(143, 55, 35.38390)));
    EXPECT_NEAR(ruler.distance(), 54972.271, 1e-3);
    EXPECT_NEAR(ruler.azimuth(), dms(306, 52, 5.37), 1e-4);
    EXPECT_EQ(distanceLabelText(54972.271, float(dms(306, 52, 5.37))),
              QString::fromUtf8("Расстояние: 54.97 км, 306.868°"));

    // Nearly antipodal points, where the ellipsoidal iteration does not settle: still a finite distance and
    // azimuth (the great-circle values).
    ruler.setStartPoint(mapPointDeg(projection, 0.0, 0.0));
    ruler.setEndPoint(mapPointDeg(projection, 0.5, 179.7));
    const double antipodal = ruler.distance();
    EXPECT_NEAR(antipodal, sphericalInverse(0.0, 0.0, 0.5 * kDeg, 179.7 * kDeg), 1.0);
    EXPECT_GT(antipodal, 19.9e6);
    EXPECT_TRUE(std::isfinite(ruler.azimuth()));

    // Map length: plain plane distance.
    ruler.setStartPoint(QPointF(0.1, 0.2));
    ruler.setEndPoint(QPointF(0.4, 0.6));
    EXPECT_NEAR(ruler.mapLength(), 0.5, 1e-15);
    EXPECT_EQ(ruler.points(), qMakePair(QPointF(0.1, 0.2), QPointF(0.4, 0.6)));
}

namespace
{
// A view for the ruler: a camera and an offscreen framebuffer as its output.
class TestView : public StubViewer, public IContextProvider
{
public:
    TestView() { cameraObject = &mapCamera; }
    TestView(const TestView&) = delete;
    TestView& operator=(const TestView&) = delete;

    CGeoCamera2D mapCamera;
    QOpenGLFramebufferObject* fbo = nullptr;

    void bindOutputFramebuffer() override
    {
        currentGLFunctions()->glBindFramebuffer(GL_FRAMEBUFFER, outputFramebuffer());
    }
    GLuint outputFramebuffer() const override { return fbo->handle(); }
};
} // namespace

TEST(RulerDraw, LineAndEndPointsOnTheMap)
{
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QOpenGLContext context;
    context.setFormat(format);
    ASSERT_TRUE(context.create());
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    auto* gl = context.versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    ASSERT_NE(gl, nullptr);
    ASSERT_TRUE(gl->initializeOpenGLFunctions());
    setCurrentGLFunctions(gl);

    const int size = 64;
    QOpenGLFramebufferObject fbo(size, size);
    TestView view;
    view.fbo = &fbo;
    view.mapCamera.setViewport(0, 0, size, size);
    view.mapCamera.setUnitsPerPixel(std::pow(2.0, -12.0));
    view.mapCamera.setCenter(QPointF(0.55, 0.6));

    const CGeoProjection projection = mercatorPlane();
    CRuler ruler(&projection);
    // No provider yet: drawing does nothing (and does not crash).
    ruler.draw();
    ruler.setContextProvider(&view);
    // From the centre of pixel column 12 to column 52, both on row 40 from the bottom.
    const double upp = view.mapCamera.unitsPerPixel();
    const QPointF origin = view.mapCamera.origin();
    ruler.setStartPoint(origin + QPointF(12.5 * upp, 40.5 * upp));
    ruler.setEndPoint(origin + QPointF(52.5 * upp, 40.5 * upp));
    ruler.setActive(true);

    fbo.bind();
    gl->glViewport(0, 0, size, size);
    gl->glClearColor(1, 1, 1, 1);
    gl->glClear(GL_COLOR_BUFFER_BIT);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ruler.draw(); // binds the view's output framebuffer itself
    gl->glFinish();

    const QImage image = fbo.toImage(); // top row first
    const auto pixel = [&](int x, int yFromBottom) { return image.pixelColor(x, size - 1 - yFromBottom); };
    EXPECT_EQ(pixel(12, 40), QColor(255, 0, 0)) << "start point";
    EXPECT_EQ(pixel(52, 40), QColor(0, 255, 0)) << "end point";
    EXPECT_EQ(pixel(32, 40), QColor(255, 0, 0)) << "line";
    EXPECT_EQ(pixel(32, 20), QColor(255, 255, 255)) << "off the line";
    EXPECT_EQ(pixel(4, 40), QColor(255, 255, 255)) << "before the start";

    ruler.resetContextProvider();
    context.doneCurrent();
    setCurrentGLFunctions(nullptr);
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
