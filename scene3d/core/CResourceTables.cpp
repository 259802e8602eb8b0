/*
 * Keeps the shared tables of model, mesh, light and object type entries, and the mapped GPU
 * buffers that hold their records. createGpuBuffers makes the buffers, the write and append
 * methods copy records into them, and the bind methods show the used part to the shaders. Entries
 * have a lock each and are read as copies; each table buffer has its own lock, while the mesh
 * pool's arrays share one. Other threads can block in waitForMeshPool until the pool is made or
 * has failed. releaseSceneResources empties everything, after which the buffers can be made again.
 * The free functions at the end forward to one process-wide instance.
 */
#include "scene3d/core/CResourceTables.h"

#include "app/GLCurrent.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{
constexpr double kReportedWaitMs = 0.5;

// The values index kTableNames, kTableSizes and m_badReadLogged, so all of them must keep this
// order.
enum Table
{
    MaterialTable = 0,
    MeshTable = 1,
    LightTable = 2,
    ObjectTypeTable = 3
};

const char* const kTableNames[] = {"material slot", "mesh", "light", "object type"};
constexpr int kTableSizes[] = {CResourceTables::kMaterialSlots, CResourceTables::kMeshes, CResourceTables::kLights,
                               CResourceTables::kObjectTypes};

// Capacities of the GPU buffers in bytes.
constexpr int kMaterialBufferBytes = CResourceTables::kMaterialSlots * int(sizeof(Material));
constexpr int kStochasticBufferBytes = CResourceTables::kStochasticMaterials * int(sizeof(StochasticMaterial));
constexpr int kLightBufferBytes = CResourceTables::kLights * int(sizeof(Light));
constexpr int kBoxBufferBytes = CResourceTables::kMeshes * int(sizeof(BBox));
constexpr int kPositionBytes = 3 * int(sizeof(float)); // a vertex's position or normal
constexpr int kTexCoordBytes = 2 * int(sizeof(float));
constexpr int kTriangleBytes = 3 * int(sizeof(CResourceTables::PoolIndex));
// createGpuBuffers multiplies the pool capacities in int. This bound, together with the clamp in
// setMeshPoolCapacity, keeps those products from overflowing.
static_assert(qint64(CResourceTables::kPoolVertices) * kPositionBytes <= 0x7FFFFFFF
                  && qint64(CResourceTables::kPoolTriangles) * kTriangleBytes <= 0x7FFFFFFF,
              "mesh pool arrays fit a buffer");
// Ties the record sizes to the table sizes: 65536 bytes over 512 slots make 128 per Material, and
// 819 lights of 80 bytes take 65520, where one more would pass 65536.
static_assert(kMaterialBufferBytes == 65536 && kStochasticBufferBytes == 16384 && kLightBufferBytes == 65520
                  && kBoxBufferBytes == 524288,
              "table buffer capacities");

// Copies record into the element at index of a mapped buffer and raises its count.
template <typename Record>
bool storeIndexed(SPersistentBuffer& buffer, int index, const Record& record)
{
    if (!buffer.mapped() || index < 0 || quint64(index + 1) * sizeof(Record) > buffer.capacity())
        return false;
    std::memcpy(static_cast<char*>(buffer.mapped()) + qint64(index) * qint64(sizeof(Record)), &record, sizeof(Record));
    // count is the highest written index plus one, not the number of records: a first write at
    // index 5 makes it 6, with 0 to 4 counted though not yet written.
    if (index >= buffer.count)
        buffer.count = index + 1;
    return true;
}

// Appends count elements of elementBytes to a mapped array.
void append(SPersistentBuffer& buffer, const void* data, int count, int elementBytes)
{
    // Null data copies nothing but still raises count, so the vertex arrays of the pool stay in
    // step when a mesh lacks one of them. The room must have been checked with fits.
    if (count > 0 && data)
        std::memcpy(static_cast<char*>(buffer.mapped()) + qint64(buffer.count) * elementBytes, data,
                    size_t(count) * size_t(elementBytes));
    buffer.count += count;
}

