/*
 * Tracks ownership of GL names so that a wrapper can be dropped on a thread that may not delete
 * its name. Each share group and each context gets an Owner on first use, kept in a process-wide
 * registry; wrappers hold it by shared_ptr. A new object is counted on its Owner, and a drop
 * either deletes the name at once or queues it there. collectGLGarbage() later empties the queues
 * that the current context may serve. When a group or context ends, its Owner leaves the registry
 * and is marked dead, and later drops only lower its count.
 */
#include "app/GLObject.h"

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPointer>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

namespace globject
{
namespace
{
constexpr int kKindCount = static_cast<int>(GLObjectKind::Count);

// Indexed by the numeric value of GLObjectKind, so the order must match the enum: index 2 is
// VertexArray and reads "vertex arrays". A new kind needs its name at the same position, because a
// short list would leave a null pointer at the end.
const char* const kKindNames[kKindCount] = {"buffers", "textures", "vertex arrays", "framebuffers", "renderbuffers",
                                            "queries", "programs", "shaders",       "fences"};

// The caller must have a context current that may delete the name; nothing here checks it.
void deleteName(QOpenGLExtraFunctions* f, GLObjectKind kind, quintptr name)
{
    GLuint id = static_cast<GLuint>(name);
    switch (kind) {
    case GLObjectKind::Buffer:
        f->glDeleteBuffers(1, &id);
        break;
    case GLObjectKind::Texture:
        f->glDeleteTextures(1, &id);
        break;
    case GLObjectKind::VertexArray:
        f->glDeleteVertexArrays(1, &id);
        break;
    case GLObjectKind::Framebuffer:
        f->glDeleteFramebuffers(1, &id);
        break;
    case GLObjectKind::Renderbuffer:
        f->glDeleteRenderbuffers(1, &id);
        break;
    case GLObjectKind::Query:
        f->glDeleteQueries(1, &id);
        break;
    case GLObjectKind::Program:
        f->glDeleteProgram(id);
        break;
    case GLObjectKind::Shader:
        f->glDeleteShader(id);
        break;
    // The one kind whose name is a pointer, so it is rebuilt from the full quintptr; id may have
    // lost its upper half.
    case GLObjectKind::Fence:
        f->glDeleteSync(reinterpret_cast<GLsync>(name));
        break;
    case GLObjectKind::Count:
        break;
    }
}
} // namespace

// The deletion queue of one share group (shared kinds) or of one context (containers). It outlives its group or
// context as long as wrappers refer to it; once the group or context is gone it is dead and drops names unseen
// (GL deleted them with the context).
class Owner
{
public:
    Owner(QOpenGLContextGroup* group, QOpenGLContext* context) : group(group), context(context) {}

    // Only compared by address, never dereferenced, so an Owner may outlive the group.
    QOpenGLContextGroup* const group;
    QOpenGLContext* const context; // null for a share group's owner

    // Guards alive and pending together: drop() tests alive under the same lock under which die()
    // clears the queue, so no name can enter a dead queue. The live counters are atomic and do
    // without it.
    QMutex mutex;
    bool alive = true;
    std::vector<std::pair<GLObjectKind, quintptr>> pending;
    // One counter per kind, raised by ownerForCurrentContext() and lowered by drop() or forget().
    // A queued name is no longer counted here.
    std::array<std::atomic<int>, kKindCount> live{};

    // Whether the context current on this thread may delete this owner's names.
    bool deletableHere(QOpenGLContext* current) const
    {
        if (!current)
            return false;
        // A container needs exactly its own context; a shared name accepts any context of the
        // group.
        return context ? current == context : current->shareGroup() == group;
    }

    // Marks the owner dead; false when it was dead already.
    bool die()
    {
        // A context can announce its end twice, through aboutToBeDestroyed and destroyed.
        // Returning the former state lets the caller report only the first time.
        QMutexLocker lock(&mutex);
        const bool wasAlive = alive;
        alive = false;
        pending.clear();
        return wasAlive;
    }

