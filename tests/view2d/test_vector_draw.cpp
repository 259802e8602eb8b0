// Vector tiles built and drawn for real on a 64 x 64 target: one level-10 tile fills the view, so a tile unit is
// 32 pixels and pixel (i, j) has its centre at tile units ((i + 0.5) / 32 - 1, (j + 0.5) / 32 - 1).
#include "GLTestFixture.h"
#include "VectorTestBytes.h"

#include "app/IGLFontManager.h"
#include "geo/CGeoCamera2D.h"
#include "net/SVectorAnswer.h"
#include "view2d/CFlatTechnics.h"
#include "view2d/CTextureDrawer.h"
#include "view2d/IDrawTechnics.h"

#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>
#include <QRandomGenerator>

#include <cmath>
#include <memory>

namespace
{
constexpr int kLevel = 10;
constexpr qint64 kKey = 512 * 1024 + 512; // x = y = 512: the tile (0.5, 0.5, 2^-10, 2^-10)
constexpr quint32 kLine = 0x20;
constexpr quint32 kPoint = 0x40;
constexpr quint32 kPatternBit = 1u << 7;
constexpr quint32 kWidthBit = 1u << 8;

quint32 styleWord(int technique, quint32 kind, int v, int wt = 0, int ht = 0, quint32 extra = 0)
{
    return quint32(technique) | kind | (quint32(wt) << 10) | (quint32(ht) << 19) | (quint32(v) << 28) | extra;
}

// Tile units at the centre of pixel row or column i.
double px(double i)
{
    return (i + 0.5) / 32.0 - 1.0;
}

// One vertex: position and the extra bytes that follow it.
void vertex(QByteArray& blob, double x, double y, std::initializer_list<int> extra = {})
{
    appendShort(blob, unit(x));
    appendShort(blob, unit(y));
    for (int b : extra)
        blob.append(char(b));
}

// Geometry of one group: byte offset and 8-bit run counts.
BeBytes& geometry(BeBytes& b, quint32 offset, std::initializer_list<int> counts)
{
    b.u32(offset).u16(quint16(counts.size()));
    for (int c : counts)
        b.u8(quint8(c));
    return b;
}

QByteArray solidPattern(int texels, QRgb rgba)
{
    QByteArray data;
    for (int i = 0; i < texels; ++i)
        data.append(char(qRed(rgba))).append(char(qGreen(rgba))).append(char(qBlue(rgba))).append(char(qAlpha(rgba)));
    return data;
}

SVectorAnswer answer(const QByteArray& vertices, const QByteArray& description, int groups)
{
    SVectorAnswer a;
    a.key = kKey;
    a.level = kLevel | (groups << 10);
    a.vertices = vertices;
    a.description = description;
    return a;
}

int red(QRgb c)
{
    return qRed(c);
}

class VectorDraw : public GLTest
{
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        camera.setViewport(0, 0, 64, 64);
        camera.setUnitsPerPixel(std::ldexp(1.0, -16));
        camera.setCenter(QPointF(0.5 + std::ldexp(1.0, -11), 0.5 + std::ldexp(1.0, -11)));
    }

    void TearDown() override { drawer.releaseResources(); }

    std::unique_ptr<SCachedTexTile> build(const QByteArray& vertices, const QByteArray& description, int groups)
    {
        return std::unique_ptr<SCachedTexTile>(drawer.buildTile(answer(vertices, description, groups)));
    }

    // Draws the tile over black as the scene does: blending, the four clip distances.
    QImage draw(SCachedTexTile& tile)
    {
        target.bind();
        gl()->glClearColor(0, 0, 0, 0);
        gl()->glClearStencil(0);
        gl()->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        gl()->glEnable(GL_BLEND);
        gl()->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        for (int i = 0; i < 4; ++i)
            gl()->glEnable(GL_CLIP_DISTANCE0 + i);
        drawer.drawTile(tile, camera);
        for (int i = 0; i < 4; ++i)
            gl()->glDisable(GL_CLIP_DISTANCE0 + i);
        gl()->glDisable(GL_BLEND);
        expectNoGLError("drawTile");
        return target.readImage();
    }

