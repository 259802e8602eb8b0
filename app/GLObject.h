#pragma once

#include <QtGui/qopengl.h>

#include <memory>

// GL objects that own themselves.
//
// Each wrapper holds one GL name and deletes it when it is dropped (destroyed, reset or assigned over). Dropping
// never deletes under a foreign context: where a context that may delete the name is current on the dropping
// thread the name goes at once, otherwise it is queued and deleted by the next collectGLGarbage() made with such a
// context current (the view's paint, a worker's next GL slot; CWorkerContext::makeCurrent does it). A wrapper may
// be dropped on any thread, with or without a context.
//
// Who may delete a name: buffers, textures, renderbuffers, programs, shaders and fences are shared, so any context
// of the share group they were made in. Vertex arrays, framebuffers and queries are containers that live in one
// context only, so that context.
//
// Wrappers are move-only. A wrapper is made on a thread whose context is current (create() or adopt()); an empty
// wrapper (name 0) owns nothing. release() hands the name back to the caller and the wrapper forgets it.
// Debug builds log, when a share group ends, how many of its objects were never dropped.

class QOpenGLContext;

enum class GLObjectKind
{
    Buffer,
    Texture,
    VertexArray,
    Framebuffer,
    Renderbuffer,
    Query,
    Program,
    Shader,
    Fence,
    Count
};

namespace globject
{
class Owner; // the deletion queue of one share group or one context

// Whether names of this kind belong to one context instead of the share group.
constexpr bool isContainer(GLObjectKind kind)
{
    return kind == GLObjectKind::VertexArray || kind == GLObjectKind::Framebuffer || kind == GLObjectKind::Query;
}

// The owner for a new object of the kind on the current context; null (logged) without a current context.
std::shared_ptr<Owner> ownerForCurrentContext(GLObjectKind kind);
// Deletes the name now when a context that may delete it is current on this thread, else queues it for the
// owner. Safe on any thread. name is a GLuint, or a GLsync for fences.
void drop(const std::shared_ptr<Owner>& owner, GLObjectKind kind, quintptr name);
// The caller takes the name over: the owner stops counting it as live.
void forget(const std::shared_ptr<Owner>& owner, GLObjectKind kind);
// Names made by the current context's functions for one object of the kind (0 on failure). target is the texture
// target for textures, the query target for queries, the shader type for shaders; unused otherwise.
GLuint createName(GLObjectKind kind, GLenum target);
// A fresh texture name made a view of original (see GLTexture::createView); 0 without a 4.5 context.
GLuint createTextureView(GLenum target, GLuint original, GLenum internalFormat, GLuint minLevel, GLuint numLevels,
                         GLuint minLayer, GLuint numLayers);
} // namespace globject

// Deletes the names queued for the current context and its share group. Call it where such a context has just been
// made current; does nothing without a current context. Returns the number of names deleted.
int collectGLGarbage();

// Objects of the current context's share group (and of the context itself) that are alive, that is made and not
// yet dropped or released, and names queued but not yet deleted. For tests and leak reports.
struct SGLObjectCounts
{
    int live = 0;
    int queued = 0;
};
SGLObjectCounts glObjectCounts();

// Logs one line per kind of the current share group's live objects ("GL objects never released: ...") and returns
// their number. Debug builds call it by themselves when a share group ends.
int reportUnreleasedGLObjects();

template <GLObjectKind Kind, typename Derived>
class GLName
{
public:
    GLName() = default;
    ~GLName() { reset(); }
    GLName(const GLName&) = delete;
    GLName& operator=(const GLName&) = delete;
    GLName(GLName&& other) noexcept : m_name(other.m_name), m_owner(std::move(other.m_owner)) { other.m_name = 0; }
    GLName& operator=(GLName&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_name = other.m_name;
            m_owner = std::move(other.m_owner);
            other.m_name = 0;
        }
        return *this;
    }

    // Takes over a name made on the current context. Adopting 0 gives an empty wrapper.
    static Derived adopt(GLuint name)
    {
        Derived result;
        if (name != 0) {
            result.m_owner = globject::ownerForCurrentContext(Kind);
            result.m_name = name;
        }
        return result;
    }

    GLuint id() const { return m_name; }
    // The name, so that a wrapper stands wherever GL takes one.
    operator GLuint() const { return m_name; }
    bool isValid() const { return m_name != 0; }

    // Drops the name (see above) and leaves the wrapper empty.
    void reset()
    {
        if (m_name != 0)
            globject::drop(m_owner, Kind, m_name);
        m_name = 0;
        m_owner.reset();
    }
    // Hands the name to the caller, who deletes it; the wrapper is empty afterwards.
    GLuint release()
    {
        const GLuint name = m_name;
        if (name != 0)
            globject::forget(m_owner, Kind);
        m_name = 0;
        m_owner.reset();
        return name;
    }

