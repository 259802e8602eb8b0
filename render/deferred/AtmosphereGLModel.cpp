/*
 * Keeps the sky's precomputed scattering tables on the GPU, together with the two uniform buffers
 * through which shaders find them. initialize creates the buffers and the fixed textures, then
 * either makes the tables in place or hands a job to a worker thread whose results
 * adoptFinishedTables picks up. Both ways end in adopt, which swaps the live set and rewrites the
 * buffers. setAtmosphere starts a new round when the aerosol value changes, and the old set stays
 * in use until the next one is adopted. releaseGL has to run while the view's context can still be
 * made current, since the destructor body deals with the worker alone.
 */
#include "render/deferred/AtmosphereGLModel.h"

#include "app/DiagnosticsLog.h"
#include "render/deferred/AtmosphereTables.h"
#include "render/deferred/AtmosphereWorker.h"
#include "scene3d/core/CStartupStatus.h"

#include "app/AbandonedThreads.h"
#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SGLExtensionTable.h"
#include "geo/DirectionSamples.h"
#include "render/TextureSampling.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLContext>
#include <QThread>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#ifndef GL_COMPRESSED_RGBA_BPTC_UNORM
// Fallback for GL headers that lack the BPTC name; the value is the one in the GL registry.
#define GL_COMPRESSED_RGBA_BPTC_UNORM 0x8E8C
#endif

namespace
{
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kTopRadiusKm = 6451.0;
constexpr float kSunAngularRadius = 0.0048f;
// A zenith angle of 108 degrees puts the sun 18 degrees below the horizon, the lowest sun the
// tables' parameters allow for.
constexpr double kMinCosSunZenith = -0.309017; // cos 108 degrees

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

using atmosphere_gl::clearTexture;
using atmosphere_gl::createTexture2D;
using atmosphere_gl::releaseTexture;

quint64 getTextureHandle(GLuint texture)
{
    return atmosphere_gl::takeHandle(texture);
}

void makeResident(GLuint)
{
    // takeHandle made it resident
}

// Looks up a handle taken earlier with getTextureHandle, so the handle has to be taken before
// uploadBlocks writes it into a buffer.
quint64 textureHandle(GLuint texture)
{
    return atmosphere_gl::handleOf(texture);
}

// Vertex stages get the deferred header alone; the other stages get the caller's header list,
// inserted in the order given.
GLProgram buildProgram(const QString& name, const QList<QPair<CShaderProgramBuilder::Stage, QString>>& stages,
                       const QStringList& fragmentHeaders)
{
    CShaderProgramBuilder builder(name);
    builder.useBindless();
    for (const auto& stage : stages)
        builder.addStage(stage.first, stage.second,
                         stage.first == CShaderProgramBuilder::Vertex
                             ? QStringList{QStringLiteral(":/deferred_header.glsl")}
                             : fragmentHeaders);
    return builder.build();
}

void put4(float (&dst)[4], double a, double b, double c, double d)
{
    dst[0] = static_cast<float>(a);
    dst[1] = static_cast<float>(b);
    dst[2] = static_cast<float>(c);
    dst[3] = static_cast<float>(d);
}

// Cloud shape textures are block-compressed where a GPU samples them. A software rasteriser decodes a compressed
// texel on every fetch (and compresses on upload): there the textures stay plain RGBA8, since every program that
// samples the atmosphere tables through handles also fetches from the cloud textures' slots.
GLenum cloudTextureFormat()
{
    return bindless::substituteActive() ? GL_RGBA8 : GL_COMPRESSED_RGBA_BPTC_UNORM;
}
} // namespace

SAtmospherePrecision SAtmospherePrecision::reduced()
{
    SAtmospherePrecision p;
    p.transmittanceWidth = 64;
    p.transmittanceHeight = 32;
    p.irradianceWidth = 32;
    p.irradianceHeight = 8;
    p.scatteringU = 32;
    p.scatteringV = 16;
    p.scatteringW = 8;
    p.scatteringQ = 8;
    p.transmittanceIntervals = 256;
    p.singleScatteringSamples = 64;
    p.sphereDirections = 64;
    p.multipleScatteringSteps = 32;
    p.maxScatteringOrder = 3;
    return p;
}

// The match is exact and case-sensitive: an unset variable or any other text gives the default
// sizes.
SAtmospherePrecision SAtmospherePrecision::configured()
{
    if (qEnvironmentVariable("VIEWER_ATMOSPHERE_PRECISION") == QLatin1String("reduced"))
        return reduced();
    return SAtmospherePrecision();
}