    // Pixel (i, j) of an image read back, j counted from the bottom.
    static QRgb at(const QImage& image, int i, int j) { return image.pixel(i, image.height() - 1 - j); }

    CGeoCamera2D camera;
    CTextureDrawer drawer;
    GLOffscreenTarget target{64, 64};
};

// Areas fill by stencil inversion: a run inside another leaves a hole; quarters are cut by the scissors.
TEST_F(VectorDraw, FlatAreaWithHoleAndQuarters)
{
    QByteArray blob;
    for (double s : {0.75, 0.25}) {
        vertex(blob, -s, -s);
        vertex(blob, s, -s);
        vertex(blob, s, s);
        vertex(blob, -s, s);
    }
    for (double s : {1.0}) {
        vertex(blob, -s, -s);
        vertex(blob, s, -s);
        vertex(blob, s, s);
        vertex(blob, -s, s);
    }
    BeBytes d;
    d.u32(styleWord(3, 0, 1)).u32(0xFFFF0000);
    geometry(d, 0, {4, 4});
    auto tile = build(blob, d.bytes, 1);
    ASSERT_EQ(tile->groups.size(), 1);
    QImage image = draw(*tile);
    EXPECT_EQ(at(image, 16, 32), qRgba(255, 0, 0, 255)) << "inside the outer run";
    EXPECT_EQ(at(image, 32, 32), qRgba(0, 0, 0, 0)) << "covered twice: a hole";
    EXPECT_EQ(at(image, 3, 3), qRgba(0, 0, 0, 0)) << "outside";

    BeBytes whole;
    whole.u32(styleWord(3, 0, 1)).u32(0xFF00FF00);
    geometry(whole, 32, {4});
    tile = build(blob, whole.bytes, 1);
    tile->quarterMask = 6; // quarters 1 (south-east) and 2 (north-west)
    image = draw(*tile);
    EXPECT_EQ(at(image, 48, 16), qRgba(0, 255, 0, 255));
    EXPECT_EQ(at(image, 16, 48), qRgba(0, 255, 0, 255));
    EXPECT_EQ(at(image, 16, 16), qRgba(0, 0, 0, 0));
    EXPECT_EQ(at(image, 48, 48), qRgba(0, 0, 0, 0));
    // The stencil is left clear for the next group.
    GLint stencil = -1;
    gl()->glReadPixels(16, 16, 1, 1, GL_STENCIL_INDEX, GL_INT, &stencil);
    EXPECT_EQ(stencil, 0);
}

// Hairlines are Ht / 10 pixels wide: 15 gives 1.5 pixels of coverage across the line, 30 gives 3.
TEST_F(VectorDraw, FlatHairlineWidth)
{
    for (int ht : {15, 30}) {
        SCOPED_TRACE(ht);
        QByteArray blob;
        vertex(blob, -0.9, px(32));
        vertex(blob, 0.9, px(32));
        BeBytes d;
        d.u32(styleWord(3, kLine, 1, 0, ht)).u32(0xFFFFFFFF);
        geometry(d, 0, {2});
        auto tile = build(blob, d.bytes, 1);
        const QImage image = draw(*tile);
        double coverage = 0;
        for (int j = 24; j < 40; ++j)
            coverage += red(at(image, 32, j)) / 255.0;
        EXPECT_NEAR(coverage, ht / 10.0, 0.35);
        EXPECT_EQ(red(at(image, 32, 40)), 0);
    }
}

TEST_F(VectorDraw, FlatPoint)
{
    QByteArray blob;
    vertex(blob, px(20), px(40));
    BeBytes d;
    d.u32(styleWord(3, kPoint, 1, 0, 50)).u32(0xFF0000FF);
    geometry(d, 0, {1});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_GT(qBlue(at(image, 20, 40)), 200);
    EXPECT_EQ(qBlue(at(image, 26, 40)), 0);
}

