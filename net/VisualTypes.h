#pragma once

// Value records of the 3D command stream and of the scene's answers.
//
// A "raw" record is copied byte for byte between the wire and memory: little-endian, packed in field order,
// no padding; its size is exact and checked below. The member initialisers are the records' defaults, which is
// also what a receiver holds for a field the stream never delivered.

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtEndian>
#include <QtGlobal>

#include <cmath>
#include <limits>

#if Q_BYTE_ORDER != Q_LITTLE_ENDIAN
#error "raw visual records are copied from memory and need a little-endian machine"
#endif

#pragma pack(push, 1)

// Display frustum and screen settings (command 1001).
struct SVisualScreen
{
    float left = -30.0f; // degrees, negative to the left of the view axis
    float right = 30.0f;
    float top = 20.0f;
    float bottom = -20.0f;
    float screenValue = 0.0f; // post-processing value
    quint32 flags = 0;        // bits 0-14 DOF A, 15-29 DOF B, bit 30 DOF on, bit 31 post-processing
};

// The scene's date and time in UTC (command 1002).
struct SVisualTime
{
    quint16 year = 2020;
    quint8 month = 6;
    quint8 day = 1;
    quint8 hour = 12;
    quint8 minute = 0;
    float seconds = 0.0f; // whole seconds plus fraction
};

// Atmosphere parameters (command 1003); the atmosphere model reacts to a change of the aerosol value only.
struct SVisualAtmosphere
{
    float aerosol = 300.0f;
    float secondValue = 45.0f;
    quint8 flag = 0;
};

// One wind layer (command 1009).
struct SVisualWind
{
    float altitude = 0.0f;  // metres
    float speed = 0.0f;     // metres per second
    float direction = 0.0f; // degrees
    quint32 value1 = 0;
    quint32 value2 = 0;
};

// One cloud layer (command 1010).
struct SVisualCloud
{
    double latitude = 0.0;
    double longitude = 0.0;
    float height = 0.0f; // metres added to the cloud preparation's reference height
    quint32 value20 = 0;
    float value24 = 0.0f;
    quint32 typeWord = 0; // bits 0-9 cloud type (14: the special cloud), bits 17-19 class

    int cloudType() const { return int(typeWord & 0x3FFu); }
    int cloudClass() const { return int((typeWord >> 17) & 0x7u); }
};

// One fog layer (command 1011).
struct SVisualFog
{
    double latitude = 0.0;
    double longitude = 0.0;
    quint32 values[3] = {0, 0, 0};
};

// Explosion and fire effects share one layout; no command carries them.
struct SVisualExplosion
{
    double value1 = 0.0;
    double value2 = 0.0;
    quint32 word1 = 0;
    quint32 word2 = 0;
};

struct SVisualFire
{
    double value1 = 0.0;
    double value2 = 0.0;
    quint32 word1 = 0;
    quint32 word2 = 0;
};

// Head of every object state and of an animation packet (command 1014).
struct SVisualObjectHead
{
    quint32 reserved = 0;
    quint16 modelType = 0;
    quint16 modelSubtype = 0;
    quint64 objectId = 0;
    quint32 lifetimeMs = 0; // 0: never expires
};

// The state that follows each object head in commands 1000, 1018 and 1019.
struct SVisualObjectState
{
    enum : quint32
    {
        MagneticHeading = 1u << 28, // heading is magnetic; the decoder makes it true
        TerrainRelative = 1u << 30, // altitude is above the terrain
        GroundContact = 1u << 31    // ground-contact test on
    };

    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f; // metres
    float heading = 0.0f;  // degrees
    quint32 carried1[2] = {0, 0};
    quint32 flags = 0;
    quint32 carried2[2] = {0, 0};
    float referenceAltitude = 0.0f; // display-altitude blend target; 0 switches the blend off
};

// One point of an object's track (command 1017).
struct SVisualObjectTrackPoint
{
    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f;
    float roll = 0.0f; // degrees
    quint32 timeMs = 0;
};

// How an object's track is drawn (command 1017).
struct SVisualObjectTrackSettings
{
    quint32 colour = 0;          // 0xAARRGGBB
    quint32 style = 2;           // bit 0 hides the model, bits 1-3 type, bit 5 time window, 6-18 before, 19-31 after
    float minAngularSize = 2.5f; // degrees
};

