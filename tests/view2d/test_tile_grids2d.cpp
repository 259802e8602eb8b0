// The shared grid mesh, the per-tile mesh positions and the relief grids of the 2D raster and relief layers.
#include "app/GLCurrent.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "net/ReliefTileCodec.h"
#include "view2d/STile2D.h"
#include "view2d/STileGridMesh.h"
#include "view2d/STileSlot.h"
#include "view2d/tileGrids.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLShaderProgram>
#include <QSet>
#include <QSurfaceFormat>
#include <QtEndian>

#include <cmath>

namespace
{
CGeoProjection mercatorPlane()
{
    CGeoProjection p;
    p.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 0.0);
    return p;
}
} // namespace

TEST(TileGridMesh, VerticesAndFourIndexBlocks)
{
    const QVector<float> uv = STileGridMesh::vertexData();
    ASSERT_EQ(uv.size(), 441 * 2);
    EXPECT_EQ(uv[0], 0.0f);
    EXPECT_EQ(uv[1], 0.0f);
    EXPECT_EQ(uv[2 * 21], 0.0f); // vertex 21: first of the second row
    EXPECT_EQ(uv[2 * 21 + 1], 0.05f);
    EXPECT_EQ(uv[2 * 440], 1.0f);
    EXPECT_EQ(uv[2 * 440 + 1], 1.0f);

    quint16 starts[4] = {};
    const QVector<quint16> idx = STileGridMesh::indexData(20, starts);
    ASSERT_EQ(idx.size(), 2400);
    EXPECT_EQ(starts[0], 0);
    EXPECT_EQ(starts[1], 600);
    EXPECT_EQ(starts[2], 1200);
    EXPECT_EQ(starts[3], 1800);
    // Cell (r 0, c 0): (v(0,0), v(1,1), v(1,0)) and (v(0,0), v(0,1), v(1,1)).
    EXPECT_EQ(idx.mid(0, 6), (QVector<quint16>{0, 22, 21, 0, 1, 22}));
    // Each block starts with its first cell: block 1 at column 10, block 2 at row 10, block 3 at both.
    EXPECT_EQ(idx[600], 10);
    EXPECT_EQ(idx[1200], 210);
    EXPECT_EQ(idx[1800], 220);

    // Every cell once, and each block covers only its quarter of the grid.
    QSet<int> cells;
    for (int t = 0; t < 400; ++t) {
        const int v = idx[6 * t];
        const int r = v / 21, c = v % 21;
        cells.insert(v);
        const int block = t / 100;
        EXPECT_EQ(c >= 10, (block & 1) != 0) << "cell " << r << "," << c;
        EXPECT_EQ(r >= 10, (block & 2) != 0) << "cell " << r << "," << c;
    }
    EXPECT_EQ(cells.size(), 400);
}

TEST(TileMeshPositions, RelativeToTheTileCentre)
{
    const CGeoProjection projection = mercatorPlane();
    // The root of quarter 2 (0..90 E) spans x 0.5..0.75 and all of y: its centre is (0.625, 0.5).
    STile2D root(2, 0, 0, 0);
    root.computeBounds();
    const QVector<float> p = tileMeshPositions(root, projection);
    ASSERT_EQ(p.size(), 441 * 2);
    struct Case
    {
        int c, r;
        float x, y;
        const char* what;
    } cases[] = {
        {0, 0, -0.125f, 0.0f, "(0, 0): 0 N 0 E"},
        {20, 20, 0.125f, 0.0f, "(1, 1): 0 N 90 E"},
        {10, 10, 0.0f, 0.0f, "(0.5, 0.5): 0 N 45 E"},
        {0, 20, -0.125f, 0.5f, "north pole, clamped to the Mercator limit"},
        {20, 0, -0.125f, -0.5f, "south pole, clamped to the Mercator limit"},
    };
    for (const Case& c : cases) {
        const int i = c.r * 21 + c.c;
        EXPECT_NEAR(p[2 * i], c.x, 1e-7) << c.what;
        EXPECT_NEAR(p[2 * i + 1], c.y, 1e-7) << c.what;
    }

    // A tile of level 19 near Moscow: the positions stay exact to the float relative to the tile centre.
    const int n = 1 << 19;
    STile2D deep(2, 19, int(0.3 * n), int(0.9 * n));
    deep.computeBounds();
    const QVector<float> q = tileMeshPositions(deep, projection);
    for (int i : {0, 220, 440}) {
        const QPointF square((i % 21 + 20.0 * deep.x) / (20.0 * n), (i / 21 + 20.0 * deep.y) / (20.0 * n));
        const QPointF map = projection.forward(octahedralInverse(square, 2));
        EXPECT_NEAR(q[2 * i] + deep.mercatorRect.center().x(), map.x(), 1e-13);
        EXPECT_NEAR(q[2 * i + 1] + deep.mercatorRect.center().y(), map.y(), 1e-13);
    }
    EXPECT_NE(q[0], q[2]); // neighbouring vertices stay apart
}