    // The counters are read one after another, so the sum is no exact snapshot while other threads
    // make or drop objects.
    int liveTotal() const
    {
        int total = 0;
        for (const std::atomic<int>& n : live)
            total += n.load();
        return total;
    }

    // Kinds with a zero count are left out: 3 buffers and 1 fence give "3 buffers, 1 fences".
    QString liveText() const
    {
        QStringList parts;
        for (int k = 0; k < kKindCount; ++k)
            if (const int n = live[size_t(k)].load())
                parts << QStringLiteral("%1 %2").arg(n).arg(QLatin1String(kKindNames[k]));
        return parts.join(QStringLiteral(", "));
    }
};

namespace
{
// Owners by share group and by context. An owner leaves the table when its group or context is destroyed.
struct Registry
{
    // Guards the table only. It is released before an Owner's own mutex is taken, so the two are
    // not held together and cannot deadlock.
    QMutex mutex;
    QHash<QObject*, std::shared_ptr<Owner>> owners;
};

Registry& registry()
{
    static Registry* instance = new Registry; // never destroyed: wrappers may drop during static destruction
    return *instance;
}

void reportUnreleased(const Owner& owner, const char* where)
{
    if (owner.liveTotal() > 0)
        qWarning().noquote()
            << QStringLiteral("GL objects never released (%1): %2").arg(QLatin1String(where), owner.liveText());
}

// Finds or makes the Owner in one locked step, so two threads asking for the same key get the same
// one. The slot reference points into the hash and is valid only while the lock keeps others from
// inserting or erasing.
std::shared_ptr<Owner> ownerOf(QObject* key, QOpenGLContextGroup* group, QOpenGLContext* context)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    std::shared_ptr<Owner>& slot = r.owners[key];
    if (slot)
        return slot;
    slot = std::make_shared<Owner>(group, context);
    // The connections hold a weak reference, so they do not prolong the Owner's life; the table
    // and the wrappers do that.
    std::weak_ptr<Owner> weak = slot;
    auto end = [key, weak]() {
        // Keeps the Owner alive through die() and the report, even if the table held the last
        // other reference.
        std::shared_ptr<Owner> owner = weak.lock();
        {
            Registry& reg = registry();
            QMutexLocker registryLock(&reg.mutex);
            const auto it = reg.owners.constFind(key);
            // The key is a bare address that may already stand for a newer Owner, so the entry
            // goes only if it is still this one.
            if (it != reg.owners.constEnd() && it.value() == owner)
                reg.owners.erase(it);
        }
        if (owner && owner->die()) {
#ifndef NDEBUG
            reportUnreleased(*owner, owner->context ? "context" : "share group");
#endif
        }
    };
    // Without a receiver object the functor runs directly in the thread that emits the signal. For
    // a context the earlier signal normally does the work, and the later destroyed finds the Owner
    // dead already.
    if (context)
        QObject::connect(context, &QOpenGLContext::aboutToBeDestroyed, end);
    QObject::connect(key, &QObject::destroyed, end);
    return slot;
}

QOpenGLExtraFunctions* currentExtraFunctions(QOpenGLContext* current)
{
    return current ? current->extraFunctions() : nullptr;
}

// Swaps the queue out under the lock, so the GL deletions run without it and other threads can go
// on queueing. A null owner gives an empty list.
std::vector<std::pair<GLObjectKind, quintptr>> takePending(const std::shared_ptr<Owner>& owner)
{
    std::vector<std::pair<GLObjectKind, quintptr>> taken;
    if (owner) {
        QMutexLocker lock(&owner->mutex);
        taken.swap(owner->pending);
    }
    return taken;
}

// Unlike ownerOf() this never adds an entry: an unknown key gives null, so collecting or counting
// leaves the table as it was.
std::shared_ptr<Owner> findOwner(QObject* key)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    return r.owners.value(key);
}
} // namespace