// How an object's label is drawn (command 1016).
struct SVisualObjectLabelSettings
{
    quint32 value0 = 0;
    quint32 colour = 0; // RGB
    quint32 flags = 0;  // bit 0 hides the label
};

// Symbol graphics of an object (command 1026); types 2 and 3 make the object a lidar sensor.
struct SVisualObjectSymbolGraphicsSettings
{
    quint32 colour1 = 0;
    quint32 colour2 = 0;
    quint32 flags = 0; // bits 0-2 type, bits 3-7 radius factor
    float startAngle = 0.0f;
    float endAngle = 0.0f;

    int graphicsType() const { return int(flags & 0x7u); }
};

// Video-frame settings of an object (command 1028).
struct SVisualObjectVideoFrameSettings
{
    quint32 colour = 0; // RGB
    quint32 flags = 0;  // bit 0 hidden, bits 1-10 width, bits 11-20 height
};

// A geodetic point (commands 1022-1025).
struct SVisualPoint
{
    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f;
};

// What to clear (command 1030), of one object or of all (id 0).
struct SVisualClean
{
    enum : quint32
    {
        ObjectLabels = 0x40,
        Tracks = 0x80,
        EventLabels = 0x100,
        SymbolLines = 0x200,
        SymbolAreas = 0x400,
        SymbolVolumes = 0x800,
        SymbolGraphics = 0x1000
    };
    quint32 flags = 0;
    quint64 objectId = 0;
};

// Camera mode and the object it follows (command 1021).
struct SVisualMode
{
    enum CameraMode
    {
        HostDriven = 0,
        Free = 1,
        Attached = 2
    };
    quint32 flags = 0; // bits 3-4 camera mode, bits 0-2 all set: alternative pose path
    quint64 objectId = 0;

    int cameraMode() const { return int((flags >> 3) & 0x3u); }
    bool alternativePose() const { return (flags & 0x7u) == 0x7u; }
};

// Terrain altitude query (command 1101).
struct SVisualTerrainAltitudeRequest
{
    quint32 requestId = 0;
    double latitude = 0.0;
    double longitude = 0.0;
};

// Terrain intersection query (command 1102).
struct SVisualTerrainIntersectionRequest
{
    quint32 requestId = 0;
    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f; // metres
    float angle1 = 0.0f;   // ray direction angles, degrees
    float angle2 = 0.0f;
};

// Answer to both terrain queries (datagram 1102).
struct SVisualTerrainAnswer
{
    quint32 requestId = 0;
    double latitude = 0.0;
    double longitude = 0.0;
    float height = 0.0f; // metres
    quint8 surfaceFlag = 0;
    quint8 valid = 0;
};

// Frame statistics (datagram 2001), filled by the 3D view for one frame (CViewer3D::frameStatisticsRecord): bytes 0-3
// the frame's time on the GUI thread, 4-7 its GPU time, 8-11 the time since the frame before (floats, ms), 12-15 a
// flag word (bit 0: a start stage runs); value: the frame's number.
struct SGPUStatisticsAnswer
{
    quint8 data[16] = {};
    quint32 value = 0;
};

// Global display settings (command 2002, version 1), uploaded unchanged as the shaders' GlobalSettings block.
struct GlobalVisualSettings
{
    qint32 tonemappingAlgorithm = 6;
    float expoCorrection = 1.0f;
    float gammaPreCorrection = 1.0f;
    float preexposeFactor = 0.6f;
    float artificialLightIntensityFactor = 100.0f;
    float sunLuminanceIntensityFactor = 1.0f;
    float sunGlowLuminanceIntensityFactor = 1.0f;
    float sunGlowRadiusFactor = 1.0f;
    float moonLuminanceIntensityFactor = 0.5f;
    float moonIlluminanceIntensityFactor = 500.0f;
    float starLuminanceIntensityFactor = 20.0f;
    float lightImpostersLuminanceIntensityFactor = 1.0f;
    float lightsAutoSwitchOffIlluminanceThreshold = 1500.0f;
    float twilightIlluminanceThreshold = 0.0f;
    float skyLuminanceFactor = 1.0f;
    float aerialPerspectiveLuminanceFactor = 1.0f;
    float ambientIntensityFactor = 0.3f;
    float cloudAmbientFactor = 1.0f;
    float cloudAmbientColorMixFactor = 1.0f;
    float fogAmbientColorMixFactor = 1.0f;
    float fogScatteringFactor = 1.0f;
    float volumetricLightScatteringIntensityFactor = 2.0f;
    float luminanceThreshold = 0.1f;
    float lightmapIntensityFactor = 2.0f;
    float custom1 = 0.0f;
    float custom2 = 0.0f;
    float custom3 = 0.0f;
    float custom4 = 0.0f;
    float custom5 = 0.0f;
};

