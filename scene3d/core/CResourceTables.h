#pragma once

#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/ResourceEntries.h"

#include "app/CPersistentBuffer.h"

#include <QMutex>
#include <QReadWriteLock>
#include <QWaitCondition>
#include <QtGui/qopengl.h>

#include <array>
#include <atomic>
#include <memory>

// Takes a lock for reading. When the lock was held by a writer for longer than 0.5 ms, writes the debug line
// "wait on locker" once; it never times out or gives up.
void lockForReadMeasured(QReadWriteLock& lock);

// One persistently mapped GPU buffer of the tables: immutable storage with the write, persistent and coherent
// flags, mapped once over its whole capacity. count is the number of elements in use: one more than the highest
// index written, or for appended buffers the elements appended so far. Counts never decrease.
struct SPersistentBuffer
{
    CPersistentBuffer storage;
    qint32 count = 0;

    void* mapped() const { return storage.pointer; }
    GLuint buffer() const { return storage.buffer; }
    quint32 capacity() const { return quint32(storage.byteSize); }
};

// What a reader sees of an SPersistentBuffer at one moment: its mapping, name, capacity and count, without owning
// the buffer.
struct SPersistentBufferView
{
    void* pointer = nullptr;
    GLuint name = 0;
    quint32 byteSize = 0;
    qint32 count = 0;

    void* mapped() const { return pointer; }
    GLuint buffer() const { return name; }
    quint32 capacity() const { return byteSize; }
};

// Holds one table entry's write lock for as long as it lives (movable, not copyable). An invalid lock (a
// refused index) holds nothing.
template <typename Entry>
class TEntryWriteLock
{
public:
    TEntryWriteLock() = default;
    TEntryWriteLock(Entry* entry, QReadWriteLock* lock) : m_entry(entry), m_lock(lock) { m_lock->lockForWrite(); }
    TEntryWriteLock(TEntryWriteLock&& other) noexcept : m_entry(other.m_entry), m_lock(other.m_lock)
    {
        other.m_entry = nullptr;
        other.m_lock = nullptr;
    }
    TEntryWriteLock& operator=(TEntryWriteLock&& other) noexcept
    {
        if (this != &other) {
            unlock();
            std::swap(m_entry, other.m_entry);
            std::swap(m_lock, other.m_lock);
        }
        return *this;
    }
    TEntryWriteLock(const TEntryWriteLock&) = delete;
    TEntryWriteLock& operator=(const TEntryWriteLock&) = delete;
    ~TEntryWriteLock() { unlock(); }

    bool isValid() const { return m_entry != nullptr; }
    Entry& entry() const { return *m_entry; }
    void unlock()
    {
        if (m_lock)
            m_lock->unlock();
        m_lock = nullptr;
        m_entry = nullptr;
    }

private:
    Entry* m_entry = nullptr;
    QReadWriteLock* m_lock = nullptr;
};

// The resources that object and tile answers bring, shared by the resource thread (which fills them and the GPU
// buffers) and the GUI thread (which reads and binds them): four fixed tables, each entry with its own
// non-recursive read-write lock, and the persistently mapped GPU buffers with one lock each.
//
// Entries are written under their write lock and only then marked loaded; a loaded entry is never written again.
// Lock order: an entry's lock first, then at most one buffer lock inside it; readers hold one lock at a time.
//
// Indices arrive from peers: every accessor checks its index against its table. A reader of an index outside
// its table gets the entry's initial value (the first such read of each table is logged); a writer gets an
// invalid lock, with one log line per refused item.
//
// One instance exists for the process (resourceTables(), built before main); tests may make their own. One scene
// at a time uses it: its GPU buffers live from the start of the scene's resource thread to its end.
class CResourceTables
{
public:
    static constexpr int kMaterialSlots = 512;
    static constexpr int kMeshes = 16384;
    static constexpr int kLights = 819;
    static constexpr int kObjectTypes = 65536; // every 16-bit type id
    static constexpr int kStochasticMaterials = 256;
    static constexpr int kPoolVertices = 1048576;
    static constexpr int kPoolTriangles = 1048576;
    // The pool stores 32-bit indices relative to a mesh's first vertex, so meshes of any vertex count draw
    // correctly; every pass that draws from the pool uses this type.
    using PoolIndex = quint32;
    static constexpr GLenum kPoolIndexType = GL_UNSIGNED_INT;
    // How long waitForMeshPool waits by default.
    static constexpr int kMeshPoolWaitMs = 10000;

