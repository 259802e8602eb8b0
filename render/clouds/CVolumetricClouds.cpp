/*
 * Runs two compute passes a frame over three sets of colour and depth textures. The march writes
 * index 0, the temporal pass merges it with the history at index 1 into index 2, and swapping 1
 * and 2 makes the merged set the one that bindForScattering() hands out. m_frameCounter goes to
 * both shaders and moves on only when both passes have run. The atmosphere block has to be bound
 * before render(), because marchProgram() reads texture handles from it when the slot variant is
 * in use.
 */
#include "render/clouds/CVolumetricClouds.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "render/TextureSampling.h"
#include "render/deferred/AtmosphereGLModel.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cstddef>
#include <utility>

CVolumetricClouds::CVolumetricClouds() : CVolumetricClouds(SParameters())
{}

CVolumetricClouds::CVolumetricClouds(const SParameters& parameters) : m_parameters(parameters)
{
    // Both limits are compiled into the march by buildMarch(), so they are put in range before
    // that. At most 32 records of 208 bytes make 6656 bytes, within the 16384 that GL guarantees
    // for a uniform block.
    m_parameters.maxSteps = std::max(1, m_parameters.maxSteps);
    m_parameters.recordCapacity = std::clamp(m_parameters.recordCapacity, 1, 32);
}

CVolumetricClouds::~CVolumetricClouds() = default;

// The parameters become preprocessor constants, so changing one takes a rebuild. The sizes are
// printed with one decimal, 256 becoming 256.0, which GLSL reads as a float literal and not an
// integer.
GLProgram CVolumetricClouds::buildMarch(bool slotSamplers) const
{
    using B = CShaderProgramBuilder;
    B march(QStringLiteral("cloud march"));
    march.useBindless()
        .define("CLOUD_POINT_CAPACITY", m_parameters.recordCapacity)
        .define("CLOUD_MAX_STEPS", m_parameters.maxSteps)
        .define("WEATHER_SIZE", QByteArray::number(double(m_parameters.weatherSize), 'f', 1))
        .define("LOW_NOISE_SIZE", QByteArray::number(double(m_parameters.lowNoiseSize), 'f', 1))
        .define("HIGH_NOISE_SIZE", QByteArray::number(double(m_parameters.highNoiseSize), 'f', 1))
        .define("CURL_SIZE", QByteArray::number(double(m_parameters.curlSize), 'f', 1));
    if (slotSamplers)
        march.define("CLOUD_SLOT_SAMPLERS");
    for (const QString& header : AtmosphereGLModel::shaderHeaders())
        march.addHeader(header);
    march.addHeader(QStringLiteral(":/gBuffer_func.glsl")).addHeader(QStringLiteral(":/cloud.glsl"));
    return march.addStage(B::Compute, QStringLiteral(":/cloud.csh")).build();
}

bool CVolumetricClouds::initialize()
{
    releaseGL();
    using B = CShaderProgramBuilder;
    // Settled together with m_march: marchProgram() may set the slot samplers only in a program
    // that was built with CLOUD_SLOT_SAMPLERS.
    m_slotMarch = m_parameters.slotSamplers && bindless::substituteActive();
    m_march = buildMarch(m_slotMarch);
    m_temporal = B(QStringLiteral("cloud temporal fill"))
                     .addHeader(QStringLiteral(":/deferred_header.glsl"))
                     .addHeader(QStringLiteral(":/colorSpaces.glsl"))
                     .addHeader(QStringLiteral(":/gBuffer_func.glsl"))
                     .addStage(B::Compute, QStringLiteral(":/cloudTemporalAA.csh"))
                     .build();
    m_frameCounter = 0;
    // The textures went with releaseGL() but the size did not; blanking it gets the call past the
    // equal-size test in resize().
    if (!m_size.isEmpty()) {
        const QSize size = m_size;
        m_size = QSize();
        resize(size);
    }
    return isInitialized();
}

