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

class IContextProvider;
class QTimer;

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

class AtmosphereGLModel : public IAtmosphereScatteringService
{
public:
    explicit AtmosphereGLModel(const SAtmospherePrecision& precision = SAtmospherePrecision::configured());
    ~AtmosphereGLModel() override;
    AtmosphereGLModel(const AtmosphereGLModel&) = delete;
    AtmosphereGLModel& operator=(const AtmosphereGLModel&) = delete;

    GLuint sunSkyProgram() override;
    void bindUniformBuffers(int handleBinding) override;
    // A new aerosol value recomputes the parameters and, once initialised, the tables: changes that follow each
    // other closer than the precompute interval are coalesced into one precomputation with the latest values.
    void setAtmosphere(const SVisualAtmosphere& atmosphere) override;
    void initialize(IContextProvider* provider) override;
    void releaseGL() override;

    bool isInitialized() const { return provider != nullptr; }
    const SScatteringParameters& parameters() const { return params; }
    SScatteringParameters& parameters() { return params; }
    const SVisualAtmosphere& atmosphere() const { return stored; }
    const SAtmospherePrecision& precision() const { return sizes; }
    // Shortest time between two precomputations after the first (default 1000 ms).
    void setPrecomputeInterval(int milliseconds);
    int precomputeInterval() const { return intervalMs; }
    // Number of precomputations run so far.
    int precomputeCount() const { return precomputes; }
    // True while a change waits for the interval to pass.
    bool precomputePending() const;
    // Runs a waiting precomputation at once (the view calls nothing of this; tests and shutdown may).
    void flushPendingPrecompute();

    // Cloud textures on (the scene's setting) and a single scattering table set (the scene's setting).
    bool cloudTexturesEnabled = true;
    // Where the cloud images are read from (the resources; tests point it at a folder of their own).
    QString cloudImagePrefix = QStringLiteral(":/");
    bool singleTableSet = true;

    GLuint transmittanceTable() const { return transmittanceTexture; }
    GLuint irradianceTable() const { return irradianceTexture; }
    GLuint scatteringTable() const { return scatteringTexture; }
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
    void uploadBlocks();
    void createTables();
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
    GLuint transmittanceTexture = 0;
    GLuint irradianceTexture = 0;
    GLuint scatteringTexture = 0;       // all Q slices of the final table, stacked along z
    GLuint secondScatteringTexture = 0; // the Mie set, only without the single-set flag
    QVector4D lowNoiseAverage;
    QVector4D highNoiseAverage;

    GLProgram sunSky;
    GLProgram precomputeProgram;

    std::unique_ptr<QTimer> pendingTimer;
    QElapsedTimer sinceLastPrecompute;
    int intervalMs = 1000;
    int precomputes = 0;
};
