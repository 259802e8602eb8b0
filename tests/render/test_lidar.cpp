// Lidar sensors: the sensor table, scan-line counts, and on llvmpipe the depth cube maps of a box drawn through the
// object renderer's frame draw, the cube field of the volume no sensor sees, and the scan lines, read back from a
// small frame seen from straight above the sensor (so a pixel's azimuth around the sensor's nadir pixel is the
// azimuth of what it shows).

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/IContextProvider.h"
#include "net/VisualTypes.h"
#include "render/lidar/CLidarRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/DynamicObjects.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameCameraBlock.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/GpuResourceRecords.h"

#include <QDir>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
constexpr double kR = 6371000.0;
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr int kBoxMesh = 3;
constexpr int kBoxMaterial = 4;
constexpr int kSize = 128;             // frame pixels
constexpr double kCameraHeight = 40.0; // metres above the sensor, looking straight down

class TestProvider : public IContextProvider
{};

GLBuffer makeBuffer(GLsizeiptr bytes, const void* data)
{
    GLBuffer b = GLBuffer::create();
    currentGLFunctions()->glNamedBufferStorage(b, bytes, data, GL_DYNAMIC_STORAGE_BIT);
    return b;
}

// Small sizes: a 48 x 48 x 11 field of 1 m cells, 30 m range, 64 x 64 faces.
CLidarRenderer::SParameters smallSensors()
{
    CLidarRenderer::SParameters p;
    p.faceSize = 64;
    p.countX = 48;
    p.countY = 48;
    p.countZ = 11;
    p.cubeSize = 1.0f;
    p.cubeHeight = 1.0f;
    p.range = 30.0f;
    p.nearDistance = 0.5f;
    return p;
}

// The camera kCameraHeight above the point (0, 0, 1) (latitude 0, longitude 0) looking down: camera x is east,
// y north; 90 degrees, reversed infinite depth with the near plane at 0.5 m.
Matrix4x4D cameraView()
{
    Matrix4x4D v;
    v.setToIdentity();
    v.translate(0, 0, -1.0 - kCameraHeight / kR);
    return v;
}

SObjectFrameCamera preparationCamera()
{
    SObjectFrameCamera c;
    c.view = cameraView();
    const double p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0.5 / kR, 0};
    c.projection = Matrix4x4D(p);
    c.viewportWidth = kSize;
    c.viewportHeight = kSize;
    c.fieldOfView = 90;
    return c;
}

SCameraBlock cameraBlock()
{
    SCameraBlock c;
    std::memset(&c, 0, sizeof(c));
    const float n = float(0.5 / kR);
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, n, 0};
    std::memcpy(c.projectionMatrix, projection, sizeof(projection));
    std::memcpy(c.projectionMatrixUnjittered, projection, sizeof(projection));
    std::memcpy(c.prevFrameMVP, projection, sizeof(projection));
    c.projectionRow[0] = 1;
    c.projectionRow[2] = 1;
    c.nearPlane = n;
    c.unitsToMeters = float(kR);
    c.metersToUnits = float(1.0 / kR);
    c.viewport[2] = kSize;
    c.viewport[3] = kSize;
    c.earthCenter[1] = -1.0f;
    c.shadowMapResolution[0] = c.shadowMapResolution[1] = 256;
    return c;
}

// The local frame of the frame camera block: east, north, up at (0, 0, 1), in Earth radii.
Matrix4x4D localToWorld()
{
    Matrix4x4D m;
    m.setToIdentity();
    m.translate(0, 0, 1);
    return m;
}

// A sensor object east and north of the point under the camera (metres), heading 90 (its x axis east).
CLidarRenderer::SObjectFrame sensorAt(int type, double east, double north, float start = 0.0f, float end = 90.0f)
{
    CLidarRenderer::SObjectFrame o;
    o.graphics.flags = quint32(type);
    o.graphics.colour1 = 0xFFFF0000u; // opaque red
    o.graphics.startAngle = start;
    o.graphics.endAngle = end;
    o.hasState = true;
    o.hasScreenRecord = true;
    o.latitude = north / kR * kRadToDeg;
    o.longitude = east / kR * kRadToDeg;
    o.altitude = 0.0;
    o.objectToCamera = cameraView() * composeObjectPose(o.latitude, o.longitude, 0.0, 90.0, 0.0, 0.0);
    return o;
}