// A wide line of 4 pixels: opaque on its axis, faded at its edge, nothing beyond.
TEST_F(VectorDraw, WideLine)
{
    QByteArray blob;
    vertex(blob, -0.8, px(32), {0, 127});
    vertex(blob, 0.8, px(32), {0, 127});
    BeBytes d;
    d.u32(styleWord(1, kLine, 2, 0, 40)).u32(0xFFFFFFFF);
    geometry(d, 0, {2});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_EQ(red(at(image, 32, 32)), 255);
    EXPECT_EQ(red(at(image, 32, 33)), 255);
    EXPECT_NEAR(red(at(image, 32, 34)), 180, 40) << "two pixels out: the faded edge";
    EXPECT_EQ(red(at(image, 32, 36)), 0);
    EXPECT_EQ(red(at(image, 32, 28)), 0);
}

// The metric width: 10 m at level 12 on a 256-pixel tile is 10 / 6371000 * 0.5 * 256 / pi * 4096 pixels.
TEST_F(VectorDraw, MetricLineWidth)
{
    struct Spy : CFlatTechnics
    {
        void setLineWidth(float x) override { width = x; }
        float width = -1;
    } spy;
    SDrawStyle style;
    style.styleWord = int(styleWord(3, kLine, 1, 0, 10, kWidthBit));
    style.derivedWord = (2 << 4) | (10 << 7);
    spy.setStyle(style);
    spy.setTileSize(256);
    SDrawGroup group;
    spy.draw(group, 12);
    EXPECT_NEAR(spy.width, 10.0 / 6371000.0 * 0.5 * 256.0 / M_PI * 4096.0, 1e-6);
    EXPECT_NEAR(spy.width, 0.262, 0.001);
}

// Outlines: two lines at plus and minus half the metric width (about 8 pixels here), nothing between.
TEST_F(VectorDraw, FlatOutline)
{
    const double y = px(32) / 1.125; // the metric width also scales the positions by x / T + 1
    QByteArray blob;
    vertex(blob, -0.6, y, {0, 127});
    vertex(blob, 0.6, y, {0, 127});
    BeBytes d;
    d.u32(styleWord(2, kLine, 2, 0, 10, kWidthBit)).u32(0xFFFFFFFF).u16(4886);
    geometry(d, 0, {2});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_GT(red(at(image, 32, 36)), 128);
    EXPECT_GT(red(at(image, 32, 28)), 128);
    EXPECT_EQ(red(at(image, 32, 32)), 0);
}

// A screen-fixed 2 x 2 pattern: neighbouring pixels alternate between its texels, every second pixel repeats.
TEST_F(VectorDraw, TexturedFill)
{
    QByteArray pattern;
    pattern += solidPattern(1, qRgba(255, 0, 0, 255)) + solidPattern(1, qRgba(0, 255, 0, 255));
    pattern += solidPattern(1, qRgba(0, 0, 255, 255)) + solidPattern(1, qRgba(255, 255, 255, 255));
    QByteArray blob;
    vertex(blob, -0.5, -0.5);
    vertex(blob, 0.5, -0.5);
    vertex(blob, 0.5, 0.5);
    vertex(blob, -0.5, 0.5);
    BeBytes d;
    d.u32(styleWord(4, 0, 1, 2, 2, kPatternBit)).u32((1u << 30) | 1).u32(16).raw(pattern);
    geometry(d, 0, {4});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    const QRgb a = at(image, 30, 30), b = at(image, 31, 30), c = at(image, 30, 31);
    for (QRgb p : {a, b, c})
        EXPECT_EQ(qAlpha(p), 255);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, at(image, 32, 30));
    EXPECT_EQ(a, at(image, 30, 32));
    EXPECT_EQ(at(image, 5, 5), qRgba(0, 0, 0, 0));
}