bool fits(const SPersistentBuffer& buffer, int count, int elementBytes)
{
    // Computed in 64 bits, so a huge count is refused instead of wrapping round. A buffer that is
    // not mapped fits nothing.
    return buffer.mapped() && (qint64(buffer.count) + count) * elementBytes <= qint64(buffer.capacity());
}

bool createBuffer(SPersistentBuffer& buffer, int bytes)
{
    buffer.count = 0;
    return buffer.storage.create(bytes);
}

void releaseBuffer(SPersistentBuffer& buffer)
{
    buffer.storage.release();
    buffer.count = 0;
}
} // namespace

// Returns with the read lock held, and the caller must unlock it. The clock is read only after the
// first try fails, so a free lock costs no timing.
void lockForReadMeasured(QReadWriteLock& lock)
{
    if (lock.tryLockForRead())
        return;
    const auto start = std::chrono::steady_clock::now();
    lock.lockForRead();
    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
    if (waited.count() > kReportedWaitMs)
        qDebug() << "wait on locker";
}

CResourceTables::CResourceTables()
    : m_types(new STileResourceEntry[kObjectTypes]), m_typeLocks(new QReadWriteLock[kObjectTypes])
{}

CResourceTables::~CResourceTables() = default;

void CResourceTables::logBadRead(int table, int index)
{
    // The exchange lets one caller per table through, so repeated bad reads, even from several
    // threads, give a single line.
    if (!m_badReadLogged[table].exchange(true))
        qWarning().noquote() << QStringLiteral("%1 %2 is outside the table of %3 entries: read as empty")
                                    .arg(QLatin1String(kTableNames[table]))
                                    .arg(index)
                                    .arg(kTableSizes[table]);
}

template <typename Entry, size_t N>
Entry CResourceTables::readMeasured(int table, int index, std::array<Entry, N>& entries,
                                    std::array<QReadWriteLock, N>& locks)
{
    if (index < 0 || index >= int(N)) {
        logBadRead(table, index);
        return Entry();
    }
    // The entry is copied under its lock and the lock let go at once, so callers work on a
    // snapshot and a writer waits for no more than the copy.
    lockForReadMeasured(locks[index]);
    Entry copy = entries[index];
    locks[index].unlock();
    return copy;
}

SModelEntry CResourceTables::readModelEntry(int index)
{
    // Only the low 16 bits count: -1 becomes 65535, which is past the 512 slots and so reads as an
    // empty entry.
    return readMeasured(MaterialTable, index & 0xFFFF, m_models, m_modelLocks);
}

SMeshEntry CResourceTables::readMeshEntry(int index)
{
    return readMeasured(MeshTable, index, m_meshes, m_meshLocks);
}

SLightEntry CResourceTables::readLightEntry(int index)
{
    return readMeasured(LightTable, index & 0xFFFF, m_lights, m_lightLocks);
}

STileResourceEntry CResourceTables::readTileResourceEntry(int typeId)
{
    // The mask is the only bound here, so kObjectTypes must cover every 16-bit id. The entry is
    // copied into the return value before the locker lets go.
    typeId &= 0xFFFF;
    QReadLocker lock(&m_typeLocks[typeId]);
    return m_types[typeId];
}

TEntryWriteLock<SMeshEntry> CResourceTables::lockMeshForWrite(int index)
{
    if (index < 0 || index >= kMeshes) {
        qWarning().noquote()
            << QStringLiteral("mesh %1 is outside the table of %2 meshes: dropped").arg(index).arg(kMeshes);
        // An empty lock object marks the refusal; callers must test for it before they touch the
        // entry.
        return {};
    }
    return {&m_meshes[index], &m_meshLocks[index]};
}