// Returns m_march with its samplers set, the general variant when the handles cannot be read or do
// not fit, or 0 when that variant fails to build. The handles are checked anew on each call, so a
// frame that fell back does not tie the next one to the general program.
GLuint CVolumetricClouds::marchProgram()
{
    if (!m_slotMarch)
        return m_march;
    // The cloud texture handles of the atmosphere block bound at uniform binding 2 (written by the CPU only, so
    // reading it waits for no GPU work).
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    GLint buffer = 0;
    GLint64 start = 0, size = 0;
    f->glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 2, &buffer);
    f->glGetInteger64i_v(GL_UNIFORM_BUFFER_START, 2, &start);
    f->glGetInteger64i_v(GL_UNIFORM_BUFFER_SIZE, 2, &size);
    constexpr GLintptr first = offsetof(SAtmoBufferBlock, weatherTexture);
    static_assert(offsetof(SAtmoBufferBlock, curlTexture) == first + 3 * sizeof(quint64), "handle order");
    quint64 handles[4] = {}; // weather, high noise, low noise, curl
    GLint64 bufferSize = 0;
    if (buffer > 0)
        f->glGetNamedBufferParameteri64v(GLuint(buffer), GL_BUFFER_SIZE, &bufferSize);
    // The four handles take 32 bytes from first on and must lie inside the buffer and, when the
    // binding has a range, inside that range. GL reports a size of 0 for a buffer bound whole with
    // glBindBufferBase(), so 0 means there is no range to check.
    const bool readable = buffer > 0 && start + GLint64(first + sizeof handles) <= bufferSize
                          && (size == 0 || GLint64(first + sizeof handles) <= size);
    if (readable)
        f->glGetNamedBufferSubData(GLuint(buffer), GLintptr(start) + first, sizeof handles, handles);
    // Each sampler goes to its handle's slot unit; a zero handle (the density is 0 then) to the kind's first.
    const bindless::Kind kinds[4] = {bindless::Kind2DArray, bindless::Kind3D, bindless::Kind3D, bindless::Kind2DArray};
    const char* names[4] = {"cloudWeatherSlot", "cloudHighNoiseSlot", "cloudLowNoiseSlot", "cloudCurlSlot"};
    GLint units[4] = {};
    bool expected = readable;
    for (int i = 0; i < 4 && expected; ++i) {
        const bindless::Kind kind = kinds[i];
        const bool none = handles[i] == 0;
        // Samplers of different types may not point at the same unit in one dispatch, or GL
        // rejects it. Taking slot 0 of the right kind, and not unit 0, keeps a 2D array sampler
        // and a 3D sampler apart even when their handles are zero.
        const int slot = none ? 0 : bindless::handleSlot(handles[i]);
        expected = (none || bindless::handleKind(handles[i]) == kind) && slot < bindless::kBudget[kind].slotCount;
        units[i] = bindless::kFirstUnit + bindless::kBudget[kind].firstUnit + slot;
    }
    if (!expected) {
        // Built on first need and kept until releaseGL(), so the warning is not repeated once the
        // build has succeeded.
        if (!m_generalMarch.isValid()) {
            qWarning() << "Cloud textures not of the kinds the march samples directly: it samples through the"
                          " bindless functions";
            m_generalMarch = buildMarch(false);
        }
        return m_generalMarch.isValid() ? GLuint(m_generalMarch) : 0u;
    }
    // Uniform values stay with the program, so a handle that sits in another slot than last frame
    // needs them written again. glProgramUniform1i() does this without making the program current.
    for (int i = 0; i < 4; ++i)
        f->glProgramUniform1i(m_march, f->glGetUniformLocation(m_march, names[i]), units[i]);
    return m_march;
}

// m_size and m_frameCounter survive; initialize() uses the first and restarts the second.
void CVolumetricClouds::releaseGL()
{
    m_march.reset();
    m_generalMarch.reset();
    m_temporal.reset();
    for (int i = 0; i < 3; ++i) {
        m_color[size_t(i)].reset();
        m_depth[size_t(i)].reset();
    }
    m_shadow.reset();
}