// Brings sizes from outside into ranges the tables can be built with. Applying it twice changes
// nothing more, so the constructor and makeAtmoBlock can both call it.
SAtmospherePrecision SAtmospherePrecision::sanitized() const
{
    SAtmospherePrecision p = *this;
    auto clampInt = [](int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); };
    p.transmittanceWidth = clampInt(p.transmittanceWidth, 2, 4096);
    p.transmittanceHeight = clampInt(p.transmittanceHeight, 2, 4096);
    p.irradianceWidth = clampInt(p.irradianceWidth, 2, 4096);
    p.irradianceHeight = clampInt(p.irradianceHeight, 2, 4096);
    // Clearing the lowest bit makes the count even, so 33 becomes 32; the lower limit of 4 is even
    // and cannot be undercut by this.
    p.scatteringU = clampInt(p.scatteringU, 4, 1024) & ~1;
    p.scatteringV = clampInt(p.scatteringV, 2, 1024);
    p.scatteringQ = clampInt(p.scatteringQ, 2, 8);
    // Depends on scatteringQ being clamped already: W times Q stays within 2048, so Q = 8 allows W
    // up to 256 and Q = 2 allows 1024.
    p.scatteringW = clampInt(p.scatteringW, 2, 2048 / p.scatteringQ);
    p.transmittanceIntervals = clampInt(p.transmittanceIntervals, 1, 1 << 16);
    p.singleScatteringSamples = clampInt(p.singleScatteringSamples, 1, 1 << 16);
    p.sphereDirections = clampInt(p.sphereDirections, 2, 2 * kHemisphereDirectionCount) & ~1;
    p.multipleScatteringSteps = clampInt(p.multipleScatteringSteps, 1, 1 << 16);
    p.maxScatteringOrder = clampInt(p.maxScatteringOrder, 1, 16);
    return p;
}

// submitJob uses this to decide whether a small set comes first, and waitForTables to recognise
// the wanted set. A size added to the struct has to be compared here too, or different tables
// would count as equal.
bool SAtmospherePrecision::operator==(const SAtmospherePrecision& o) const
{
    return transmittanceWidth == o.transmittanceWidth && transmittanceHeight == o.transmittanceHeight
           && irradianceWidth == o.irradianceWidth && irradianceHeight == o.irradianceHeight
           && scatteringU == o.scatteringU && scatteringV == o.scatteringV && scatteringW == o.scatteringW
           && scatteringQ == o.scatteringQ && transmittanceIntervals == o.transmittanceIntervals
           && singleScatteringSamples == o.singleScatteringSamples && sphereDirections == o.sphereDirections
           && multipleScatteringSteps == o.multipleScatteringSteps && maxScatteringOrder == o.maxScatteringOrder;
}

