/*
 * Makes the atmosphere's lookup textures on the GPU in small slices and keeps finished ones in
 * files. begin() creates the textures and a flat list of compute operations, step() dispatches one
 * box of the current operation and moves a cursor on, and take() hands the finished tables to the
 * caller. The cache functions store such a set under a hash of its inputs and turn the file back
 * into textures. Bindless handles live in one table shared by the threads behind a mutex, so a
 * texture that has a handle must be deleted through releaseTexture(). Nearly everything here needs
 * a current GL context on the calling thread.
 */
#include "render/deferred/AtmosphereTables.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/RegularFile.h"
#include "app/SGLExtensionTable.h"
#include "geo/DirectionSamples.h"
#include "render/TextureSampling.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

QMutex gHandleLock;
// The caller must hold gHandleLock while it uses the returned reference, because the worker and
// the GUI thread can both get here.
QHash<GLuint, quint64>& handleTable()
{
    static QHash<GLuint, quint64> table;
    return table;
}

// Rounds up so that a partly filled group at the edge is still dispatched: 10 texels in groups of
// 8 give (10 + 7) / 8 = 2 groups.
int groups(int n, int size)
{
    return (n + size - 1) / size;
}

// Local size of the precomputation program.
constexpr int kLocalX = 8;
constexpr int kLocalY = 4;
// Turns a cost per texel into a cost per group (8 * 4 = 32 texels). The two local sizes must equal
// those declared in the compute shader, since step() also multiplies group positions by them to
// get texel offsets.
constexpr double kInvocationsPerGroup = kLocalX * kLocalY;
} // namespace