TEntryWriteLock<SLightEntry> CResourceTables::lockLightForWrite(int index)
{
    if (index < 0 || index >= kLights) {
        qDebug() << "cannot add new Light";
        return {};
    }
    return {&m_lights[index], &m_lightLocks[index]};
}

TEntryWriteLock<STileResourceEntry> CResourceTables::lockTileResourceForWrite(int typeId)
{
    typeId &= 0xFFFF;
    return {&m_types[typeId], &m_typeLocks[typeId]};
}

// Returns false when nothing was stored, which CModelSlotWriter takes as the end of the whole
// model.
bool CResourceTables::writeMaterialRecord(int slot, const Material& record)
{
    QWriteLocker lock(&m_materialBufferLock);
    if (storeIndexed(m_materialBuffer, slot, record))
        return true;
    qWarning() << "material record" << slot << "not stored: outside the material buffer or no buffer yet";
    return false;
}

Material CResourceTables::readMaterialRecord(int slot)
{
    QReadLocker lock(&m_materialBufferLock);
    Material record;
    // A missing buffer or a slot at or beyond count therefore reads as all zero bytes.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    if (m_materialBuffer.mapped() && slot >= 0 && slot < m_materialBuffer.count
        && quint64(slot + 1) * sizeof(Material) <= m_materialBuffer.capacity())
        std::memcpy(static_cast<void*>(&record),
                    static_cast<const char*>(m_materialBuffer.mapped()) + qint64(slot) * qint64(sizeof(Material)),
                    sizeof record);
    return record;
}

bool CResourceTables::writeLightRecord(int index, const Light& record)
{
    QWriteLocker lock(&m_lightBufferLock);
    if (storeIndexed(m_lightBuffer, index, record))
        return true;
    qWarning() << "light record" << index << "not stored: outside the light buffer or no buffer yet";
    return false;
}

// Returns the new record's index, or -1 when nothing was stored. With 256 records the indices 0 to
// 255 are handed out and the next call fails. Single records are not given back; count returns to
// 0 when the buffer is released.
int CResourceTables::appendStochasticMaterial(const StochasticMaterial& record)
{
    QWriteLocker lock(&m_stochasticBufferLock);
    const int index = m_stochasticBuffer.count;
    if (storeIndexed(m_stochasticBuffer, index, record))
        return index;
    if (!m_stochasticFullLogged.exchange(true))
        qWarning() << "stochastic material buffer full or missing: further stochastic materials are drawn plain";
    return -1;
}

bool CResourceTables::appendMesh(int meshIndex, const SMeshData& mesh, qint32* baseVertex, qint32* firstIndex)
{
    QWriteLocker lock(&m_poolLock);
    SMeshPool& p = m_pool;
    const int n = mesh.vertexCount;
    const int t = mesh.triangleCount;
    // Room in every array is checked before any of them grows, and the box is stored last in the
    // chain, so a refused mesh leaves the pool as it was.
    const bool ok = meshIndex >= 0 && meshIndex < kMeshes && n >= 0 && t >= 0 && fits(p.positions, n, 3 * sizeof(float))
                    && fits(p.normals, n, 3 * sizeof(float)) && fits(p.texCoords, n, 2 * sizeof(float))
                    && fits(p.indices, t, 3 * sizeof(PoolIndex)) && storeIndexed(p.boxes, meshIndex, mesh.box);
    if (!ok) {
        qDebug() << "cannot add new Cache";
        return false;
    }
    *baseVertex = p.positions.count;
    *firstIndex = 3 * p.indices.count;
    // All three vertex arrays grow by the same n, so one baseVertex serves them all. firstIndex
    // counts indices, not triangles: after 100 triangles it is 300. The triangles are copied as
    // they come, without baseVertex added to them.
    append(p.positions, mesh.positions, n, 3 * sizeof(float));
    append(p.normals, mesh.normals, n, 3 * sizeof(float));
    append(p.texCoords, mesh.texCoords, n, 2 * sizeof(float));
    append(p.indices, mesh.triangles, t, 3 * sizeof(PoolIndex));
    return true;
}