SAtmoBufferBlock makeAtmoBlock(const SScatteringParameters& p, const SAtmospherePrecision& precision)
{
    SAtmoBufferBlock b;
    // Zeroing first leaves the texture handles at 0 until uploadBlocks fills them in, and gives
    // padding bytes a fixed value.
    std::memset(&b, 0, sizeof(b));
    const double mie = p.mieExtinction;
    const double* sky = p.skyRadianceToLuminance;
    const double* sun = p.sunRadianceToLuminance;
    // Solar irradiance at the channels' wavelengths (630, 550, 450 nm).
    const double solar[3] = {1.64654, 1.8504, 2.03474};
    put4(b.ozoneAbsorption, 0.0017277, 0.0018809, 0.00012446, 0.0);
    // Air molecules scatter without absorbing, so the first three values equal those of scattering
    // below. The fourth is the aerosol, which scatters 0.9 of what it removes; the albedo line
    // repeats these ratios and has to change with them.
    put4(b.extinction, 0.0064804, 0.0112628, 0.0256441, mie);
    put4(b.scattering, 0.0064804, 0.0112628, 0.0256441, 0.9 * mie);
    put4(b.albedo, 1.0, 1.0, 1.0, 0.9);
    put4(b.solarIrradiance, solar[0], solar[1], solar[2], 0.0);
    // Sky, sun and sun colour share one divisor. Changing it in one line alone would shift the
    // brightness of the sun against the sky.
    put4(b.skyRadianceToLuminance, sky[0] / 135000.0, sky[1] / 135000.0, sky[2] / 135000.0, 0.0);
    put4(b.sunRadianceToLuminance, sun[0] / 135000.0, sun[1] / 135000.0, sun[2] / 135000.0, 0.0);
    put4(b.sunColor, solar[0] * sun[0] / 135000.0, solar[1] * sun[1] / 135000.0, solar[2] * sun[2] / 135000.0, 0.0);
    const double top = kTopRadiusKm;
    const double bottom = kEarthRadiusKm;
    const double height = top - bottom;
    // Length of a horizontal ray from the ground to the top sphere: sqrt(6451^2 - 6371^2) is about
    // 1012.8 km, against 80 km straight up.
    const double horizon = std::sqrt(top * top - bottom * bottom);
    const double g = p.mieG;
    b.mieG = static_cast<float>(g);
    b.earthRadius = static_cast<float>(kEarthRadiusKm);
    b.topRadius = static_cast<float>(top);
    b.bottomRadius = static_cast<float>(bottom);
    b.sunAngularRadius = kSunAngularRadius;
    b.height = static_cast<float>(height);
    b.invHeight = static_cast<float>(1.0 / height);
    b.horizonDepth = static_cast<float>(horizon);
    b.topRadius2 = static_cast<float>(top * top);
    b.bottomRadius2 = static_cast<float>(bottom * bottom);
    b.horizonDepth2 = static_cast<float>(top * top - bottom * bottom);
    // The part of the Cornette-Shanks phase function that does not depend on the angle, without
    // its 1 / (4 pi). With g = 0 it is 0.75; it falls to 0 as g nears 1.
    b.kMie = static_cast<float>(1.5 * (1.0 - g * g) / (2.0 + g * g));
    // Inverse scale heights per km: aerosol density falls off over 1.2 km and air density over 8
    // km.
    b.invHMie = static_cast<float>(1.0 / 1.2);
    b.invHRayleigh = static_cast<float>(1.0 / 8.0);
    b.minCosSunZenith = static_cast<float>(kMinCosSunZenith);
    // Constant of the sun zenith mapping of the tables, from the lowest sun and the longest and
    // shortest ground-to-top distances: 0.618034 * 6371 / (1012.8 - 80) is about 4.22. Tables and
    // the shaders reading them have to use the same value.
    b.A = static_cast<float>(-2.0 * kMinCosSunZenith * bottom / (horizon - height));
    // Sanitized again because a caller may pass raw sizes; the block has to give the sizes a table
    // really has.
    const SAtmospherePrecision s = precision.sanitized();
    // Two sizes share a word, the first in the low 16 bits. The limits in sanitized keep each at
    // 1024 or less, so neither spills into the other: U = 32 and V = 16 give 0x00100020.
    b.scatteringTableSize[0] = static_cast<quint32>(s.scatteringU) | (static_cast<quint32>(s.scatteringV) << 16);
    b.scatteringTableSize[1] = static_cast<quint32>(s.scatteringW) | (static_cast<quint32>(s.scatteringQ) << 16);
    return b;
}

// Needs no GL context. The scattering parameters are worked out here already, so that initialize
// can fill the blocks and start a precomputation even if setAtmosphere was not called before.
AtmosphereGLModel::AtmosphereGLModel(const SAtmospherePrecision& precision) : sizes(precision.sanitized())
{
    stored.aerosol = 250.0f;
    stored.secondValue = 45.0f;
    stored.flag = 0;
    computeScatteringParameters(params, stored.aerosol, kEarthRadiusKm, kTopRadiusKm);
}

AtmosphereGLModel::~AtmosphereGLModel()
{
    // releaseGL normally ran; a worker still here is stopped without a context to release its sets on.
    if (worker) {
        worker->stop();
        if (worker->wait(1000))
            delete worker;
        else
            QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker = nullptr;
    }
}

// Without a viewer the context that is current already is used; the result tells whether GL
// functions can be reached at all.
bool AtmosphereGLModel::makeCurrent()
{
    IViewer* viewer = viewerOf(provider);
    if (viewer)
        viewer->makeCurrent();
    return gl() != nullptr;
}

QStringList AtmosphereGLModel::shaderHeaders()
{
    return {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/colorSpaces.glsl"),
            QStringLiteral(":/atmo_func.glsl")};
}

// Built at the first request rather than in initialize. Gives 0 before initialize, so callers have
// to check the id.
GLuint AtmosphereGLModel::sunSkyProgram()
{
    if (!isInitialized())
        return 0;
    if (!sunSky.isValid()) {
        makeCurrent();
        sunSky = buildProgram(QStringLiteral("sun and sky"),
                              {{CShaderProgramBuilder::Vertex, QStringLiteral(":/sunSky.vsh")},
                               {CShaderProgramBuilder::Fragment, QStringLiteral(":/sunSky.fsh")}},
                              shaderHeaders());
    }
    return sunSky.id();
}

