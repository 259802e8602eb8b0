/*
 * Simulates lidar sensors: it renders the surroundings of each sensor into a depth cube map, then
 * draws scan lines and a field of points whose program can look those cubes up. The cubes are
 * layers of one bindless cube map array; a sensor keeps its layer and a view of it between frames
 * until the array grows or runs short. The depth pass has to run before renderCubes for the cubes
 * to be current, and it puts the frame's reverse depth state back when it has drawn. Sensor
 * entries live in m_sensors and each frame's poses and graphics in m_objects, joined by id.
 * Programs are built on first use.
 */
#include "render/lidar/CLidarRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLUniforms.h"
#include "app/SGLExtensionTable.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/ObjectRecords.h"
#include "render/tracks/CTacticalFigures.h"
#include "scene3d/core/CResourceTables.h"

#include <QDebug>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
const QString kDeferredHeader = QStringLiteral(":/deferred_header.glsl");
const QString kWaterTable = QStringLiteral(":/waterTable.glsl");
const QString kTerrainHeader = QStringLiteral(":/terrain_header.glsl");

// These numbers are explicit uniform locations and must equal the ones in the shaders. The view,
// projection and range locations are shared by both depth programs.
constexpr int kOmniViewLocation = 20;
constexpr int kOmniProjectionLocation = 21;
constexpr int kRangeLocation = 22;
// The sensor position and rotation locations are shared by the scan line and cube programs, so
// both must declare them alike.
constexpr int kSensorCameraLocation = 9;
constexpr int kLocalRotationLocation = 10;
constexpr int kCameraToSensorLocation = 11;
constexpr GLuint kViewsBinding = 11;
constexpr GLuint kCubesBinding = 12;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// The enum value is the index, so a new program needs its name at the matching place in this
// table.
const char* programName(CLidarRenderer::EProgram p)
{
    static const char* const names[] = {"lidar object depth", "lidar terrain depth", "lidar scan lines",
                                        "lidar cubes"};
    return names[p];
}

// Keeps the order of the elements. Callers multiply and invert in double and narrow only the
// result, which preserves precision at planetary distances.
void toFloats(const Matrix4x4D& m, float out[16])
{
    for (int i = 0; i < 16; ++i)
        out[i] = float(m.constData()[i]);
}

// Geocentric position (Earth radii) of a geodetic point: r (cos lat sin lon, sin lat, cos lat cos lon).
Vector3D geocentric(double latitude, double longitude, double altitude)
{
    // Latitude 0 and longitude 0 give (0, 0, 1), latitude 90 gives (0, 1, 0). Altitude is in
    // metres: 6371 m makes the radius 1.001.
    const double lat = latitude * M_PI / 180.0, lon = longitude * M_PI / 180.0;
    const double r = 1.0 + altitude / 6371000.0;
    return {r * std::cos(lat) * std::sin(lon), r * std::sin(lat), r * std::cos(lat) * std::cos(lon)};
}

// The sensor's position in camera space and the local frame's axes turned into camera space.
void sensorInCamera(const CLidarRenderer::SObjectFrame& o, const Matrix4x4D& worldToCamera,
                    const Matrix4x4D& localToWorld, float position[3], float rotation[9])
{
    // The prepared pose places the sensor where its cube map was drawn from (terrain-following altitudes
    // included); without one, the record's point.
    const Vector3D p = o.hasState ? o.objectToCamera.translation()
                                  : worldToCamera.map(geocentric(o.latitude, o.longitude, o.altitude));
    position[0] = float(p.x), position[1] = float(p.y), position[2] = float(p.z);
    // Only the three axis columns of the product are used below; its translation plays no part,
    // since the position was found separately.
    const Matrix4x4D r = worldToCamera * localToWorld;
    for (int column = 0; column < 3; ++column) {
        Vector3D axis{r(0, column), r(1, column), r(2, column)};
        const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        // Normalising removes any scale held in the two matrices, so the result is made of unit
        // axes: (0, 3, 4) becomes (0, 0.6, 0.8). A column of length zero stays zero instead of
        // dividing by it.
        if (length > 0.0)
            axis = Vector3D{axis.x / length, axis.y / length, axis.z / length};
        // Each axis fills three consecutive floats, which is the column order glUniformMatrix3fv
        // expects without transposition.
        rotation[3 * column] = float(axis.x);
        rotation[3 * column + 1] = float(axis.y);
        rotation[3 * column + 2] = float(axis.z);
    }
}