protected:
    static Derived createWith(GLenum target) { return adopt(globject::createName(Kind, target)); }

private:
    GLuint m_name = 0;
    std::shared_ptr<globject::Owner> m_owner;
};

class GLBuffer : public GLName<GLObjectKind::Buffer, GLBuffer>
{
public:
    static GLBuffer create() { return createWith(0); } // glCreateBuffers
};

class GLTexture : public GLName<GLObjectKind::Texture, GLTexture>
{
public:
    static GLTexture create(GLenum target) { return createWith(target); } // glCreateTextures
    // A view of levels and layers of another texture's immutable storage (glTextureView on a name that was never
    // bound). The view holds the storage alive: the original may be dropped before it.
    static GLTexture createView(GLenum target, GLuint original, GLenum internalFormat, GLuint minLevel,
                                GLuint numLevels, GLuint minLayer, GLuint numLayers)
    {
        return adopt(
            globject::createTextureView(target, original, internalFormat, minLevel, numLevels, minLayer, numLayers));
    }
};

class GLVertexArray : public GLName<GLObjectKind::VertexArray, GLVertexArray>
{
public:
    static GLVertexArray create() { return createWith(0); } // glCreateVertexArrays
};

class GLFramebuffer : public GLName<GLObjectKind::Framebuffer, GLFramebuffer>
{
public:
    static GLFramebuffer create() { return createWith(0); } // glCreateFramebuffers
};

class GLRenderbuffer : public GLName<GLObjectKind::Renderbuffer, GLRenderbuffer>
{
public:
    static GLRenderbuffer create() { return createWith(0); } // glCreateRenderbuffers
};

class GLQuery : public GLName<GLObjectKind::Query, GLQuery>
{
public:
    static GLQuery create(GLenum target) { return createWith(target); } // glCreateQueries
};

class GLProgram : public GLName<GLObjectKind::Program, GLProgram>
{
public:
    static GLProgram create() { return createWith(0); } // glCreateProgram
};

class GLShader : public GLName<GLObjectKind::Shader, GLShader>
{
public:
    static GLShader create(GLenum type) { return createWith(type); } // glCreateShader
};

// An owning sync object. It can travel between threads as a void* (release() on one side, adopt() on the other);
// the receiving side owns it from then on.
class GLFence
{
public:
    GLFence() = default;
    ~GLFence() { reset(); }
    GLFence(const GLFence&) = delete;
    GLFence& operator=(const GLFence&) = delete;
    GLFence(GLFence&& other) noexcept;
    GLFence& operator=(GLFence&& other) noexcept;

    // A GPU-commands-complete fence on the current context; flush sends it to the GPU at once (needed before
    // another context waits for it). Empty without a current context.
    static GLFence insert(bool flush = true);
    // Takes over a sync object made in the current context's share group (as handed over by release()).
    static GLFence adopt(void* sync);

    GLsync get() const { return m_sync; }
    operator GLsync() const { return m_sync; }
    bool isValid() const { return m_sync != nullptr; }
    // glClientWaitSync with the timeout in nanoseconds (0 polls), flushing first when asked; an empty fence counts
    // as signalled (GL_ALREADY_SIGNALED).
    GLenum clientWait(quint64 timeoutNs, bool flush = false) const;
    // True when the fence has passed (a zero-timeout poll).
    bool isSignalled() const;

    void reset();
    // Hands the sync object over as void*; the fence is empty afterwards.
    void* release();

private:
    GLsync m_sync = nullptr;
    std::shared_ptr<globject::Owner> m_owner;
};