// One star of the controller's star list.
struct SStarData
{
    float rightAscension = 0.0f; // degrees
    float declination = 0.0f;    // degrees
    float magnitude = 0.0f;
};

// Camera pose (command 1000, UDP answer 1103).
struct SVisualCameraPose
{
    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f; // metres
    float heading = 0.0f;  // degrees
    float pitch = 0.0f;
    float roll = 0.0f;
    float motion1 = 0.0f; // motion words, handed to the shared camera as (3, 1, 2)
    float motion2 = 0.0f;
    float motion3 = 0.0f;
};

// Look-at pose (command 1018).
struct SVisualLookAtPose
{
    double latitude = 0.0;
    double longitude = 0.0;
    float altitude = 0.0f;
    double targetLatitude = 0.0; // not 8-byte aligned
    double targetLongitude = 0.0;
    float targetAltitude = 0.0f;
    quint8 unused[12] = {};
};

// A placed object (commands 1012 and 1013); value is the altitude (1012) or the lifetime in seconds (1013).
struct SVisualPlacedObject
{
    double latitude = 0.0;
    double longitude = 0.0;
    float value = 0.0f;
    quint16 modelType = 0;
    quint16 modelSubtype = 0;
};

// Channel orientation offsets (command 1020).
struct SVisualChannelOffsets
{
    float roll = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
};

#pragma pack(pop)

static_assert(sizeof(SVisualScreen) == 24, "raw layout");
static_assert(sizeof(SVisualTime) == 10, "raw layout");
static_assert(sizeof(SVisualAtmosphere) == 9, "raw layout");
static_assert(sizeof(SVisualWind) == 20, "raw layout");
static_assert(sizeof(SVisualCloud) == 32, "raw layout");
static_assert(sizeof(SVisualFog) == 28, "raw layout");
static_assert(sizeof(SVisualExplosion) == 24, "raw layout");
static_assert(sizeof(SVisualFire) == 24, "raw layout");
static_assert(sizeof(SVisualObjectHead) == 20, "raw layout");
static_assert(sizeof(SVisualObjectState) == 48, "raw layout");
static_assert(sizeof(SVisualObjectTrackPoint) == 28, "raw layout");
static_assert(sizeof(SVisualObjectTrackSettings) == 12, "raw layout");
static_assert(sizeof(SVisualObjectLabelSettings) == 12, "raw layout");
static_assert(sizeof(SVisualObjectSymbolGraphicsSettings) == 20, "raw layout");
static_assert(sizeof(SVisualObjectVideoFrameSettings) == 8, "raw layout");
static_assert(sizeof(SVisualPoint) == 20, "raw layout");
static_assert(sizeof(SVisualClean) == 12, "raw layout");
static_assert(sizeof(SVisualMode) == 12, "raw layout");
static_assert(sizeof(SVisualTerrainAltitudeRequest) == 20, "raw layout");
static_assert(sizeof(SVisualTerrainIntersectionRequest) == 32, "raw layout");
static_assert(sizeof(SVisualTerrainAnswer) == 26, "raw layout");
static_assert(sizeof(SGPUStatisticsAnswer) == 20, "raw layout");
static_assert(sizeof(GlobalVisualSettings) == 116, "raw layout");
static_assert(sizeof(SStarData) == 12, "raw layout");
static_assert(sizeof(SVisualCameraPose) == 44, "raw layout");
static_assert(sizeof(SVisualLookAtPose) == 52, "raw layout");
static_assert(sizeof(SVisualPlacedObject) == 24, "raw layout");
static_assert(sizeof(SVisualChannelOffsets) == 12, "raw layout");