// ARGB (alpha in the top byte) to RGBA floats.
void colourOf(quint32 argb, float out[4])
{
    // For example 0x80FF0000 gives red 1, green 0, blue 0 and alpha 128 / 255, about 0.5.
    out[0] = float((argb >> 16) & 0xFFu) / 255.0f;
    out[1] = float((argb >> 8) & 0xFFu) / 255.0f;
    out[2] = float(argb & 0xFFu) / 255.0f;
    out[3] = float(argb >> 24) / 255.0f;
}
} // namespace

CLidarRenderer::CLidarRenderer() = default;

CLidarRenderer::CLidarRenderer(const SParameters& parameters) : m_parameters(parameters)
{
    // The lower bounds keep texture sizes and point counts positive. maxCubeSensors alone may be
    // 0, which turns the cube fields off while scan lines still draw. A step that is zero,
    // negative or NaN fails the comparison and becomes 5 degrees.
    m_parameters.faceSize = std::max(1, m_parameters.faceSize);
    m_parameters.countX = std::max(1, m_parameters.countX);
    m_parameters.countY = std::max(1, m_parameters.countY);
    m_parameters.countZ = std::max(1, m_parameters.countZ);
    m_parameters.maxSensors = std::max(1, m_parameters.maxSensors);
    m_parameters.maxCubeSensors = std::max(0, m_parameters.maxCubeSensors);
    m_parameters.stepDegrees = m_parameters.stepDegrees > 0.0f ? m_parameters.stepDegrees : 5.0f;
}

// GL objects are released by releaseGL() in the view's context.
CLidarRenderer::~CLidarRenderer() = default;

// A known sensor takes any type and keeps its cube layer and view, so a change of type costs no
// reallocation. A new entry is made only for types 2 and 3. The passes below choose what to draw
// by the type in the object's graphics, not by the one stored here.
void CLidarRenderer::setSensorType(quint64 id, int type)
{
    auto it = m_sensors.find(id);
    if (it != m_sensors.end()) {
        it->type = type;
        return;
    }
    if (type != 2 && type != 3)
        return;
    SSensor sensor;
    sensor.type = type;
    // The distances are copied from the parameters once, when the entry is created; a later change
    // of type leaves them alone.
    sensor.nearDistance = m_parameters.nearDistance;
    sensor.farDistance = m_parameters.range;
    m_sensors.insert(id, sensor);
}

void CLidarRenderer::removeSensor(quint64 id)
{
    auto it = m_sensors.find(id);
    if (it == m_sensors.end())
        return;
    dropCubeView(id, *it);
    m_sensors.erase(it);
}

// Deletes the view but leaves the layer number in sensor.cube. The name in sensor.texture is only
// a copy of what m_cubeViews owns, so it must be zeroed along with it; the depth pass then makes a
// new view when it next draws the sensor.
void CLidarRenderer::dropCubeView(quint64 id, SSensor& sensor)
{
    m_cubeViews.erase(id);
    sensor.texture = 0;
}

// The number of steps needed to cover the sector, whichever angle is larger. From -30 to 45 at 5
// degrees it is 75 / 5 = 15; a span of 92 gives 18.4 and is rounded up to 19. Equal angles give 0,
// and so do angles that are not finite or a step that is not positive, NaN included.
int CLidarRenderer::scanLineCount(float startAngle, float endAngle, float stepDegrees)
{
    if (!std::isfinite(startAngle) || !std::isfinite(endAngle) || !(stepDegrees > 0.0f))
        return 0;
    // A span beyond a full turn would only draw the same lines again (and a huge one would never finish).
    const double span = std::min(std::fabs(double(endAngle) - double(startAngle)), 360.0);
    return int(std::ceil(span / double(stepDegrees)));
}

