/*
 * Steps the GPU particles once per frame and composites them into the particle images.
 * initialize() must succeed first; until then update() returns 0. In update() the emitter table
 * reports which slots were released or started, their buffer ranges are reset, and the live
 * emitters' transforms, modulation and fields are written into one third of the persistently
 * mapped buffers. Two compute dispatches follow in fixed order: simulate() advances the particles
 * and fills the sort buffer, then sortAndComposite() reads that buffer. The slot number ties all
 * storage together: slot s owns emitter block s and particles s * 256 to s * 256 + 255.
 */
#include "render/effects/CParticleSystem.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GpuBufferSupport.h"
#include "render/effects/EffectMath.h"
#include "scene3d/core/CResourceTables.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>
#include <QVector4D>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

const QStringList kParticleHeaders = {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/materialHeader.glsl"),
                                      QStringLiteral(":/particlesHeader.glsl"), QStringLiteral(":/particlesBuffers.glsl"),
                                      QStringLiteral(":/effectsFuncHeader.glsl")};

// The storage is immutable in size; GL_DYNAMIC_STORAGE_BIT is what lets clearSlot() and update()
// write parts of it later with glNamedBufferSubData.
GLBuffer makeBuffer(qint64 bytes, const void* data = nullptr)
{
    GLBuffer b = GLBuffer::create();
    gl()->glNamedBufferStorage(b, GLsizeiptr(bytes), data, GL_DYNAMIC_STORAGE_BIT);
    // Storage created without data has undefined contents, so it is filled here; a null value
    // pointer makes the clear write zeros.
    if (!data)
        gl()->glClearNamedBufferData(b, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    return b;
}
} // namespace

CParticleSystem::CParticleSystem() : CParticleSystem(SParameters()) {}

// At least one slot is kept, so no buffer size becomes zero. The table is built from the clamped
// member, not from the argument, so both agree on the slot count; this relies on m_parameters
// being declared before m_table.
CParticleSystem::CParticleSystem(const SParameters& parameters)
    : m_parameters{std::max(1, parameters.emitterSlots)}, m_table(m_parameters.emitterSlots)
{}

CParticleSystem::~CParticleSystem()
{
    // When m_ready is false, initialize() has either not run or has already released what it made,
    // so only the ready case needs the context here.
    if (m_ready && gl())
        releaseGL();
}

bool CParticleSystem::initialize(double nowSeconds)
{
    // A repeated call starts from nothing: old mappings and buffers go before new ones are made.
    releaseGL();
    if (!gl())
        return false;
    using B = CShaderProgramBuilder;
    {
        B b(QStringLiteral("particlesSimulate"));
        b.addStage(B::Compute, QStringLiteral(":/effectsFunc.glsl"));
        b.addStage(B::Compute, QStringLiteral(":/particlesFunc.glsl"), {QStringLiteral(":/particlesHeader.glsl")});
        b.addStage(B::Compute, QStringLiteral(":/particlesSimulate.csh"), kParticleHeaders);
        m_programs[0] = b.build();
    }
    {
        B b(QStringLiteral("particlesSortRend"));
        b.useBindless();
        b.addStage(B::Compute, QStringLiteral(":/particlesSortRend.csh"), kParticleHeaders);
        m_programs[1] = b.build();
        // Set once, because a uniform value stays with its program until the program is linked
        // again.
        if (m_programs[1].isValid())
            gl()->glProgramUniform1i(m_programs[1], 3, kParticlesPerEmitter);
    }
    if (!m_programs[0].isValid() || !m_programs[1].isValid()) {
        qWarning() << "particles: a particle program is missing; particles are not drawn";
        releaseGL();
        return false;
    }
    const qint64 slotCount = m_parameters.emitterSlots;
    const qint64 pool = slotCount * kParticlesPerEmitter;
    m_emitters = makeBuffer(slotCount * kEmitterBytes);
    m_particles = makeBuffer(pool * kParticleBytes);
    m_alive[0] = makeBuffer(pool * 4);
    m_alive[1] = makeBuffer(pool * 4);
    // At the start every particle is free, so entry i of the dead list is simply i. Slot 2, for
    // example, finds the indices 512 to 767 in its part of the list.
    std::vector<quint32> dead(static_cast<size_t>(pool));
    for (qint64 i = 0; i < pool; ++i)
        dead[size_t(i)] = quint32(i);
    m_dead = makeBuffer(pool * 4, dead.data());
    // The count and one entry per particle of the pool: every live particle has its place.
    m_sort = makeBuffer(4 + pool * 4);
    // Each mapped buffer holds three copies of the per-slot data, one per frame in flight; with
    // 2048 slots the transforms take 3 * 2048 * 64 = 393216 bytes. The chain stops at the first
    // failure, and releaseGL() then unmaps just those whose pointer was set.
    const bool mapped =
        gpubuffer::createPersistentMapped("emitter transforms", int(3 * slotCount * 64), &m_transforms, &m_transformsMapped)
        && gpubuffer::createPersistentMapped("emitter parameters", int(3 * slotCount * 80), &m_modulation,
                                             &m_modulationMapped)
        && gpubuffer::createPersistentMapped("emitter fields", int(3 * slotCount * kFieldBytes), &m_fields,
                                             &m_fieldsMapped);
    if (!mapped || !m_emitters.isValid() || !m_particles.isValid() || !m_sort.isValid()) {
        qWarning() << "particles: the particle buffers could not be made; particles are not drawn";
        releaseGL();
        return false;
    }
    // The clock starts here, so the first update() does not count the time before initialization
    // as a step.
    m_lastSeconds = nowSeconds;
    m_time = 0.0;
    m_aliveCurrent = 0;
    m_ready = true;
    return true;
}

