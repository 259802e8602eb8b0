#pragma once

#include "app/GLObject.h"
#include "net/VisualTypes.h"
#include "render/deferred/SScatteringParameters.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QVector4D>
#include <QtGui/qopengl.h>

#include <memory>

class CAtmosphereWorker;
class CStartupStatus;
class IContextProvider;
class QTimer;
struct SAtmosphereTableSet;

// The atmosphere service of the 3D view: scattering tables, cloud shape textures, the sun glow texture and the
// uniform blocks through which atmosphere-aware programs read them.
class IAtmosphereScatteringService
{
public:
    // The sun and sky program (0 before initialize).
    virtual GLuint sunSkyProgram() = 0;
    // Binds the table handle block at the given uniform binding and the atmosphere block at binding 2.
    virtual void bindUniformBuffers(int handleBinding) = 0;
    virtual void setAtmosphere(const SVisualAtmosphere& atmosphere) = 0;
    virtual void initialize(IContextProvider* provider) = 0;
    virtual void releaseGL() = 0;
    virtual ~IAtmosphereScatteringService() = default;
};

// Table sizes and sample counts of the precomputation. The defaults are the product's; tests lower them.
struct SAtmospherePrecision
{
    int transmittanceWidth = 256;
    int transmittanceHeight = 128;
    int irradianceWidth = 64;
    int irradianceHeight = 16;
    int scatteringU = 128; // even: the lower half holds rays that hit the ground
    int scatteringV = 32;
    int scatteringW = 32;
    int scatteringQ = 8;                // 2..8 slices of the view-sun angle
    int transmittanceIntervals = 1024;  // trapezoid intervals of the transmittance optical depths
    int singleScatteringSamples = 1024; // midpoint samples of single scattering
    int sphereDirections = 2048;        // 2..2048, even: half of them over the hemisphere
    int multipleScatteringSteps = 512;
    int maxScatteringOrder = 5;

    // A small set that precomputes in about a second on a software rasteriser.
    static SAtmospherePrecision reduced();
    // The product set, or the small one when the environment variable VIEWER_ATMOSPHERE_PRECISION is "reduced"
    // (for runs of the whole program on a software rasteriser, where the product set takes many minutes).
    static SAtmospherePrecision configured();
    // The same values with every size and count brought into its valid range.
    SAtmospherePrecision sanitized() const;
    bool operator==(const SAtmospherePrecision& o) const;
    bool operator!=(const SAtmospherePrecision& o) const { return !(*this == o); }
};

// The atmosphere block (std140, uniform binding 2), km and 1/km; 256 bytes. The reserved handle slot after the
// transmittance table carries the scattering table size: U | V << 16 and W | Q << 16.
struct SAtmoBufferBlock
{
    float ozoneAbsorption[4];
    float extinction[4]; // rgb Rayleigh, w Mie
    float scattering[4]; // rgb Rayleigh, w Mie
    float albedo[4];
    float solarIrradiance[4];
    float skyRadianceToLuminance[4];
    float sunRadianceToLuminance[4];
    float sunColor[4];
    float mieG;
    float earthRadius;
    float topRadius;
    float bottomRadius;
    float sunAngularRadius;
    float height;
    float invHeight;
    float horizonDepth;
    float topRadius2;
    float bottomRadius2;
    float horizonDepth2;
    float kMie;
    float invHMie;
    float invHRayleigh;
    float minCosSunZenith;
    float A;
    quint64 irradianceTexture;
    quint64 transmittanceTexture;
    quint32 scatteringTableSize[2];
    quint64 weatherTexture;
    quint64 highNoiseTexture;
    quint64 lowNoiseTexture;
    quint64 curlTexture;
    quint64 sunGlowTexture;
};
static_assert(sizeof(SAtmoBufferBlock) == 256, "std140 atmosphere block");

// The block of a parameter record (texture handles zero; the model fills them).
SAtmoBufferBlock makeAtmoBlock(const SScatteringParameters& p, const SAtmospherePrecision& precision);

// The tables can be made in place (on the context current at initialize and setAtmosphere; tests, benchmarks) or
// off the GUI thread (precomputeOffThread, the 3D view's setting): then a worker thread with its own context makes
// them in slices, a small set first and then the set of the wanted precision, and reads and writes finished sets
// in the cache directory. Finished sets are taken over on the GUI thread at a frame boundary
// (adoptFinishedTables); until the first one is there, tablesReady() is false and no table handle is published.
class AtmosphereGLModel : public IAtmosphereScatteringService
{
public:
    explicit AtmosphereGLModel(const SAtmospherePrecision& precision = SAtmospherePrecision::configured());
    ~AtmosphereGLModel() override;
    AtmosphereGLModel(const AtmosphereGLModel&) = delete;
    AtmosphereGLModel& operator=(const AtmosphereGLModel&) = delete;

    GLuint sunSkyProgram() override;
    void bindUniformBuffers(int handleBinding) override;
    // A new aerosol value recomputes the parameters and, once initialised, the tables. In place: changes that
    // follow each other closer than the precompute interval are coalesced into one precomputation with the latest
    // values. Off the GUI thread: the latest value replaces a precomputation that waits or runs; the tables in use
    // stay until the new ones are taken over.
    void setAtmosphere(const SVisualAtmosphere& atmosphere) override;
    void initialize(IContextProvider* provider) override;
    // Off the GUI thread, the worker is told to stop and waited for at most about a second; one that is still
    // inside a slice then is left to end on its own.
    void releaseGL() override;

