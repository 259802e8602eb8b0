/*
 * Fills the calling thread's extension table from the current context and answers questions about
 * that context. A loader first asks whether the extension is offered and only then resolves its
 * functions; bindless textures, sparse buffers and sparse textures have a substitute for contexts
 * that do not offer them. Failures share one reporting path that keeps widgets off worker threads.
 * The drawing helper and the renderer and memory queries rely on the published function object, so
 * a context has to be current and its pair published before these functions are called.
 */
#include "app/GLExtensions.h"

#include "app/BindlessSubstitute.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/SGLExtensionTable.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGLWidget>
#include <QMessageBox>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSet>
#include <QThread>

#include <atomic>

namespace
{
// Blocks its caller until the user closes the box. The Russian text warns that the video adapter
// does not support the named OpenGL extension.
void showMissingExtensionBox(const QString& nameInMessage)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Предупреждение"),
                    QStringLiteral("Видеоадаптер не поддерживает расширение OpenGL ") + nameInMessage, QMessageBox::Ok);
    box.exec();
}

// The warning the user sees when an extension is missing (modal, no parent). A loader on another thread (a worker
// context) never opens a widget there: it logs, and the GUI thread shows the box, once per extension.
void showMissingExtension(const char* nameInMessage)
{
    QCoreApplication* app = QCoreApplication::instance();
    // On the GUI thread the box opens at once and nothing is remembered, so a second failed load
    // there shows it again.
    if (!app || QThread::currentThread() == app->thread()) {
        showMissingExtensionBox(QLatin1String(nameInMessage));
        return;
    }
    const QString name = QLatin1String(nameInMessage);
    qWarning().noquote() << QStringLiteral("OpenGL extension %1 is missing on a worker context").arg(name);
    static QMutex mutex;
    static QSet<QString> reported;
    {
        // The lock covers only the set, which all worker threads share, and is released before the
        // call is queued.
        QMutexLocker lock(&mutex);
        if (reported.contains(name))
            return;
        reported.insert(name);
    }
    // Queued, so the worker goes on without waiting for the user. The lambda holds its own copy of
    // the name because it runs later, on the application's thread.
    QMetaObject::invokeMethod(
        app, [name]() { showMissingExtensionBox(name); }, Qt::QueuedConnection);
}

bool hasExtension(const char* name)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context && context->hasExtension(QByteArray(name));
}

// Stores the address even when it is null, and reports whether one was found. Some platforms
// return an address for functions the context lacks, so an address alone proves nothing and
// callers check the extension first.
template <typename Entry>
bool resolve(Entry& entry, const char* name)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    entry = reinterpret_cast<Entry>(context ? context->getProcAddress(QByteArray(name)) : nullptr);
    return entry != nullptr;
}

// The table every loader writes into; a loader called without a published table gets a private one, so that it
// never writes through null.
SGLExtensionTable& targetTable()
{
    static thread_local SGLExtensionTable fallback;
    // Publish the context's table before loading: entry points written to the fallback cannot be
    // reached through currentGLExtensions().
    SGLExtensionTable* table = currentGLExtensions();
    return table ? *table : fallback;
}

bool succeed(const char* logText)
{
    qCDebug(lcStartupDiagnostics) << logText;
    return true;
}

// A substitute says once per process that the machine lacks the extension; each context and renderer loads it again,
// and those loads are silent.
bool succeedOnce(std::atomic<bool>& said, const char* logText)
{
    // exchange() returns the old value in one atomic step, so when two threads load at the same
    // moment only one of them logs.
    if (!said.exchange(true))
        qDebug() << logText;
    return true;
}
std::atomic<bool> gBindlessSubstituteSaid{false};
std::atomic<bool> gSparseBufferSubstituteSaid{false};
std::atomic<bool> gSparseTextureSubstituteSaid{false};
} // namespace

bool loadARBBindlessTexture()
{
    SGLExtensionTable& t = targetTable();
    if (hasExtension("GL_ARB_bindless_texture")) {
        bool ok = resolve(t.glGetTextureHandleARB, "glGetTextureHandleARB");
        // resolve() stands before "&& ok" so that it still runs after an earlier failure. With the
        // operands swapped, the first missing function would leave the later entries unresolved.
        ok = resolve(t.glMakeTextureHandleResidentARB, "glMakeTextureHandleResidentARB") && ok;
        ok = resolve(t.glMakeTextureHandleNonResidentARB, "glMakeTextureHandleNonResidentARB") && ok;
        ok = resolve(t.glIsTextureHandleResidentARB, "glIsTextureHandleResidentARB") && ok;
        ok = resolve(t.glGetImageHandleARB, "glGetImageHandleARB") && ok;
        ok = resolve(t.glMakeImageHandleResidentARB, "glMakeImageHandleResidentARB") && ok;
        ok = resolve(t.glMakeImageHandleNonResidentARB, "glMakeImageHandleNonResidentARB") && ok;
        resolve(t.glUniformHandleui64ARB, "glUniformHandleui64ARB"); // not required
        // An extension that is offered but lacks a required function goes on to the warning below;
        // the substitute is tried only when the extension is not offered at all.
        if (ok)
            return succeed("ARB_bindless_texture OK");
    } else if (bindless::installBindlessSubstitute()) {
        return succeedOnce(gBindlessSubstituteSaid,
                           "ARB_bindless_texture not offered: using the substitute texture pools");
    }
    showMissingExtension("ARB_bindless_textures");
    return false;
}