// Works on a partly built object too, which the failure paths of initialize() depend on: a mapping
// is released only if its pointer is set.
void CParticleSystem::releaseGL()
{
    for (GLProgram& p : m_programs)
        p.reset();
    m_emitters.reset();
    m_particles.reset();
    m_dead.reset();
    m_sort.reset();
    for (GLBuffer& b : m_alive)
        b.reset();
    // The mappings are given up before the buffers they belong to are reset further down.
    if (m_transformsMapped)
        gpubuffer::releaseMapping(m_transformsMapped);
    if (m_modulationMapped)
        gpubuffer::releaseMapping(m_modulationMapped);
    if (m_fieldsMapped)
        gpubuffer::releaseMapping(m_fieldsMapped);
    m_transformsMapped = m_modulationMapped = m_fieldsMapped = nullptr;
    m_transforms.reset();
    m_modulation.reset();
    m_fields.reset();
    m_emitterCount = 0;
    m_ready = false;
}

// Returns one slot to the state initialize() gives it: emitter, particles and both live lists
// zero, dead list full. For slot 3 the particles start at byte 3 * 256 * 144 = 110592, and the
// dead list gets the indices 768 to 1023 at byte 3072. The dead list must be refilled along with
// the rest, or the slot would have cleared particles that nothing lists as free.
void CParticleSystem::clearSlot(int slot)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    auto clear = [f](GLuint buffer, qint64 offset, qint64 bytes) {
        f->glClearNamedBufferSubData(buffer, GL_R8UI, GLintptr(offset), GLsizeiptr(bytes), GL_RED_INTEGER,
                                     GL_UNSIGNED_BYTE, nullptr);
    };
    clear(m_emitters, qint64(slot) * kEmitterBytes, kEmitterBytes);
    clear(m_particles, qint64(slot) * kParticlesPerEmitter * kParticleBytes, kParticlesPerEmitter * kParticleBytes);
    clear(m_alive[0], qint64(slot) * kParticlesPerEmitter * 4, kParticlesPerEmitter * 4);
    clear(m_alive[1], qint64(slot) * kParticlesPerEmitter * 4, kParticlesPerEmitter * 4);
    std::array<quint32, kParticlesPerEmitter> dead;
    for (int i = 0; i < kParticlesPerEmitter; ++i)
        dead[size_t(i)] = quint32(slot * kParticlesPerEmitter + i);
    f->glNamedBufferSubData(m_dead, GLintptr(qint64(slot) * kParticlesPerEmitter * 4), sizeof dead, dead.data());
}