// The handle block goes where the caller's programs expect it, while the atmosphere block is fixed
// at binding 2. A handleBinding of 2 would be replaced by the second call.
void AtmosphereGLModel::bindUniformBuffers(int handleBinding)
{
    if (!isInitialized())
        return;
    auto* f = gl();
    f->glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(handleBinding), handleBuffer);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 2, atmoBuffer);
}

// The tables depend on the aerosol value alone, so an atmosphere that differs only in its other
// fields is not stored. Before initialize the values are just kept, and the first precomputation
// uses them.
void AtmosphereGLModel::setAtmosphere(const SVisualAtmosphere& atmosphere)
{
    // NaN compares unequal even to itself, so without this test it would pass the check below on
    // each call and start a precomputation each time.
    if (std::isnan(atmosphere.aerosol)) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            qWarning() << "atmosphere: aerosol value is not a number; kept" << stored.aerosol
                       << "(further ones are not logged)";
        return;
    }
    if (atmosphere.aerosol == stored.aerosol)
        return;
    stored = atmosphere;
    computeScatteringParameters(params, stored.aerosol, kEarthRadiusKm, kTopRadiusKm);
    if (!isInitialized())
        return;
    // The worker takes a new job at once; the minimum interval applies only to tables made in
    // place, where the work blocks the view's thread.
    if (worker)
        submitJob();
    else
        schedulePrecompute();
}

// Smallest pause between two precomputations made in place. A negative value becomes 0, which lets
// each change compute at once.
void AtmosphereGLModel::setPrecomputeInterval(int milliseconds)
{
    intervalMs = std::max(0, milliseconds);
}

bool AtmosphereGLModel::precomputePending() const
{
    return pendingTimer && pendingTimer->isActive();
}

// Limits how often a stream of changes, such as a dragged slider, recomputes in place. With an
// interval of 500 ms and the last run 200 ms ago, the timer is started for 300 ms, and changes in
// between join that run.
void AtmosphereGLModel::schedulePrecompute()
{
    if (precomputePending())
        return; // the waiting precomputation takes the latest values
    // Before the first precomputation the clock is not valid; the full interval then counts as
    // elapsed, so that run is not delayed.
    const qint64 elapsed = sinceLastPrecompute.isValid() ? sinceLastPrecompute.elapsed() : qint64(intervalMs);
    if (elapsed >= intervalMs) {
        if (makeCurrent())
            precompute();
        return;
    }
    if (!pendingTimer) {
        pendingTimer = std::make_unique<QTimer>();
        pendingTimer->setSingleShot(true);
        QObject::connect(pendingTimer.get(), &QTimer::timeout, [this] {
            if (isInitialized() && makeCurrent())
                precompute();
        });
    }
    pendingTimer->start(static_cast<int>(intervalMs - elapsed));
}

void AtmosphereGLModel::initialize(IContextProvider* contextProvider)
{
    if (isInitialized() || !contextProvider)
        return;
    IViewer* viewer = viewerOf(contextProvider);
    if (viewer)
        viewer->makeCurrent();
    SGLExtensionTable* ext = currentGLExtensions();
    if (!gl() || !ext || !ext->glGetTextureHandleARB || !ext->glMakeTextureHandleResidentARB) {
        qWarning() << "atmosphere: bindless textures are not available; the atmosphere stays off";
        return;
    }
    QOpenGLContext* viewContext = QOpenGLContext::currentContext();
    // A worker needs a context to share objects with. Without one the choice is changed for good,
    // and the code below takes the in-place path.
    if (precomputeOffThread && !viewContext) {
        qWarning() << "atmosphere: no current context to share with the worker; the tables are made in place";
        precomputeOffThread = false;
    }
    if (!precomputeOffThread) {
        precomputeProgram = atmosphere_gl::buildPrecomputeProgram();
        if (!precomputeProgram.isValid()) {
            qWarning() << "atmosphere: the precomputation program did not build; the atmosphere stays off";
            return;
        }
    }
    // Set once the checks have passed, so the early returns above leave behind no provider,
    // buffers or textures.
    provider = contextProvider;
    auto* f = gl();
    atmoBuffer = GLBuffer::create();
    // The storage is immutable; the dynamic storage flag is what permits the glNamedBufferSubData
    // calls in uploadBlocks.
    f->glNamedBufferStorage(atmoBuffer, sizeof(SAtmoBufferBlock), nullptr, GL_DYNAMIC_STORAGE_BIT);
    handleBuffer = GLBuffer::create();
    // 256 bytes hold 32 handles of 8 bytes, the size of the array in uploadBlocks; the two have to
    // change together.
    f->glNamedBufferStorage(handleBuffer, 256, nullptr, GL_DYNAMIC_STORAGE_BIT);
    createSunTexture();
    if (cloudTexturesEnabled)
        createCloudTextures();
    // Fills the blocks before any table exists, so that programs bound in the meantime read
    // defined parameters. It has to follow the creation of the sun and cloud textures, whose
    // handles it writes.
    uploadBlocks();
    if (precomputeOffThread) {
        worker = new CAtmosphereWorker(viewContext, cacheDir);
        // Settings made before initialize were only stored in members, so they are passed on here
        // before the thread starts.
        worker->setSliceMilliseconds(sliceMs);
        worker->setBackgroundShare(backgroundShare);
        worker->setStartupStatus(status);
        worker->start(QThread::LowPriority);
        submitJob();
        return;
    }
    precompute();
}

