// GL objects that own themselves: dropped on any thread, deleted only where a context that may delete them is
// current, and handed between threads.

#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <thread>
#include <vector>

namespace
{
// Drops the object on a plain thread that never has a context.
template <typename Object>
void dropWithoutContext(Object&& object)
{
    std::thread([moved = std::move(object)]() mutable {
        EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
        moved.reset();
    }).join();
}
} // namespace

class GLObjects : public GLTest
{};

TEST_F(GLObjects, AWorkerBufferDroppedWithoutAContextIsFreedAtTheNextCollection)
{
    GLTestWorker worker(glContext()->context());
    ASSERT_TRUE(worker.isValid());
    GLBuffer buffer;
    ASSERT_TRUE(worker.run([&]() {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        buffer = GLBuffer::create();
        const char bytes[4] = {1, 2, 3, 4};
        f->glNamedBufferStorage(buffer, 4, bytes, 0);
        f->glFinish();
    }));
    const GLuint name = buffer;
    ASSERT_NE(name, 0u);
    EXPECT_TRUE(gl()->glIsBuffer(name)) << "shared with the GUI context";

    const SGLObjectCounts before = glObjectCounts();
    glContext()->doneCurrent();
    dropWithoutContext(std::move(buffer));
    glContext()->makeCurrent();
    EXPECT_FALSE(buffer.isValid());
    EXPECT_TRUE(gl()->glIsBuffer(name)) << "nothing may be deleted without a context";
    EXPECT_EQ(glObjectCounts().queued, before.queued + 1);
    EXPECT_EQ(glObjectCounts().live, before.live - 1);

    EXPECT_EQ(collectGLGarbage(), 1);
    EXPECT_FALSE(gl()->glIsBuffer(name));
    EXPECT_EQ(glObjectCounts().queued, 0);
    EXPECT_EQ(collectGLGarbage(), 0);
    expectNoGLError("collected worker buffer");
}

// A vertex array lives in the context that made it: dropping it where another context of the group is current
// leaves it for its own context, while a shared buffer goes at once.
TEST_F(GLObjects, ContainersWaitForTheirOwnContextSharedObjectsGoAtOnce)
{
    GLTestWorker worker(glContext()->context());
    ASSERT_TRUE(worker.isValid());
    GLVertexArray vao = GLVertexArray::create();
    GLBuffer buffer = GLBuffer::create();
    GLTexture texture = GLTexture::create(GL_TEXTURE_2D);
    const GLuint vaoName = vao;
    const GLuint bufferName = buffer;
    const GLuint textureName = texture;
    ASSERT_TRUE(vaoName && bufferName && textureName);
    GLuint workerVao = 0;
    ASSERT_TRUE(worker.run([&]() {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        GLVertexArray own = GLVertexArray::create(); // the worker's own container, dropped at once here
        workerVao = own;
        vao.reset();
        buffer.reset();
        texture.reset();
        EXPECT_FALSE(f->glIsBuffer(bufferName));
        EXPECT_FALSE(f->glIsTexture(textureName));
        EXPECT_EQ(collectGLGarbage(), 0) << "the GUI context's vertex array is not the worker's to delete";
    }));
    EXPECT_NE(workerVao, 0u);
    EXPECT_FALSE(gl()->glIsBuffer(bufferName));
    EXPECT_FALSE(gl()->glIsTexture(textureName));
    EXPECT_TRUE(gl()->glIsVertexArray(vaoName));
    EXPECT_EQ(collectGLGarbage(), 1);
    EXPECT_FALSE(gl()->glIsVertexArray(vaoName));
    expectNoGLError("containers");
}

TEST_F(GLObjects, AFenceTravelsBetweenThreadsAsAPointer)
{
    GLTestWorker worker(glContext()->context());
    ASSERT_TRUE(worker.isValid());
    void* handed = nullptr;
    ASSERT_TRUE(worker.run([&]() {
        GLFence fence = GLFence::insert();
        ASSERT_TRUE(fence.isValid());
        handed = fence.release();
        EXPECT_FALSE(fence.isValid());
    }));
    ASSERT_NE(handed, nullptr);
    GLFence fence = GLFence::adopt(handed);
    EXPECT_NE(fence.clientWait(1000000000ull), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    EXPECT_TRUE(fence.isSignalled());
    EXPECT_TRUE(gl()->glIsSync(fence));
    fence.reset();
    EXPECT_FALSE(gl()->glIsSync(static_cast<GLsync>(handed)));
    EXPECT_TRUE(GLFence().isSignalled()) << "an empty fence has nothing to wait for";
    expectNoGLError("fence hand-over");
}

TEST_F(GLObjects, OwnershipMovesIsHandedBackAndUnreleasedObjectsAreReported)
{
    const int live = glObjectCounts().live;
    GLTexture a = GLTexture::create(GL_TEXTURE_2D);
    GLTexture b = GLTexture::create(GL_TEXTURE_2D);
    const GLuint first = a;
    const GLuint second = b;
    EXPECT_EQ(glObjectCounts().live, live + 2);

    a = std::move(b); // the first texture is dropped, the second changes owner
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(a.id(), second);
    EXPECT_FALSE(gl()->glIsTexture(first));
    EXPECT_EQ(glObjectCounts().live, live + 1);

    LogCapture log;
    EXPECT_EQ(reportUnreleasedGLObjects(), live + 1);
    EXPECT_TRUE(log.contains(QStringLiteral("GL objects never released (share group): ")));
    EXPECT_TRUE(log.contains(QStringLiteral("textures")));

    const GLuint handed = a.release(); // the caller deletes it now
    EXPECT_EQ(handed, second);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(glObjectCounts().live, live);
    EXPECT_TRUE(gl()->glIsTexture(handed));
    GLTexture::adopt(handed).reset();
    EXPECT_FALSE(gl()->glIsTexture(handed));
    expectNoGLError("ownership");
}

// A view shows one layer of an array as a texture of its own, keeps the storage after the array is dropped and is
// deleted when it is dropped itself.
TEST_F(GLObjects, ATextureViewShowsItsLayerAndOutlivesItsOriginal)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int live = glObjectCounts().live;
    GLTexture array = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(array, 1, GL_RGBA8, 2, 2, 3);
    for (int layer = 0; layer < 3; ++layer) {
        const std::vector<quint32> texels(4, 0xFF000000u | quint32(10 * (layer + 1)));
        f->glTextureSubImage3D(array, 0, 0, 0, layer, 2, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }
    GLTexture view = GLTexture::createView(GL_TEXTURE_2D, array, GL_RGBA8, 0, 1, 1, 1);
    ASSERT_TRUE(view.isValid());
    EXPECT_NE(view.id(), array.id());
    EXPECT_EQ(glObjectCounts().live, live + 2);
    GLint immutable = 0;
    f->glGetTextureParameteriv(view, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
    EXPECT_EQ(immutable, GL_TRUE);

    array.reset();
    std::vector<quint32> read(4, 0u);
    f->glGetTextureImage(view, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(read.size() * 4), read.data());
    EXPECT_EQ(read, std::vector<quint32>(4, 0xFF000014u)) << "the middle layer, still there without the array";

    const GLuint name = view;
    view.reset();
    EXPECT_FALSE(f->glIsTexture(name));
    EXPECT_EQ(glObjectCounts().live, live);
    expectNoGLError("texture view");
}

VIEWER_GL_TEST_MAIN()