int CParticleSystem::update(const SFrame& frame)
{
    if (!m_ready)
        return 0;
    // The step is held between 0 and 1 second, so m_time, the sum of the steps, never runs
    // backwards and a long pause adds one second at most.
    const double dt = effects::particleTimeStep(m_lastSeconds, frame.nowSeconds);
    m_lastSeconds = frame.nowSeconds;
    m_time += dt;
    const CEmitterTable::SUpdate u = m_table.update(float(m_time));
    for (int slot : u.released)
        clearSlot(slot);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    for (const auto& started : u.started) {
        // Clearing comes before the upload because it zeroes the emitter block as well; the other
        // way round the new block would be lost.
        clearSlot(started.first);
        f->glNamedBufferSubData(m_emitters, GLintptr(qint64(started.first) * kEmitterBytes), kEmitterBytes,
                                &started.second);
    }
    // Brings any frame number into 0 to 2, negative ones included: -1 gives (-1 + 3) % 3 = 2. The
    // CPU then writes one third of each mapped buffer while the GPU may still be reading the
    // thirds of earlier frames.
    const int slot3 = ((frame.frameSlot % 3) + 3) % 3;
    const qint64 slotCount = m_parameters.emitterSlots;
    auto* transforms = static_cast<char*>(m_transformsMapped) + slot3 * slotCount * 64;
    auto* modulation = static_cast<char*>(m_modulationMapped) + slot3 * slotCount * 80;
    // The fields: none for the free slots below the count, each emitter's from its parameters and transform.
    auto* fields = reinterpret_cast<float*>(static_cast<char*>(m_fieldsMapped) + slot3 * slotCount * kFieldBytes);
    // A zero radius means no field, so slots that the loop below does not visit, or visits with
    // unusable values, read as having none.
    std::memset(fields, 0, size_t(std::max(u.emitterCount, 0)) * kFieldBytes);
    for (const CEmitterTable::SSlot& s : m_table.slotTable()) {
        std::memcpy(transforms + qint64(s.slot) * 64, s.record.transform.constData(), 64);
        std::memcpy(modulation + qint64(s.slot) * 80, &s.record.modulation, 80);
        const effects::SEmitterField field = effects::emitterField(s.record.block, s.record.modulation);
        const QVector4D centre = s.record.transform.column(3);
        // The length of the transform's first column is the scale from metres to camera units,
        // provided the scale is uniform. With a length of 1 / 6371000, a reach of 637.1 m becomes
        // a radius of 0.0001.
        const float unitsPerMetre = s.record.transform.column(0).toVector3D().length();
        float* out = fields + qint64(s.slot) * (kFieldBytes / 4);
        const float radius = field.reachMeters * unitsPerMetre;
        // One infinite or NaN value leaves the whole entry at the zeros written above, so it never
        // reaches the readers of the field buffer.
        if (std::isfinite(radius) && std::isfinite(centre.x()) && std::isfinite(centre.y()) && std::isfinite(centre.z())) {
            out[0] = centre.x();
            out[1] = centre.y();
            out[2] = centre.z();
            out[3] = radius;
            out[4] = field.windSpeed;
        }
    }
    // Stored before the early return, so fieldOffset() and emitterCount() describe this frame even
    // when no emitter is live.
    m_fieldSlot = slot3;
    m_emitterCount = u.emitterCount;
    if (m_emitterCount <= 0)
        return 0;
    // Residency has to be in place before the dispatches that sample through the handles.
    makeMaterialsResident();
    simulate(m_emitterCount, float(dt), slot3);
    // Without a full set of images only the simulation runs; the particles still advance.
    if (frame.colorImage && frame.depthImage && frame.emissionImage && frame.renderSize.isValid())
        sortAndComposite(frame);
    return m_emitterCount;
}

void CParticleSystem::makeMaterialsResident()
{
    // The albedo arrays of the emitters' materials are sampled through their handles by both passes.
    QSet<quint64> handles;
    // Material ids outside the table are skipped rather than read. The set keeps a texture shared
    // by several materials from being listed twice.
    for (const CEmitterTable::SSlot& s : m_table.slotTable())
        if (s.record.materialId >= 0 && s.record.materialId < CResourceTables::kMaterialSlots)
            readModelEntry(s.record.materialId).collectTextureHandles(handles);
    handles.remove(0);
    if (!handles.isEmpty())
        makeTextureHandlesResident(QVector<quint64>(handles.begin(), handles.end()));
    if (bindless::substituteActive())
        bindless::bindSlots();
}