SObjectPart part(quint8 kind, quint16 resource, QList<SPartMaterial> materials = {})
{
    SObjectPart p;
    p.partKind = kind;
    p.resourceId = resource;
    p.materials = materials;
    return p;
}

// Azimuth (degrees, from east towards north) of a pixel's centre around the frame's centre.
double pixelAzimuth(int x, int y)
{
    return std::atan2(double(y) + 0.5 - kSize / 2, double(x) + 0.5 - kSize / 2) * kRadToDeg;
}

void savePicture(const QImage& image, const char* name)
{
    if (!qEnvironmentVariableIsEmpty("LIDAR_TEST_PICTURES"))
        image.save(QDir(qEnvironmentVariable("LIDAR_TEST_PICTURES")).filePath(QLatin1String(name)));
}
} // namespace

// ---------------------------------------------------------------- CPU rules

TEST(LidarSensors, ScanLineCountsAndTheirLimits)
{
    struct Case
    {
        float start, end;
        int lines;
    } cases[] = {
        {0.0f, 0.0f, 0},     // equal angles: no line
        {45.0f, 45.0f, 0},
        {0.0f, 90.0f, 18},   // ceil(span / 5)
        {10.0f, 12.0f, 1},
        {90.0f, 0.0f, 18},   // the span is taken without its sign
        {-30.0f, 31.0f, 13},
        {0.0f, 360.0f, 72},
        {0.0f, 1e30f, 72},   // more than a turn draws a turn
        {0.0f, std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLidarRenderer::scanLineCount(c.start, c.end, 5.0f), c.lines) << c.start << " .. " << c.end;
}

TEST(LidarSensors, TypesTwoAndThreeMakeSensorsThatKeepTheirRecord)
{
    CLidarRenderer r;
    r.setSensorType(1, 1); // ground symbol: no sensor
    EXPECT_FALSE(r.hasSensors());
    r.setSensorType(2, 2);
    r.setSensorType(3, 3);
    ASSERT_EQ(r.sensors().size(), 2);
    const CLidarRenderer::SSensor s = r.sensors().value(3);
    EXPECT_EQ(s.type, 3);
    EXPECT_FLOAT_EQ(s.nearDistance, 1.5f);
    EXPECT_FLOAT_EQ(s.farDistance, 1800.0f);
    EXPECT_EQ(s.texture, 0u);
    r.setSensorType(3, 1); // changed to another type: kept, not drawn
    EXPECT_EQ(r.sensors().value(3).type, 1);
    EXPECT_EQ(r.parameters().faceSize, 512);
    EXPECT_EQ(r.parameters().countX * r.parameters().countY * r.parameters().countZ, 73800000);
}

// ---------------------------------------------------------------- GL

class LidarGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        loadSubstitutes();
        tables = new CResourceTables();
        ASSERT_TRUE(tables->createGpuBuffers());
        CObjectRenderer::SParameters parameters;
        parameters.cloudImagePattern = QStringLiteral("/nonexistent/cloud_%1.png");
        objects = new CObjectRenderer(&settings, parameters, tables);
        ASSERT_TRUE(objects->initialize(&provider));
        addBoxMesh();
        // A threshold above 0: the box keeps its size however small it looks from the camera.
        objects->typeCache().model(20, 1).levels = {SObjectModelLevel{
            1.0f, 4.0f, {part(SObjectPart::MeshPart, kBoxMesh, {SPartMaterial{kBoxMaterial, -1}})}}};
    }
    static void TearDownTestSuite()
    {
        glContext()->makeCurrent();
        objects->releaseGL();
        delete objects;
        tables->releaseMaterialBuffers();
        delete tables;
        GLTest::TearDownTestSuite();
    }

