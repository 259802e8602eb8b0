// The painted foreground of a tile's surface on llvmpipe: the building map with its level-dependent size, its
// dilated footprints and its composite over the foreground; the forest canopy of vector forests and regions with
// its mosaic, density and water; the crops of fields.
#include "GLTestFixture.h"
#include "tests/terrain/SurfaceTestSupport.h"

#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceColour.h"
#include "terrain/maps/SurfaceContent.h"

#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/uploadTileSurfaceData.h"

#include "scene3d/core/GpuResourceRecords.h"

#include "net/VisualTypes.h"

#include "app/BindlessTexture.h"
#include "app/SGLExtensionTable.h"
#include "geo/CGeoProjection.h"

#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPointF>
#include <QVector3D>

#include <cmath>
#include <vector>

using namespace surfacemap;
using P = CTerrainMapProcessor;
using namespace surfacetest;

namespace
{
// The 3D buildings' frame on the ground: the tile place of the point east and north metres from the tile place
// (u, v), through the geographic point of (u, v) in the tile's octahedral face, its local east and north on the
// sphere, and back into the face.
QPointF groundOffsetInTile(int face, int level, quint32 x, quint32 y, double u, double v, double east, double north)
{
    constexpr double kR = 6371000.0;
    const double n = std::ldexp(1.0, level);
    const QPointF g = octahedralInverse(QPointF((x + u) / n, (y + v) / n), face);
    // In doubles: a few metres against the Earth's radius. Up p, east e = (0, 1, 0) x p normalised, north p x e.
    const double px = std::cos(g.x()) * std::sin(g.y()), py = std::sin(g.x()), pz = std::cos(g.x()) * std::cos(g.y());
    const double el = std::hypot(pz, px);
    const double ex = pz / el, ey = 0.0, ez = -px / el;
    const double nx = py * ez - pz * ey, ny = pz * ex - px * ez, nz = px * ey - py * ex;
    const double qx = px + (east * ex + north * nx) / kR, qy = py + (east * ey + north * ny) / kR,
                 qz = pz + (east * ez + north * nz) / kR;
    const double lat = std::atan2(qy, std::hypot(qx, qz)), lon = std::atan2(qx, qz);
    CGeoProjection faceProjection(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
    faceProjection.setZone(face);
    const QPointF f = faceProjection.forward(QPointF(lat, lon));
    return QPointF(f.x() * n - x, f.y() * n - y);
}

QOpenGLFunctions_4_5_Compatibility* f()
{
    return QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
}

P::SParameters parameters()
{
    P::SParameters p;
    p.layerCount = 4;
    p.gpuMemoryKiB = [] { return qint64(0); };
    return p;
}

GLuint makeBuffer(const QByteArray& bytes)
{
    GLuint b = 0;
    f()->glCreateBuffers(1, &b);
    f()->glNamedBufferStorage(b, bytes.size(), bytes.constData(), 0);
    return b;
}

// One BuildingSettings record (48 bytes).
void settingsRecord(Bytes& b, int roof, int wall, int window, float height, bool windows)
{
    b.i32(roof).i32(wall).i32(window).i32(0).f32(height).f32(0.0f).i32(0).i32(windows ? 1 : 0);
    b.f32(3.0f).f32(3.0f).f32(0.0f).f32(0.0f);
}

// One PackedProceduralContour record (32 bytes) at a place of the tile (0..1), turned by an angle in radians.
void footprintRecord(Bytes& b, float u, float v, quint32 offset, quint32 points, quint32 triangles, quint32 type,
                     double angle)
{
    const quint32 r = quint32(std::lround((angle / 3.141592 + 1.0) / 2.0 * 65535.0));
    b.u32(quint32(std::lround(u * 65535.0f)) | quint32(std::lround(v * 65535.0f)) << 16).u32(offset).u32(0);
    b.u32(points | triangles << 8).u32(type | r << 16).i32(0).i32(0).i32(0);
}

struct GLBuffers
{
    std::vector<GLuint> names;
    GLuint add(const QByteArray& bytes)
    {
        names.push_back(makeBuffer(bytes));
        return names.back();
    }
    ~GLBuffers()
    {
        for (GLuint n : names)
            f()->glDeleteBuffers(1, &n);
    }
};
} // namespace

class SurfaceForegroundGL : public GLTest
{
protected:
    GlobalVisualSettings settings;
};

// Buildings of a level-12 tile in its 576 x 576 map: a 40 x 80 m block, the same turned a quarter, a 1 m hut
// between texel centres that the dilation keeps, a triangle drawn from its roof indices, and records whose type or
// points lie beyond the lists, which draw nothing. The map is laid over a 384 x 384 foreground: the roof's colour
// and flat normal inside, the wall facing west on the block's west edge, the surface data kept.
TEST_F(SurfaceForegroundGL, TheBuildingMapMarksFootprintsAndLaysRoofsAndWallsOverTheForeground)
{
    const float grey[3] = {0.4f, 0.4f, 0.4f}, blue[3] = {0.0f, 0.0f, 0.8f}, red[3] = {0.8f, 0.1f, 0.1f};
    PlainMaterials materials({{grey[0], grey[1], grey[2], 1, 1}, {blue[0], blue[1], blue[2], 1, 1},
                              {red[0], red[1], red[2], 1, 1}});
    P processor(&settings, parameters());
    processor.initialize(nullptr);
    CSurfaceContentPasses passes(&processor);
    TestTile t(12, 5, 7, 1);
    SSurfacePassContext context;
    context.processor = &processor;
    context.tile = &t.tile;
    EXPECT_FALSE(passes.hasBuildingRecords(context)); // no source yet

    const int size = 576;
    // A place of the tile (0..1) to a texel of a map of n texels over the tile with its margin.
    const auto texelOf = [](double u, int n) { return (u * 62.0 + 1.0) / 64.0 * n; };
    // The tile's place of the point east and north metres from the place (u, v) as the 3D buildings stand there:
    // in east and north of the ground at (u, v). The tile lies near the equator at 180 W, where its axes run
    // diagonal to east and north (south-east and north).
    const auto placeOf = [&t](double u, double v, double east, double north) {
        return groundOffsetInTile(t.tile.face, t.tile.level, t.tile.x, t.tile.y, u, v, east, north);
    };
    // A hut 1 m square (a quarter of a texel) at a texel's corner: it holds no texel centre.
    const double hut = ((300.1 / size) * 64.0 - 1.0) / 62.0;

    Bytes types;
    settingsRecord(types, 2, 0, 1, 12.0f, true);  // type 0: grey walls with blue windows, red roof, 12 m
    settingsRecord(types, 2, 0, 1, 6.0f, false); // type 1: grey walls, 6 m
    Bytes vertices;
    for (float p : {0.0f, 0.0f, 40.0f, 0.0f, 40.0f, 80.0f, 0.0f, 80.0f}) // 0: the block
        vertices.f32(p);
    for (float p : {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}) // 4: the hut
        vertices.f32(p);
    for (float p : {0.0f, 0.0f, 60.0f, 0.0f, 0.0f, 60.0f}) // 8: the triangle
        vertices.f32(p);
    Bytes quads;
    footprintRecord(quads, 0.25f, 0.75f, 0, 4, 2, 0, 0.0);
    footprintRecord(quads, 0.75f, 0.75f, 0, 4, 2, 0, 3.141592 / 2);
    footprintRecord(quads, float(hut), float(hut), 4, 4, 2, 1, 0.0);
    footprintRecord(quads, 0.5f, 0.5f, 0, 4, 2, 7, 0.0);    // type beyond the table
    footprintRecord(quads, 0.5f, 0.25f, 400, 4, 2, 0, 0.0); // points beyond the list
    Bytes polygons;
    footprintRecord(polygons, 0.25f, 0.25f, 8, 3, 1, 1, 0.0);
    QByteArray indices("\0\1\2\0", 4);

    GLBuffers buffers;
    CSurfaceContentPasses::SBuildingMapInputs inputs;
    inputs.settings = buffers.add(types.data);
    inputs.typeCount = 2;
    inputs.vertices = buffers.add(vertices.data);
    inputs.quadRecords = buffers.add(quads.data);
    inputs.quadCount = 5;
    inputs.polygonRecords = buffers.add(polygons.data);
    inputs.roofIndices = buffers.add(indices);
    Bytes command;
    command.u32(3).u32(1).u32(0).u32(8).u32(0);
    inputs.polygonCommands = buffers.add(command.data);
    inputs.polygonCount = 1;
    int resident = 0;
    inputs.makeHandlesResident = [&resident] { ++resident; };
    passes.setBuildingMapSource([&inputs](const SSurfacePassContext&, CSurfaceContentPasses::SBuildingMapInputs* in) {
        *in = inputs;
        return true;
    });
    EXPECT_TRUE(passes.hasBuildingRecords(context));

    // The foreground: colour cleared to nothing, normals flat, surface data a marker the map must keep.
    GLTexture colour = GLTexture::create(GL_TEXTURE_2D), normal = GLTexture::create(GL_TEXTURE_2D),
              data = GLTexture::create(GL_TEXTURE_2D);
    f()->glTextureStorage2D(colour, 1, GL_RGBA8, 384, 384);
    f()->glTextureStorage2D(normal, 1, GL_RGBA16F, 384, 384);
    f()->glTextureStorage2D(data, 1, GL_RGBA8, 384, 384);
    GLFramebuffer fb = GLFramebuffer::create();
    f()->glNamedFramebufferTexture(fb, GL_COLOR_ATTACHMENT0, colour, 0);
    f()->glNamedFramebufferTexture(fb, GL_COLOR_ATTACHMENT1, normal, 0);
    f()->glNamedFramebufferTexture(fb, GL_COLOR_ATTACHMENT2, data, 0);
    const GLenum drawBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f()->glNamedFramebufferDrawBuffers(fb, 3, drawBuffers);
    const float none[4] = {0, 0, 0, 0}, flat[4] = {0, 0, 0, 1}, marker[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    f()->glClearNamedFramebufferfv(fb, GL_COLOR, 0, none);
    f()->glClearNamedFramebufferfv(fb, GL_COLOR, 1, flat);
    f()->glClearNamedFramebufferfv(fb, GL_COLOR, 2, marker);
    f()->glBindFramebuffer(GL_FRAMEBUFFER, fb);
    ASSERT_TRUE(passes.renderBuildingMap(context));
    EXPECT_EQ(resident, 1);
    expectNoGLError("building map");

    const P::STargets& targets = processor.targets();
    GLint width = 0;
    f()->glGetTextureLevelParameteriv(targets.buildingMapHeight, 0, GL_TEXTURE_WIDTH, &width);
    ASSERT_EQ(width, size);
    std::vector<float> heights(size_t(size * size));
    f()->glGetTextureImage(targets.buildingMapHeight, 0, GL_RED, GL_FLOAT, GLsizei(heights.size() * 4),
                           heights.data());
    std::vector<float> layers(size_t(size * size * 4 * 2));
    f()->glGetTextureImage(targets.buildingMapColour, 0, GL_RGBA, GL_FLOAT, GLsizei(layers.size() * 4),
                           layers.data());
    // Height at metres (east, north) from a place of the tile.
    const auto heightAt = [&](double u, double v, double east, double north) {
        const QPointF p = placeOf(u, v, east, north);
        const int x = int(texelOf(p.x(), size)), y = int(texelOf(p.y(), size));
        return heights[size_t(y * size + x)];
    };
    EXPECT_FLOAT_EQ(heightAt(0.25, 0.75, 20, 40), 12.0f);
    EXPECT_FLOAT_EQ(heightAt(0.25, 0.75, 2, 78), 12.0f);
    EXPECT_EQ(heightAt(0.25, 0.75, -15, 40), 0.0f);
    EXPECT_EQ(heightAt(0.25, 0.75, 20, 95), 0.0f);
    // Turned a quarter: the block stands west of its origin, not north.
    EXPECT_FLOAT_EQ(heightAt(0.75, 0.75, -40, 20), 12.0f);
    EXPECT_EQ(heightAt(0.75, 0.75, 20, 60), 0.0f);
    // The hut marks texel 300 although it covers no texel centre.
    EXPECT_FLOAT_EQ(heights[size_t(300 * size + 300)], 6.0f);
    EXPECT_EQ(heights[size_t(302 * size + 302)], 0.0f);
    // The triangle from its roof indices: inside below the hypotenuse, nothing beyond it.
    EXPECT_FLOAT_EQ(heightAt(0.25, 0.25, 15, 15), 6.0f);
    EXPECT_EQ(heightAt(0.25, 0.25, 45, 45), 0.0f);
    // Records beyond the type table or the vertex list draw nothing.
    EXPECT_EQ(heightAt(0.5, 0.5, 20, 40), 0.0f);
    EXPECT_EQ(heightAt(0.5, 0.25, 20, 40), 0.0f);
    // Walls half wall and half window material where the type has windows; roofs the roof material.
    const auto layerAt = [&](int layer, double u, double v, double east, double north, int c) {
        const QPointF p = placeOf(u, v, east, north);
        const int x = int(texelOf(p.x(), size)), y = int(texelOf(p.y(), size));
        return layers[size_t(((layer * size + y) * size + x) * 4 + c)];
    };
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(layerAt(0, 0.25, 0.75, 20, 40, c), 0.5f * (grey[c] + blue[c]), 0.01f);
        EXPECT_NEAR(layerAt(1, 0.25, 0.75, 20, 40, c), red[c], 0.01f);
        EXPECT_NEAR(layerAt(0, 0.25, 0.25, 15, 15, c), grey[c], 0.01f);
    }
    EXPECT_EQ(layerAt(0, 0.25, 0.75, -15, 40, 3), 0.0f);

    // The composite over the 384 foreground.
    std::vector<quint8> rgba(384 * 384 * 4), kept(384 * 384 * 4);
    std::vector<float> normals(384 * 384 * 4);
    f()->glGetTextureImage(colour, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(rgba.size()), rgba.data());
    f()->glGetTextureImage(normal, 0, GL_RGBA, GL_FLOAT, GLsizei(normals.size() * 4), normals.data());
    f()->glGetTextureImage(data, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(kept.size()), kept.data());
    QImage shot(384, 384, QImage::Format_RGBA8888);
    std::memcpy(shot.bits(), rgba.data(), rgba.size());
    shot.mirrored().save(QStringLiteral(VIEWER_BIN_DIR "/../surface_building_map.png"));
    const auto index = [&](double u, double v, double east, double north) {
        const QPointF p = placeOf(u, v, east, north);
        const int x = int(texelOf(p.x(), 384)), y = int(texelOf(p.y(), 384));
        return size_t((y * 384 + x) * 4);
    };
    const size_t roof = index(0.25, 0.75, 20, 40);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgba[roof + size_t(c)] / 255.0, red[c], 0.01) << c;
    EXPECT_EQ(rgba[roof + 3], 255);
    EXPECT_NEAR(normals[roof + 0], 0.0f, 1e-3f);
    EXPECT_NEAR(normals[roof + 1], 0.0f, 1e-3f);
    EXPECT_NEAR(normals[roof + 3], 1.0f, 1e-3f); // z where the normal resolve reads it
    // The west wall: the normal leans west (towards low tile x here) and the colour goes from the roof's towards
    // the wall's as it leans.
    size_t wall = roof;
    for (double east = -10.0; east < 10.0; east += 1.0) {
        const size_t i = index(0.25, 0.75, east, 40);
        if (rgba[i + 3] == 255 && normals[i] < normals[wall])
            wall = i;
    }
    EXPECT_LT(normals[wall + 0], -0.3f);
    const float lean = normals[wall + 3];
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgba[wall + size_t(c)] / 255.0f, 0.5f * (grey[c] + blue[c]) * (1.0f - lean) + red[c] * lean, 0.02f)
            << c;
    // Beside the building nothing is laid; the surface data is kept everywhere.
    const size_t beside = index(0.25, 0.75, -20, 40);
    EXPECT_EQ(rgba[beside + 3], 0);
    EXPECT_EQ(normals[beside + 3], 1.0f);
    for (size_t i : {roof, wall, beside})
        EXPECT_NEAR(kept[i + 1], 128, 1);

    // The map's size follows the level; the same level keeps the storage.
    const int sizes[][2] = {{11, 768}, {10, 960}, {9, 1024}, {3, 1024}, {12, 576}};
    for (const auto& c : sizes) {
        t.tile.level = quint8(c[0]);
        ASSERT_TRUE(passes.renderBuildingMap(context)) << c[0];
        f()->glGetTextureLevelParameteriv(targets.buildingMapHeight, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, c[1]) << c[0];
    }
    f()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    expectNoGLError("building map sizes");

    // Without buildings there is nothing to draw.
    inputs.quadCount = 0;
    inputs.polygonCount = 0;
    EXPECT_FALSE(passes.hasBuildingRecords(context));
    EXPECT_FALSE(passes.renderBuildingMap(context));
}