TEST(ReliefSlopeGrid, FlatGroundSlopesAndBadInput)
{
    // Flat ground: every cell faces straight up, also where the samples around a tile fold into the
    // neighbouring quarter or over a pole.
    const STile2D flatTiles[] = {STile2D(1, 6, 20, 30), STile2D(1, 0, 0, 0), STile2D(0, 3, 0, 7), STile2D(3, 3, 7, 0),
                                 STile2D(2, 3, 7, 7)};
    for (const STile2D& t : flatTiles) {
        const QVector<float> flat = reliefSlopeGrid(t, QVector<float>(85 * 85, 0.0f));
        ASSERT_EQ(flat.size(), 82 * 82);
        for (float v : flat)
            ASSERT_NEAR(v, 1.0f, 1e-4f) << "tile " << t.quarter << "/" << t.level << "/" << t.x << "," << t.y;
    }
    const STile2D tile(1, 6, 20, 30);

    // A ramp that rises by one sample spacing per column: a slope of about 45 degrees, cosine about 0.7.
    const double spacing = geo::kEarthRadius * (geo::kHalfPi / (80 << tile.level)); // metres, roughly
    QVector<float> ramp(85 * 85);
    for (int j = 0; j < 85; ++j)
        for (int i = 0; i < 85; ++i)
            ramp[j * 85 + i] = float(i * spacing);
    const QVector<float> tilted = reliefSlopeGrid(tile, ramp);
    ASSERT_EQ(tilted.size(), 82 * 82);
    const float middle = tilted[41 * 82 + 41];
    EXPECT_GT(middle, 0.45f);
    EXPECT_LT(middle, 0.85f);

    EXPECT_TRUE(reliefSlopeGrid(tile, QVector<float>(100, 0.0f)).isEmpty());
}

TEST(ReliefHeightGrid, RootRawAndChildrenFromTheParent)
{
    // Level 0: the values raw, little-endian; a short body leaves the rest 0.
    QByteArray body(85 * 85 * 4, '\0');
    for (int i = 0; i < 85 * 85; ++i)
        qToLittleEndian<qint32>(i * 3 - 1000, body.data() + 4 * i);
    STile2D root(0, 0, 0, 0);
    const QVector<qint32> grid = reliefHeightGrid(root, body);
    ASSERT_EQ(grid.size(), 7225);
    EXPECT_EQ(grid[0], -1000);
    EXPECT_EQ(grid[7224], 7224 * 3 - 1000);
    const QVector<qint32> shortGrid = reliefHeightGrid(root, body.left(9));
    ASSERT_EQ(shortGrid.size(), 7225);
    EXPECT_EQ(shortGrid[0], -1000);
    EXPECT_EQ(shortGrid[1], -997);
    EXPECT_EQ(shortGrid[2], 0);

    // Deeper levels decode against the parent slot's grid, in the tile's quadrant of the parent (x mod 2,
    // y mod 2). A parent whose height is its column x 128: the child's point (column 0, row 2) lies on parent
    // column 1 in the western half and on column 41 in the eastern half.
    STileSlot parentSlot;
    parentSlot.heights.resize(7225);
    for (int i = 0; i < 7225; ++i)
        parentSlot.heights[i] = (i % 85) * 128;
    STile2D west(0, 1, 0, 1), east(0, 1, 1, 1);
    west.parentSlot = &parentSlot;
    east.parentSlot = &parentSlot;
    const QVector<qint32> westGrid = reliefHeightGrid(west, QByteArray());
    const QVector<qint32> eastGrid = reliefHeightGrid(east, QByteArray());
    ASSERT_EQ(westGrid.size(), 7225);
    ASSERT_EQ(eastGrid.size(), 7225);
    EXPECT_EQ(westGrid[2 * 85 + 0], 1 * 128);
    EXPECT_EQ(eastGrid[2 * 85 + 0], 41 * 128);
    EXPECT_EQ(eastGrid, buildReliefTile(parentSlot.heights, 1, 1, QVector<qint32>(), 1));

    // No parent grid to decode against: nothing.
    STile2D orphan(0, 2, 1, 1);
    EXPECT_TRUE(reliefHeightGrid(orphan, QByteArray(140, '\0')).isEmpty());
    STileSlot emptyParent;
    orphan.parentSlot = &emptyParent;
    EXPECT_TRUE(reliefHeightGrid(orphan, QByteArray(140, '\0')).isEmpty());
}

// A 4.5 compatibility context on an offscreen surface, published as the current GL functions.
class GLTileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSurfaceFormat format;
        format.setVersion(4, 5);
        format.setProfile(QSurfaceFormat::CompatibilityProfile);
        format.setOption(QSurfaceFormat::DeprecatedFunctions);
        context.setFormat(format);
        ASSERT_TRUE(context.create());
        surface.setFormat(context.format());
        surface.create();
        ASSERT_TRUE(context.makeCurrent(&surface));
        gl = context.versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
        ASSERT_NE(gl, nullptr);
        ASSERT_TRUE(gl->initializeOpenGLFunctions());
        setCurrentGLFunctions(gl);
    }
    void TearDown() override
    {
        setCurrentGLFunctions(nullptr);
        context.doneCurrent();
    }

    QOpenGLContext context;
    QOffscreenSurface surface;
    QOpenGLFunctions_4_5_Compatibility* gl = nullptr;
};