    bool isInitialized() const { return provider != nullptr; }
    const SScatteringParameters& parameters() const { return params; }
    SScatteringParameters& parameters() { return params; }
    const SVisualAtmosphere& atmosphere() const { return stored; }
    // The wanted precision (the tables in use may still be the small set).
    const SAtmospherePrecision& precision() const { return sizes; }
    // Shortest time between two precomputations after the first in place (default 1000 ms).
    void setPrecomputeInterval(int milliseconds);
    int precomputeInterval() const { return intervalMs; }
    // Number of table sets computed so far (not counting those read from files).
    int precomputeCount() const;
    // Number of table sets read from files.
    int cacheReadCount() const;
    // True while a change waits for the interval to pass (in place).
    bool precomputePending() const;

    // Off the GUI thread: set before initialize.
    bool precomputeOffThread = false;
    // Where finished sets are kept ("" keeps none); set before initialize.
    void setCacheDirectory(const QString& directory) { cacheDir = directory; }
    const QString& cacheDirectory() const { return cacheDir; }
    // Where the worker reports its progress ("preparing the atmosphere"); may be null.
    void setStartupStatus(CStartupStatus* status);
    // Milliseconds of work a slice of the worker aims at (default 25).
    void setSliceMilliseconds(double ms);
    // The worker's share of the time once the view has tables, on a software rasteriser (default 0.25; 1: no pauses).
    void setBackgroundShare(double share);
    // A table set is in use.
    bool tablesReady() const;
    // Initialised, no table set in use yet and one is still coming: passes that read the tables wait.
    bool waitingForTables() const;
    // True while the worker has a set to make.
    bool precomputeBusy() const;
    // The precision of the tables in use (the wanted one once the last set is taken over).
    SAtmospherePrecision tablePrecision() const;
    // On the GUI thread at a frame boundary, the view's context current: takes over a finished set whose fence has
    // passed, releases the one in use and publishes the new handles. True when the tables changed.
    bool adoptFinishedTables();
    // Tests: while set, finished sets are not taken over (they wait with the worker).
    bool holdFinishedTables = false;
    // When no set is in use this long after the worker got its job, the log says once what the worker is doing.
    void setLateMilliseconds(int ms) { lateMs = ms; }
    // Tests and tools: waits (taking sets over) until the set of the wanted precision for the latest values is in
    // use, the worker failed or the time is up. True when it is in use.
    bool waitForTables(int timeoutMs);

    // Cloud textures on (the scene's setting) and a single scattering table set (the scene's setting).
    bool cloudTexturesEnabled = true;
    // Where the cloud images are read from (the resources; tests point it at a folder of their own).
    QString cloudImagePrefix = QStringLiteral(":/");
    bool singleTableSet = true;

    GLuint transmittanceTable() const;
    GLuint irradianceTable() const;
    GLuint scatteringTable() const;
    GLuint atmosphereBuffer() const { return atmoBuffer; }
    GLuint handleBlockBuffer() const { return handleBuffer; }

    // The shared declarations and libraries that a stage using the atmosphere functions puts in front of its file
    // (with the bindless header): ":/deferred_header.glsl", ":/colorSpaces.glsl", ":/atmo_func.glsl".
    static QStringList shaderHeaders();
    quint64 transmittanceHandle() const;
    quint64 irradianceHandle() const;
    quint64 scatteringHandle() const;
    quint64 sunGlowHandle() const;
    GLuint lowNoiseVolume() const { return lowNoiseTexture; }
    GLuint highNoiseVolume() const { return highNoiseTexture; }
    // Mean of the low- and high-frequency noise volumes (zero when absent).
    QVector4D lowNoiseMean() const { return lowNoiseAverage; }
    QVector4D highNoiseMean() const { return highNoiseAverage; }

private:
    void precompute();
    void schedulePrecompute();
    void submitJob();
    void reportLate();
    void adopt(SAtmosphereTableSet& set);
    void uploadBlocks();
    void createSunTexture();
    void createCloudTextures();
    GLuint loadNoiseVolume(const QString& pattern, int count, QVector4D& mean);
    GLuint loadCloudImage(const QString& name);
    bool makeCurrent();

    SScatteringParameters params;
    SVisualAtmosphere stored;
    IContextProvider* provider = nullptr;
    SAtmospherePrecision sizes;

    GLBuffer atmoBuffer;
    GLBuffer handleBuffer;
    GLuint sunTexture = 0;
    GLuint lowNoiseTexture = 0;
    GLuint highNoiseTexture = 0;
    GLuint placementTexture = 0;
    GLuint curlTexture = 0;
    std::unique_ptr<SAtmosphereTableSet> live; // the tables in use (null: none yet)
    QVector4D lowNoiseAverage;
    QVector4D highNoiseAverage;

    GLProgram sunSky;
    GLProgram precomputeProgram;

    std::unique_ptr<QTimer> pendingTimer;
    QElapsedTimer sinceLastPrecompute;
    int intervalMs = 1000;
    int precomputes = 0;
    int fileReads = 0;

    QString cacheDir;
    CStartupStatus* status = nullptr;
    double sliceMs = 25.0;
    double backgroundShare = 0.25;
    CAtmosphereWorker* worker = nullptr; // off the GUI thread
    quint64 generation = 0;
    std::unique_ptr<QTimer> lateTimer;
    int lateMs = 60000;
};