// Works only before the pool is made or has failed; later calls are ignored, so the reported
// capacity keeps matching the buffers.
void CResourceTables::setMeshPoolCapacity(int vertices, int triangles)
{
    QWriteLocker lock(&m_poolLock);
    if (m_pool.created || m_pool.failed)
        return;
    m_poolVertices = std::clamp(vertices, 1, kPoolVertices);
    m_poolTriangles = std::clamp(triangles, 1, kPoolTriangles);
}

int CResourceTables::meshPoolVertexCapacity()
{
    QReadLocker lock(&m_poolLock);
    return m_poolVertices;
}

int CResourceTables::meshPoolTriangleCapacity()
{
    QReadLocker lock(&m_poolLock);
    return m_poolTriangles;
}

// May be called again: a buffer that already has a capacity is kept with its records. The pool is
// tried once, and again only after releaseSceneResources has cleared its flags.
bool CResourceTables::createGpuBuffers()
{
    bool ok = true;
    {
        QWriteLocker lock(&m_materialBufferLock);
        if (m_materialBuffer.capacity() == 0)
            ok = createBuffer(m_materialBuffer, kMaterialBufferBytes) && ok;
    }
    {
        QWriteLocker lock(&m_stochasticBufferLock);
        if (m_stochasticBuffer.capacity() == 0)
            ok = createBuffer(m_stochasticBuffer, kStochasticBufferBytes) && ok;
    }
    {
        // Made once: the lights written so far stay with their entries.
        QWriteLocker lock(&m_lightBufferLock);
        if (m_lightBuffer.capacity() == 0)
            ok = createBuffer(m_lightBuffer, kLightBufferBytes) && ok;
    }
    bool poolOk = true;
    {
        QWriteLocker lock(&m_poolLock);
        if (!m_pool.created && !m_pool.failed) {
            poolOk = createBuffer(m_pool.boxes, kBoxBufferBytes);
            // createBuffer stands left of && so that each array is tried even after one has
            // failed. A single failure marks the whole pool as failed.
            poolOk = createBuffer(m_pool.positions, m_poolVertices * kPositionBytes) && poolOk;
            poolOk = createBuffer(m_pool.normals, m_poolVertices * kPositionBytes) && poolOk;
            poolOk = createBuffer(m_pool.texCoords, m_poolVertices * kTexCoordBytes) && poolOk;
            poolOk = createBuffer(m_pool.indices, m_poolTriangles * kTriangleBytes) && poolOk;
            m_pool.created = poolOk;
            m_pool.failed = !poolOk;
        }
    }
    if (!poolOk)
        qWarning() << "mesh pool could not be created: objects are not drawn";
    {
        // Taken only after the pool lock is free: waitForMeshPool holds this mutex while it takes
        // the pool lock, and the opposite order here could deadlock. Taking it at all keeps the
        // wake from falling between a waiter's look at the flags and its wait.
        QMutexLocker lock(&m_poolStateMutex);
        m_poolStateChanged.wakeAll();
    }
    return ok && poolOk;
}

void CResourceTables::releaseMaterialBuffers()
{
    {
        QWriteLocker lock(&m_materialBufferLock);
        releaseBuffer(m_materialBuffer);
    }
    QWriteLocker lock(&m_stochasticBufferLock);
    releaseBuffer(m_stochasticBuffer);
}

