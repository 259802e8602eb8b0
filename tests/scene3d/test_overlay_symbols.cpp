// Ground symbols on llvmpipe: a type-1 symbol seen from straight above, north up, drawn as a disc in its base colour
// with the sector from its start to its end angle (clockwise from north) in the event colour, and hidden where the
// scene's depth is nearer.

#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "geo/CGeoCamera3D.h"
#include "render/objects/CObjectAnnotations.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/SceneQueries.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <vector>

namespace
{
QOpenGLFunctions_4_5_Compatibility* f()
{
    return currentGLFunctions();
}
} // namespace

class OverlaySymbols : public GLTest
{};

TEST_F(OverlaySymbols, DiscWithItsSectorSeenFromAbove)
{
    const double R = 6371000.0;
    const Vector3D P = rayquery::geodeticToGeocentric(45.0, 10.0, 0.0);
    const Vector3D U = P.normalized();
    const Vector3D E = crossProduct(Vector3D(0, 1, 0), U).normalized();
    const Vector3D N = crossProduct(U, E);
    const double frame[16] = {E.x, E.y, E.z, 0, N.x, N.y, N.z, 0, U.x, U.y, U.z, 0, P.x, P.y, P.z, 1};
    const Matrix4x4D localToWorld(frame);
    Matrix4x4D view;
    view.lookAt(P + U * (1000.0 / R), P, N); // north up, east right
    Matrix4x4D projection;
    const double w = 150.0 / R;
    projection.ortho(-w, w, -w, w, 1.0 / R, 2000.0 / R);
    SCameraBlock block{};
    projection.copyToFloats(block.projectionMatrixUnjittered);
    GLBuffer cameraBuffer = GLBuffer::create();
    f()->glNamedBufferData(cameraBuffer, sizeof(block), &block, GL_STATIC_DRAW);
    f()->glBindBufferBase(GL_UNIFORM_BUFFER, 0, cameraBuffer);

    CGeoCamera3D camera;
    camera.resize(64, 64);
    camera.setPosition(45.0, 10.0, 1000.0);
    CObjectAnnotations a;
    a.setCamera(&camera);
    SVisualObjectSymbolGraphicsSettings g;
    g.colour1 = 0x00FF0000u; // base red
    g.colour2 = 0x0000FF00u; // event green
    g.flags = 1u | (10u << 3);
    g.startAngle = 0.0f;
    g.endAngle = 90.0f; // north to east
    a.setSymbolGraphics(7, g);
    a.beginFrame({7}, true);
    a.placeObjectOnScreen(7, 45.0, 10.0, 0.0, 20.0f, 0.0f, 0.0f); // radius 10 x 10 m
    ASSERT_TRUE(a.symbolRecords()[7].visible);

    GLTexture depth = GLTexture::create(GL_TEXTURE_2D);
    f()->glTextureStorage2D(depth, 1, GL_R32F, 64, 64);
    for (float sceneDepth : {0.0f, 1.0f}) {
        const std::vector<float> depths(64 * 64, sceneDepth);
        f()->glTextureSubImage2D(depth, 0, 0, 0, 64, 64, GL_RED, GL_FLOAT, depths.data());
        GLOffscreenTarget target(64, 64);
        f()->glClearColor(0, 0, 0, 0);
        f()->glClear(GL_COLOR_BUFFER_BIT);
        a.drawSymbols(view, localToWorld, depth);
        ASSERT_NE(a.symbolProgram(), 0u);
        const QRgb red = qRgba(255, 0, 0, 255), green = qRgba(0, 255, 0, 255), none = qRgba(0, 0, 0, 0);
        if (sceneDepth > 0.5f) {
            // The scene is nearer everywhere: nothing shows.
            EXPECT_EQ(target.pixel(42, 42), none);
            EXPECT_EQ(target.pixel(22, 42), none);
            continue;
        }
        // Pixels in GL order (y up = north). The disc is 100 m of a 300 m view: radius about 21 pixels.
        EXPECT_EQ(target.pixel(42, 42), green); // north-east
        EXPECT_EQ(target.pixel(33, 50), green); // just east of north
        EXPECT_EQ(target.pixel(30, 50), red);   // just west of north
        EXPECT_EQ(target.pixel(22, 42), red);   // north-west
        EXPECT_EQ(target.pixel(42, 22), red);   // south-east
        EXPECT_EQ(target.pixel(22, 22), red);   // south-west
        EXPECT_EQ(target.pixel(3, 3), none);    // outside the disc
        EXPECT_EQ(target.pixel(32, 60), none);
    }
    expectNoGLError("ground symbols");
}

VIEWER_GL_TEST_MAIN()