// Containers are filed under the context, other kinds under its share group. Each call counts one
// live object, so it must be matched by exactly one drop() or forget().
std::shared_ptr<Owner> ownerForCurrentContext(GLObjectKind kind)
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current) {
        qWarning() << "GL object made without a current context: it is never deleted";
        return nullptr;
    }
    std::shared_ptr<Owner> owner = isContainer(kind) ? ownerOf(current, current->shareGroup(), current)
                                                     : ownerOf(current->shareGroup(), current->shareGroup(), nullptr);
    ++owner->live[size_t(kind)];
    return owner;
}

void drop(const std::shared_ptr<Owner>& owner, GLObjectKind kind, quintptr name)
{
    if (!owner || name == 0)
        return;
    // Lowered before the choice below, because the object stops being live whether its name is
    // deleted now or queued.
    --owner->live[size_t(kind)];
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (owner->deletableHere(current)) {
        if (QOpenGLExtraFunctions* f = currentExtraFunctions(current)) {
            deleteName(f, kind, name);
            return;
        }
    }
    QMutexLocker lock(&owner->mutex);
    // For a dead owner the name is discarded, since GL freed it with its context or group.
    if (owner->alive)
        owner->pending.emplace_back(kind, name);
}

void forget(const std::shared_ptr<Owner>& owner, GLObjectKind kind)
{
    if (owner)
        --owner->live[size_t(kind)];
}

// The glCreate* calls make the object itself and not just a name, so the result can go straight to
// the glNamed* and glTexture* functions without being bound first.
GLuint createName(GLObjectKind kind, GLenum target)
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    auto* f = current ? current->versionFunctions<QOpenGLFunctions_4_5_Compatibility>() : nullptr;
    if (!f) {
        qWarning() << "GL object cannot be made: no OpenGL 4.5 context is current";
        return 0;
    }
    GLuint name = 0;
    switch (kind) {
    case GLObjectKind::Buffer:
        f->glCreateBuffers(1, &name);
        break;
    case GLObjectKind::Texture:
        f->glCreateTextures(target, 1, &name);
        break;
    case GLObjectKind::VertexArray:
        f->glCreateVertexArrays(1, &name);
        break;
    case GLObjectKind::Framebuffer:
        f->glCreateFramebuffers(1, &name);
        break;
    case GLObjectKind::Renderbuffer:
        f->glCreateRenderbuffers(1, &name);
        break;
    case GLObjectKind::Query:
        f->glCreateQueries(target, 1, &name);
        break;
    case GLObjectKind::Program:
        name = f->glCreateProgram();
        break;
    case GLObjectKind::Shader:
        name = f->glCreateShader(target);
        break;
    // Fences have no GLuint name and come from GLFence::insert(), so asking for one here gives 0.
    case GLObjectKind::Fence:
    case GLObjectKind::Count:
        break;
    }
    return name;
}

// Takes its name from glGenTextures, unlike createName(): glCreateTextures would fix a target at
// once, and glTextureView refuses such a name.
GLuint createTextureView(GLenum target, GLuint original, GLenum internalFormat, GLuint minLevel, GLuint numLevels,
                         GLuint minLayer, GLuint numLayers)
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    auto* f = current ? current->versionFunctions<QOpenGLFunctions_4_5_Compatibility>() : nullptr;
    if (!f) {
        qWarning() << "GL texture view cannot be made: no OpenGL 4.5 context is current";
        return 0;
    }
    GLuint view = 0;
    f->glGenTextures(1, &view); // a view needs a name that was never bound
    f->glTextureView(view, target, original, internalFormat, minLevel, numLevels, minLayer, numLayers);
    return view;
}
} // namespace globject