// Takes one lock at a time, so it cannot deadlock with a model writer that holds an entry lock
// while it waits for the material buffer's.
void CResourceTables::releaseSceneResources()
{
    releaseMaterialBuffers();
    {
        QWriteLocker lock(&m_lightBufferLock);
        releaseBuffer(m_lightBuffer);
    }
    {
        QWriteLocker lock(&m_poolLock);
        for (SPersistentBuffer* buffer : {&m_pool.boxes, &m_pool.positions, &m_pool.normals, &m_pool.texCoords,
                                          &m_pool.indices})
            releaseBuffer(*buffer);
        // With both flags cleared, createGpuBuffers may make a new pool and setMeshPoolCapacity
        // may change its size.
        m_pool.created = false;
        m_pool.failed = false;
    }
    // Entries refer to the records, pool ranges and textures just released: none of them stays loaded.
    for (int i = 0; i < kMaterialSlots; ++i) {
        QWriteLocker lock(&m_modelLocks[size_t(i)]);
        m_models[size_t(i)] = SModelEntry();
    }
    for (int i = 0; i < kMeshes; ++i) {
        QWriteLocker lock(&m_meshLocks[size_t(i)]);
        m_meshes[size_t(i)] = SMeshEntry();
    }
    for (int i = 0; i < kLights; ++i) {
        QWriteLocker lock(&m_lightLocks[size_t(i)]);
        m_lights[size_t(i)] = SLightEntry();
    }
    for (int i = 0; i < kObjectTypes; ++i) {
        QWriteLocker lock(&m_typeLocks[i]);
        m_types[i] = STileResourceEntry();
    }
    // Lets the next full stochastic buffer be reported again.
    m_stochasticFullLogged = false;
}

void CResourceTables::bindRange(QReadWriteLock& lock, const SPersistentBuffer& buffer, GLenum target, GLuint binding,
                                int recordSize)
{
    // Name and count are read under one lock, which is let go before the GL call. Only the used
    // bytes are bound: six materials of 128 bytes give 768. An empty buffer is skipped, since GL
    // refuses a range of size 0, and the binding point then keeps what it had.
    lockForReadMeasured(lock);
    const GLuint name = buffer.buffer();
    const qint64 bytes = qint64(buffer.count) * recordSize;
    lock.unlock();
    if (bytes == 0 || name == 0)
        return;
    if (QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions())
        gl->glBindBufferRange(target, binding, name, 0, GLsizeiptr(bytes));
}

void CResourceTables::bindModelBuffer()
{
    // These are the material records, in spite of the method's name; bindMaterialBuffer binds the
    // stochastic ones.
    bindRange(m_materialBufferLock, m_materialBuffer, GL_UNIFORM_BUFFER, 9, sizeof(Material));
}

void CResourceTables::bindMaterialBuffer()
{
    bindRange(m_stochasticBufferLock, m_stochasticBuffer, GL_SHADER_STORAGE_BUFFER, 31, sizeof(StochasticMaterial));
}

void CResourceTables::bindLightBuffer()
{
    bindRange(m_lightBufferLock, m_lightBuffer, GL_UNIFORM_BUFFER, 8, sizeof(Light));
}

void CResourceTables::bindMeshDescriptorBuffer()
{
    bindRange(m_poolLock, m_pool.boxes, GL_SHADER_STORAGE_BUFFER, 10, sizeof(BBox));
}

// measured decides whether a long wait is logged, which only the position buffer asks for. The
// name is good until the pool is released.
GLuint CResourceTables::poolName(const SPersistentBuffer& buffer, bool measured)
{
    if (measured)
        lockForReadMeasured(m_poolLock);
    else
        m_poolLock.lockForRead();
    const GLuint name = buffer.buffer();
    m_poolLock.unlock();
    return name;
}

GLuint CResourceTables::meshPoolPositionBuffer()
{
    return poolName(m_pool.positions, true);
}

GLuint CResourceTables::meshPoolNormalBuffer()
{
    return poolName(m_pool.normals, false);
}

GLuint CResourceTables::meshPoolTexCoordBuffer()
{
    return poolName(m_pool.texCoords, false);
}

GLuint CResourceTables::meshPoolIndexBuffer()
{
    return poolName(m_pool.indices, false);
}