// Builds a program at its first request and returns whether it can be used. Callers skip their
// pass on false.
bool CLidarRenderer::ensureProgram(EProgram p)
{
    if (m_programs[size_t(p)].isValid())
        return true;
    if (m_programTried[size_t(p)])
        return false;
    // Set before the build, so that a program that fails is not compiled again and its warning not
    // repeated every frame. releaseGL() clears the flags for a new attempt.
    m_programTried[size_t(p)] = true;
    using B = CShaderProgramBuilder;
    B b(QLatin1String(programName(p)));
    switch (p) {
    case ObjectDepth: {
        const QStringList records = {kDeferredHeader, QStringLiteral(":/materialHeader.glsl"),
                                     QStringLiteral(":/objectRecords.glsl")};
        const QStringList vertexHeaders = QStringList{QStringLiteral(":/objectDrawParameters.glsl")} + records
                                          + QStringList{QStringLiteral(":/objectDrawBlocks.glsl")};
        b.addStage(B::Vertex, QStringLiteral(":/lidarObjectDepth.vsh"), vertexHeaders)
            .addStage(B::Geometry, QStringLiteral(":/lidarDepth_cubemap.gsh"), {QStringLiteral(":/lidarCubeFace.glsl")})
            .addStage(B::Fragment, QStringLiteral(":/shadow_cubemap.fsh"));
        break;
    }
    // The terrain's own tessellation stages are reused, followed by the same geometry and fragment
    // stages as the object program, so both write depth into the cube faces in the same way.
    case TerrainDepth: {
        const QStringList headers = {kDeferredHeader, kWaterTable, kTerrainHeader};
        b.define("SHADOW_PASS")
            .addStage(B::Vertex, QStringLiteral(":/terrain.vsh"))
            .addStage(B::TessControl, QStringLiteral(":/terrain.tcs"), headers)
            .addStage(B::TessEvaluation, QStringLiteral(":/terrain.tes"), headers)
            .addStage(B::Geometry, QStringLiteral(":/lidarDepth_cubemap.gsh"), {QStringLiteral(":/lidarCubeFace.glsl")})
            .addStage(B::Fragment, QStringLiteral(":/shadow_cubemap.fsh"));
        break;
    }
    case ScanLines:
        b.addStage(B::Vertex, QStringLiteral(":/lidarLines.vsh"))
            .addStage(B::TessControl, QStringLiteral(":/lidarLines.tcsh"))
            .addStage(B::TessEvaluation, QStringLiteral(":/lidarLines.tesh"), {kDeferredHeader})
            .addStage(B::Fragment, QStringLiteral(":/lidarLines.fsh"));
        break;
    // The field is drawn as plain points without a geometry stage. This is the only program here
    // that samples the cube array through its bindless handle.
    case Cubes:
        b.define("BINDLESS_NO_2D_ARRAY")
            .useBindless()
            .addStage(B::Vertex, QStringLiteral(":/lidarCubesNoGeometry.vsh"), {kDeferredHeader})
            .addStage(B::Fragment, QStringLiteral(":/lidarCubesNoGeometry.fsh"));
        break;
    case ProgramCount:
        return false;
    }
    m_programs[size_t(p)] = b.build();
    const GLuint program = m_programs[size_t(p)];
    if (!program) {
        qWarning() << "lidar: program" << programName(p) << "is missing; its pass is skipped";
        return false;
    }
    // These values are uploaded once, right after the build. A parameter changed later would not
    // reach a program that already exists.
    if (p == ObjectDepth || p == TerrainDepth) {
        gl()->glProgramUniform1f(program, kRangeLocation, m_parameters.range);
    } else if (p == ScanLines) {
        setUniformFloat(program, "fieldDegrees", m_parameters.fieldDegrees);
    } else if (p == Cubes) {
        setUniformInt(program, "countX", m_parameters.countX);
        setUniformInt(program, "countY", m_parameters.countY);
        setUniformInt(program, "countZ", m_parameters.countZ);
        setUniformVec2(program, "cubeSize", m_parameters.cubeSize, m_parameters.cubeHeight);
        setUniformFloat(program, "shadowMapMeterSize", m_parameters.range);
        setUniformFloat(program, "fieldDegrees", m_parameters.fieldDegrees);
        setUniformFloat(program, "ownFieldDegrees", m_parameters.ownFieldDegrees);
    }
    return true;
}

// ---------------------------------------------------------------- cube maps