void AtmosphereGLModel::submitJob()
{
    SAtmosphereJob job;
    // Each job gets a new number, by which adoptFinishedTables recognises deliveries of older jobs
    // and drops them.
    job.generation = ++generation;
    job.aerosol = stored.aerosol;
    job.params = params;
    job.secondSet = !singleTableSet;
    // A small set first, so that a sky shows within seconds, unless the small set is the wanted one.
    const SAtmospherePrecision small = SAtmospherePrecision::reduced().sanitized();
    // Both sides are sanitized, so the comparison is of sizes really used. If they are equal, one
    // set is made instead of the same one twice.
    if (sizes != small)
        job.precisions.push_back(small);
    job.precisions.push_back(sizes);
    worker->submit(job);
    // The timer watches for the first set only. A new job before that starts the wait again.
    if (!live) {
        if (!lateTimer) {
            lateTimer = std::make_unique<QTimer>();
            lateTimer->setSingleShot(true);
            QObject::connect(lateTimer.get(), &QTimer::timeout, [this] { reportLate(); });
        }
        lateTimer->start(lateMs);
    }
}

void AtmosphereGLModel::reportLate()
{
    // adopt does not stop the timer, so a set may have come into use by the time it fires.
    if (live || !worker)
        return;
    qWarning().noquote() << QStringLiteral("atmosphere: no table set in use %1 s after the worker got its job; the "
                                           "worker is %2")
                                .arg(lateMs / 1000.0)
                                .arg(worker->activity());
}

void AtmosphereGLModel::setStartupStatus(CStartupStatus* startupStatus)
{
    status = startupStatus;
    if (worker)
        worker->setStartupStatus(startupStatus);
}

void AtmosphereGLModel::setSliceMilliseconds(double ms)
{
    // At least 1 ms, so a zero or negative setting still gives the worker a slice to work in.
    sliceMs = std::max(1.0, ms);
    if (worker)
        worker->setSliceMilliseconds(sliceMs);
}

void AtmosphereGLModel::setBackgroundShare(double share)
{
    backgroundShare = share;
    if (worker)
        worker->setBackgroundShare(share);
}

// Own count plus that of the running worker. releaseGL adds the worker's counts to the members
// before letting it go, so the totals do not fall back.
int AtmosphereGLModel::precomputeCount() const
{
    return precomputes + (worker ? worker->computed.load() : 0);
}

int AtmosphereGLModel::cacheReadCount() const
{
    return fileReads + (worker ? worker->readFromFile.load() : 0);
}

bool AtmosphereGLModel::tablesReady() const
{
    return live != nullptr;
}

// Turns false once the worker has failed, so that callers do not wait for a sky that will not
// come.
bool AtmosphereGLModel::waitingForTables() const
{
    return isInitialized() && !live && !(worker && worker->failed());
}

bool AtmosphereGLModel::precomputeBusy() const
{
    return worker && worker->busy();
}

// While the full set is still being made this can be the size of the small first set; before any
// set it is the wanted size.
SAtmospherePrecision AtmosphereGLModel::tablePrecision() const
{
    return live ? live->precision : sizes;
}

// Takes over the textures in set and leaves the caller's struct empty, so that the same names are
// not released twice. The view's context has to be current, for the release as well as for the
// handles and blocks.
void AtmosphereGLModel::adopt(SAtmosphereTableSet& set)
{
    // The old set goes first: its units of the bindless substitute are free for the new one.
    if (live)
        live->release();
    live = std::make_unique<SAtmosphereTableSet>(set);
    set = SAtmosphereTableSet();
    if (worker)
        worker->setViewHasTables(true);
    // A single-table set has no second scattering table, hence the test for 0. Handles have to be
    // taken before uploadBlocks, which just looks them up.
    for (GLuint t : {live->transmittance, live->irradiance, live->scattering, live->secondScattering}) {
        if (t && !atmosphere_gl::handleOf(t) && !atmosphere_gl::takeHandle(t))
            qWarning() << "atmosphere: no bindless handle for table texture" << t;
    }
    uploadBlocks();
}