void CVolumetricClouds::resize(const QSize& halfSize)
{
    if (halfSize == m_size || halfSize.isEmpty())
        return;
    m_size = halfSize;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    for (int i = 0; i < 3; ++i) {
        // Immutable storage takes new textures for a new size. The formats here have to agree with
        // those given to glBindImageTexture() in render().
        m_color[size_t(i)] = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(m_color[size_t(i)], 1, GL_RGBA16F, halfSize.width(), halfSize.height());
        setTextureSampling(m_color[size_t(i)], GL_NEAREST, GL_NEAREST);
        m_depth[size_t(i)] = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(m_depth[size_t(i)], 1, GL_RG32F, halfSize.width(), halfSize.height());
        setTextureSampling(m_depth[size_t(i)], GL_NEAREST, GL_NEAREST);
    }
    m_shadow = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_shadow, 1, GL_R8, halfSize.width(), halfSize.height());
    setTextureSampling(m_shadow, GL_LINEAR, GL_LINEAR);
    clear();
}

void CVolumetricClouds::clear()
{
    // m_shadow is created last in resize() and released with the rest, so its validity stands for
    // the six other textures too.
    if (m_size.isEmpty() || !m_shadow.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const float zero[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        f->glClearTexImage(m_color[size_t(i)], 0, GL_RGBA, GL_FLOAT, zero);
        f->glClearTexImage(m_depth[size_t(i)], 0, GL_RG, GL_FLOAT, zero);
    }
    f->glClearTexImage(m_shadow, 0, GL_RED, GL_FLOAT, zero);
}

void CVolumetricClouds::render(const SFrame& frame)
{
    // With nothing to march the history is dropped as well, so clouds that return accumulate from
    // empty, and the frame counter stands still.
    if (!isInitialized() || m_size.isEmpty() || frame.cloudCount <= 0 || !frame.cloudRecords
        || frame.renderSize.isEmpty()) {
        clear();
        return;
    }
    int count = frame.cloudCount;
    if (count > m_parameters.recordCapacity) {
        if (!m_cappedLogged)
            qWarning() << "Oh no! The cloud records exceed" << m_parameters.recordCapacity << "- the rest are not marched";
        m_cappedLogged = true;
        count = m_parameters.recordCapacity;
    }
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const float zero[4] = {0, 0, 0, 0};
    // Only the current set and the shadow are emptied; index 1 has to survive because the temporal
    // pass reads it.
    f->glClearTexImage(m_color[0], 0, GL_RGBA, GL_FLOAT, zero);
    f->glClearTexImage(m_depth[0], 0, GL_RG, GL_FLOAT, zero);
    f->glClearTexImage(m_shadow, 0, GL_RED, GL_FLOAT, zero);
    // Only records that the buffer holds are marched; the block is bound over the whole capacity where the buffer
    // has it.
    GLint64 bufferSize = 0;
    f->glGetNamedBufferParameteri64v(frame.cloudRecords, GL_BUFFER_SIZE, &bufferSize);
    // An offset past the end gives 0 and so no records. With a buffer of 2400 bytes and an offset
    // of 256, 2144 bytes remain, which hold 10 whole records of 208, so a count of 12 drops to 10.
    const GLint64 available = std::max<GLint64>(0, bufferSize - GLint64(frame.cloudRecordOffset));
    count = int(std::min<GLint64>(count, available / kRecordBytes));
    // A negative offset would make available larger than the buffer, so it is refused before the
    // range is bound.
    if (count <= 0 || frame.cloudRecordOffset < 0) {
        clear();
        return;
    }
    const GLint64 bound = std::min<GLint64>(available, GLint64(m_parameters.recordCapacity) * kRecordBytes);
    f->glBindBufferRange(GL_UNIFORM_BUFFER, 31, frame.cloudRecords, frame.cloudRecordOffset, GLsizeiptr(bound));

    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
    const GLuint march = marchProgram();
    // isInitialized() held above, so 0 can only mean that the general variant failed to build.
    if (march == 0) {
        clear();
        return;
    }
    f->glUseProgram(march);
    f->glUniform1i(0, m_frameCounter);
    f->glUniform1i(f->glGetUniformLocation(march, "cloudCount"), count);
    f->glUniform1i(f->glGetUniformLocation(march, "hasWind"), frame.hasWind ? 1 : 0);
    f->glUniform2f(f->glGetUniformLocation(march, "transmittanceThresholds"), frame.transmittanceThresholds[0],
                   frame.transmittanceThresholds[1]);
    f->glUniform1f(f->glGetUniformLocation(march, "shadowFactor"), frame.shadowFactor);
    f->glUniform1f(f->glGetUniformLocation(march, "shadowLodOffset"), frame.shadowLodOffset);
    f->glUniform2f(f->glGetUniformLocation(march, "renderSize"), float(frame.renderSize.width()),
                   float(frame.renderSize.height()));
    f->glBindTextureUnit(20, frame.scatteringDepth);
    f->glBindImageTexture(0, m_color[0], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, m_depth[0], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RG32F);
    f->glBindImageTexture(2, m_shadow, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8);
    // The march runs one invocation per 2 x 2 block, in groups of 8 x 4, and both divisions round
    // up so that odd edges are covered. A half size of 961 x 540 gives 481 x 270 blocks and 61 x
    // 68 groups.
    const int blocksX = (m_size.width() + 1) / 2, blocksY = (m_size.height() + 1) / 2;
    f->glDispatchCompute(GLuint((blocksX + 7) / 8), GLuint((blocksY + 3) / 4), 1);
    // The march wrote through images and the temporal pass samples those textures; without the
    // barrier it could fetch old texels.
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    // Index 2 holds the history that the last swap retired. It is about to be overwritten, so the
    // driver need not preserve it.
    f->glInvalidateTexImage(m_color[2], 0);
    f->glInvalidateTexImage(m_depth[2], 0);

    f->glUseProgram(m_temporal);
    f->glUniform1i(0, m_frameCounter);
    f->glUniform2f(f->glGetUniformLocation(m_temporal, "renderSize"), float(frame.renderSize.width()),
                   float(frame.renderSize.height()));
    // The output needs a set of its own, since sampling a texture while the same dispatch writes
    // it through an image gives undefined results.
    f->glBindImageTexture(0, m_color[2], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(1, m_depth[2], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RG32F);
    f->glBindTextureUnit(0, m_depth[0]);
    f->glBindTextureUnit(1, m_color[0]);
    f->glBindTextureUnit(2, m_color[1]);
    f->glBindTextureUnit(3, m_depth[1]);
    // This pass covers texels, not blocks: 961 x 540 takes 121 x 135 groups.
    f->glDispatchCompute(GLuint((m_size.width() + 7) / 8), GLuint((m_size.height() + 3) / 4), 1);
    f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    f->glUseProgram(0);
    for (GLuint unit = 0; unit < 3; ++unit)
        f->glBindImageTexture(unit, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8);
    // The texture objects trade places and no texels are copied. What was written this frame
    // becomes index 1, which the next temporal pass reads as history.
    std::swap(m_color[1], m_color[2]);
    std::swap(m_depth[1], m_depth[2]);
    ++m_frameCounter;
}

// Belongs after render() in a frame, since index 1 is the new result only once the swap is done.
// The shadow has no history and comes from the latest march alone.
void CVolumetricClouds::bindForScattering() const
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    f->glBindTextureUnit(kDepthUnit, m_depth[1]);
    f->glBindTextureUnit(kColorUnit, m_color[1]);
    f->glBindTextureUnit(kShadowUnit, m_shadow);
}