bool CLidarRenderer::ensureCubes(int needed)
{
    // Makes the array hold at least the given number of cubes. Growing discards all cubes and
    // their contents, so every sensor needs a layer and a fresh draw afterwards.
    if (needed <= m_cubeCapacity && m_cubeArray)
        return true;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SGLExtensionTable* ext = currentGLExtensions();
    // Checked before the old array is released, so a context without bindless textures loses
    // nothing here.
    if (!f || !ext || !loadARBBindlessTexture() || !ext->glGetTextureHandleARB)
        return false;
    // Doubling keeps reallocations rare: with 4 cubes and 5 needed the new capacity is 8, or 6 if
    // maxSensors is 6. The first allocation has exactly the needed size.
    const int capacity = std::min(m_parameters.maxSensors, std::max(needed, 2 * m_cubeCapacity));
    releaseCubes();
    GLTexture array = GLTexture::create(GL_TEXTURE_CUBE_MAP_ARRAY);
    // A cube map array counts its depth in faces, so each cube takes six layers.
    f->glTextureStorage3D(array, 1, GL_DEPTH_COMPONENT32F, m_parameters.faceSize, m_parameters.faceSize,
                          6 * capacity);
    f->glTextureParameteri(array, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(array, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(array, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(array, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTextureParameteri(array, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Comparison is off so that the sampler returns the stored depth itself instead of a pass or
    // fail result.
    f->glTextureParameteri(array, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    const float far = 1.0f;
    // Starts every layer at the far end, so a cube that has not been drawn yet reads as an empty
    // surrounding.
    f->glClearTexImage(array, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
    // Taken after the parameters are set, because a texture's parameters can no longer be changed
    // once it has a bindless handle.
    const quint64 handle = ext->glGetTextureHandleARB(array);
    if (!handle) {
        qWarning() << "lidar: no handle for the cube maps; no sensor is drawn";
        return false;
    }
    // The members change only after everything has succeeded. On a failed handle the capacity
    // stays 0, as releaseCubes() left it, and the next depth pass tries again.
    m_cubeArray = std::move(array);
    m_cubeHandle = handle;
    m_cubeCapacity = capacity;
    return needed <= capacity;
}

void CLidarRenderer::releaseCubes()
{
    // Every sensor loses its view and its layer, as the layer numbers mean nothing in the next
    // array. The entries themselves stay.
    for (auto it = m_sensors.begin(); it != m_sensors.end(); ++it) {
        dropCubeView(it.key(), *it);
        it->cube = -1;
    }
    if (m_cubeArray) {
        // release() gives up the wrapper's ownership, so the texture is handed over together with
        // its handle and is not deleted twice.
        SBindlessTexture t{m_cubeHandle, m_cubeArray.release()};
        releaseBindlessTexture(t);
    }
    m_cubeHandle = 0;
    m_cubeCapacity = 0;
}

// ---------------------------------------------------------------- depth pass

void CLidarRenderer::renderDepthCubeMaps(const SDepthSources& sources)
{
    // 1. Sensors whose object lost its symbol graphics go, with their cube.
    for (auto it = m_sensors.begin(); it != m_sensors.end();) {
        if (m_objects.contains(it.key())) {
            ++it;
            continue;
        }
        dropCubeView(it.key(), *it);
        it = m_sensors.erase(it);
    }
    if (m_sensors.isEmpty())
        return;

    // The sensors drawn this frame: type 2 or 3 now, with an object state.
    std::vector<quint64> drawn;
    // The type is read from this frame's graphics, so an entry whose object has changed to another
    // type stays in m_sensors but gets no new depth.
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it) {
        const int type = it->graphics.graphicsType();
        if ((type == 2 || type == 3) && it->hasState && m_sensors.contains(it.key()))
            drawn.push_back(it.key());
    }
    // The order of a hash may change from frame to frame. Sorting by id makes the cap below keep
    // the same sensors, those with the lowest ids.
    std::sort(drawn.begin(), drawn.end());
    if (int(drawn.size()) > m_parameters.maxSensors) {
        if (!m_sensorCapLogged)
            qWarning() << "lidar:" << drawn.size() << "sensors; the cube maps of the first" << m_parameters.maxSensors
                       << "are drawn";
        m_sensorCapLogged = true;
        drawn.resize(size_t(m_parameters.maxSensors));
    }
    if (drawn.empty())
        return;

    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f)
        return;
    // Cubes of sensors not drawn this frame are given back when the array runs short.
    int withCube = 0;
    // withCube counts the drawn sensors that already own a layer, held counts all owners, so their
    // difference is the layers tied up by sensors not drawn this frame.
    for (quint64 id : drawn)
        withCube += m_sensors[id].cube >= 0 ? 1 : 0;
    int held = 0;
    for (const SSensor& s : m_sensors)
        held += s.cube >= 0 ? 1 : 0;
    const int needed = int(drawn.size());
    // Example with 4 layers: all are held, 2 of them by drawn sensors, and 3 sensors are to be
    // drawn. 4 - 2 + 3 = 5 exceeds 4, so the idle sensors give back their 2 layers and the array
    // need not grow.
    if (held - withCube + needed > m_cubeCapacity) {
        for (auto it = m_sensors.begin(); it != m_sensors.end(); ++it)
            if (it->cube >= 0 && std::find(drawn.begin(), drawn.end(), it.key()) == drawn.end()) {
                dropCubeView(it.key(), *it);
                it->cube = -1;
            }
    }
    if (!ensureCubes(needed))
        return;
    // Built after ensureCubes(), which may have replaced the array and reset every layer number to
    // -1.
    std::vector<bool> taken(size_t(m_cubeCapacity), false);
    for (const SSensor& s : m_sensors)
        if (s.cube >= 0 && s.cube < m_cubeCapacity)
            taken[size_t(s.cube)] = true;

    // The program request comes last in each condition, so nothing is compiled while there is
    // nothing to draw with it. A sensor without any casters still gets its cube cleared.
    const bool objects = sources.objects && sources.objects->frameCounts().candidates > 0
                         && sources.objects->meshVertexArray() && ensureProgram(ObjectDepth);
    const bool terrain = sources.bindTerrain && sources.terrainTiles > 0 && ensureProgram(TerrainDepth);

    // 2. The pass's state: standard depth from -1 to 1, depth only.
    if (!m_framebuffer.isValid())
        m_framebuffer = GLFramebuffer::create();
    // Bound as well as named below, because glDrawBuffer, glReadBuffer and glClear act on the
    // bound framebuffer.
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    f->glDisable(GL_MULTISAMPLE);
    f->glViewport(0, 0, m_parameters.faceSize, m_parameters.faceSize);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_LESS);
    f->glDisable(GL_DEPTH_CLAMP);
    // QMatrix4x4::perspective produces clip depth from -1 to 1, unlike the 0 to 1 range of the
    // frame. The clip range, the LESS test and the clear value of 1 belong together and have to be
    // changed together.
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glDepthRange(0.0, 1.0);
    f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glClearDepth(1.0);
    f->glDrawBuffer(GL_NONE);
    f->glReadBuffer(GL_NONE);

    // 3. Each sensor's cube.
    for (quint64 id : drawn) {
        SSensor& sensor = m_sensors[id];
        // A sensor that already has a layer keeps it. Otherwise it takes the lowest free one and
        // marks it, so the next sensor in this loop cannot get the same.
        if (sensor.cube < 0) {
            const auto free = std::find(taken.begin(), taken.end(), false);
            if (free == taken.end())
                continue;
            sensor.cube = int(free - taken.begin());
            *free = true;
        }
        // The view shares the storage of six faces of the array: cube 2 covers layers 12 to 17.
        // What is drawn into it is therefore what the cube program reads through the array's
        // handle.
        if (!sensor.texture) {
            GLTexture view = GLTexture::createView(GL_TEXTURE_CUBE_MAP, m_cubeArray, GL_DEPTH_COMPONENT32F, 0, 1,
                                                   GLuint(6 * sensor.cube), 6);
            // The GL name is copied before the move hands the view to m_cubeViews.
            sensor.texture = view;
            m_cubeViews[id] = std::move(view);
        }
        // Attaching the whole cube map makes the framebuffer layered: the clear covers all six
        // faces, and the geometry stage can choose the face for each triangle.
        f->glNamedFramebufferTexture(m_framebuffer, GL_DEPTH_ATTACHMENT, sensor.texture, 0);
        f->glClear(GL_DEPTH_BUFFER_BIT);

        QMatrix4x4 projection;
        // 90 degrees at an aspect of 1 is exactly one face of a cube, so six such views meet
        // without gaps or overlap.
        projection.perspective(90.0f, 1.0f, sensor.nearDistance, sensor.farDistance);
        float omniProjection[16];
        std::copy(projection.constData(), projection.constData() + 16, omniProjection);
        float omniView[16];
        // The inverse turns camera space into the sensor's own space. Everything drawn below is
        // therefore placed relative to the same camera as the main view.
        toFloats(m_objects.value(id).objectToCamera.inverted(), omniView);

        if (terrain)
            drawTerrainDepth(sources, omniView, omniProjection);
        if (sources.drawBuildings) {
            sources.drawBuildings(omniView, omniProjection, m_parameters.range);
            f->glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer); // the draws keep the pass's depth state
        }
        if (objects)
            drawObjectDepth(sources, omniView, omniProjection);
    }
    // Detached so that the framebuffer does not keep hold of a view that dropCubeView() deletes
    // later.
    f->glNamedFramebufferTexture(m_framebuffer, GL_DEPTH_ATTACHMENT, 0, 0);

    // 4. The frame's reverse depth again.
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Undoes the state set in step 2: the frame clears to 0 and passes on GEQUAL, so depth tests
    // after this pass would fail or pass the wrong way round without it.
    f->glDepthMask(GL_TRUE);
    f->glDepthRange(0.0, 1.0);
    f->glDepthFunc(GL_GEQUAL);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glClearDepth(0.0);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_CULL_FACE);
    f->glUseProgram(0);
    f->glBindVertexArray(0);
}

// Needs the TerrainDepth program, which renderDepthCubeMaps has ensured, and its framebuffer and
// depth state.
void CLidarRenderer::drawTerrainDepth(const SDepthSources& sources, const float omniView[16],
                                      const float omniProjection[16])
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint program = m_programs[TerrainDepth];
    f->glUseProgram(program);
    f->glUniform1i(0, 0); // near tiles: the camera's tessellation
    f->glUniformMatrix4fv(kOmniViewLocation, 1, GL_FALSE, omniView);
    f->glUniformMatrix4fv(kOmniProjectionLocation, 1, GL_FALSE, omniProjection);
    f->glFrontFace(GL_CCW);
    f->glCullFace(GL_BACK);
    f->glEnable(GL_CULL_FACE);
    sources.bindTerrain();
    // Every vertex is a patch of its own, so the draw below issues eight patches for each tile.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    f->glDrawArrays(GL_PATCHES, 0, 8 * sources.terrainTiles);
    f->glBindVertexArray(0);
}

// Draws again from the indirect commands in the object renderer's buffers, with the sensor's
// matrices in place of the camera's. The CPU knows only the upper limits; the actual draw counts
// are read from the counter buffer.
void CLidarRenderer::drawObjectDepth(const SDepthSources& sources, const float omniView[16],
                                     const float omniProjection[16])
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SGLExtensionTable* ext = currentGLExtensions();
    CObjectRenderer* r = sources.objects;
    if (!ext || !ext->glMultiDrawElementsIndirectCountARB)
        return;
    const GLuint program = m_programs[ObjectDepth];
    f->glUseProgram(program);
    f->glUniformMatrix4fv(kOmniViewLocation, 1, GL_FALSE, omniView);
    f->glUniformMatrix4fv(kOmniProjectionLocation, 1, GL_FALSE, omniProjection);
    // Both sides are drawn, and the state has to be set here because the terrain draw before it
    // leaves culling on.
    f->glDisable(GL_CULL_FACE);
    const int slot = m_frameSlot;
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, r->candidates().buffers[slot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, r->nodeTransforms().buffer);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, r->counters().buffer);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, r->drawCommands().buffer);
    f->glBindVertexArray(r->meshVertexArray());
    // The frame's draws with the geometry stage, then the simple ones; the mesh pool's one index width.
    const int candidates = r->frameCounts().candidates;
    // The command buffer holds the simple draws from byte 0 and the complex ones after one slot
    // for each candidate. With 100 candidates the complex commands start at 100 times the size of
    // IndirectDraw. The limit caps the count that the GPU reads.
    if (r->complexDrawLimit() > 0)
        ext->glMultiDrawElementsIndirectCountARB(
            GL_TRIANGLES, CResourceTables::kPoolIndexType,
            reinterpret_cast<const void*>(GLintptr(candidates) * GLintptr(sizeof(objects::IndirectDraw))),
            GLintptr(objects::kComplexDrawCounterOffset), r->complexDrawLimit(), sizeof(objects::IndirectDraw));
    if (r->simpleDrawLimit() > 0)
        ext->glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, CResourceTables::kPoolIndexType, nullptr,
                                                 GLintptr(objects::kSimpleDrawCounterOffset), r->simpleDrawLimit(),
                                                 sizeof(objects::IndirectDraw));
    // A draw-count buffer left bound limits later plain indirect draws on some drivers.
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
}