// Called repeatedly by the view with its context current; true means that a new set came into use
// and the picture has changed.
bool AtmosphereGLModel::adoptFinishedTables()
{
    if (!worker || !isInitialized() || holdFinishedTables)
        return false;
    SAtmosphereDelivery delivery;
    if (!worker->takeDelivery(delivery))
        return false;
    // Taken over before the generation check, so that the fence has an owner on the early return
    // as well.
    GLFence fence = GLFence::adopt(delivery.fence);
    // If job 2 was submitted while the tables of job 1 were being finished, they arrive with
    // generation 1 and are dropped. The small and the full set of one job share a number, so both
    // are accepted in turn.
    if (delivery.generation != generation) {
        delivery.set.release(); // made for values that have changed since
        return false;
    }
    // The worker flushed its fence; this context waits for it on the GPU, not here.
    if (fence.isValid())
        gl()->glWaitSync(fence, 0, GL_TIMEOUT_IGNORED);
    adopt(delivery.set);
    return true;
}

// Blocks the calling thread and polls every 5 ms, adopting deliveries itself because the view's
// own calls do not run meanwhile. Success with a working worker means the full set for the latest
// aerosol value, not the small first one.
bool AtmosphereGLModel::waitForTables(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (isInitialized() && makeCurrent())
            adoptFinishedTables();
        // Nothing more can arrive without a worker or after it failed, so the answer is whether
        // some set, perhaps the small one, is in use.
        if (!waitingForTables() && (!worker || worker->failed()))
            return tablesReady();
        // The small set fails the size test and a set for an earlier aerosol value fails the
        // second, so in both cases the loop goes on.
        if (live && live->precision == sizes && live->aerosol == stored.aerosol && !precomputeBusy()) {
            // The worker may have delivered after the last look.
            if (isInitialized() && makeCurrent())
                adoptFinishedTables();
            return true;
        }
        // Tested after a look at the worker, so a timeout of 0 still adopts a set that is ready.
        if (clock.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(5);
    }
}

void AtmosphereGLModel::releaseGL()
{
    if (!isInitialized())
        return;
    if (pendingTimer)
        pendingTimer->stop();
    if (lateTimer)
        lateTimer->stop();
    // The context has to be current for the releases below, including those of a set the worker
    // finished but nobody adopted.
    makeCurrent();
    if (worker) {
        worker->stop();
        const bool ended = worker->wait(1000);
        // Counts are saved before the worker is deleted or given up, for precomputeCount and
        // cacheReadCount.
        precomputes += worker->computed.load();
        fileReads += worker->readFromFile.load();
        if (ended) {
            // A set delivered but not yet adopted belongs to no one else, so its fence and
            // textures are released here.
            SAtmosphereDelivery delivery;
            if (worker->takeDelivery(delivery)) {
                GLFence::adopt(delivery.fence).reset();
                delivery.set.release();
            }
            delete worker;
        } else {
            // Inside a slice that does not end: it ends on its own and is not deleted under its feet.
            qWarning() << "atmosphere: the worker did not stop within 1000 ms; left to end on its own";
            QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            abandoned_threads::add(worker, "atmosphere");
        }
        worker = nullptr;
    }
    sunSky.reset();
    precomputeProgram.reset();
    atmoBuffer.reset();
    handleBuffer.reset();
    if (live) {
        live->release();
        live.reset();
    }
    for (GLuint* t : {&sunTexture, &lowNoiseTexture, &highNoiseTexture, &placementTexture, &curlTexture})
        releaseTexture(*t);
    provider = nullptr;
}

// The table getters give 0 until a set is in use. adopt releases the old textures, so a name or
// handle should not be kept across a change of tables.
GLuint AtmosphereGLModel::transmittanceTable() const
{
    return live ? live->transmittance : 0;
}

GLuint AtmosphereGLModel::irradianceTable() const
{
    return live ? live->irradiance : 0;
}

GLuint AtmosphereGLModel::scatteringTable() const
{
    return live ? live->scattering : 0;
}

quint64 AtmosphereGLModel::transmittanceHandle() const
{
    return textureHandle(transmittanceTable());
}

quint64 AtmosphereGLModel::irradianceHandle() const
{
    return textureHandle(irradianceTable());
}

quint64 AtmosphereGLModel::scatteringHandle() const
{
    return textureHandle(scatteringTable());
}

quint64 AtmosphereGLModel::sunGlowHandle() const
{
    return textureHandle(sunTexture);
}