// Swaps the two live lists on each call that gets past the checks, so it must run once per frame
// step; an extra call advances the particles again.
void CParticleSystem::simulate(int emitterCount, float dt, int frameSlot)
{
    if (!m_ready || emitterCount <= 0)
        return;
    // More work groups than slots would index beyond the buffers.
    emitterCount = std::min(emitterCount, m_parameters.emitterSlots);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const qint64 slotCount = m_parameters.emitterSlots;
    const int slot3 = ((frameSlot % 3) + 3) % 3;
    // The live lists change roles: last frame's next list is this frame's list.
    m_aliveCurrent = 1 - m_aliveCurrent;
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, m_emitters);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 21, m_particles);
    // When m_aliveCurrent goes from 0 to 1, list 0 is bound at 22 as the one written last time and
    // list 1 at 23 as the one to write, which aliveBuffer() then returns.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 22, m_alive[size_t(1 - m_aliveCurrent)]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 23, m_alive[size_t(m_aliveCurrent)]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 24, m_dead);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 25, m_sort);
    // Only this frame's third is bound, so the shader can index by slot number without knowing
    // about the three copies.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 26, m_transforms, GLintptr(slot3 * slotCount * 64),
                         GLsizeiptr(slotCount * 64));
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 28, m_modulation, GLintptr(slot3 * slotCount * 80),
                         GLsizeiptr(slotCount * 80));
    // The sort list starts empty; the count is reset here rather than by one thread of the dispatch, which other
    // work groups may already have passed.
    const quint32 zero = 0;
    f->glClearNamedBufferSubData(m_sort, GL_R32UI, 0, 4, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    // Makes the storage writes of earlier dispatches visible to this one, which continues from
    // their particles and lists.
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    f->glUseProgram(m_programs[0]);
    f->glUniform1f(1, dt);
    f->glUniform1f(2, float(m_time));
    // One work group per slot up to the count, including free slots that lie between live ones.
    f->glDispatchCompute(GLuint(emitterCount), 1, 1);
    // The sort pass reads the particles and the sort list, so these writes must be visible before
    // it starts.
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    f->glUseProgram(0);
}

void CParticleSystem::sortAndComposite(const SFrame& frame)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int w = frame.renderSize.width();
    const int h = frame.renderSize.height();
    const qint64 slotCount = m_parameters.emitterSlots;
    const int slot3 = ((frame.frameSlot % 3) + 3) % 3;
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 20, m_emitters);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 21, m_particles);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 25, m_sort);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 26, m_transforms, GLintptr(slot3 * slotCount * 64),
                         GLsizeiptr(slotCount * 64));
    const float zero = 0.0f;
    // Depth gets a defined 0, the value of the sky in reversed depth, wherever the program writes
    // nothing. Colour and emission are only invalidated, so their old texels are undefined until
    // written. All three calls touch layer 1 alone.
    f->glClearTexSubImage(frame.depthImage, 0, 0, 0, 1, w, h, 1, GL_RED, GL_FLOAT, &zero);
    f->glInvalidateTexSubImage(frame.colorImage, 0, 0, 0, 1, w, h, 1);
    f->glInvalidateTexSubImage(frame.emissionImage, 0, 0, 0, 1, w, h, 1);
    // Binding with GL_TRUE attaches the whole array and ignores the layer argument, so the layer
    // is chosen in the shader.
    f->glBindImageTexture(6, frame.depthImage, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R32F);
    f->glBindImageTexture(7, frame.colorImage, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    f->glBindImageTexture(5, frame.emissionImage, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R11F_G11F_B10F);
    f->glBindTextureUnit(kSceneDepthUnit, frame.sceneDepth);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    f->glUseProgram(m_programs[1]);
    // One group per 32 x 32 tile, rounded up so that partial tiles at the edges are covered: 1920
    // x 1080 gives 60 x 34 groups.
    f->glDispatchCompute(GLuint((w + 31) / 32), GLuint((h + 31) / 32), 1);
    // Later passes may read the images through image loads or as textures; both kinds of access
    // need the barrier.
    f->glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    f->glUseProgram(0);
}