namespace atmosphere_gl
{
// Returns 0 when bindless textures are unavailable or the driver gives no handle. GL returns the
// same handle when asked again for the same texture, so a repeated call is harmless. Sampling
// parameters must be set before this call, because a texture with a handle no longer accepts
// changes to them.
quint64 takeHandle(GLuint texture)
{
    SGLExtensionTable* ext = currentGLExtensions();
    if (!texture || !ext || !ext->glGetTextureHandleARB)
        return 0;
    const quint64 handle = ext->glGetTextureHandleARB(texture);
    if (!handle)
        return 0;
    {
        QMutexLocker lock(&gHandleLock);
        handleTable().insert(texture, handle);
    }
    // Making a handle resident twice in one context is a GL error, hence the query. Residency
    // belongs to the context, so a handle recorded by one context may still have to be made
    // resident in another.
    if (ext->glMakeTextureHandleResidentARB
        && (!ext->glIsTextureHandleResidentARB || !ext->glIsTextureHandleResidentARB(handle)))
        ext->glMakeTextureHandleResidentARB(handle);
    return handle;
}

// Gives 0 for a texture that has not been through takeHandle() or has been released since.
quint64 handleOf(GLuint texture)
{
    QMutexLocker lock(&gHandleLock);
    return handleTable().value(texture);
}

// Zeroes the caller's variable, so a second call does nothing. The table entry goes before the
// texture does: GL may give the same name to a new texture, which would otherwise inherit a dead
// handle.
void releaseTexture(GLuint& texture)
{
    if (!texture)
        return;
    SBindlessTexture t;
    t.texture = texture;
    {
        QMutexLocker lock(&gHandleLock);
        t.handle = handleTable().take(texture);
    }
    releaseBindlessTexture(t);
    texture = 0;
}

GLuint createTexture2D(GLenum format, int w, int h, int levels)
{
    GLuint t = 0;
    gl()->glCreateTextures(GL_TEXTURE_2D, 1, &t);
    gl()->glTextureStorage2D(t, levels, format, w, h);
    // A mipmap filter on a single level would gain nothing, so it is chosen only when there are
    // further levels.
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

// The shader files put together here must also be listed in programSources(), or an edit to one of
// them would leave old cache files valid.
GLProgram buildPrecomputeProgram()
{
    CShaderProgramBuilder builder(QStringLiteral("atmosphere precompute"));
    builder.useBindless();
    builder.addStage(CShaderProgramBuilder::Compute, QStringLiteral(":/atmo.csh"), AtmosphereGLModel::shaderHeaders());
    return builder.build();
}
} // namespace atmosphere_gl

using namespace atmosphere_gl;

void SAtmosphereTableSet::release()
{
    for (GLuint* t : {&transmittance, &irradiance, &scattering, &secondScattering})
        releaseTexture(*t);
}

// ---- the precomputation ----

CAtmospherePrecomputation::CAtmospherePrecomputation(const SAtmospherePrecision& precision,
                                                     const SScatteringParameters& params, float aerosol, bool secondSet)
    : m_secondSet(secondSet)
{
    // Sizes are brought into range once, here, so that texture creation, the operation list and
    // the cache shapes agree on the same values.
    m_set.precision = precision.sanitized();
    m_set.params = params;
    m_set.aerosol = aerosol;
}

// After take() the set is empty, so tables that were handed over survive this. An abandoned
// precomputation deletes its unfinished tables here, which requires the context to be current.
CAtmospherePrecomputation::~CAtmospherePrecomputation()
{
    if (!gl())
        return;
    releaseTemporaries();
    m_set.release();
}

// Plans the operations without begin(), so no texture is made and the names in the list are 0. The
// costs depend only on the sizes, so the total equals that of a real run.
double CAtmospherePrecomputation::workOf(const SAtmospherePrecision& precision)
{
    CAtmospherePrecomputation p(precision, SScatteringParameters(), 0.0f, false);
    p.buildOps();
    return p.m_workTotal;
}

// On success the object holds all textures and is ready for step(). After a failure the textures
// made so far stay with the object until its destructor.
bool CAtmospherePrecomputation::begin(GLuint program, GLuint workingTransmittance)
{
    auto* f = gl();
    if (!f || !program)
        return false;
    m_program = program;
    const SAtmospherePrecision& s = m_set.precision;
    m_set.transmittance = createTexture2D(GL_RGBA16F, s.transmittanceWidth, s.transmittanceHeight);
    m_set.irradiance = createTexture2D(GL_RGBA16F, s.irradianceWidth, s.irradianceHeight);
    m_set.scattering = createTexture3D(GL_RGBA16F, s.scatteringU, s.scatteringV, s.scatteringW * s.scatteringQ);
    if (m_secondSet)
        m_set.secondScattering =
            createTexture3D(GL_RGBA16F, s.scatteringU, s.scatteringV, s.scatteringW * s.scatteringQ);
    for (GLuint t : {m_set.transmittance, m_set.irradiance, m_set.scattering, m_set.secondScattering})
        if (t)
            clearTexture(t);
    // A caller may lend a transmittance texture that already has a handle. The table is then
    // computed into that one and take() copies it into the set's own texture, so the lent one must
    // have the set's transmittance size.
    m_transmittanceTarget = workingTransmittance ? workingTransmittance : m_set.transmittance;
    const quint64 transmittanceHandle =
        workingTransmittance ? handleOf(workingTransmittance) : takeHandle(m_set.transmittance);
    if (!transmittanceHandle) {
        qWarning() << "atmosphere: no bindless handle for the transmittance table being made";
        return false;
    }

    // The set's own blocks: the atmosphere block names the transmittance being made; the handle block is empty.
    SAtmoBufferBlock block = makeAtmoBlock(m_set.params, s);
    // The buffer below is created with immutable contents (flags 0), so the handle has to be in
    // the block before that.
    block.transmittanceTexture = transmittanceHandle;
    m_block = GLBuffer::create();
    f->glNamedBufferStorage(m_block, sizeof(block), &block, 0);
    const QByteArray zeros(256, '\0');
    m_handleBlock = GLBuffer::create();
    f->glNamedBufferStorage(m_handleBlock, zeros.size(), zeros.constData(), 0);

    // Temporaries: single Rayleigh and Mie, accumulated scattering, the scattering density of the current order (all
    // Q slices stacked along z), delta and multiple irradiance, directions. On a software rasteriser every one is
    // process memory from its creation (16 MiB a volume at the product size), so the volumes are as few as the
    // order of the work allows: the single Rayleigh volume holds the latest order once it is folded into the
    // accumulated one, and the single Mie volume goes then unless the separate Mie set needs it at the end.
    const int depth = s.scatteringW * s.scatteringQ;
    // At the default sizes the depth is 32 * 8 = 256 layers, and 128 * 32 * 256 texels of 16 bytes
    // are the 16 MiB named above.
    auto volume = [&] { return GLTexture::adopt(createTexture3D(GL_RGBA32F, s.scatteringU, s.scatteringV, depth)); };
    auto plane = [&] { return GLTexture::adopt(createTexture2D(GL_RGBA32F, s.irradianceWidth, s.irradianceHeight)); };
    m_singleRayleigh = volume();
    m_singleMie = volume();
    m_multiple = volume();
    m_delta = volume();
    m_deltaIrradiance = plane();
    m_multipleIrradiance = plane();
    for (GLuint t : {m_singleRayleigh.id(), m_singleMie.id(), m_multiple.id(), m_delta.id(), m_deltaIrradiance.id(),
                     m_multipleIrradiance.id()})
        clearTexture(t);
    m_peakVolumes = std::max(m_peakVolumes, temporaryVolumes());
    static float directions[2 * kHemisphereDirectionCount][3];
    // The initialiser of a function-local static runs once even when two threads arrive together,
    // so the shared array is complete before either uploads it.
    static const bool filled = (fillHemisphereDirections(directions), true);
    (void)filled;
    m_directions = GLTexture::create(GL_TEXTURE_1D);
    f->glTextureStorage1D(m_directions, 1, GL_RGB32F, 2 * kHemisphereDirectionCount);
    f->glTextureSubImage1D(m_directions, 0, 0, 2 * kHemisphereDirectionCount, GL_RGB, GL_FLOAT, directions);
    // Each texel is one direction, and blending neighbours would produce directions that are not
    // in the list.
    f->glTextureParameteri(m_directions, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_directions, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Comes last because the operations copy the texture names by value; a list built earlier
    // would name texture 0.
    buildOps();
    return true;
}

// Lays out the whole precomputation as a list that step() works through strictly in order. With
// the default sizes and five orders it has 95 entries: 10 for transmittance, single scattering and
// direct irradiance, 8 for the fold, 4 * 17 for orders 2 to 5, and 9 for the final tables.
void CAtmospherePrecomputation::buildOps()
{
    const SAtmospherePrecision& s = m_set.precision;
    m_ops.clear();
    const int scatterGroups[3] = {groups(s.scatteringU, kLocalX), groups(s.scatteringV, kLocalY), s.scatteringW};
    const int irradianceGroups[3] = {groups(s.irradianceWidth, kLocalX), groups(s.irradianceHeight, kLocalY), 1};
    auto add = [&](int stage, int order, int q, const int (&g)[3], double cost, std::vector<SImage> images,
                   std::vector<GLuint> clears = {}) {
        SOp op;
        op.stage = stage;
        op.order = order;
        op.q = q;
        std::copy(g, g + 3, op.groups);
        op.costPerGroup = cost * kInvocationsPerGroup;
        op.images = std::move(images);
        op.clears = std::move(clears);
        m_ops.push_back(std::move(op));
    };
    // One operation per Q slice, all writing to the same stacked volume. The clear hangs on the
    // first slice alone, since clearing again later would wipe the slices already computed.
    auto sliced = [&](int stage, int order, double cost, const std::vector<SImage>& images, GLuint cleared = 0) {
        for (int q = 0; q < s.scatteringQ; ++q)
            add(stage, order, q, scatterGroups, cost, images,
                q == 0 && cleared ? std::vector<GLuint>{cleared} : std::vector<GLuint>{});
    };
    const GLuint rgba32 = GL_RGBA32F;
    const GLuint rgba16 = GL_RGBA16F;
    // Transmittance.
    const int transmittanceGroups[3] = {groups(s.transmittanceWidth, kLocalX), groups(s.transmittanceHeight, kLocalY),
                                        1};
    // The cost is roughly the samples per texel. At the defaults this is 32 * 32 groups of 32
    // texels with 1024 intervals each, about 33.6 million units.
    add(0, 0, 0, transmittanceGroups, s.transmittanceIntervals,
        {{3, m_transmittanceTarget, rgba16, GL_WRITE_ONLY}});
    // Single scattering.
    sliced(1, 1, 2.0 * s.singleScatteringSamples,
           {{6, m_singleRayleigh.id(), rgba32, GL_WRITE_ONLY}, {7, m_singleMie.id(), rgba32, GL_WRITE_ONLY}});
    // Direct irradiance, into the delta irradiance only.
    add(6, 1, 0, irradianceGroups, 2.0, {{4, m_deltaIrradiance.id(), rgba32, GL_WRITE_ONLY}});
    // Single scattering into the accumulated volume, once nothing reads it apart (order 2's density and irradiance
    // do). The single Mie volume goes after it unless the final stage writes the separate Mie set from it.
    auto fold = [&] {
        sliced(7, 1, 1.0, {{2, m_multiple.id(), rgba32, GL_READ_WRITE}});
        // The last operation added is the last Q slice, so the earlier slices still find the
        // volume. The pointer refers to a member of this object, which therefore has to stay in
        // place until the list has run.
        if (!m_secondSet)
            m_ops.back().releasedAfter = &m_singleMie;
    };
    // Without a second order the loop below does not run, and the accumulated volume would stay as
    // cleared.
    if (s.maxScatteringOrder < 2)
        fold();
    for (int order = 2; order <= s.maxScatteringOrder; ++order) {
        // Scattering density of this order, the irradiance of the previous one, then the radiance of this one (into
        // the single Rayleigh volume, folded by then).
        sliced(2, order, 4.0 * s.sphereDirections, {{1, m_delta.id(), rgba32, GL_WRITE_ONLY}}, m_delta.id());
        add(6, order, 0, irradianceGroups, 2.0 * s.sphereDirections,
            {{4, m_deltaIrradiance.id(), rgba32, GL_WRITE_ONLY},
             {0, m_multipleIrradiance.id(), rgba32, GL_READ_WRITE}});
        // Must come before stage 3, whose first slice clears the single Rayleigh volume; folding
        // after that would lose single scattering from the accumulated result.
        if (order == 2)
            fold();
        sliced(3, order, 2.0 * s.multipleScatteringSteps,
               {{1, m_singleRayleigh.id(), rgba32, GL_WRITE_ONLY}, {2, m_multiple.id(), rgba32, GL_READ_WRITE}},
               m_singleRayleigh.id());
    }
    // Irradiance table (orders 2 and up only: direct sunlight is not in it).
    add(4, 0, 0, irradianceGroups, 1.0,
        {{0, m_multipleIrradiance.id(), rgba32, GL_READ_ONLY}, {5, m_set.irradiance, rgba16, GL_WRITE_ONLY}});
    // Final tables.
    std::vector<SImage> final = {{6, m_set.scattering, rgba16, GL_WRITE_ONLY}};
    // The name is 0 when no second set is wanted, and the shader learns the same from uniform 4 in
    // bindState().
    if (m_set.secondScattering)
        final.push_back({7, m_set.secondScattering, rgba16, GL_WRITE_ONLY});
    sliced(5, 0, 4.0, final);

    m_workTotal = 0.0;
    for (const SOp& op : m_ops)
        m_workTotal += op.costPerGroup * op.groups[0] * op.groups[1] * op.groups[2];
    // The cursor is the operation index plus a group position in its grid; both start again with a
    // new list.
    m_next = 0;
    m_position[0] = m_position[1] = m_position[2] = 0;
    m_workDone = 0.0;
}

// Runs for every slice, because step() unbinds at its end and other GL work may have used the
// context in between.
void CAtmospherePrecomputation::bindState()
{
    auto* f = gl();
    const SAtmospherePrecision& s = m_set.precision;
    bindless::bindSlots();
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 1, m_handleBlock);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 2, m_block);
    f->glUseProgram(m_program);
    f->glProgramUniform4i(m_program, 3, s.transmittanceIntervals, s.singleScatteringSamples, s.sphereDirections,
                          s.multipleScatteringSteps);
    f->glProgramUniform1i(m_program, 4, m_set.secondScattering ? 1 : 0);
    // Units 4 and 6 name the same volume: single Rayleigh before the fold, the latest order after it.
    const GLuint units[] = {m_directions, m_singleRayleigh,  m_singleMie, m_singleRayleigh,
                            m_delta,      m_deltaIrradiance, m_multiple};
    // Fills units 3 to 9. A volume released after the fold has the name 0 by now, which just
    // leaves its unit unbound.
    f->glBindTextures(3, 7, units);
}