void AtmosphereGLModel::createSunTexture()
{
    QImage image(QStringLiteral(":/sun.png"));
    if (image.isNull()) {
        qWarning() << "atmosphere: cannot load :/sun.png; the sun has no glow";
        // A black pixel adds no glow and keeps the texture valid, so the code after it needs no
        // special case.
        image = QImage(1, 1, QImage::Format_RGB888);
        image.fill(Qt::black);
    }
    // QImage stores the top row first while GL textures start at the bottom, so the image is
    // flipped vertically.
    image = image.convertToFormat(QImage::Format_RGB888).mirrored();
    // At most 8 levels: a 256 x 256 image would have 9, so its chain stops at 2 x 2.
    const int levels = std::min(8, fullMipLevelCount(image.width(), image.height()));
    sunTexture = createTexture2D(GL_SRGB8, image.width(), image.height(), levels);
    auto* f = gl();
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, image.bytesPerLine() / 3);
    f->glTextureSubImage2D(sunTexture, 0, 0, 0, image.width(), image.height(), GL_RGB, GL_UNSIGNED_BYTE,
                           image.constBits());
    // Pixel store settings belong to the context, so GL's defaults are put back for other uploads.
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (levels > 1)
        f->glGenerateTextureMipmap(sunTexture);
    getTextureHandle(sunTexture);
    makeResident(sunTexture);
}

// Loads numbered slices into a mipmapped volume and gives its average colour in mean. The first
// slice fixes width and height; if it cannot be read, the result is 0 and mean stays zero. The
// caller takes the handle.
GLuint AtmosphereGLModel::loadNoiseVolume(const QString& pattern, int count, QVector4D& mean)
{
    mean = QVector4D();
    QImage first(pattern.arg(0));
    if (first.isNull()) {
        qDebug() << "error loading cloud noise textures";
        return 0;
    }
    const int w = first.width();
    const int h = first.height();
    auto* f = gl();
    GLuint t = 0;
    f->glCreateTextures(GL_TEXTURE_3D, 1, &t);
    // The depth counts for the mip chain of a volume too: 128 x 128 x 128 gives 8 levels, the last
    // being 1 x 1 x 1.
    const int levels = fullMipLevelCount(std::max(w, count), h);
    f->glTextureStorage3D(t, levels, cloudTextureFormat(), w, h, count);
    setTextureSampling(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT);
    bool reported = false;
    for (int i = 0; i < count; ++i) {
        QImage slice = i == 0 ? first : QImage(pattern.arg(i));
        if (slice.isNull() || slice.width() != w || slice.height() != h) {
            // One message for a volume, however many slices fail to load or differ in size.
            if (!reported)
                qDebug() << "error loading cloud noise textures";
            reported = true;
            continue;
        }
        slice = slice.convertToFormat(QImage::Format_RGBA8888);
        f->glTextureSubImage3D(t, 0, 0, 0, i, w, h, 1, GL_RGBA, GL_UNSIGNED_BYTE, slice.constBits());
    }
    f->glGenerateTextureMipmap(t);
    float texel[4] = {0, 0, 0, 0};
    // The last level is a single texel holding the average of the volume, so four floats are
    // enough. Reading it back makes the CPU wait for the GPU, which is acceptable during setup.
    f->glGetTextureImage(t, levels - 1, GL_RGBA, GL_FLOAT, sizeof(texel), texel);
    mean = QVector4D(texel[0], texel[1], texel[2], texel[3]);
    return t;
}

GLuint AtmosphereGLModel::loadCloudImage(const QString& name)
{
    QImage image(name);
    if (image.isNull()) {
        qDebug() << "error loading cloud weather textures";
        return 0;
    }
    image = image.convertToFormat(QImage::Format_RGBA8888);
    auto* f = gl();
    const int levels = fullMipLevelCount(image.width(), image.height());
    GLuint t = 0;
    if (bindless::substituteActive()) {
        // A one-layer array used directly: sampled through the 2D functions like a pooled texture, without a pool
        // sized for hundreds of layers (two pools of 64 MiB for two small images, cleared and bound in every
        // program that samples handles).
        f->glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
        f->glTextureStorage3D(t, levels, cloudTextureFormat(), image.width(), image.height(), 1);
    } else {
        f->glCreateTextures(GL_TEXTURE_2D, 1, &t);
        f->glTextureStorage2D(t, levels, cloudTextureFormat(), image.width(), image.height());
    }
    setTextureSampling(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT);
    if (bindless::substituteActive())
        f->glTextureSubImage3D(t, 0, 0, 0, 0, image.width(), image.height(), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                               image.constBits());
    else
        f->glTextureSubImage2D(t, 0, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.constBits());
    f->glGenerateTextureMipmap(t);
    // The handle is taken after the sampling state and the storage are set, because bindless
    // textures may not have these changed once a handle exists.
    getTextureHandle(t);
    makeResident(t);
    return t;
}