protected:
    // A 4 m cube around its origin: 6 faces of 2 counter-clockwise triangles, indices of the pool's one width.
    static void addBoxMesh()
    {
        std::vector<float> positions, normals, uvs;
        std::vector<CResourceTables::PoolIndex> triangles;
        for (int axis = 0; axis < 3; ++axis)
            for (int sign = -1; sign <= 1; sign += 2) {
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                const CResourceTables::PoolIndex first = CResourceTables::PoolIndex(positions.size() / 3);
                const float corners[4][2] = {{-2, -2}, {2, -2}, {2, 2}, {-2, 2}};
                for (const auto& c : corners) {
                    float p[3], n[3] = {0, 0, 0};
                    p[axis] = 2.0f * float(sign);
                    p[u] = c[0] * float(sign);
                    p[v] = c[1];
                    n[axis] = float(sign);
                    positions.insert(positions.end(), p, p + 3);
                    normals.insert(normals.end(), n, n + 3);
                    uvs.push_back(c[0] > 0 ? 1.0f : 0.0f);
                    uvs.push_back(c[1] > 0 ? 1.0f : 0.0f);
                }
                for (CResourceTables::PoolIndex i : {0u, 1u, 2u, 0u, 2u, 3u})
                    triangles.push_back(first + i);
            }
        CResourceTables::SMeshData mesh;
        for (int i = 0; i < 3; ++i) {
            mesh.box.min[i] = -2.0f;
            mesh.box.max[i] = 2.0f;
        }
        mesh.positions = positions.data();
        mesh.normals = normals.data();
        mesh.texCoords = uvs.data();
        mesh.triangles = triangles.data();
        mesh.vertexCount = int(positions.size() / 3);
        mesh.triangleCount = int(triangles.size() / 3);
        qint32 baseVertex = 0, firstIndex = 0;
        ASSERT_TRUE(tables->appendMesh(kBoxMesh, mesh, &baseVertex, &firstIndex));
        auto lock = tables->lockMeshForWrite(kBoxMesh);
        ASSERT_TRUE(lock.isValid());
        SMeshEntry& e = lock.entry();
        for (int i = 0; i < 3; ++i) {
            e.bboxMin[i] = -2.0f;
            e.bboxMax[i] = 2.0f;
        }
        e.baseVertex = baseVertex;
        e.firstIndex = firstIndex;
        e.ranges = {SMeshRange{0, quint32(mesh.triangleCount)}};
        e.loaded = 1;
        Material grey;
        grey.albedoColor = 0xFF808080u;
        ASSERT_TRUE(tables->writeMaterialRecord(kBoxMaterial, grey));
    }

    // The frame's blocks the object passes read, bound for the test's lifetime.
    void bindFrame()
    {
        auto* g = gl();
        camera = cameraBlock();
        atmosphere[33] = 6371.0f;
        auto uniform = [&](GLuint binding, GLsizeiptr bytes, const void* data) {
            buffers.push_back(makeBuffer(bytes, data));
            g->glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffers.back());
        };
        uniform(0, sizeof(SCameraBlock), &camera);
        uniform(2, sizeof(atmosphere), atmosphere);
        uniform(3, sizeof(preexposure), preexposure);
        uniform(7, sizeof(GlobalVisualSettings), &settings);
        uniform(5, sizeof(lightProjection), lightProjection);
        uniform(6, sizeof(splitRange), splitRange);
        buffers.push_back(makeBuffer(GLsizeiptr(tileRecords.size() * sizeof(STileRecord)), tileRecords.data()));
        g->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, buffers.back());
    }

    // The object frame: the given boxes (east, north in metres, centred at the sensors' height) prepared, culled
    // and ready for the depth pass.
    void prepareBoxes(const std::vector<std::pair<double, double>>& boxes)
    {
        QVector<SDynamicObject> queue;
        quint64 id = 100;
        for (const auto& b : boxes) {
            SDynamicObject o;
            o.id = id++;
            o.modelType = 20;
            o.modelVariant = 1;
            o.latitude = b.second / kR * kRadToDeg;
            o.longitude = b.first / kR * kRadToDeg;
            o.heading = 90.0f;
            o.absolute = true;
            o.absoluteAltitude = 0.0f;
            queue.append(o);
        }
        objects->prepareObjects({}, preparationCamera(), {}, 0, 0.0);
        objects->setFrameSlot(0);
        objects->resetFrameCounts();
        objects->prepareObjects(queue, preparationCamera(), {}, 0, 0.0);
        bindFrame();
        objects->buildFrameBuffers({});
        ASSERT_EQ(objects->frameCounts().candidates, int(boxes.size()));
    }

    // Depth pass, then the overlays into a frame of "sky" depth; returns the frame.
    QImage drawSensors(CLidarRenderer& lidar, const QHash<quint64, CLidarRenderer::SObjectFrame>& sensors,
                       bool cubes = true, bool lines = false)
    {
        for (auto it = sensors.cbegin(); it != sensors.cend(); ++it)
            lidar.setSensorType(it.key(), it->graphics.graphicsType());
        lidar.setFrameObjects(sensors);
        lidar.setFrameSlot(0);
        CLidarRenderer::SDepthSources sources;
        sources.objects = objects;
        lidar.renderDepthCubeMaps(sources);
        expectNoGLError("lidar depth pass");

        GLOffscreenTarget target(kSize, kSize);
        auto* g = gl();
        g->glClearColor(0, 0, 0, 1);
        g->glClearDepth(0.0);
        g->glDepthMask(GL_TRUE);
        g->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        g->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        if (lines)
            lidar.renderScanLines(cameraView(), localToWorld());
        if (cubes)
            lidar.renderCubes(cameraView(), localToWorld());
        g->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        g->glDepthFunc(GL_LESS);
        g->glClearDepth(1.0);
        g->glDisable(GL_DEPTH_TEST);
        expectNoGLError("lidar overlays");
        return target.readImage();
    }

    // Pixels (GL order, y up) whose colour matches.
    static std::vector<QPoint> pixelsWhere(const QImage& image, const std::function<bool(QRgb)>& match)
    {
        std::vector<QPoint> out;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (match(image.pixel(x, y)))
                    out.emplace_back(x, image.height() - 1 - y);
        return out;
    }
    static bool isCube(QRgb c) { return qRed(c) > 100 && qGreen(c) < 60; }
    static bool isLine(QRgb c) { return qGreen(c) > 40 && qRed(c) < 40 && qBlue(c) < 40; }

    SCameraBlock camera{};
    float atmosphere[128] = {};
    float preexposure[4] = {1, 0, 0, 0};
    float lightProjection[5 * 16] = {};
    float splitRange[4 * 4] = {};
    std::vector<STileRecord> tileRecords = std::vector<STileRecord>(8);
    std::vector<GLBuffer> buffers;

    static GlobalVisualSettings settings;
    static TestProvider provider;
    static CResourceTables* tables;
    static CObjectRenderer* objects;
};
GlobalVisualSettings LidarGL::settings;
TestProvider LidarGL::provider;
CResourceTables* LidarGL::tables = nullptr;
CObjectRenderer* LidarGL::objects = nullptr;