    CResourceTables();
    ~CResourceTables();
    CResourceTables(const CResourceTables&) = delete;
    CResourceTables& operator=(const CResourceTables&) = delete;

    // Read accessors (any thread): a copy of the entry, taken under its read lock. Material slots and light
    // indices are taken modulo 65536 first, object type ids always. Model, mesh and light reads measure the wait.
    SModelEntry readModelEntry(int index);
    SMeshEntry readMeshEntry(int index);
    SLightEntry readLightEntry(int index);
    STileResourceEntry readTileResourceEntry(int typeId);

    // Write access (resource thread): the entry's write lock, or an invalid lock (logged) for an index outside
    // the table. A light index of 819 or more logs "cannot add new Light".
    TEntryWriteLock<SMeshEntry> lockMeshForWrite(int index);
    TEntryWriteLock<SLightEntry> lockLightForWrite(int index);
    TEntryWriteLock<STileResourceEntry> lockTileResourceForWrite(int typeId);

    // GPU records (resource thread). Each takes its buffer's write lock, copies the record into the mapping and
    // raises the buffer's count; false (logged) when the index is outside the buffer or the buffer does not
    // exist yet.
    bool writeMaterialRecord(int slot, const Material& record);
    // A copy of a material record as the GPU reads it (any thread, under the buffer's read lock): a slot the buffer
    // does not hold, or one past the records written, reads as a zero record.
    Material readMaterialRecord(int slot);
    bool writeLightRecord(int index, const Light& record);
    // Appends a stochastic material and returns its index, or -1 once the 256 records are used (logged once).
    int appendStochasticMaterial(const StochasticMaterial& record);

    // One mesh for the pool: positions and normals (3 floats a vertex), texture coordinates (2 floats a
    // vertex), triangles (3 indices relative to the mesh's first vertex).
    struct SMeshData
    {
        BBox box;
        const float* positions = nullptr;
        const float* normals = nullptr;
        const float* texCoords = nullptr;
        const PoolIndex* triangles = nullptr;
        int vertexCount = 0;
        int triangleCount = 0;
    };
    // Under the mesh-pool lock: when the mesh fits, writes its box at meshIndex of the box buffer, appends its
    // arrays and gives its base vertex and first index; otherwise logs "cannot add new Cache" and stores
    // nothing.
    bool appendMesh(int meshIndex, const SMeshData& mesh, qint32* baseVertex, qint32* firstIndex);

    // Vertices and triangles the mesh pool is made with (each 1 to the product's kPoolVertices / kPoolTriangles,
    // others clamped); a pool already made keeps its size. A full pool takes no more meshes (see appendMesh).
    void setMeshPoolCapacity(int vertices, int triangles);
    int meshPoolVertexCapacity();
    int meshPoolTriangleCapacity();

    // Creates the GPU buffers in the current context (the resource thread's, when it starts): the material and
    // stochastic buffers while they have no capacity, the light buffer and the mesh pool when they do not
    // exist yet. Returns false when a buffer could not be made (logged); the mesh pool then counts as failed.
    bool createGpuBuffers();
    // Unmaps and deletes the material and stochastic buffers and zeroes their records.
    void releaseMaterialBuffers();
    // The end of a scene's resource thread (its context current when it still has one): every GPU buffer is
    // unmapped and deleted, every entry goes back to its initial value, the mesh pool counts as neither created
    // nor failed. The GL objects belong to that scene's share group and die with it, so the next scene's resource
    // thread makes them again and its peers' resources are loaded anew.
    void releaseSceneResources();

    // Bind accessors (GUI thread, the view's context current): bind [0, count x record size) of a buffer, or
    // nothing while its count is 0.
    void bindModelBuffer();          // materials, uniform binding 9
    void bindMaterialBuffer();       // stochastic materials, storage binding 31
    void bindLightBuffer();          // lights, uniform binding 8
    void bindMeshDescriptorBuffer(); // mesh boxes, storage binding 10

    // GL names of the pool's arrays, read under the mesh-pool lock.
    GLuint meshPoolPositionBuffer();
    GLuint meshPoolNormalBuffer();
    GLuint meshPoolTexCoordBuffer();
    GLuint meshPoolIndexBuffer();

    // Waits until the resource thread has created the mesh pool. Returns false, with a log line, when the
    // pool's creation failed or was reported as impossible, or when timeoutMs pass first.
    bool waitForMeshPool(int timeoutMs = kMeshPoolWaitMs);
    // The resource thread could not make its context: the pool will never exist; waiters return at once.
    void reportMeshPoolFailure();