int collectGLGarbage()
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current)
        return 0;
    QOpenGLExtraFunctions* f = current->extraFunctions();
    int deleted = 0;
    // Serves the group's queue and then the context's own. Vertex arrays, framebuffers and queries
    // queued for a sibling context stay there until that context is current.
    for (QObject* key : {static_cast<QObject*>(current->shareGroup()), static_cast<QObject*>(current)}) {
        // The list is taken once per owner, so a name queued during the loop waits for the next
        // call.
        for (const auto& entry : globject::takePending(globject::findOwner(key))) {
            globject::deleteName(f, entry.first, entry.second);
            ++deleted;
        }
    }
    return deleted;
}

SGLObjectCounts glObjectCounts()
{
    SGLObjectCounts counts;
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current)
        return counts;
    for (QObject* key : {static_cast<QObject*>(current->shareGroup()), static_cast<QObject*>(current)}) {
        if (std::shared_ptr<globject::Owner> owner = globject::findOwner(key)) {
            counts.live += owner->liveTotal();
            QMutexLocker lock(&owner->mutex);
            counts.queued += int(owner->pending.size());
        }
    }
    return counts;
}

// Writes at most one line per owner, thus up to two, each listing its kinds. It only reads the
// counters, so nothing is deleted and it can be called repeatedly.
int reportUnreleasedGLObjects()
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current)
        return 0;
    int total = 0;
    for (QObject* key : {static_cast<QObject*>(current->shareGroup()), static_cast<QObject*>(current)}) {
        if (std::shared_ptr<globject::Owner> owner = globject::findOwner(key)) {
            globject::reportUnreleased(*owner, owner->context ? "context" : "share group");
            total += owner->liveTotal();
        }
    }
    return total;
}

// ---- GLFence ----

GLFence::GLFence(GLFence&& other) noexcept : m_sync(other.m_sync), m_owner(std::move(other.m_owner))
{
    other.m_sync = nullptr;
}

GLFence& GLFence::operator=(GLFence&& other) noexcept
{
    // Without this test a self-move would drop the very sync object it is meant to keep.
    if (this != &other) {
        reset();
        m_sync = other.m_sync;
        m_owner = std::move(other.m_owner);
        other.m_sync = nullptr;
    }
    return *this;
}

GLFence GLFence::insert(bool flush)
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current)
        return GLFence();
    QOpenGLExtraFunctions* f = current->extraFunctions();
    GLsync sync = f->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (flush)
        f->glFlush();
    return adopt(sync);
}

// The sync object is counted on the share group current at this call, so the receiving thread must
// have a context of the right group current. Null gives an empty fence and counts nothing.
GLFence GLFence::adopt(void* sync)
{
    GLFence fence;
    if (sync) {
        fence.m_sync = static_cast<GLsync>(sync);
        fence.m_owner = globject::ownerForCurrentContext(GLObjectKind::Fence);
    }
    return fence;
}

GLenum GLFence::clientWait(quint64 timeoutNs, bool flush) const
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    // Tested before the context, so an empty fence counts as signalled even on a thread without
    // one.
    if (!m_sync)
        return GL_ALREADY_SIGNALED;
    if (!current)
        return GL_WAIT_FAILED;
    return current->extraFunctions()->glClientWaitSync(m_sync, flush ? GL_SYNC_FLUSH_COMMANDS_BIT : 0, timeoutNs);
}

// A timeout and a failed wait both read as false. The poll does not flush, so a fence from
// insert(false) may stay unsignalled until something else flushes its context.
bool GLFence::isSignalled() const
{
    const GLenum result = clientWait(0);
    return result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
}

void GLFence::reset()
{
    if (m_sync)
        globject::drop(m_owner, GLObjectKind::Fence, reinterpret_cast<quintptr>(m_sync));
    m_sync = nullptr;
    m_owner.reset();
}

void* GLFence::release()
{
    void* sync = m_sync;
    // Must come before m_owner is cleared, because the count is lowered through it. A later
    // adopt() raises it again on the receiving side.
    if (sync)
        globject::forget(m_owner, GLObjectKind::Fence);
    m_sync = nullptr;
    m_owner.reset();
    return sync;
}