// One triangle of an area: three zero-based indices into the figure's points.
struct SSymbolTriangle
{
    qint32 a = 0;
    qint32 b = 0;
    qint32 c = 0;
};

// One tactical line, area or volume. Only areas carry triangles.
struct SSymbolFigure
{
    quint32 colour = 0; // 0xAARRGGBB, alpha in the top byte
    QString text;
    QVector<SVisualPoint> points;
    QVector<SSymbolTriangle> triangles;
};

// One decoded animation field of an object's value set (filled by the scene from the object type's description).
struct SObjectValueField
{
    QString name;
    QString tag;
    QString comment;
    int address = 0;
    quint16 type = 0; // 0 int, 1 uint, 2 float, 3 short
    quint8 bitFirst = 0;
    quint8 bitCount = 0;
};

// One object of the shared object table.
struct SVisualObjectEntry
{
    QList<SObjectValueField> valueFields; // the value set: field list ...
    QHash<QString, float> values;         // ... and decoded values by tag name
    quint16 modelType = 0;
    quint32 modelSubtype = 0;
    SVisualObjectState state;
    double expiryTime = std::numeric_limits<double>::infinity(); // seconds of the high-resolution clock
    float terrainHeight = 0.0f;                                  // metres
    bool linked = false;                                         // the camera follows this object
    float displayAltitude = 0.0f;                                // metres
    float sceneValue1 = 0.0f;
    float sceneValue2 = 0.0f;
    float sceneScale = 1.0f;
    quint32 surfaceFlag = 0;

    // Altitude at which the object is shown: on the terrain within 2.5 m of it, at the reference altitude above
    // 17.5 m, blended in between; only for terrain-relative states.
    void updateDisplayAltitude();
    // Takes an object update: the head's model and lifetime (from now), and the state.
    void assign(const SVisualObjectHead& head, const SVisualObjectState& newState);
};

// Key of a 3D model: (model type, model subtype).
struct SModelKey
{
    quint16 type = 0;
    quint32 subtype = 0;

    bool operator==(const SModelKey& o) const { return type == o.type && subtype == o.subtype; }
    bool operator!=(const SModelKey& o) const { return !(*this == o); }
};

inline uint qHash(const SModelKey& key, uint seed = 0)
{
    return ::qHash((quint64(key.type) << 32) | key.subtype, seed);
}

// Registers every visual record with Qt's meta-type system (safe to call more than once).
void registerVisualTypes();

Q_DECLARE_METATYPE(SVisualScreen)
Q_DECLARE_METATYPE(SVisualTime)
Q_DECLARE_METATYPE(SVisualAtmosphere)
Q_DECLARE_METATYPE(SVisualWind)
Q_DECLARE_METATYPE(SVisualCloud)
Q_DECLARE_METATYPE(SVisualFog)
Q_DECLARE_METATYPE(SVisualExplosion)
Q_DECLARE_METATYPE(SVisualFire)
Q_DECLARE_METATYPE(SVisualObjectHead)
Q_DECLARE_METATYPE(SVisualObjectState)
Q_DECLARE_METATYPE(SVisualObjectTrackPoint)
Q_DECLARE_METATYPE(SVisualObjectTrackSettings)
Q_DECLARE_METATYPE(SVisualObjectLabelSettings)
Q_DECLARE_METATYPE(SVisualObjectSymbolGraphicsSettings)
Q_DECLARE_METATYPE(SVisualObjectVideoFrameSettings)
Q_DECLARE_METATYPE(SVisualPoint)
Q_DECLARE_METATYPE(SVisualClean)
Q_DECLARE_METATYPE(SVisualMode)
Q_DECLARE_METATYPE(SVisualTerrainAltitudeRequest)
Q_DECLARE_METATYPE(SVisualTerrainIntersectionRequest)
Q_DECLARE_METATYPE(SVisualTerrainAnswer)
Q_DECLARE_METATYPE(SGPUStatisticsAnswer)
Q_DECLARE_METATYPE(GlobalVisualSettings)
Q_DECLARE_METATYPE(SStarData)
Q_DECLARE_METATYPE(SSymbolFigure)
Q_DECLARE_METATYPE(SVisualObjectEntry)