// The screen-fixed pattern moves with the map: after panning one pixel east, every pixel shows what its east
// neighbour showed.
TEST_F(VectorDraw, TexturedFillFollowsThePan)
{
    QByteArray pattern;
    const QRgb row[4] = {qRgba(255, 0, 0, 255), qRgba(0, 255, 0, 255), qRgba(0, 0, 255, 255), qRgba(255, 255, 0, 255)};
    for (int j = 0; j < 4; ++j)
        for (QRgb c : row)
            pattern += solidPattern(1, c);
    QByteArray blob;
    vertex(blob, -0.9, -0.9);
    vertex(blob, 0.9, -0.9);
    vertex(blob, 0.9, 0.9);
    vertex(blob, -0.9, 0.9);
    BeBytes d;
    d.u32(styleWord(4, 0, 1, 4, 4, kPatternBit)).u32((1u << 30) | 11).u32(64).raw(pattern);
    geometry(d, 0, {4});
    auto tile = build(blob, d.bytes, 1);
    const QImage before = draw(*tile);
    camera.setCenter(camera.center() + QPointF(std::ldexp(1.0, -16), 0.0));
    const QImage after = draw(*tile);
    for (int i = 20; i < 44; ++i)
        ASSERT_EQ(at(after, i, 30), at(before, i + 1, 30)) << i;
    EXPECT_NE(at(before, 30, 30), at(before, 31, 30));
}

// Periodic textured line: the pattern across a 4-pixel line; a zero-length segment with diverging normals
// draws nothing.
TEST_F(VectorDraw, TexturedLineAndDegenerateSegment)
{
    QByteArray blob;
    vertex(blob, -0.8, px(32), {0, 127, 0, 0});
    vertex(blob, 0.8, px(32), {0, 127, 0, 10});
    vertex(blob, px(48), px(48), {0, 127, 0, 0});
    vertex(blob, px(48), px(48), {127, 127, 0, 0});
    BeBytes d;
    d.u32(styleWord(5, kLine, 3, 4, 4, kPatternBit)).u32((1u << 30) | (50u << 23) | 2).u32(64);
    d.raw(solidPattern(16, qRgba(0, 0, 255, 255)));
    geometry(d, 0, {2, 2});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_GT(qBlue(at(image, 32, 32)), 200);
    EXPECT_EQ(qBlue(at(image, 32, 38)), 0);
    for (int i = 44; i < 53; ++i)
        for (int j = 44; j < 53; ++j)
            ASSERT_EQ(at(image, i, j), qRgba(0, 0, 0, 0)) << i << "," << j;
}

// Narrow textured line: no normals, the running length at +4.
TEST_F(VectorDraw, TexturedLineNarrow)
{
    QByteArray blob;
    vertex(blob, px(32), -0.8, {0, 0});
    vertex(blob, px(32), 0.8, {0, 40});
    BeBytes d;
    d.u32(styleWord(6, kLine, 2, 4, 4, kPatternBit)).u32((1u << 30) | (50u << 23) | 3).u32(64);
    d.raw(solidPattern(16, qRgba(0, 255, 0, 255)));
    geometry(d, 0, {2});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_GT(qGreen(at(image, 32, 32)), 200) << "vertical line";
    EXPECT_EQ(qGreen(at(image, 38, 32)), 0);
}

// Non-periodic line with a 1 x 8 pattern: a 1D texture of 8 texels across the line, north side last.
TEST_F(VectorDraw, TexturedLineNonPeriodicWith1DPattern)
{
    QByteArray blob;
    vertex(blob, -0.8, 0.0, {0, 127});
    vertex(blob, 0.8, 0.0, {0, 127});
    BeBytes d;
    d.u32(styleWord(7, kLine, 2, 1, 8, kPatternBit)).u32((1u << 30) | (50u << 23) | 4).u32(32);
    d.raw(solidPattern(4, qRgba(255, 0, 0, 255)) + solidPattern(4, qRgba(0, 255, 0, 255)));
    geometry(d, 0, {2});
    auto tile = build(blob, d.bytes, 1);
    ASSERT_EQ(tile->groups.size(), 1);
    EXPECT_EQ(tile->groups[0].style.textureTarget, GLenum(GL_TEXTURE_1D));
    GLint length = 0;
    gl()->glBindTexture(GL_TEXTURE_1D, tile->groups[0].style.texture);
    gl()->glGetTexLevelParameteriv(GL_TEXTURE_1D, 0, GL_TEXTURE_WIDTH, &length);
    gl()->glBindTexture(GL_TEXTURE_1D, 0);
    EXPECT_EQ(length, 8);
    const QImage image = draw(*tile);
    EXPECT_GT(qGreen(at(image, 32, 33)), 200);
    EXPECT_EQ(qRed(at(image, 32, 33)), 0);
    EXPECT_GT(qRed(at(image, 32, 30)), 200);
    EXPECT_EQ(qGreen(at(image, 32, 30)), 0);
}