namespace
{
// An RGBA8 texture of w x h texels from a function of the texel, nearest sampling.
GLTexture makeTexture(GLenum format, GLenum pixelFormat, GLenum type, int w, int h, const void* pixels)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    f()->glTextureStorage2D(t, 1, format, w, h);
    f()->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f()->glTextureSubImage2D(t, 0, 0, 0, w, h, pixelFormat, type, pixels);
    f()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_REPEAT);
    f()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_REPEAT);
    return t;
}

// A canopy atlas of 4 x 4 cells of 8 texels, cell k of colour k.
GLTexture makeAtlas(const std::array<std::array<quint8, 3>, 16>& colours)
{
    std::vector<quint8> texels(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const auto& c = colours[size_t((y / 8) * 4 + x / 8)];
            quint8* t = &texels[size_t((y * 32 + x) * 4)];
            t[0] = c[0];
            t[1] = c[1];
            t[2] = c[2];
            t[3] = 255;
        }
    return makeTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 32, 32, texels.data());
}

GLuint pixelBuffer(const std::vector<quint8>& bytes)
{
    GLuint b = 0;
    f()->glCreateBuffers(1, &b);
    f()->glNamedBufferStorage(b, GLsizeiptr(bytes.size()), bytes.data(), 0);
    return b;
}
} // namespace