void AtmosphereGLModel::createCloudTextures()
{
    const QString& p = cloudImagePrefix;
    lowNoiseTexture = loadNoiseVolume(p + QStringLiteral("lowResCloud(%1).png"), 128, lowNoiseAverage);
    highNoiseTexture = loadNoiseVolume(p + QStringLiteral("hiResClouds (%1).png"), 32, highNoiseAverage);
    // The names have no extension; QImage then tries the suffixes of the formats it can read.
    placementTexture = loadCloudImage(p + QStringLiteral("CloudPlacement"));
    curlTexture = loadCloudImage(p + QStringLiteral("curlNoise"));
    // loadNoiseVolume leaves the handles to this loop, while loadCloudImage has taken its own; a
    // volume that failed to load is 0 and is skipped.
    for (GLuint t : {lowNoiseTexture, highNoiseTexture}) {
        if (t && getTextureHandle(t))
            makeResident(t);
    }
}

// Called from initialize and from adopt. After setAtmosphere the members already hold new
// parameters while the old tables are still sampled, so the block is built from the live set to
// match them.
void AtmosphereGLModel::uploadBlocks()
{
    // The block describes the tables in use: their parameters and sizes (the latest values before any set).
    SAtmoBufferBlock block = live ? makeAtmoBlock(live->params, live->precision) : makeAtmoBlock(params, sizes);
    block.irradianceTexture = textureHandle(irradianceTable());
    block.transmittanceTexture = textureHandle(transmittanceTable());
    // Without cloud textures these handles keep the 0 from makeAtmoBlock.
    if (cloudTexturesEnabled) {
        block.weatherTexture = textureHandle(placementTexture);
        block.highNoiseTexture = textureHandle(highNoiseTexture);
        block.lowNoiseTexture = textureHandle(lowNoiseTexture);
        block.curlTexture = textureHandle(curlTexture);
    }
    block.sunGlowTexture = textureHandle(sunTexture);
    auto* f = gl();
    f->glNamedBufferSubData(atmoBuffer, 0, sizeof(block), &block);
    // Handle block: 16 entries of 16 bytes; the eight slices of a set all live in one table.
    quint64 handles[32] = {};
    const quint64 first = textureHandle(scatteringTable());
    const quint64 second = live ? textureHandle(live->secondScattering) : 0;
    // std140 pads array elements to 16 bytes, so a handle goes into every other 64-bit slot: q = 0
    // writes slots 0 and 16, q = 7 writes 14 and 30. Entries 8 to 15 are 0 for a single-table set.
    for (int q = 0; q < 8; ++q) {
        handles[2 * q] = first;
        handles[2 * (8 + q)] = second;
    }
    f->glNamedBufferSubData(handleBuffer, 0, sizeof(handles), handles);
}

// Makes the tables in place, from the cache if it has them; the view's context has to be current.
// If they cannot be made, the set in use stays.
void AtmosphereGLModel::precompute()
{
    const bool secondSet = !singleTableSet;
    // Sizes, parameters, aerosol value and the second-set choice all go into the key, so a change
    // in one of them does not pick up a file made for another.
    const QByteArray key = atmosphere_cache::key(sizes, params, stored.aerosol, secondSet);
    SAtmosphereTableSet set;
    if (atmosphere_cache::read(cacheDir, key, sizes, params, stored.aerosol, secondSet, set)
        == atmosphere_cache::ERead::Read) {
        ++fileReads;
        adopt(set);
        sinceLastPrecompute.start();
        return;
    }
    qCDebug(lcStartupDiagnostics) << "atmosphere init begin";
    QElapsedTimer timer;
    timer.start();
    GLDebugGroup group("atmosphere precompute");
    {
        CAtmospherePrecomputation precomputation(sizes, params, stored.aerosol, secondSet);
        if (!precomputation.begin(precomputeProgram.id())) {
            qWarning() << "atmosphere: the tables cannot be made";
            return;
        }
        precomputation.runToEnd();
        set = precomputation.take();
    }
    // Written before adopt, which empties set.
    if (!cacheDir.isEmpty())
        atmosphere_cache::write(cacheDir, key, set);
    adopt(set);
    ++precomputes;
    // The clock starts when the work is done, so the interval in schedulePrecompute is a pause
    // between runs and not eaten up by a long one.
    sinceLastPrecompute.start();
    qCDebug(lcStartupDiagnostics).noquote() << "atmosphere init end" << timer.elapsed();
}