// ---------------------------------------------------------------- overlays

void CLidarRenderer::renderScanLines(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld)
{
    // The counter starts over here and not in drawScanLines, since renderCubes adds the lines of
    // the type-3 sensors to it. This call has to come first for the sum to cover both.
    m_lastScanLinePatches = 0;
    drawScanLines(2, worldToCamera, localToWorld);
}

// Draws the lines of all sensors of one type. A sensor needs an entry in m_sensors and a screen
// record but no cube map, so lines appear even when the depth pass drew nothing.
void CLidarRenderer::drawScanLines(int type, const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld)
{
    if (m_sensors.isEmpty())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    bool stateSet = false;
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it) {
        const SObjectFrame& o = it.value();
        const auto sensor = m_sensors.constFind(it.key());
        if (o.graphics.graphicsType() != type || !o.hasScreenRecord || sensor == m_sensors.cend())
            continue;
        const int count = scanLineCount(o.graphics.startAngle, o.graphics.endAngle, m_parameters.stepDegrees);
        if (count <= 0)
            continue;
        // The state is set at the first sensor that has lines, so a frame without any neither
        // builds the program nor touches GL state.
        if (!stateSet) {
            if (!ensureProgram(ScanLines))
                return;
            f->glDisable(GL_DEPTH_TEST);
            f->glDisable(GL_MULTISAMPLE);
            f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
            f->glDisable(GL_CULL_FACE);
            f->glEnable(GL_BLEND);
            f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            // Smoothed lines come out broken on llvmpipe (as for the tactical figures).
            if (CTacticalFigures::smoothLinesUsable())
                f->glEnable(GL_LINE_SMOOTH);
            f->glLineWidth(1.0f);
            f->glPatchParameteri(GL_PATCH_VERTICES, 1);
            f->glUseProgram(m_programs[ScanLines]);
            if (!m_emptyVertexArray.isValid())
                m_emptyVertexArray = GLVertexArray::create();
            // The draw reads no vertex buffer; the number of patches alone decides how much is
            // generated, but a vertex array still has to be bound.
            f->glBindVertexArray(m_emptyVertexArray);
            stateSet = true;
        }
        const GLuint program = m_programs[ScanLines];
        float position[3], rotation[9];
        sensorInCamera(o, worldToCamera, localToWorld, position, rotation);
        // Capped in the same way as in scanLineCount(), so that the patch count and the span
        // passed to the shader agree. 0 to 720 degrees at a step of 5 gives 72 patches over 360.
        const double span = std::min(std::fabs(double(o.graphics.endAngle) - double(o.graphics.startAngle)), 360.0);
        f->glUniform3fv(kSensorCameraLocation, 1, position);
        f->glUniformMatrix3fv(kLocalRotationLocation, 1, GL_FALSE, rotation);
        f->glUniform1f(f->glGetUniformLocation(program, "startAngle"), o.graphics.startAngle);
        f->glUniform1f(f->glGetUniformLocation(program, "spanDegrees"), float(span));
        f->glUniform1i(f->glGetUniformLocation(program, "patchCount"), count);
        f->glUniform1f(f->glGetUniformLocation(program, "nearDistance"), sensor->nearDistance);
        f->glUniform1f(f->glGetUniformLocation(program, "farDistance"), sensor->farDistance);
        f->glDrawArrays(GL_PATCHES, 0, count);
        m_lastScanLinePatches += count;
    }
    if (stateSet) {
        f->glDisable(GL_BLEND);
        f->glDisable(GL_LINE_SMOOTH);
        f->glBindVertexArray(0);
        f->glUseProgram(0);
    }
}