    // Snapshots of the buffer records (for tests and diagnostics).
    SPersistentBufferView materialBuffer();
    SPersistentBufferView stochasticBuffer();
    SPersistentBufferView lightBuffer();
    SPersistentBufferView boxBuffer();
    int poolVerticesUsed();
    int poolTrianglesUsed();

private:
    friend class CModelSlotWriter;

    struct SMeshPool
    {
        SPersistentBuffer boxes;
        SPersistentBuffer positions;
        SPersistentBuffer normals;
        SPersistentBuffer texCoords;
        SPersistentBuffer indices;
        bool created = false;
        bool failed = false;
    };

    void logBadRead(int table, int index);
    template <typename Entry, size_t N>
    Entry readMeasured(int table, int index, std::array<Entry, N>& entries, std::array<QReadWriteLock, N>& locks);
    SPersistentBufferView snapshot(QReadWriteLock& lock, const SPersistentBuffer& buffer);
    void bindRange(QReadWriteLock& lock, const SPersistentBuffer& buffer, GLenum target, GLuint binding,
                   int recordSize);
    GLuint poolName(const SPersistentBuffer& buffer, bool measured);

    std::array<SModelEntry, kMaterialSlots> m_models;
    std::array<QReadWriteLock, kMaterialSlots> m_modelLocks;
    std::array<SMeshEntry, kMeshes> m_meshes;
    std::array<QReadWriteLock, kMeshes> m_meshLocks;
    std::array<SLightEntry, kLights> m_lights;
    std::array<QReadWriteLock, kLights> m_lightLocks;
    std::unique_ptr<STileResourceEntry[]> m_types;
    std::unique_ptr<QReadWriteLock[]> m_typeLocks;

    SPersistentBuffer m_materialBuffer;
    QReadWriteLock m_materialBufferLock;
    SPersistentBuffer m_stochasticBuffer;
    QReadWriteLock m_stochasticBufferLock;
    SPersistentBuffer m_lightBuffer;
    QReadWriteLock m_lightBufferLock;
    SMeshPool m_pool;
    int m_poolVertices = kPoolVertices;
    int m_poolTriangles = kPoolTriangles;
    QReadWriteLock m_poolLock;
    QMutex m_poolStateMutex;
    QWaitCondition m_poolStateChanged;

    std::atomic<bool> m_badReadLogged[4] = {false, false, false, false};
    std::atomic<bool> m_stochasticFullLogged{false};
};

// Writes one model's materials into consecutive material slots first, first + 1, ... while holding the first
// slot's write lock for the whole conversion, and marks the first slot loaded only once all slots are written:
// a reader of the first slot sees either nothing or the complete model.
class CModelSlotWriter
{
public:
    CModelSlotWriter(CResourceTables& tables, int firstSlot);
    ~CModelSlotWriter(); // releases the first slot, still not loaded, when finish() was not called
    CModelSlotWriter(const CModelSlotWriter&) = delete;
    CModelSlotWriter& operator=(const CModelSlotWriter&) = delete;

    // True when the model must be skipped: the first slot is outside the table (logged) or already loaded.
    bool skip() const { return m_skip; }
    // True when materialCount slots fit from the first slot on; otherwise logs once and the model is skipped.
    bool reserve(int materialCount);
    // Material i of the model: its GPU record at slot first + i, then the slot's entry (not loaded).
    bool writeMaterial(int i, const Material& record, const SModelEntry& entry);
    // The first slot gets the textures of all of the model's materials and is marked loaded.
    void finish();

private:
    CResourceTables& m_tables;
    int m_first = 0;
    int m_count = 0;
    bool m_skip = true;
    bool m_finished = false;
    QList<STextureItem> m_allTextures;
    TEntryWriteLock<SModelEntry> m_firstLock;
};

// The process-wide tables.
CResourceTables& resourceTables();

// The accessors of the process-wide tables.
SModelEntry readModelEntry(int index);
SMeshEntry readMeshEntry(int index);
SLightEntry readLightEntry(int index);
STileResourceEntry readTileResourceEntry(int typeId);
void bindModelBuffer();
void bindMaterialBuffer();
void bindLightBuffer();
void bindMeshDescriptorBuffer();
GLuint meshPoolPositionBuffer();
GLuint meshPoolNormalBuffer();
GLuint meshPoolTexCoordBuffer();
GLuint meshPoolIndexBuffer();
bool waitForMeshPool(int timeoutMs = CResourceTables::kMeshPoolWaitMs);