// A level-14 tile with a vector forest (upper left), a region whose forest covers the rest, a field (lower right)
// and a lake (top right), under a forest mask of full density in the west half, half in the east half and none in
// a strip along the south edge. Read back through the splatting without ground (the raster is black): the vector
// forest shows the atlas cell the mosaic picks through the tile order, the region forest its own canopy at the
// mask's density, the field its crop and not the region forest, a field whose mask material has no red neither
// flag nor crop, the lake and the strip nothing.
TEST_F(SurfaceForegroundGL, ForestCanopyAndFieldCropsPaintTheForeground)
{
    loadSubstitutes();
    std::array<std::array<quint8, 3>, 16> cells{};
    for (int k = 0; k < 16; ++k)
        cells[size_t(k)] = {quint8(10 * k), quint8(200 - 10 * k), 40};
    cells[1] = {60, 160, 30}; // the cell the mosaic's index 2 names
    GLTexture atlas = makeAtlas(cells);
    std::array<std::array<quint8, 3>, 16> plain;
    plain.fill({30, 90, 150});
    GLTexture regionAtlas = makeAtlas(plain);
    const std::vector<float> flatNormal(32 * 32 * 2, 0.0f);
    GLTexture normals = makeTexture(GL_RG16F, GL_RG, GL_FLOAT, 32, 32, flatNormal.data());
    const std::vector<quint8> indices(256 * 256, 2);
    GLTexture mosaic = makeTexture(GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 256, 256, indices.data());
    const quint64 handles[3] = {ext()->glGetTextureHandleARB(atlas), ext()->glGetTextureHandleARB(regionAtlas),
                                ext()->glGetTextureHandleARB(normals)};
    Bytes forestTypes;
    for (int type = 0; type < 2; ++type) {
        forestTypes.u32(quint32(handles[type])).u32(quint32(handles[type] >> 32));
        forestTypes.u32(quint32(handles[2])).u32(quint32(handles[2] >> 32)).i32(1).f32(0.0f).i32(10).f32(0.0f);
    }
    Bytes fieldMaterials;
    for (int k = 0; k < 6; ++k)
        fieldMaterials.i32(k == 5 || k == 4 ? 3 : 65535).i32(k == 4 ? 4 : 65535);
    const float yellow[3] = {0.9f, 0.8f, 0.1f};
    PlainMaterials materials({{0.5f, 0.5f, 0.5f, 1, 1}, {0.5f, 0.5f, 0.5f, 1, 1}, {0.5f, 0.5f, 0.5f, 1, 1},
                              {yellow[0], yellow[1], yellow[2], 1, 1}, {0.0f, 1.0f, 1.0f, 1, 1}});

    P processor(&settings, parameters());
    processor.initialize(nullptr);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);
    CSurfaceContentPasses::SModes modes;
    modes.hideSplatting = true;
    passes.setModes(modes);
    GLBuffers buffers;
    CSurfaceContentPasses::SVegetationInputs vegetation;
    vegetation.forestTypes = buffers.add(forestTypes.data);
    vegetation.mosaic = mosaic;
    vegetation.fieldMaterials = buffers.add(fieldMaterials.data);
    vegetation.makeHandlesResident = [&handles] { makeTextureHandlesResident(QVector<quint64>(handles, handles + 3)); };
    passes.setVegetationSource([&vegetation](const SSurfacePassContext&, CSurfaceContentPasses::SVegetationInputs* in) {
        *in = vegetation;
        return true;
    });

    TestTile t(14, 9, 4, 2);
    t.tile.sourceB = t.cached; // the tile is its own forest source
    SVector3DTile& v = t.data.vectorTile;
    Bytes region;
    for (quint16 x : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1}) // field index 9, forest type 1
        region.u16(x);
    v.field2 = {{1, region.data}};
    processor.updateTileCache(&t.data);

    VertexBlock vb;
    const quint32 all = vb.rectangle(0.0f, 0.0f, 1.0f, 1.0f);
    const quint32 forest = vb.rectangle(0.05f, 0.55f, 0.45f, 0.95f);
    const quint32 field = vb.rectangle(0.55f, 0.15f, 0.95f, 0.45f);
    const quint32 lake = vb.rectangle(0.55f, 0.75f, 0.95f, 0.95f);
    const quint32 maskedField = vb.rectangle(0.05f, 0.15f, 0.2f, 0.45f);
    v.field21 = vb.bytes;
    const float metres = float(tileMetres(14));
    const auto corners = [metres](Bytes& b) {
        b.f32(0).f32(0).f32(metres).f32(0).f32(0).f32(metres).f32(metres).f32(metres);
    };
    Bytes forestRecord, fieldRecord;
    corners(forestRecord);
    fieldRecord.f32(0.0f).f32(100.0f).i32(0).i32(5);
    corners(fieldRecord);
    fieldRecord.f32(0.0f).f32(100.0f).i32(0).i32(4); // its mask material has no red
    corners(fieldRecord);
    const QByteArray water = Bytes().f32(1.0f).f32(0.0f).f32(0.01f).f32(1.0f).i32(-1).i32(7).i32(0).i32(0).data;
    v.field22 = {{Regions, Bytes().command(6, 1, all, 1).data},
                 {ForestAreas, Bytes().command(6, 1, forest, 0).data},
                 {Fields, Bytes().command(6, 1, field, 0).command(6, 1, maskedField, 0).data},
                 {StandingWaterAreas, Bytes().command(6, 1, lake, 0).data}};
    v.field23 = {{ForestAreas, forestRecord.data}, {Fields, fieldRecord.data}, {StandingWaterAreas, water}};
    uploadTileSurfaceData(&t.data);
    // The forest mask: 100 in the west half, 50 in the east half, 0 along the south edge.
    std::vector<quint8> mask(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            mask[size_t(y * 256 + x)] = y < 26 ? 0 : (x < 128 ? 100 : 50);
    SGLBuffer& maskBuffer = t.data.buffers[PreparedTileData::BlockBBuffer];
    maskBuffer.name = pixelBuffer(mask);
    maskBuffer.byteSize = maskBuffer.count = quint32(mask.size());
    processor.processTile(t.tile, &t.data);
    ASSERT_TRUE(t.cached->resources.forestMask.isValid());
    for (int program : {P::ForestMapProgram, P::ForestRegionMapProgram, P::GrassFieldMapProgram,
                        P::GrassFieldMaterialMapProgram})
        ASSERT_NE(processor.program(program), 0u) << P::programName(program);

    const SSplattingOutputs& out = passes.splattingOutputs();
    ASSERT_NE(out.colour, 0u);
    std::vector<quint8> colour(256 * 256 * 4);
    f()->glGetTextureImage(out.colour, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(colour.size()), colour.data());
    QImage shot(256, 256, QImage::Format_RGBX8888);
    std::memcpy(shot.bits(), colour.data(), colour.size());
    shot.mirrored().scaled(512, 512).save(QStringLiteral(VIEWER_BIN_DIR "/../surface_forest_fields.png"));

    // Linear colour of the output at a place of the tile.
    const auto at = [&colour](double u, double v, int c) {
        const int x = int((u * 62.0 + 1.0) / 64.0 * 256.0), y = int((v * 62.0 + 1.0) / 64.0 * 256.0);
        return float(srgbToLinear(colour[size_t(4 * (y * 256 + x) + c)] / 255.0));
    };
    const auto canopy = [](quint8 byte) { return std::pow(byte / 255.0f, 1.3f); };
    const struct
    {
        double u, v;
        std::array<float, 3> rgb;
        const char* what;
    } places[] = {
        {0.25, 0.75, {canopy(60), canopy(160), canopy(30)}, "vector forest, atlas cell of index 2"},
        {0.25, 0.3, {canopy(30), canopy(90), canopy(150)}, "region forest at full density"},
        {0.75, 0.6, {0.5f * canopy(30), 0.5f * canopy(90), 0.5f * canopy(150)}, "region forest at half density"},
        {0.75, 0.3, {yellow[0], yellow[1], yellow[2]}, "field crop"},
        {0.12, 0.3, {canopy(30), canopy(90), canopy(150)}, "a field masked out everywhere: the region forest"},
        {0.75, 0.85, {0, 0, 0}, "lake"},
        {0.25, 0.03, {0, 0, 0}, "no forest in the mask"},
    };
    for (const auto& p : places)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(at(p.u, p.v, c), p.rgb[size_t(c)], 0.02f) << p.what << " channel " << c;
    expectNoGLError("forest and fields");
}

VIEWER_GL_TEST_MAIN()