// Dispatches one box of groups and stays within one operation, so a large budget can be left
// partly unused. A budget of 0 or less means the largest box possible from the current position.
// The dispatch is only queued: the work counter tells what was issued, not what the GPU has
// completed.
void CAtmospherePrecomputation::step(double budget)
{
    if (finished() || !m_program)
        return;
    auto* f = gl();
    SOp& op = m_ops[m_next];
    // The position is all zero only before an operation's first slice, since every slice moves it
    // on and only completion resets it. Clearing at any later slice would erase texels already
    // written.
    const bool starting = m_position[0] == 0 && m_position[1] == 0 && m_position[2] == 0;
    if (starting)
        for (GLuint t : op.clears)
            clearTexture(t);
    bindState();
    f->glProgramUniform1i(m_program, 0, op.stage);
    f->glProgramUniform1i(m_program, 1, op.q);
    f->glProgramUniform1i(m_program, 2, op.order);
    // Layered binding (GL_TRUE) gives the shader the whole volume, as a box can span several
    // layers.
    for (const SImage& image : op.images)
        f->glBindImageTexture(GLuint(image.unit), image.texture, 0, GL_TRUE, 0, image.access, image.format);
    if (starting)
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                           | GL_TEXTURE_UPDATE_BARRIER_BIT);

    // The slice: whole layers, else whole rows of one layer, else part of one row; never past the grid.
    const int gx = op.groups[0], gy = op.groups[1], gz = op.groups[2];
    int* p = m_position;
    // At least one group is allowed even when the budget is below its cost, so each step makes
    // progress. For single scattering at the defaults a group costs 2 * 1024 * 32 = 65536, and a
    // budget of 1310720 allows 20 groups.
    qint64 allowed = budget > 0.0 ? qint64(std::max(1.0, budget / op.costPerGroup)) : qint64(gx) * gy * gz;
    int box[3];
    // The box must keep the position describable by one cursor, so a shape is used only from its
    // own start. On a grid of 16 * 8 * 32 groups, 300 allowed groups give two layers of 128, 20
    // give one row of 16, and 5 give a part of a row.
    if (p[0] == 0 && p[1] == 0 && allowed >= qint64(gx) * gy) {
        box[0] = gx;
        box[1] = gy;
        box[2] = int(std::min<qint64>(gz - p[2], allowed / (qint64(gx) * gy)));
    } else if (p[0] == 0 && allowed >= gx) {
        box[0] = gx;
        box[1] = int(std::min<qint64>(gy - p[1], allowed / gx));
        box[2] = 1;
    } else {
        box[0] = int(std::min<qint64>(gx - p[0], allowed));
        box[1] = 1;
        box[2] = 1;
    }
    // The shader gets its offset in texels. Depth is not scaled because a group is one layer
    // thick.
    f->glProgramUniform3i(m_program, 5, p[0] * kLocalX, p[1] * kLocalY, p[2]);
    f->glDispatchCompute(GLuint(box[0]), GLuint(box[1]), GLuint(box[2]));
    m_workDone += op.costPerGroup * box[0] * box[1] * box[2];

    // Advance over the grid.
    p[0] += box[0];
    // A row done in parts returns to x = 0 only once it is full: with 5 groups allowed, a row of
    // 16 takes boxes of 5, 5, 5 and 1, and then y moves on by one.
    if (p[0] >= gx) {
        p[0] = 0;
        p[1] += box[1];
        if (p[1] >= gy || box[2] > 1) {
            p[1] = 0;
            p[2] += box[2];
        }
    }
    // The operation is complete. The zeroed position marks the next one as starting, and the
    // barrier makes these image writes visible to its texture reads and image loads. Slices within
    // one operation need no barrier between them, as their boxes do not overlap.
    if (p[2] >= gz) {
        p[0] = p[1] = p[2] = 0;
        ++m_next;
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT
                           | GL_TEXTURE_UPDATE_BARRIER_BIT);
        // Deleting right after the dispatch is allowed, since GL finishes commands already issued
        // with the texture.
        if (op.releasedAfter)
            op.releasedAfter->reset();
    }
    // Leaves none of this work's images or textures bound for whatever uses the context next. The
    // operations use image units 0 to 7.
    for (int unit = 0; unit < 8; ++unit)
        f->glBindImageTexture(GLuint(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    f->glBindTextures(3, 7, nullptr);
    f->glUseProgram(0);
}

// From a fresh start each pass of the loop dispatches one complete operation. begin() must have
// succeeded, because step() does nothing without a program.
void CAtmospherePrecomputation::runToEnd()
{
    while (!finished())
        step(0.0);
}

// Counts the large volumes only; the two irradiance planes and the directions are small beside
// them.
int CAtmospherePrecomputation::temporaryVolumes() const
{
    int n = 0;
    for (const GLTexture* t : {&m_singleRayleigh, &m_singleMie, &m_multiple, &m_delta})
        n += t->id() != 0;
    return n;
}

// The operation list still holds the names of the deleted textures afterwards, so no step() may
// follow.
void CAtmospherePrecomputation::releaseTemporaries()
{
    for (GLTexture* t : {&m_singleRayleigh, &m_singleMie, &m_multiple, &m_delta, &m_deltaIrradiance,
                         &m_multipleIrradiance, &m_directions})
        t->reset();
    m_block.reset();
    m_handleBlock.reset();
}

// Ownership of the tables moves to the caller, who must release them. Call it once all operations
// have been dispatched.
SAtmosphereTableSet CAtmospherePrecomputation::take()
{
    auto* f = gl();
    if (f && m_transmittanceTarget && m_transmittanceTarget != m_set.transmittance) {
        // The barrier makes the shader's image writes visible to the copy. Without the copy the
        // set's own transmittance would still be all zero from begin().
        f->glMemoryBarrier(GL_ALL_BARRIER_BITS);
        const SAtmospherePrecision& s = m_set.precision;
        f->glCopyImageSubData(m_transmittanceTarget, GL_TEXTURE_2D, 0, 0, 0, 0, m_set.transmittance, GL_TEXTURE_2D, 0,
                              0, 0, 0, s.transmittanceWidth, s.transmittanceHeight, 1);
    }
    releaseTemporaries();
    SAtmosphereTableSet set = m_set;
    // Forgetting the names keeps the destructor from deleting textures that now belong to the
    // caller.
    m_set = SAtmosphereTableSet();
    m_set.precision = set.precision;
    return set;
}

// ---- the file of a set ----
//
// Little-endian: "ATMOTBL1", the 32-byte key, the table count (u32), per table its width, height and depth (u32),
// then the tables' RGBA half-float texels in that order, then the SHA-256 of everything before it.

namespace
{
// Also part of the key, so a changed format mark gives new file names as well.
constexpr char kMagic[8] = {'A', 'T', 'M', 'O', 'T', 'B', 'L', '1'};

struct STableShape
{
    int w, h, d;
    // Four half floats make 8 bytes a texel: 256 * 128 texels take 262144 bytes. The 64-bit
    // product avoids overflow with large volumes.
    qint64 bytes() const { return qint64(w) * h * d * 8; }
};

// The order here is the order in the file, and the texture arrays in read() and write() must
// follow it.
std::vector<STableShape> shapesOf(const SAtmospherePrecision& s, bool secondSet)
{
    std::vector<STableShape> shapes = {{s.transmittanceWidth, s.transmittanceHeight, 1},
                                       {s.irradianceWidth, s.irradianceHeight, 1},
                                       {s.scatteringU, s.scatteringV, s.scatteringW * s.scatteringQ}};
    if (secondSet)
        shapes.push_back(shapes.back());
    return shapes;
}

// With three tables the fixed parts take 8 + 32 + 4 + 36 + 32 = 112 bytes; with the default sizes
// the file has 8659056 bytes.
qint64 fileSizeOf(const std::vector<STableShape>& shapes)
{
    qint64 size = 8 + 32 + 4 + 12 * qint64(shapes.size()) + 32;
    for (const STableShape& s : shapes)
        size += s.bytes();
    return size;
}

void putU32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// The shader text goes into the key, so tables made by an edited shader are not mixed up with
// older ones. A file that cannot be opened contributes its name only.
QByteArray programSources()
{
    QByteArray all;
    QStringList files = AtmosphereGLModel::shaderHeaders();
    files << QStringLiteral(":/atmo.csh") << QStringLiteral(":/gl/bindless.glsl");
    for (const QString& name : files) {
        QFile file(name);
        all += name.toUtf8();
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}
} // namespace

namespace atmosphere_cache
{
// Hashes whatever can change the texels: sizes, sample counts, formats, parameters and shader
// text. An input added to the computation has to be added here too, or read() would accept tables
// made with another value of it.
QByteArray key(const SAtmospherePrecision& precision, const SScatteringParameters& params, float aerosol,
               bool secondSet)
{
    static const QByteArray sources = programSources();
    const SAtmospherePrecision s = precision.sanitized();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(kMagic, sizeof(kMagic));
    const int sizes[] = {s.transmittanceWidth,     s.transmittanceHeight,     s.irradianceWidth,
                         s.irradianceHeight,       s.scatteringU,             s.scatteringV,
                         s.scatteringW,            s.scatteringQ,             s.transmittanceIntervals,
                         s.singleScatteringSamples, s.sphereDirections,       s.multipleScatteringSteps,
                         s.maxScatteringOrder,     int(GL_RGBA16F),           int(GL_RGBA32F),
                         secondSet ? 1 : 0};
    for (int v : sizes) {
        char b[4];
        qToLittleEndian(qint32(v), b);
        hash.addData(b, 4);
    }
    char a[4];
    qToLittleEndian(aerosol, a);
    hash.addData(a, 4);
    // The texture handles in this block are zero, so the key stays the same from run to run. The
    // block has no padding, which makes its raw bytes fit for hashing.
    const SAtmoBufferBlock block = makeAtmoBlock(params, s);
    hash.addData(reinterpret_cast<const char*>(&block), sizeof(block));
    hash.addData(sources);
    return hash.result();
}

QString filePath(const QString& directory, const QByteArray& key)
{
    // The name carries 12 of the 32 key bytes as 24 hex digits. The file holds the full key, so
    // two keys that share a name are still told apart. write() finds old files by the same name
    // pattern.
    return QDir(directory).filePath(QStringLiteral("atmosphere-%1.tables").arg(QString::fromLatin1(key.left(12).toHex())));
}

// Missing is the quiet outcome, Rejected comes with a warning, and in both cases the output is
// left alone. The output set's previous textures are not released here, so the caller should pass
// an empty one. No handles are made for the new textures.
ERead read(const QString& directory, const QByteArray& key, const SAtmospherePrecision& precision,
           const SScatteringParameters& params, float aerosol, bool secondSet, SAtmosphereTableSet& out)
{
    if (directory.isEmpty())
        return ERead::Missing;
    const QString path = filePath(directory, key);
    QFile file;
    const ERegularFileOpen opened = openRegularFile(file, path);
    if (opened == ERegularFileOpen::Missing)
        return ERead::Missing;
    const SAtmospherePrecision s = precision.sanitized();
    const std::vector<STableShape> shapes = shapesOf(s, secondSet);
    auto reject = [&](const char* why) {
        qWarning().noquote() << QStringLiteral("atmosphere: the table file %1 is not used (%2); the tables are "
                                               "computed again")
                                    .arg(QDir::toNativeSeparators(path), QLatin1String(why));
        return ERead::Rejected;
    };
    if (opened == ERegularFileOpen::NotRegular)
        return reject("not a regular file");
    if (opened != ERegularFileOpen::Opened)
        return reject("cannot be read");
    // Checked before reading, so that a file of the wrong length is not loaded into memory. The
    // check after reading covers a read that ends early.
    if (file.size() != fileSizeOf(shapes))
        return reject("wrong size");
    const QByteArray bytes = file.readAll();
    if (bytes.size() != fileSizeOf(shapes))
        return reject("short read");
    if (std::memcmp(bytes.constData(), kMagic, 8) != 0)
        return reject("not a table file");
    if (bytes.mid(8, 32) != key)
        return reject("made for other inputs");
    const qint64 payload = bytes.size() - 32;
    // Covers the header and the texels, everything before the last 32 bytes. All checks on the
    // contents come before the first texture is made, so a rejection has nothing to release.
    if (QCryptographicHash::hash(bytes.left(int(payload)), QCryptographicHash::Sha256) != bytes.right(32))
        return reject("checksum mismatch");
    // Skips the 8-byte mark and the 32-byte key.
    const char* at = bytes.constData() + 40;
    if (qFromLittleEndian<quint32>(at) != shapes.size())
        return reject("wrong table count");
    at += 4;
    for (const STableShape& shape : shapes) {
        if (int(qFromLittleEndian<quint32>(at)) != shape.w || int(qFromLittleEndian<quint32>(at + 4)) != shape.h
            || int(qFromLittleEndian<quint32>(at + 8)) != shape.d)
            return reject("wrong table size");
        at += 12;
    }

    auto* f = gl();
    if (!f)
        return ERead::Missing;
    SAtmosphereTableSet set;
    set.precision = s;
    set.params = params;
    set.aerosol = aerosol;
    set.fromFile = true;
    set.transmittance = createTexture2D(GL_RGBA16F, shapes[0].w, shapes[0].h);
    set.irradiance = createTexture2D(GL_RGBA16F, shapes[1].w, shapes[1].h);
    set.scattering = createTexture3D(GL_RGBA16F, shapes[2].w, shapes[2].h, shapes[2].d);
    if (secondSet)
        set.secondScattering = createTexture3D(GL_RGBA16F, shapes[3].w, shapes[3].h, shapes[3].d);
    const GLuint textures[] = {set.transmittance, set.irradiance, set.scattering, set.secondScattering};
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t i = 0; i < shapes.size(); ++i) {
        const STableShape& shape = shapes[i];
        // The index matters as well as the depth: the first two tables are 2D textures, while the
        // scattering tables are 3D textures whatever their depth.
        if (shape.d == 1 && i < 2)
            f->glTextureSubImage2D(textures[i], 0, 0, 0, shape.w, shape.h, GL_RGBA, GL_HALF_FLOAT, at);
        else
            f->glTextureSubImage3D(textures[i], 0, 0, 0, 0, shape.w, shape.h, shape.d, GL_RGBA, GL_HALF_FLOAT, at);
        at += shape.bytes();
    }
    // 4 is GL's default, which other uploads in this context may rely on.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    out = set;
    // A file that is read stays among the kept ones.
    file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    return ERead::Read;
}

// Reads the tables back from the GPU and therefore waits until they are computed. The key must be
// the 32 bytes that key() gives for this same set, because read() expects the texels at a fixed
// offset and compares the key.
bool write(const QString& directory, const QByteArray& key, const SAtmosphereTableSet& set)
{
    auto* f = gl();
    if (directory.isEmpty() || !f || set.isEmpty())
        return false;
    const std::vector<STableShape> shapes = shapesOf(set.precision, set.secondScattering != 0);
    QByteArray bytes;
    bytes.reserve(int(fileSizeOf(shapes)));
    bytes.append(kMagic, 8);
    bytes.append(key);
    putU32(bytes, quint32(shapes.size()));
    for (const STableShape& shape : shapes) {
        putU32(bytes, quint32(shape.w));
        putU32(bytes, quint32(shape.h));
        putU32(bytes, quint32(shape.d));
    }
    const GLuint textures[] = {set.transmittance, set.irradiance, set.scattering, set.secondScattering};
    // Makes the shader's writes visible to the readback below.
    f->glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_PIXEL_BUFFER_BARRIER_BIT);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (size_t i = 0; i < shapes.size(); ++i) {
        const int offset = bytes.size();
        // The buffer grows first and its address is taken afterwards, since resizing may move it.
        bytes.resize(offset + int(shapes[i].bytes()));
        f->glGetTextureImage(textures[i], 0, GL_RGBA, GL_HALF_FLOAT, GLsizei(shapes[i].bytes()), bytes.data() + offset);
    }
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The hash is taken of the bytes so far and only then appended, so it does not cover itself.
    bytes.append(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));

    const QString path = filePath(directory, key);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a reader does not
    // meet a half-written file and a failed write leaves an existing one intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning().noquote() << QStringLiteral("atmosphere: cannot write the table file %1: %2")
                                    .arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    // Only the newest files stay.
    const QFileInfoList files = QDir(directory).entryInfoList({QStringLiteral("atmosphere-*.tables")}, QDir::Files,
                                                              QDir::Time);
    // QDir::Time sorts the newest first, so the files from index kKeptFiles on are the oldest.
    // read() renews a file's time, which makes this the order of last use.
    for (int i = kKeptFiles; i < files.size(); ++i)
        QFile::remove(files[i].absoluteFilePath());
    return true;
}
} // namespace atmosphere_cache