// Textured outline: two 2-pixel bands at plus and minus 4 pixels.
TEST_F(VectorDraw, TexturedOutline)
{
    const double y = px(32) / 1.125;
    QByteArray blob;
    vertex(blob, -0.6, y, {0, 127, 0, 0});
    vertex(blob, 0.6, y, {0, 127, 0, 20});
    BeBytes d;
    d.u32(styleWord(8, kLine, 3, 4, 2, kPatternBit | kWidthBit)).u32((1u << 30) | (50u << 23) | 5).u32(32);
    d.raw(solidPattern(8, qRgba(255, 255, 0, 255))).u16(4886);
    geometry(d, 0, {2});
    auto tile = build(blob, d.bytes, 1);
    const QImage image = draw(*tile);
    EXPECT_GT(red(at(image, 32, 36)), 100);
    EXPECT_GT(red(at(image, 32, 28)), 100);
    EXPECT_EQ(red(at(image, 32, 32)), 0);
}

// Point symbols 8 x 2 pixels: turned by their direction, or kept level on screen when its y is 0.
TEST_F(VectorDraw, TexturedPointDirections)
{
    struct Case
    {
        const char* name;
        float rotation;
        int dx, dy;
        bool horizontal;
    };
    const Case cases[] = {
        {"no rotation, direction east", 0.0f, 127, 0, true},
        {"map turned 90, direction y 0: stays level", 90.0f, 127, 0, true},
        {"no rotation, direction north", 0.0f, 0, 127, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.setRotation(c.rotation);
        QByteArray blob;
        vertex(blob, 0.0, 0.0, {c.dx, c.dy});
        BeBytes d;
        d.u32(styleWord(9, kPoint, 2, 8, 2, kPatternBit)).u32((1u << 30) | (50u << 23) | (50u << 16) | 6).u32(64);
        d.raw(solidPattern(16, qRgba(255, 0, 255, 255)));
        geometry(d, 0, {1});
        auto tile = build(blob, d.bytes, 1);
        const QImage image = draw(*tile);
        const bool east = qRed(at(image, 35, 32)) > 128 && qRed(at(image, 28, 31)) > 128;
        const bool north = qRed(at(image, 32, 35)) > 128 && qRed(at(image, 31, 28)) > 128;
        EXPECT_EQ(east, c.horizontal);
        EXPECT_EQ(north, !c.horizontal);
    }
    camera.setRotation(0.0f);
}

// Numbers without a technique of their own draw as the flat technique; a program whose resources are missing
// fails to link, says so in the log and draws nothing.
TEST_F(VectorDraw, UnknownTechniqueAndMissingProgram)
{
    for (int number : {0, 17, 31}) {
        SCOPED_TRACE(number);
        QByteArray blob;
        vertex(blob, -0.5, -0.5);
        vertex(blob, 0.5, -0.5);
        vertex(blob, 0.5, 0.5);
        BeBytes d;
        d.u32(styleWord(number, 0, 1)).u32(0xFF00FFFF);
        geometry(d, 0, {3});
        auto tile = build(blob, d.bytes, 1);
        EXPECT_EQ(at(draw(*tile), 40, 20), qRgba(0, 255, 255, 255));
    }

    LogCapture log;
    CFlatTechnics missing(42);
    EXPECT_FALSE(missing.isLinked());
    EXPECT_EQ(log.count("draw technique 42 program did not build"), 1);
    SDrawGroup group;
    group.partCount = 1;
    group.counts = {3};
    group.firsts = {0};
    missing.draw(group, 0);
    expectNoGLError("unlinked technique");
}

// Groups that reach past the vertex blob are left out (logged) and never drawn; the others stay.
TEST_F(VectorDraw, GroupsOutsideTheVertexBlob)
{
    QByteArray blob;
    vertex(blob, -0.5, -0.5);
    vertex(blob, 0.5, -0.5);
    vertex(blob, 0.5, 0.5);
    struct Case
    {
        const char* name;
        int technique;
        quint32 offset;
        int count;
        bool kept;
    };
    const Case cases[] = {
        {"all three vertices", 3, 0, 3, true},
        {"offset past the end", 3, 12, 1, false},
        {"one vertex too many", 3, 0, 4, false},
        {"offset near 2^31", 3, 0x7FFFFFF0, 1, false},
        {"the last vertex's normal is missing", 1, 8, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        BeBytes d;
        d.u32(styleWord(c.technique, c.technique == 1 ? kLine : 0, 1)).u32(0xFFFFFFFF);
        geometry(d, c.offset, {c.count});
        auto tile = build(blob, d.bytes, 1);
        EXPECT_EQ(tile->groups.size(), c.kept ? 1 : 0);
        EXPECT_EQ(log.contains("not drawn"), !c.kept);
        draw(*tile);
    }
}

// Random descriptions over random vertex blobs: every group kept lies inside the blob, and drawing them raises no
// GL error.
TEST_F(VectorDraw, RandomDescriptionsStayInsideTheBlob)
{
    QRandomGenerator random(4113);
    for (int round = 0; round < 200; ++round) {
        QByteArray blob(int(random.bounded(64)), '\0');
        for (char& c : blob)
            c = char(random.bounded(256));
        BeBytes d;
        const int groups = 1 + int(random.bounded(4));
        for (int g = 0; g < groups; ++g) {
            // Techniques 0..12 of every kind and stride, some with a width; colours only.
            const quint32 style = quint32(random.bounded(13)) | (quint32(random.bounded(4)) << 5)
                                  | (quint32(random.bounded(4)) << 28) | (quint32(random.bounded(30)) << 19)
                                  | (random.bounded(2) ? kWidthBit : 0);
            d.u32(style).u32(random.generate());
            if (style & kWidthBit)
                d.u16(quint16(random.bounded(100)));
            d.u32(quint32(random.bounded(80)) | (random.bounded(2) ? 0x80000000u : 0)).u16(quint16(random.bounded(4)));
            for (int k = 0, n = int(random.bounded(4)); k < n; ++k)
                d.u8(quint8(random.bounded(12)));
        }
        LogCapture quiet;
        auto tile = build(blob, d.bytes, groups);
        for (const SDrawGroup& group : tile->groups) {
            const int number = group.style.techniqueNumber();
            ASSERT_TRUE(drawGroupFits(group, blob.size(), drawTechnicsVertexBytes(number <= 9 ? number : 3)));
        }
        draw(*tile);
    }
}

// Empty tiles; pattern textures shared by id, created from data of the right size only, and looked up late.
TEST_F(VectorDraw, EmptyTileAndPatternCache)
{
    auto empty = build(QByteArray(), QByteArray(), 0);
    EXPECT_EQ(empty->vertexBuffer, 0u);
    EXPECT_TRUE(empty->groups.isEmpty());
    EXPECT_EQ(empty->mercatorRect, QRectF(0.5, 0.5, 1.0 / 1024, 1.0 / 1024));
    EXPECT_EQ(at(draw(*empty), 32, 32), qRgba(0, 0, 0, 0));

    QByteArray blob;
    vertex(blob, -0.5, -0.5);
    vertex(blob, 0.5, -0.5);
    vertex(blob, 0.5, 0.5);
    vertex(blob, -0.5, 0.5);
    const auto fill = [&](quint32 patternWord, const QByteArray& data) {
        BeBytes d;
        d.u32(styleWord(4, 0, 1, 2, 2, kPatternBit)).u32(patternWord);
        if (patternWord & (1u << 30))
            d.u32(quint32(data.size())).raw(data);
        geometry(d, 0, {4});
        return build(blob, d.bytes, 1);
    };

    // No data yet: no texture, and the group waits for one instead of drawing black.
    auto waiting = fill(7, QByteArray());
    EXPECT_EQ(waiting->groups[0].style.texture, 0u);
    EXPECT_EQ(at(draw(*waiting), 32, 32), qRgba(0, 0, 0, 0));

    {
        LogCapture log;
        auto shortData = fill((1u << 30) | 7, solidPattern(3, qRgba(9, 9, 9, 255)));
        EXPECT_EQ(shortData->groups[0].style.texture, 0u);
        EXPECT_TRUE(log.contains("not used"));
        EXPECT_FALSE(drawer.patternTextures().contains(7));
    }

    auto withData = fill((1u << 30) | 7, solidPattern(4, qRgba(0, 200, 0, 255)));
    const GLuint texture = withData->groups[0].style.texture;
    EXPECT_NE(texture, 0u);
    EXPECT_TRUE(withData->groups[0].style.patternData.isEmpty()) << "the data is dropped once uploaded";
    auto reused = fill(7, QByteArray());
    EXPECT_EQ(reused->groups[0].style.texture, texture);
    EXPECT_EQ(at(draw(*waiting), 32, 32), qRgba(0, 200, 0, 255)) << "the waiting tile finds it at draw time";
}

// Labels: placed by priority and drawn per style through the font manager; nothing without one.
TEST_F(VectorDraw, DrawLabelsThroughTheFontManager)
{
    struct Recorder : IGLFontManager
    {
        void beginDraw() override { calls << "begin"; }
        void endDraw() override { calls << "end"; }
        void initialize(IViewer*) override {}
        int release() override { return 0; }
        void initializeMetrics() override {}
        bool selectFont(uchar style) override
        {
            calls << QStringLiteral("font %1").arg(style);
            return style != 4;
        }
        void drawText(const QString& line, const STextDrawParams& p) override
        {
            calls << QStringLiteral("text %1 %2").arg(line).arg(p.param);
        }
        void drawTextAlongPath(const QString& text, const STextDrawParams&, const QVector<QPointF>&, float) override
        {
            calls << "path " + text;
        }
        QSize textSizeForStyle(uchar, const QString& text, int) override { return QSize(8 * text.size(), 10); }
        QSize textSize(const QString&, int) override { return QSize(); }
        QSize textSizeForFont(const QString&, const QString&, int) override { return QSize(); }
        QStringList calls;
    } fonts;

    const QPointF c = camera.center();
    SVectorAnswer a = answer(QByteArray(), QByteArray(), 0);
    const auto group = [&](int code, int style, const QString& text, QPointF tilePoint) {
        SVectorFeatureGroup g;
        g.code = code;
        g.subCode = style | (2 << 8);
        g.pointTexts.append({text, tilePoint});
        return g;
    };
    a.groups = {group(2, 3, "second", QPointF(0.5, 0.5)), group(1, 5, "first", QPointF(0.55, 0.5)),
                group(3, 3, "free", QPointF(0.5, 0.1)), group(4, 4, "skipped", QPointF(0.5, 0.9))};
    drawer.setFonts(&fonts);
    auto tile = std::unique_ptr<SCachedTexTile>(drawer.buildTile(a));
    ASSERT_EQ(tile->labels.size(), 4);
    EXPECT_EQ(tile->labels[0].anchor, c);
    drawer.drawLabels({tile.get()}, camera);
    EXPECT_EQ(fonts.calls, (QStringList{"begin", "font 3", "text free 2", "font 4", "font 5", "text first 2", "end"}));

    drawer.setFonts(nullptr);
    fonts.calls.clear();
    drawer.drawLabels({tile.get()}, camera);
    EXPECT_TRUE(fonts.calls.isEmpty());
}
} // namespace

VIEWER_GL_TEST_MAIN()