// There is no substitute here: a missing extension or any one missing function ends in the warning
// and false.
bool loadEXTDirectStateAccess()
{
    SGLExtensionTable& t = targetTable();
    if (hasExtension("GL_EXT_direct_state_access")) {
        bool ok = resolve(t.glTextureImage1DEXT, "glTextureImage1DEXT");
        ok = resolve(t.glTextureImage2DEXT, "glTextureImage2DEXT") && ok;
        ok = resolve(t.glTextureImage3DEXT, "glTextureImage3DEXT") && ok;
        if (ok)
            return succeed("GL_EXT_direct_state_access OK");
    }
    showMissingExtension("GL_EXT_direct_state_access");
    return false;
}

bool loadARBIndirectParameters()
{
    SGLExtensionTable& t = targetTable();
    if (hasExtension("GL_ARB_indirect_parameters")) {
        bool ok = resolve(t.glMultiDrawArraysIndirectCountARB, "glMultiDrawArraysIndirectCountARB");
        ok = resolve(t.glMultiDrawElementsIndirectCountARB, "glMultiDrawElementsIndirectCountARB") && ok;
        if (ok)
            return succeed("GL_ARB_indirect_parameters OK");
    }
    showMissingExtension("GL_ARB_indirect_parameters");
    return false;
}

// Nothing is resolved, because this extension adds built-in shader variables and no functions.
bool checkARBShaderDrawParameters()
{
    if (hasExtension("GL_ARB_shader_draw_parameters"))
        return succeed("GL_ARB_shader_draw_parameters OK");
    showMissingExtension("GL_ARB_shader_draw_parameters");
    return false;
}

bool loadARBSparseBuffer()
{
    SGLExtensionTable& t = targetTable();
    if (hasExtension("GL_ARB_sparse_buffer")) {
        bool ok = resolve(t.glBufferPageCommitmentARB, "glBufferPageCommitmentARB");
        // This form takes the buffer's name, while the one above works on the buffer bound to a
        // target. Both are required for success.
        ok = resolve(t.glNamedBufferPageCommitmentEXT, "glNamedBufferPageCommitmentEXT") && ok;
        if (ok)
            return succeed("GL_ARB_sparse_buffer OK");
    } else if (bindless::installSparseBufferSubstitute()) {
        return succeedOnce(gSparseBufferSubstituteSaid,
                           "GL_ARB_sparse_buffer not offered: using the substitute (growable buffers)");
    }
    showMissingExtension("GL_ARB_sparse_buffer");
    return false;
}

// Follows the same pattern as the sparse buffers: either both functions, the bound and the named
// form, or the substitute when the extension is not offered.
bool loadARBSparseTexture()
{
    SGLExtensionTable& t = targetTable();
    if (hasExtension("GL_ARB_sparse_texture")) {
        bool ok = resolve(t.glTexPageCommitmentARB, "glTexPageCommitmentARB");
        ok = resolve(t.glTexturePageCommitmentEXT, "glTexturePageCommitmentEXT") && ok;
        if (ok)
            return succeed("GL_ARB_sparse_texture OK");
    } else if (bindless::installSparseTextureSubstitute()) {
        return succeedOnce(gSparseTextureSubstituteSaid,
                           "GL_ARB_sparse_texture not offered: using the substitute (fully allocated textures)");
    }
    showMissingExtension("GL_ARB_sparse_texture");
    return false;
}

void drawFullScreenQuad()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl)
        return;
    const SGLExtensionTable* t = currentGLExtensions();
    // In rectangle mode the rasteriser fills the bounding box of a triangle. Three corners of the
    // viewport already span all of it, so the fourth vertex is not needed and no diagonal edge
    // splits the area.
    if (t && t->fillRectangle) {
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL_RECTANGLE_NV);
        gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 3);
        // The polygon mode is context state: left as it was, it would turn later triangles into
        // filled boxes.
        gl->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    } else {
        gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
}

QImage convertToGLFormat(const QImage& image)
{
    return QGLWidget::convertToGLFormat(image);
}

int queryTotalGpuMemoryKb()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (gl && hasExtension("GL_NVX_gpu_memory_info")) {
        GLint kb = 0;
        gl->glGetIntegerv(0x9048 /* GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX */, &kb);
        // kb starts at 0, so a query that writes nothing falls through to the default of 2097152
        // KiB, which is 2 GiB. A card with 8 GiB would report 8388608.
        if (kb > 0)
            return kb;
    }
    return kDefaultGpuMemoryKb;
}

bool anisotropicFilteringUsable()
{
    // Either name will do, as both extensions define the same filter parameter.
    if (!hasExtension("GL_ARB_texture_filter_anisotropic") && !hasExtension("GL_EXT_texture_filter_anisotropic"))
        return false;
    // Mesa's software rasteriser offers the extension, but its anisotropic sampling of a surface seen at a grazing
    // angle (terrain towards the horizon) does not finish: the draw never completes.
    return !softwareRasterizer();
}

bool softwareRasterizer()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLubyte* renderer = gl ? gl->glGetString(GL_RENDERER) : nullptr;
    // The renderer string holds more than the name, such as the LLVM version, so it is searched
    // rather than compared. Without a published function object the answer is false.
    return renderer && QByteArray(reinterpret_cast<const char*>(renderer)).contains("llvmpipe");
}