// True once the pool exists, false when it has failed or the time is up; a timeout of 0 only looks
// at the state.
bool CResourceTables::waitForMeshPool(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker state(&m_poolStateMutex);
    for (;;) {
        bool created = false;
        bool failed = false;
        {
            QReadLocker lock(&m_poolLock);
            created = m_pool.created;
            failed = m_pool.failed;
        }
        if (created)
            return true;
        if (failed) {
            qWarning() << "mesh pool unavailable: the resource thread could not create it";
            return false;
        }
        // The wait gives up the mutex while asleep and holds it again on return. A wake without a
        // result goes round the loop against the same deadline, so the total time stays bounded.
        if (deadline.hasExpired() || !m_poolStateChanged.wait(&m_poolStateMutex, deadline)) {
            // One more look: the pool may have been made just as the wait ended.
            QReadLocker lock(&m_poolLock);
            if (m_pool.created)
                return true;
            qWarning() << "mesh pool not created within" << timeoutMs << "ms";
            return false;
        }
    }
}

// Ends the waits in waitForMeshPool at once. A pool that exists is left alone; otherwise the flag
// also keeps createGpuBuffers from making one until releaseSceneResources clears it.
void CResourceTables::reportMeshPoolFailure()
{
    {
        QWriteLocker lock(&m_poolLock);
        if (!m_pool.created)
            m_pool.failed = true;
    }
    QMutexLocker lock(&m_poolStateMutex);
    m_poolStateChanged.wakeAll();
}

// The four values belong together, as they are read under one lock, but the pointer and the name
// are good only until the buffer is released.
SPersistentBufferView CResourceTables::snapshot(QReadWriteLock& lock, const SPersistentBuffer& buffer)
{
    QReadLocker locker(&lock);
    return SPersistentBufferView{buffer.mapped(), buffer.buffer(), buffer.capacity(), buffer.count};
}

SPersistentBufferView CResourceTables::materialBuffer()
{
    return snapshot(m_materialBufferLock, m_materialBuffer);
}

SPersistentBufferView CResourceTables::stochasticBuffer()
{
    return snapshot(m_stochasticBufferLock, m_stochasticBuffer);
}

SPersistentBufferView CResourceTables::lightBuffer()
{
    return snapshot(m_lightBufferLock, m_lightBuffer);
}

SPersistentBufferView CResourceTables::boxBuffer()
{
    return snapshot(m_poolLock, m_pool.boxes);
}

int CResourceTables::poolVerticesUsed()
{
    QReadLocker lock(&m_poolLock);
    return m_pool.positions.count;
}

int CResourceTables::poolTrianglesUsed()
{
    QReadLocker lock(&m_poolLock);
    return m_pool.indices.count;
}

CModelSlotWriter::CModelSlotWriter(CResourceTables& tables, int firstSlot) : m_tables(tables), m_first(firstSlot)
{
    if (firstSlot < 0 || firstSlot >= CResourceTables::kMaterialSlots) {
        qWarning().noquote() << QStringLiteral("material slot %1 is outside the table of %2 slots: model dropped")
                                    .arg(firstSlot)
                                    .arg(CResourceTables::kMaterialSlots);
        return;
    }
    // Held until finish, so readers of the first slot wait instead of seeing a model half written.
    m_firstLock = TEntryWriteLock<SModelEntry>(&tables.m_models[firstSlot], &tables.m_modelLocks[firstSlot]);
    // A model already loaded in this slot is kept: reserve and writeMaterial then return false and
    // finish does nothing.
    m_skip = m_firstLock.entry().loaded != 0;
}

CModelSlotWriter::~CModelSlotWriter() = default;

bool CModelSlotWriter::reserve(int materialCount)
{
    if (m_skip)
        return false;
    // At slot 510 two materials fit, as 510 + 2 is 512, while three are refused. A refusal sets
    // m_skip, which rules out the later steps too.
    if (materialCount < 1 || m_first + materialCount > CResourceTables::kMaterialSlots) {
        qWarning().noquote() << QStringLiteral("model of %1 materials at slot %2 does not fit the %3 slots: dropped")
                                    .arg(materialCount)
                                    .arg(m_first)
                                    .arg(CResourceTables::kMaterialSlots);
        m_skip = true;
        return false;
    }
    m_count = materialCount;
    return true;
}