void CLidarRenderer::renderCubes(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld)
{
    m_lastCubePoints = 0;
    if (m_sensors.isEmpty())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();

    // The sensors every cell is tested against: those with a cube map and a screen record.
    const QList<quint64> keys = m_objects.keys();
    std::vector<quint64> ids(keys.begin(), keys.end());
    std::sort(ids.begin(), ids.end());
    std::vector<float> views;
    std::vector<quint32> cubes;
    for (quint64 id : ids) {
        const auto sensor = m_sensors.constFind(id);
        const SObjectFrame& o = m_objects[id];
        // The list holds sensors of either type, as a field of one sensor is tested against the
        // cubes of all. Without a view or a layer there is no depth to test against.
        if (sensor == m_sensors.cend() || !sensor->texture || sensor->cube < 0 || !o.hasScreenRecord || !o.hasState)
            continue;
        float m[16];
        toFloats(o.objectToCamera.inverted(), m);
        views.insert(views.end(), m, m + 16);
        // Four words for each sensor: the low and high half of the 64-bit handle, the cube's index
        // in the array and a filler. Views and cubes must stay in step, since both buffers are
        // read by the same index.
        cubes.insert(cubes.end(), {quint32(m_cubeHandle & 0xFFFFFFFFu), quint32(m_cubeHandle >> 32),
                                   quint32(sensor->cube), 0u});
    }
    const int lidarCount = int(cubes.size() / 4);

    // The type-3 sensors that draw their cube field, within the frame's caps.
    const qint64 perSensor = qint64(m_parameters.countX) * m_parameters.countY * m_parameters.countZ;
    std::vector<quint64> fields;
    int skipped = 0;
    for (quint64 id : ids) {
        const SObjectFrame& o = m_objects[id];
        if (o.graphics.graphicsType() != 3 || !o.hasScreenRecord || !m_sensors.contains(id))
            continue;
        // With 100,000 points a field and a limit of 250,000, a third field would make 300,000 and
        // is skipped. The last condition protects the narrowing to GLsizei in the draw call. All
        // fields have the same size, so once one is refused the later ones are as well, and the
        // loop goes on only to count them.
        if (int(fields.size()) >= m_parameters.maxCubeSensors
            || qint64(fields.size() + 1) * perSensor > m_parameters.maxPointsPerFrame
            || perSensor > qint64(std::numeric_limits<GLint>::max())) {
            ++skipped;
            continue;
        }
        fields.push_back(id);
    }
    if (skipped > 0 && !m_cubeCapLogged) {
        qWarning() << "lidar:" << skipped << "cube fields left out of a frame (at most" << m_parameters.maxCubeSensors
                   << "sensors and" << m_parameters.maxPointsPerFrame << "points a frame)";
        m_cubeCapLogged = true;
    }

    if (!fields.empty() && ensureProgram(Cubes)) {
        const GLuint program = m_programs[Cubes];
        GLBuffer viewBuffer = GLBuffer::create(), cubeBuffer = GLBuffer::create();
        // An empty list still binds a buffer of one record.
        const std::vector<float> noView(16, 0.0f);
        const std::vector<quint32> noCube(4, 0u);
        const std::vector<float>& v = views.empty() ? noView : views;
        const std::vector<quint32>& c = cubes.empty() ? noCube : cubes;
        f->glNamedBufferData(viewBuffer, GLsizeiptr(v.size() * sizeof(float)), v.data(), GL_STREAM_DRAW);
        f->glNamedBufferData(cubeBuffer, GLsizeiptr(c.size() * sizeof(quint32)), c.data(), GL_STREAM_DRAW);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kViewsBinding, viewBuffer);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCubesBinding, cubeBuffer);
        // A bindless handle must be resident before a shader samples through it.
        if (m_cubeHandle)
            makeTextureHandlesResident(QVector<quint64>{m_cubeHandle});
        bindless::bindSlots();

        f->glDisable(GL_MULTISAMPLE);
        f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        // Tests against the scene in the frame's reverse depth, the same GEQUAL that the depth
        // pass restores.
        f->glDepthFunc(GL_GEQUAL);
        f->glEnable(GL_DEPTH_TEST);
        f->glDisable(GL_SCISSOR_TEST);
        f->glDisable(GL_STENCIL_TEST);
        f->glDisable(GL_BLEND);
        f->glFrontFace(GL_CCW);
        f->glCullFace(GL_BACK);
        f->glEnable(GL_CULL_FACE);
        f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        // Lets the vertex shader set the size of each point; without it gl_PointSize is ignored.
        f->glEnable(GL_PROGRAM_POINT_SIZE);
        f->glUseProgram(program);
        // May be 0. The buffers then hold one zero record that only keeps the bindings valid, and
        // this count tells the shader not to read it.
        f->glUniform1i(f->glGetUniformLocation(program, "lidarCount"), lidarCount);
        if (!m_emptyVertexArray.isValid())
            m_emptyVertexArray = GLVertexArray::create();
        f->glBindVertexArray(m_emptyVertexArray);
        for (quint64 id : fields) {
            const SObjectFrame& o = m_objects[id];
            float position[3], rotation[9], toSensor[16], colour[4];
            sensorInCamera(o, worldToCamera, localToWorld, position, rotation);
            toFloats(o.objectToCamera.inverted(), toSensor);
            colourOf(o.graphics.colour1, colour);
            f->glUniform3fv(kSensorCameraLocation, 1, position);
            f->glUniformMatrix3fv(kLocalRotationLocation, 1, GL_FALSE, rotation);
            f->glUniformMatrix4fv(kCameraToSensorLocation, 1, GL_FALSE, toSensor);
            f->glUniform4fv(f->glGetUniformLocation(program, "baseColor"), 1, colour);
            // One point for each cell; there is no vertex data, so a cell is known only by its
            // vertex number.
            f->glDrawArrays(GL_POINTS, 0, GLsizei(perSensor));
            m_lastCubePoints += perSensor;
        }
        f->glBindVertexArray(0);
        f->glUseProgram(0);
        f->glDisable(GL_PROGRAM_POINT_SIZE);
        f->glDisable(GL_CULL_FACE);
        // The two buffers are local to this block, so their binding points are cleared before they
        // go.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kViewsBinding, 0);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCubesBinding, 0);
    }
    // Comes after the points, so the lines, which are drawn without a depth test, lie on top of
    // them. It also runs when no field was drawn.
    drawScanLines(3, worldToCamera, localToWorld);
}

// Needs the view's context to be current. The cubes go first because releaseCubes() walks
// m_sensors to drop the views. Clearing the tried flags lets the programs be built again in a new
// context.
void CLidarRenderer::releaseGL()
{
    releaseCubes();
    m_sensors.clear();
    m_framebuffer.reset();
    m_emptyVertexArray.reset();
    for (GLProgram& p : m_programs)
        p.reset();
    m_programTried.fill(false);
}
