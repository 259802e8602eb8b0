#include "render/deferred/AtmosphereGLModel.h"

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
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#ifndef GL_COMPRESSED_RGBA_BPTC_UNORM
#define GL_COMPRESSED_RGBA_BPTC_UNORM 0x8E8C
#endif

namespace
{
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kTopRadiusKm = 6451.0;
constexpr float kSunAngularRadius = 0.0048f;
constexpr double kMinCosSunZenith = -0.309017; // cos 108 degrees

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// ---- bindless handles of the model's textures (texture name -> handle) ----

QHash<GLuint, quint64>& handleTable()
{
    static QHash<GLuint, quint64> table;
    return table;
}

quint64 getTextureHandle(GLuint texture)
{
    SGLExtensionTable* ext = currentGLExtensions();
    if (!texture || !ext || !ext->glGetTextureHandleARB)
        return 0;
    const quint64 handle = ext->glGetTextureHandleARB(texture);
    if (handle)
        handleTable().insert(texture, handle);
    return handle;
}

void makeResident(GLuint texture)
{
    SGLExtensionTable* ext = currentGLExtensions();
    const quint64 handle = handleTable().value(texture);
    if (!handle || !ext || !ext->glMakeTextureHandleResidentARB)
        return;
    if (!ext->glIsTextureHandleResidentARB || !ext->glIsTextureHandleResidentARB(handle))
        ext->glMakeTextureHandleResidentARB(handle);
}

quint64 textureHandle(GLuint texture)
{
    return handleTable().value(texture);
}

void releaseTexture(GLuint& texture)
{
    if (!texture)
        return;
    SBindlessTexture t;
    t.texture = texture;
    t.handle = handleTable().take(texture);
    releaseBindlessTexture(t);
    texture = 0;
}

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

GLuint createTexture2D(GLenum format, int w, int h, int levels = 1)
{
    GLuint t = 0;
    gl()->glCreateTextures(GL_TEXTURE_2D, 1, &t);
    gl()->glTextureStorage2D(t, levels, format, w, h);
    setTextureSampling(t, levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    return t;
}

GLuint createTexture3D(GLenum format, int w, int h, int d)
{
    GLuint t = 0;
    gl()->glCreateTextures(GL_TEXTURE_3D, 1, &t);
    gl()->glTextureStorage3D(t, 1, format, w, h, d);
    setTextureSampling(t, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
    return t;
}

void clearTexture(GLuint texture)
{
    const float zero[4] = {0, 0, 0, 0};
    gl()->glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, zero);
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

int groups(int n, int size)
{
    return (n + size - 1) / size;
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

SAtmospherePrecision SAtmospherePrecision::configured()
{
    if (qEnvironmentVariable("VIEWER_ATMOSPHERE_PRECISION") == QLatin1String("reduced"))
        return reduced();
    return SAtmospherePrecision();
}

SAtmospherePrecision SAtmospherePrecision::sanitized() const
{
    SAtmospherePrecision p = *this;
    auto clampInt = [](int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); };
    p.transmittanceWidth = clampInt(p.transmittanceWidth, 2, 4096);
    p.transmittanceHeight = clampInt(p.transmittanceHeight, 2, 4096);
    p.irradianceWidth = clampInt(p.irradianceWidth, 2, 4096);
    p.irradianceHeight = clampInt(p.irradianceHeight, 2, 4096);
    p.scatteringU = clampInt(p.scatteringU, 4, 1024) & ~1;
    p.scatteringV = clampInt(p.scatteringV, 2, 1024);
    p.scatteringQ = clampInt(p.scatteringQ, 2, 8);
    p.scatteringW = clampInt(p.scatteringW, 2, 2048 / p.scatteringQ);
    p.transmittanceIntervals = clampInt(p.transmittanceIntervals, 1, 1 << 16);
    p.singleScatteringSamples = clampInt(p.singleScatteringSamples, 1, 1 << 16);
    p.sphereDirections = clampInt(p.sphereDirections, 2, 2 * kHemisphereDirectionCount) & ~1;
    p.multipleScatteringSteps = clampInt(p.multipleScatteringSteps, 1, 1 << 16);
    p.maxScatteringOrder = clampInt(p.maxScatteringOrder, 1, 16);
    return p;
}

SAtmoBufferBlock makeAtmoBlock(const SScatteringParameters& p, const SAtmospherePrecision& precision)
{
    SAtmoBufferBlock b;
    std::memset(&b, 0, sizeof(b));
    const double mie = p.mieExtinction;
    const double* sky = p.skyRadianceToLuminance;
    const double* sun = p.sunRadianceToLuminance;
    // Solar irradiance at the channels' wavelengths (630, 550, 450 nm).
    const double solar[3] = {1.64654, 1.8504, 2.03474};
    put4(b.ozoneAbsorption, 0.0017277, 0.0018809, 0.00012446, 0.0);
    put4(b.extinction, 0.0064804, 0.0112628, 0.0256441, mie);
    put4(b.scattering, 0.0064804, 0.0112628, 0.0256441, 0.9 * mie);
    put4(b.albedo, 1.0, 1.0, 1.0, 0.9);
    put4(b.solarIrradiance, solar[0], solar[1], solar[2], 0.0);
    put4(b.skyRadianceToLuminance, sky[0] / 135000.0, sky[1] / 135000.0, sky[2] / 135000.0, 0.0);
    put4(b.sunRadianceToLuminance, sun[0] / 135000.0, sun[1] / 135000.0, sun[2] / 135000.0, 0.0);
    put4(b.sunColor, solar[0] * sun[0] / 135000.0, solar[1] * sun[1] / 135000.0, solar[2] * sun[2] / 135000.0, 0.0);
    const double top = kTopRadiusKm;
    const double bottom = kEarthRadiusKm;
    const double height = top - bottom;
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
    b.kMie = static_cast<float>(1.5 * (1.0 - g * g) / (2.0 + g * g));
    b.invHMie = static_cast<float>(1.0 / 1.2);
    b.invHRayleigh = static_cast<float>(1.0 / 8.0);
    b.minCosSunZenith = static_cast<float>(kMinCosSunZenith);
    b.A = static_cast<float>(-2.0 * kMinCosSunZenith * bottom / (horizon - height));
    const SAtmospherePrecision s = precision.sanitized();
    b.scatteringTableSize[0] = static_cast<quint32>(s.scatteringU) | (static_cast<quint32>(s.scatteringV) << 16);
    b.scatteringTableSize[1] = static_cast<quint32>(s.scatteringW) | (static_cast<quint32>(s.scatteringQ) << 16);
    return b;
}

AtmosphereGLModel::AtmosphereGLModel(const SAtmospherePrecision& precision) : sizes(precision.sanitized())
{
    stored.aerosol = 250.0f;
    stored.secondValue = 45.0f;
    stored.flag = 0;
    computeScatteringParameters(params, stored.aerosol, kEarthRadiusKm, kTopRadiusKm);
}

AtmosphereGLModel::~AtmosphereGLModel() = default;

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

void AtmosphereGLModel::bindUniformBuffers(int handleBinding)
{
    if (!isInitialized())
        return;
    auto* f = gl();
    f->glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(handleBinding), handleBuffer);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 2, atmoBuffer);
}

void AtmosphereGLModel::setAtmosphere(const SVisualAtmosphere& atmosphere)
{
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
    if (isInitialized())
        schedulePrecompute();
}

void AtmosphereGLModel::setPrecomputeInterval(int milliseconds)
{
    intervalMs = std::max(0, milliseconds);
}

bool AtmosphereGLModel::precomputePending() const
{
    return pendingTimer && pendingTimer->isActive();
}

void AtmosphereGLModel::flushPendingPrecompute()
{
    if (!precomputePending())
        return;
    pendingTimer->stop();
    if (isInitialized() && makeCurrent())
        precompute();
}

void AtmosphereGLModel::schedulePrecompute()
{
    if (precomputePending())
        return; // the waiting precomputation takes the latest values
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
    precomputeProgram = buildProgram(QStringLiteral("atmosphere precompute"),
                                     {{CShaderProgramBuilder::Compute, QStringLiteral(":/atmo.csh")}}, shaderHeaders());
    if (!precomputeProgram.isValid()) {
        qWarning() << "atmosphere: the precomputation program did not build; the atmosphere stays off";
        return;
    }
    provider = contextProvider;
    auto* f = gl();
    atmoBuffer = GLBuffer::create();
    f->glNamedBufferStorage(atmoBuffer, sizeof(SAtmoBufferBlock), nullptr, GL_DYNAMIC_STORAGE_BIT);
    handleBuffer = GLBuffer::create();
    f->glNamedBufferStorage(handleBuffer, 256, nullptr, GL_DYNAMIC_STORAGE_BIT);
    createSunTexture();
    createTables();
    if (cloudTexturesEnabled)
        createCloudTextures();
    uploadBlocks();
    precompute();
}

void AtmosphereGLModel::releaseGL()
{
    if (!isInitialized())
        return;
    if (pendingTimer)
        pendingTimer->stop();
    makeCurrent();
    sunSky.reset();
    precomputeProgram.reset();
    atmoBuffer.reset();
    handleBuffer.reset();
    for (GLuint* t : {&transmittanceTexture, &irradianceTexture, &scatteringTexture, &secondScatteringTexture,
                      &sunTexture, &lowNoiseTexture, &highNoiseTexture, &placementTexture, &curlTexture})
        releaseTexture(*t);
    provider = nullptr;
}

quint64 AtmosphereGLModel::transmittanceHandle() const
{
    return textureHandle(transmittanceTexture);
}

quint64 AtmosphereGLModel::irradianceHandle() const
{
    return textureHandle(irradianceTexture);
}

quint64 AtmosphereGLModel::scatteringHandle() const
{
    return textureHandle(scatteringTexture);
}

quint64 AtmosphereGLModel::sunGlowHandle() const
{
    return textureHandle(sunTexture);
}

void AtmosphereGLModel::createTables()
{
    const SAtmospherePrecision& s = sizes;
    transmittanceTexture = createTexture2D(GL_RGBA16F, s.transmittanceWidth, s.transmittanceHeight);
    irradianceTexture = createTexture2D(GL_RGBA16F, s.irradianceWidth, s.irradianceHeight);
    scatteringTexture = createTexture3D(GL_RGBA16F, s.scatteringU, s.scatteringV, s.scatteringW * s.scatteringQ);
    clearTexture(transmittanceTexture);
    clearTexture(irradianceTexture);
    clearTexture(scatteringTexture);
    if (!singleTableSet) {
        secondScatteringTexture =
            createTexture3D(GL_RGBA16F, s.scatteringU, s.scatteringV, s.scatteringW * s.scatteringQ);
        clearTexture(secondScatteringTexture);
    }
    for (GLuint t : {transmittanceTexture, irradianceTexture, scatteringTexture, secondScatteringTexture}) {
        if (!t)
            continue;
        if (!getTextureHandle(t))
            qWarning() << "atmosphere: no bindless handle for table texture" << t;
        makeResident(t);
    }
}

void AtmosphereGLModel::createSunTexture()
{
    QImage image(QStringLiteral(":/sun.png"));
    if (image.isNull()) {
        qWarning() << "atmosphere: cannot load :/sun.png; the sun has no glow";
        image = QImage(1, 1, QImage::Format_RGB888);
        image.fill(Qt::black);
    }
    image = image.convertToFormat(QImage::Format_RGB888).mirrored();
    const int levels = std::min(8, fullMipLevelCount(image.width(), image.height()));
    sunTexture = createTexture2D(GL_SRGB8, image.width(), image.height(), levels);
    auto* f = gl();
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, image.bytesPerLine() / 3);
    f->glTextureSubImage2D(sunTexture, 0, 0, 0, image.width(), image.height(), GL_RGB, GL_UNSIGNED_BYTE,
                           image.constBits());
    f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (levels > 1)
        f->glGenerateTextureMipmap(sunTexture);
    getTextureHandle(sunTexture);
    makeResident(sunTexture);
}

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
    const int levels = fullMipLevelCount(std::max(w, count), h);
    f->glTextureStorage3D(t, levels, cloudTextureFormat(), w, h, count);
    setTextureSampling(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT);
    bool reported = false;
    for (int i = 0; i < count; ++i) {
        QImage slice = i == 0 ? first : QImage(pattern.arg(i));
        if (slice.isNull() || slice.width() != w || slice.height() != h) {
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
    getTextureHandle(t);
    makeResident(t);
    return t;
}

void AtmosphereGLModel::createCloudTextures()
{
    const QString& p = cloudImagePrefix;
    lowNoiseTexture = loadNoiseVolume(p + QStringLiteral("lowResCloud(%1).png"), 128, lowNoiseAverage);
    highNoiseTexture = loadNoiseVolume(p + QStringLiteral("hiResClouds (%1).png"), 32, highNoiseAverage);
    placementTexture = loadCloudImage(p + QStringLiteral("CloudPlacement"));
    curlTexture = loadCloudImage(p + QStringLiteral("curlNoise"));
    for (GLuint t : {lowNoiseTexture, highNoiseTexture}) {
        if (t && getTextureHandle(t))
            makeResident(t);
    }
}

void AtmosphereGLModel::uploadBlocks()
{
    SAtmoBufferBlock block = makeAtmoBlock(params, sizes);
    block.irradianceTexture = textureHandle(irradianceTexture);
    block.transmittanceTexture = textureHandle(transmittanceTexture);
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
    const quint64 first = textureHandle(scatteringTexture);
    const quint64 second = textureHandle(secondScatteringTexture);
    for (int q = 0; q < 8; ++q) {
        handles[2 * q] = first;
        handles[2 * (8 + q)] = second;
    }
    f->glNamedBufferSubData(handleBuffer, 0, sizeof(handles), handles);
}

void AtmosphereGLModel::precompute()
{
    qDebug() << "atmosphere init begin";
    QElapsedTimer timer;
    timer.start();
    GLDebugGroup group("atmosphere precompute");
    auto* f = gl();
    const SAtmospherePrecision& s = sizes;
    uploadBlocks();

    // Temporaries: single Rayleigh and Mie, accumulated multiple scattering, the latest order, the scattering
    // density of the current order (all Q slices stacked along z), delta and multiple irradiance, directions.
    const int depth = s.scatteringW * s.scatteringQ;
    auto volume = [&] { return GLTexture::adopt(createTexture3D(GL_RGBA32F, s.scatteringU, s.scatteringV, depth)); };
    auto plane = [&] { return GLTexture::adopt(createTexture2D(GL_RGBA32F, s.irradianceWidth, s.irradianceHeight)); };
    GLTexture singleRayleigh = volume();
    GLTexture singleMie = volume();
    GLTexture multiple = volume();
    GLTexture latest = volume();
    GLTexture delta = volume();
    GLTexture deltaIrradiance = plane();
    GLTexture multipleIrradiance = plane();
    for (GLuint t : {singleRayleigh.id(), singleMie.id(), multiple.id(), latest.id(), delta.id(), deltaIrradiance.id(),
                     multipleIrradiance.id()})
        clearTexture(t);
    static float directions[2 * kHemisphereDirectionCount][3];
    fillHemisphereDirections(directions);
    GLTexture directionTexture = GLTexture::create(GL_TEXTURE_1D);
    f->glTextureStorage1D(directionTexture, 1, GL_RGB32F, 2 * kHemisphereDirectionCount);
    f->glTextureSubImage1D(directionTexture, 0, 0, 2 * kHemisphereDirectionCount, GL_RGB, GL_FLOAT, directions);
    f->glTextureParameteri(directionTexture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(directionTexture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

    bindless::bindSlots();
    bindUniformBuffers(1);
    const GLuint program = precomputeProgram.id();
    f->glUseProgram(program);
    f->glProgramUniform4i(program, 3, s.transmittanceIntervals, s.singleScatteringSamples, s.sphereDirections,
                          s.multipleScatteringSteps);
    f->glProgramUniform1i(program, 4, secondScatteringTexture ? 1 : 0);
    const GLuint units[] = {directionTexture, singleRayleigh, singleMie, latest, delta, deltaIrradiance, multiple};
    f->glBindTextures(3, 7, units);

    auto setStage = [&](int stage, int order) {
        f->glProgramUniform1i(program, 0, stage);
        f->glProgramUniform1i(program, 2, order);
    };
    auto barrier = [&] { f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT); };
    auto sliceBySlice = [&] {
        for (int q = 0; q < s.scatteringQ; ++q) {
            f->glProgramUniform1i(program, 1, q);
            f->glDispatchCompute(groups(s.scatteringU, 8), groups(s.scatteringV, 4), s.scatteringW);
        }
        barrier();
    };
    auto bindImage = [&](int unit, GLuint texture, GLenum format, GLenum access) {
        f->glBindImageTexture(unit, texture, 0, GL_TRUE, 0, access, format);
    };
    auto irradianceGrid = [&] {
        f->glDispatchCompute(groups(s.irradianceWidth, 8), groups(s.irradianceHeight, 4), 1);
        barrier();
    };

    // Transmittance.
    setStage(0, 0);
    bindImage(3, transmittanceTexture, GL_RGBA16F, GL_WRITE_ONLY);
    f->glDispatchCompute(groups(s.transmittanceWidth, 8), groups(s.transmittanceHeight, 4), 1);
    barrier();
    // Single scattering.
    setStage(1, 1);
    bindImage(6, singleRayleigh, GL_RGBA32F, GL_WRITE_ONLY);
    bindImage(7, singleMie, GL_RGBA32F, GL_WRITE_ONLY);
    sliceBySlice();
    // Direct irradiance, into the delta irradiance only.
    setStage(6, 1);
    bindImage(4, deltaIrradiance, GL_RGBA32F, GL_WRITE_ONLY);
    irradianceGrid();
    for (int order = 2; order <= s.maxScatteringOrder; ++order) {
        // Scattering density of this order, the irradiance of the previous one, then the radiance of this one.
        setStage(2, order);
        clearTexture(delta);
        bindImage(1, delta, GL_RGBA32F, GL_WRITE_ONLY);
        sliceBySlice();
        setStage(6, order);
        bindImage(4, deltaIrradiance, GL_RGBA32F, GL_WRITE_ONLY);
        bindImage(0, multipleIrradiance, GL_RGBA32F, GL_READ_WRITE);
        irradianceGrid();
        setStage(3, order);
        clearTexture(latest);
        bindImage(1, latest, GL_RGBA32F, GL_WRITE_ONLY);
        bindImage(2, multiple, GL_RGBA32F, GL_READ_WRITE);
        sliceBySlice();
    }
    // Irradiance table (orders 2 and up only: direct sunlight is not in it).
    setStage(4, 0);
    bindImage(0, multipleIrradiance, GL_RGBA32F, GL_READ_ONLY);
    bindImage(5, irradianceTexture, GL_RGBA16F, GL_WRITE_ONLY);
    irradianceGrid();
    // Final tables.
    setStage(5, 0);
    bindImage(6, scatteringTexture, GL_RGBA16F, GL_WRITE_ONLY);
    if (secondScatteringTexture)
        bindImage(7, secondScatteringTexture, GL_RGBA16F, GL_WRITE_ONLY);
    sliceBySlice();

    for (int unit = 0; unit < 8; ++unit)
        f->glBindImageTexture(unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    f->glBindTextures(3, 7, nullptr);
    f->glUseProgram(0);
    ++precomputes;
    sinceLastPrecompute.start();
    qDebug().noquote() << "atmosphere init end" << timer.elapsed();
}