// The cube map holds distance / range of the box's near face in the box's direction and 1 where nothing is; the
// frame's reverse-depth state comes back.
TEST_F(LidarGL, CubeMapHoldsTheDistanceToTheFirstSurface)
{
    prepareBoxes({{8.0, 0.0}}); // faces at 6 and 10 m east of the sensor, 4 m wide and high
    CLidarRenderer lidar(smallSensors());
    drawSensors(lidar, {{1, sensorAt(3, 0.0, 0.0)}}, false);
    const CLidarRenderer::SSensor sensor = lidar.sensors().value(1);
    ASSERT_NE(sensor.texture, 0u);
    ASSERT_GE(sensor.cube, 0);

    // Face +x (east, the sensor's x axis): s = (-z / x + 1) / 2, t = (-y / x + 1) / 2.
    const int n = 64;
    std::vector<float> face(size_t(n * n));
    gl()->glGetTextureSubImage(lidar.cubeArray(), 0, 0, 0, 6 * sensor.cube, n, n, 1, GL_DEPTH_COMPONENT, GL_FLOAT,
                               GLsizei(face.size() * sizeof(float)), face.data());
    auto at = [&](double y, double z) { // direction (1, y, z)
        const int s = std::min(n - 1, int((-z + 1.0) * 0.5 * n));
        const int t = std::min(n - 1, int((-y + 1.0) * 0.5 * n));
        return face[size_t(t * n + s)];
    };
    EXPECT_NEAR(at(0.0, 0.0), 6.0 / 30.0, 0.01);
    EXPECT_NEAR(at(0.15, 0.0), std::sqrt(36.0 + 0.9 * 0.9) / 30.0, 0.01); // north of the centre line, on the box
    EXPECT_FLOAT_EQ(at(-0.6, 0.0), 1.0f);                                   // past the box's southern edge
    EXPECT_FLOAT_EQ(at(0.0, 0.6), 1.0f);                                    // above it
    // Nothing to the west: face -x is clear.
    gl()->glGetTextureSubImage(lidar.cubeArray(), 0, 0, 0, 6 * sensor.cube + 1, n, n, 1, GL_DEPTH_COMPONENT, GL_FLOAT,
                               GLsizei(face.size() * sizeof(float)), face.data());
    EXPECT_FLOAT_EQ(*std::min_element(face.begin(), face.end()), 1.0f);

    CLidarRenderer::SDepthSources sources;
    sources.objects = objects;
    lidar.renderDepthCubeMaps(sources);
    GLint depthFunc = 0, clip = 0;
    gl()->glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    gl()->glGetIntegerv(GL_CLIP_DEPTH_MODE, &clip);
    EXPECT_EQ(depthFunc, GL_GEQUAL);
    EXPECT_EQ(clip, GL_ZERO_TO_ONE);
    lidar.releaseGL();
}