bool CModelSlotWriter::writeMaterial(int i, const Material& record, const SModelEntry& entry)
{
    if (m_skip || m_finished || i < 0 || i >= m_count)
        return false;
    const int slot = m_first + i;
    TEntryWriteLock<SModelEntry> other;
    // The model's first slot is already locked by m_firstLock, and locking it again would block
    // this thread on itself. The other slots lie above it and are locked just for the copy, so
    // writers of overlapping models lock in ascending order and cannot block each other for good.
    if (i > 0)
        other = TEntryWriteLock<SModelEntry>(&m_tables.m_models[slot], &m_tables.m_modelLocks[slot]);
    SModelEntry& target = i > 0 ? other.entry() : m_firstLock.entry();
    // The buffer record goes first, so the entry is changed only once its record is stored.
    if (!m_tables.writeMaterialRecord(slot, record)) {
        m_skip = true; // the model stays not loaded
        return false;
    }
    target = entry;
    target.reserved = 0;
    // Cleared whatever the given entry carried: finish alone sets the mark, and only on the first
    // slot, so the other slots stay at 0.
    target.loaded = 0;
    m_allTextures += entry.textures;
    return true;
}

// Completes the model. The first slot takes the textures gathered from all materials, so 2, 1 and
// 3 of them give six, and only then is it marked loaded and unlocked. After a failed write nothing
// happens here and the model stays not loaded. m_finished stops later writes, which would no
// longer hold the lock.
void CModelSlotWriter::finish()
{
    if (m_skip || m_finished)
        return;
    m_finished = true;
    SModelEntry& first = m_firstLock.entry();
    first.textures = m_allTextures;
    first.loaded = 1;
    m_firstLock.unlock();
}

namespace
{
// Built before main and never destroyed: GL objects cannot be deleted after main has returned (no context, Qt's
// thread data gone); each scene's resource thread releases the buffers it made (releaseSceneResources).
CResourceTables& gTables = *new CResourceTables;
} // namespace

CResourceTables& resourceTables()
{
    return gTables;
}

SModelEntry readModelEntry(int index)
{
    return gTables.readModelEntry(index);
}

SMeshEntry readMeshEntry(int index)
{
    return gTables.readMeshEntry(index);
}

SLightEntry readLightEntry(int index)
{
    return gTables.readLightEntry(index);
}

STileResourceEntry readTileResourceEntry(int typeId)
{
    return gTables.readTileResourceEntry(typeId);
}

void bindModelBuffer()
{
    gTables.bindModelBuffer();
}

// Binds the stochastic records, like the method it calls; the plain material records go through
// bindModelBuffer.
void bindMaterialBuffer()
{
    gTables.bindMaterialBuffer();
}

void bindLightBuffer()
{
    gTables.bindLightBuffer();
}

void bindMeshDescriptorBuffer()
{
    gTables.bindMeshDescriptorBuffer();
}

GLuint meshPoolPositionBuffer()
{
    return gTables.meshPoolPositionBuffer();
}

GLuint meshPoolNormalBuffer()
{
    return gTables.meshPoolNormalBuffer();
}

GLuint meshPoolTexCoordBuffer()
{
    return gTables.meshPoolTexCoordBuffer();
}

GLuint meshPoolIndexBuffer()
{
    return gTables.meshPoolIndexBuffer();
}

// Another thread has to call createGpuBuffers or reportMeshPoolFailure meanwhile; a thread that
// waits here before making the pool itself only runs into the timeout.
bool waitForMeshPool(int timeoutMs)
{
    return gTables.waitForMeshPool(timeoutMs);
}