TEST_F(GLTileTest, GridMeshBuffersAndEachBlockDrawsItsQuarter)
{

    STileGridMesh mesh;
    mesh.build();
    ASSERT_TRUE(mesh.isBuilt());
    EXPECT_EQ(mesh.cells, 20);
    EXPECT_EQ(mesh.indexCount, 2400);
    EXPECT_EQ(mesh.blockIndexCount(), 600);
    EXPECT_EQ(mesh.blockStart[3], 1800);
    GLint value = 0;
    gl->glGetNamedBufferParameteriv(mesh.vertexBuffer, GL_BUFFER_SIZE, &value);
    EXPECT_EQ(value, 441 * 2 * 4);
    gl->glGetNamedBufferParameteriv(mesh.indexBuffer, GL_BUFFER_SIZE, &value);
    EXPECT_EQ(value, 2400 * 2);
    gl->glGetNamedBufferParameteriv(mesh.indexBuffer, GL_BUFFER_USAGE, &value);
    EXPECT_EQ(value, GL_STATIC_DRAW);
    gl->glGetVertexArrayiv(mesh.vertexArray, GL_ELEMENT_ARRAY_BUFFER_BINDING, &value);
    EXPECT_EQ(GLuint(value), mesh.indexBuffer);
    gl->glGetVertexArrayIndexediv(mesh.vertexArray, 0, GL_VERTEX_BINDING_STRIDE, &value);
    EXPECT_EQ(value, 8);

    // The uv square onto the whole frame; drawing block i alone covers quarter i of the tile.
    QOpenGLShaderProgram program;
    ASSERT_TRUE(program.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                                "#version 450\nlayout(location = 0) in vec2 uv;\n"
                                                "void main() { gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0); }\n"));
    ASSERT_TRUE(program.addShaderFromSourceCode(QOpenGLShader::Fragment, "#version 450\nout vec4 color;\n"
                                                                         "void main() { color = vec4(1.0); }\n"));
    ASSERT_TRUE(program.link());
    const int size = 64;
    QOpenGLFramebufferObject fbo(size, size);
    for (int block = 0; block < 4; ++block) {
        fbo.bind();
        gl->glViewport(0, 0, size, size);
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        program.bind();
        gl->glBindVertexArray(mesh.vertexArray);
        gl->glDrawElements(GL_TRIANGLES, mesh.blockIndexCount(), GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void*>(quintptr(mesh.blockStart[block]) * 2));
        gl->glBindVertexArray(0);
        gl->glFinish();
        const QImage image = fbo.toImage();
        for (int quarter = 0; quarter < 4; ++quarter) {
            // Centre of quarter q: low or high x by bit 0, low or high y (from the bottom) by bit 1.
            const int x = (quarter & 1) ? 48 : 16;
            const int yFromBottom = (quarter & 2) ? 48 : 16;
            const QColor expected = quarter == block ? Qt::white : Qt::black;
            EXPECT_EQ(image.pixelColor(x, size - 1 - yFromBottom), expected)
                << "block " << block << " quarter " << quarter;
        }
    }

    mesh.release();
    EXPECT_FALSE(mesh.isBuilt());
    EXPECT_EQ(mesh.vertexBuffer, 0u);
    EXPECT_EQ(mesh.indexBuffer, 0u);
}

TEST_F(GLTileTest, MeshPositionTexture)
{
    CGeoProjection projection = mercatorPlane();
    STile2D tile(2, 5, 17, 20);
    tile.computeBounds();
    const QVector<float> positions = tileMeshPositions(tile, projection);
    const GLuint texture = createTileMeshTexture(positions);
    ASSERT_NE(texture, 0u);
    GLint value = 0;
    gl->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
    EXPECT_EQ(value, GL_RG32F);
    gl->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &value);
    EXPECT_EQ(value, 21);
    gl->glGetTextureParameteriv(texture, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST);
    gl->glGetTextureParameteriv(texture, GL_TEXTURE_WRAP_T, &value);
    EXPECT_EQ(value, GL_CLAMP_TO_EDGE);
    QVector<float> back(positions.size(), -1.0f);
    gl->glGetTextureImage(texture, 0, GL_RG, GL_FLOAT, GLsizei(back.size() * sizeof(float)), back.data());
    EXPECT_EQ(back, positions); // texel (c, r) holds vertex r * 21 + c
    gl->glDeleteTextures(1, &texture);

    EXPECT_EQ(createTileMeshTexture(QVector<float>(10, 0.0f)), 0u);
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
