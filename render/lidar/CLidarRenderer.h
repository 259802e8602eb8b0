#pragma once

// Lidar sensors in the 3D view. An object whose symbol graphics have type 2 or 3 is a sensor: once per frame the
// renderer draws, from each sensor's position, a depth cube map of the terrain, buildings, bridges and objects around
// it; among the 3D overlays it draws a fan of scan lines per sensor and, for type 3, a field of small cubes filling
// the volume around the sensor that no sensor sees (behind the first surface in every sensor whose field covers it).
//
// The cube maps of all sensors are cubes of one depth cube-map array; each sensor's cube is a texture view of its
// six layers (rendered into as a layered attachment), and the cube pass samples the array through one bindless
// handle with the sensor's cube index. Sizes and counts are parameters whose defaults are the product's.
//
// The scene creates the renderer with its first sensor and owns it; the scene gives it, per frame, what it knows of
// the sensors' objects (symbol graphics, object states, symbol screen records). GUI thread, the view's context
// current; no GL work before the first depth pass.

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "net/VisualTypes.h"

#include <QHash>
#include <QVector>

#include <array>
#include <functional>
#include <map>

class CObjectRenderer;

class CLidarRenderer
{
public:
    struct SParameters
    {
        int faceSize = 512;          // texels per cube face side
        int countX = 600;            // cells of the cube field
        int countY = 600;
        int countZ = 205;
        float cubeSize = 6.0f;       // metres, horizontally
        float cubeHeight = 6.0f;     // metres, vertically
        float range = 1800.0f;       // metres: the far distance and the depth scale of the cube maps
        float nearDistance = 1.5f;   // metres
        float fieldDegrees = 20.0f;  // half the vertical field of a sensor
        float ownFieldDegrees = 19.9f; // the same for the cells of the sensor that draws them
        float stepDegrees = 5.0f;    // azimuth between two scan lines
        int maxSensors = 16;         // cube maps of one frame (the array's largest capacity)
        int maxCubeSensors = 4;      // type-3 sensors whose cubes one frame draws
        qint64 maxPointsPerFrame = qint64(4) * 600 * 600 * 205; // cube points of one frame
    };

    // One sensor: its type as the symbol-graphics command set it, its near and far distances and its cube (index
    // into the array and the view name; -1 and 0 until its first depth pass).
    struct SSensor
    {
        int type = 0;
        float nearDistance = 1.5f;
        float farDistance = 1800.0f;
        int cube = -1;
        GLuint texture = 0;
    };

    // What the scene knows of a sensor's object this frame (the object renderer's tables).
    struct SObjectFrame
    {
        SVisualObjectSymbolGraphicsSettings graphics; // the current symbol graphics (their type may have changed)
        bool hasState = false;        // queued and prepared this frame
        Matrix4x4D objectToCamera;    // camera view x object pose: object metres to camera (Earth radii)
        bool hasScreenRecord = false; // a symbol screen record this frame (labels mode, queued)
        double latitude = 0.0;        // the record's point, degrees and metres
        double longitude = 0.0;
        double altitude = 0.0;
    };

    // The scene parts the depth pass draws. The terrain: bindTerrain binds the terrain maps, the tile records
    // and the view's vertex array; terrainTiles patches groups of 8 are drawn. The buildings and bridges: drawn by
    // their renderer into the bound cube (omniView, omniProjection, range in metres; the pass's depth state). The
    // objects: the object renderer's frame draw (its buffers and draw counts of this frame).
    struct SDepthSources
    {
        std::function<void()> bindTerrain;
        int terrainTiles = 0;
        std::function<void(const float* omniView, const float* omniProjection, float range)> drawBuildings;
        CObjectRenderer* objects = nullptr;
    };

    CLidarRenderer();
    explicit CLidarRenderer(const SParameters& parameters);
    ~CLidarRenderer();
    CLidarRenderer(const CLidarRenderer&) = delete;
    CLidarRenderer& operator=(const CLidarRenderer&) = delete;

    const SParameters& parameters() const { return m_parameters; }

    // The symbol-graphics command of a sensor: creates its record (near 1.5 m, far 1800 m, no texture) or sets its
    // type. Types other than 2 and 3 create nothing.
    void setSensorType(quint64 id, int type);
    // Forgets a sensor and deletes its cube view (the view's context current).
    void removeSensor(quint64 id);
    bool hasSensors() const { return !m_sensors.isEmpty(); }
    const QHash<quint64, SSensor>& sensors() const { return m_sensors; }

    // The frame slot (0..2) of the object renderer's per-frame buffers the depth draws read.
    void setFrameSlot(int slot) { m_frameSlot = ((slot % 3) + 3) % 3; }
    // The objects of this frame that have symbol graphics (the sensors among them), by object id.
    void setFrameObjects(const QHash<quint64, SObjectFrame>& objects) { m_objects = objects; }

    // Drops sensors whose object has no symbol graphics any more, then renders the depth cube map of every sensor
    // of type 2 or 3 with an object state. Leaves the frame's reverse-depth state (GEQUAL, 0 to 1, clear 0).
    void renderDepthCubeMaps(const SDepthSources& sources);
    // Scan lines of the type-2 sensors with a screen record.
    void renderScanLines(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld);
    // The cube field of the type-3 sensors with a screen record, tested against every sensor's cube map, then their
    // scan lines. Needs the camera block at uniform 0 and the frame's depth in the bound framebuffer.
    void renderCubes(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld);

    // Deletes the framebuffer, the cube maps, the sensor table and the programs.
    void releaseGL();

    // Scan lines between two azimuths (degrees): ceil(span / step) with the span taken up to a full turn; 0 for
    // equal angles and for angles that are not finite.
    static int scanLineCount(float startAngle, float endAngle, float stepDegrees);

    // For tests: the cube-map array, its capacity in cubes, the handle the cube pass samples, and how many cube
    // points the last renderCubes drew.
    GLuint cubeArray() const { return m_cubeArray; }
    int cubeCapacity() const { return m_cubeCapacity; }
    quint64 cubeArrayHandle() const { return m_cubeHandle; }
    qint64 lastCubePoints() const { return m_lastCubePoints; }
    int lastScanLinePatches() const { return m_lastScanLinePatches; }

    enum EProgram
    {
        ObjectDepth,
        TerrainDepth,
        ScanLines,
        Cubes,
        ProgramCount
    };
    // Builds the program on first use; false (logged once) when it does not build.
    bool ensureProgram(EProgram program);

private:
    bool ensureCubes(int needed);
    void releaseCubes();
    void dropCubeView(quint64 id, SSensor& sensor);
    void drawScanLines(int type, const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld);
    void drawTerrainDepth(const SDepthSources& sources, const float omniView[16], const float omniProjection[16]);
    void drawObjectDepth(const SDepthSources& sources, const float omniView[16], const float omniProjection[16]);

    SParameters m_parameters;
    GLFramebuffer m_framebuffer;
    QHash<quint64, SSensor> m_sensors;
    std::map<quint64, GLTexture> m_cubeViews; // the sensors' cube views (SSensor::texture), by object id
    QHash<quint64, SObjectFrame> m_objects;
    std::array<GLProgram, ProgramCount> m_programs;
    std::array<bool, ProgramCount> m_programTried{};
    int m_frameSlot = 0;

    GLTexture m_cubeArray; // released with its handle
    quint64 m_cubeHandle = 0;
    int m_cubeCapacity = 0;
    GLVertexArray m_emptyVertexArray;

    qint64 m_lastCubePoints = 0;
    int m_lastScanLinePatches = 0;
    bool m_sensorCapLogged = false;
    bool m_cubeCapLogged = false;
};