// Cells behind a box as the only sensor sees it are drawn, cells in open view are not; a second sensor further out
// that sees the space behind the box takes those cells away again.
TEST_F(LidarGL, CellsBehindABoxAreKeptUnlessAnotherSensorSeesThem)
{
    // The box north-east of the sensor (8 m east, 3 m north): its shadow spans azimuths of about 6 to 40 degrees.
    // Five layers of cells keep them within 3 m of the sensors' height.
    prepareBoxes({{8.0, 3.0}});
    CLidarRenderer::SParameters p = smallSensors();
    p.countZ = 5;
    CLidarRenderer lidar(p);
    // Equal angles: no scan line over the cells.
    const CLidarRenderer::SObjectFrame sensor = sensorAt(3, 0.0, 0.0, 0.0f, 0.0f);
    const QImage one = drawSensors(lidar, {{1, sensor}});
    savePicture(one, "lidar_cells_one_sensor.png");
    EXPECT_EQ(lidar.lastCubePoints(), 48 * 48 * 5);
    // Pixels of cells 12 to 18 m from the sensor (1.6 pixels a metre at 40 m, within the heights of the cells).
    auto inBand = [](const QPoint& p) {
        const double r = std::hypot(p.x() + 0.5 - kSize / 2, p.y() + 0.5 - kSize / 2);
        return r > 20.0 && r < 27.0;
    };
    const std::vector<QPoint> kept = pixelsWhere(one, isCube);
    ASSERT_GT(kept.size(), 40u);
    int band = 0;
    for (const QPoint& q : kept) {
        const double azimuth = pixelAzimuth(q.x(), q.y());
        EXPECT_GT(azimuth, -2.0) << q.x() << "," << q.y();
        EXPECT_LT(azimuth, 48.0) << q.x() << "," << q.y();
        band += inBand(q) ? 1 : 0;
    }
    EXPECT_GT(band, 10);

    // A second sensor (type 2: scan lines only, but its cube map counts) 28 m out in the box's direction sees the
    // space between itself and the box within its field.
    const double toBox = std::atan2(3.0, 8.0);
    const QImage two =
        drawSensors(lidar, {{1, sensor}, {2, sensorAt(2, 28.0 * std::cos(toBox), 28.0 * std::sin(toBox))}});
    savePicture(two, "lidar_cells_two_sensors.png");
    const std::vector<QPoint> keptByBoth = pixelsWhere(two, isCube);
    EXPECT_GT(keptByBoth.size(), 0u); // the inside of the box, and cells too steep for the second sensor's field
    EXPECT_EQ(std::count_if(keptByBoth.begin(), keptByBoth.end(), inBand), 0);
    lidar.releaseGL();
}

// A type-2 sensor draws scan lines only; a type-3 sensor draws its cube field and its scan lines; equal start and end
// angles draw no line; outside the labels mode (no screen record) nothing is drawn.
TEST_F(LidarGL, ScanLinesAndCubesByTypeAngleAndScreenRecord)
{
    prepareBoxes({{8.0, 3.0}});
    struct Case
    {
        const char* name;
        int type;
        float start, end;
        bool screenRecord;
        int patches;
        bool cubes;
    } cases[] = {
        {"type 2", 2, 0.0f, 90.0f, true, 18, false},
        {"type 3", 3, 0.0f, 90.0f, true, 18, true},
        {"equal angles", 2, 30.0f, 30.0f, true, 0, false},
        {"no screen record", 3, 0.0f, 90.0f, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLidarRenderer lidar(smallSensors());
        CLidarRenderer::SObjectFrame sensor = sensorAt(c.type, 0.0, 0.0, c.start, c.end);
        sensor.hasScreenRecord = c.screenRecord;
        const QImage image = drawSensors(lidar, {{7, sensor}}, true, true);
        savePicture(image, (std::string("lidar_") + c.name + ".png").c_str());
        EXPECT_EQ(lidar.lastScanLinePatches(), c.patches);
        EXPECT_EQ(lidar.lastCubePoints() > 0, c.cubes);
        EXPECT_EQ(!pixelsWhere(image, isCube).empty(), c.cubes);
        const std::vector<QPoint> lines = pixelsWhere(image, isLine);
        if (c.patches == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The fan from east (0 degrees) towards north, 30 m long, seen from above.
            EXPECT_GT(lines.size(), 100u);
            // The north-east quarter around the sensor's pixel (the lines on its edges may touch the pixels beside).
            int diagonal = 0;
            for (const QPoint& p : lines) {
                EXPECT_GE(p.x(), kSize / 2 - 1) << p.x() << "," << p.y();
                EXPECT_GE(p.y(), kSize / 2 - 1) << p.x() << "," << p.y();
                const double azimuth = pixelAzimuth(p.x(), p.y());
                diagonal += azimuth > 30.0 && azimuth < 60.0 ? 1 : 0;
            }
            EXPECT_GT(diagonal, 20);
        }
        lidar.releaseGL();
    }
}

// More type-3 sensors than a frame allows: the first draw their field, one line says so once.
TEST_F(LidarGL, CubeFieldsAreCappedPerFrame)
{
    prepareBoxes({{8.0, 3.0}});
    CLidarRenderer::SParameters p = smallSensors();
    p.maxCubeSensors = 2;
    CLidarRenderer lidar(p);
    LogCapture log;
    QHash<quint64, CLidarRenderer::SObjectFrame> sensors;
    for (quint64 id = 1; id <= 3; ++id)
        sensors.insert(id, sensorAt(3, double(id), 0.0));
    drawSensors(lidar, sensors);
    EXPECT_EQ(lidar.lastCubePoints(), 2 * 48 * 48 * 11);
    drawSensors(lidar, sensors);
    EXPECT_EQ(log.count(QStringLiteral("cube fields left out")), 1);

    p = smallSensors();
    p.maxPointsPerFrame = 48 * 48 * 11 + 1; // room for one field
    CLidarRenderer byPoints(p);
    drawSensors(byPoints, sensors);
    EXPECT_EQ(byPoints.lastCubePoints(), 48 * 48 * 11);
    lidar.releaseGL();
    byPoints.releaseGL();
}

// A sensor whose symbol graphics are gone is dropped with its cube map at the next depth pass.
TEST_F(LidarGL, SensorsWithoutSymbolGraphicsAreDropped)
{
    prepareBoxes({{8.0, 3.0}});
    CLidarRenderer lidar(smallSensors());
    drawSensors(lidar, {{1, sensorAt(3, 0.0, 0.0)}, {2, sensorAt(2, 5.0, 0.0)}}, false);
    ASSERT_EQ(lidar.sensors().size(), 2);
    EXPECT_NE(lidar.sensors().value(2).texture, 0u);
    lidar.setFrameObjects({{1, sensorAt(3, 0.0, 0.0)}});
    lidar.renderDepthCubeMaps({});
    EXPECT_EQ(lidar.sensors().keys(), QList<quint64>{1});
    lidar.releaseGL();
    EXPECT_FALSE(lidar.hasSensors());
    EXPECT_EQ(lidar.cubeArray(), 0u);
}

VIEWER_GL_TEST_MAIN()
