#pragma once

// Reusable OpenGL test fixture: a real 4.5 compatibility context (Mesa llvmpipe under Xvfb in CI), an offscreen
// colour+depth target of a small size, pixel read-back, shader program building, log capture and a helper that
// closes modal message boxes.
//
// Use:
//   // tests/<folder>/<topic>.cmake
//   viewer_add_test(test_my_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_my_gl.cpp
//                   LIBS viewer_gltest viewer_app viewer_resources)
//
//   // test_my_gl.cpp
//   #include "GLTestFixture.h"
//   class MyGL : public GLTest {};               // one shared context, current in every test
//   TEST_F(MyGL, DrawsRed) {
//       GLOffscreenTarget target(64, 64);         // binds itself and sets the viewport
//       gl()->glClearColor(1, 0, 0, 1);
//       gl()->glClear(GL_COLOR_BUFFER_BIT);
//       EXPECT_EQ(target.pixel(0, 0), qRgba(255, 0, 0, 255));
//   }
//   VIEWER_GL_TEST_MAIN()                          // QApplication + GoogleTest (replaces gtest_main)
//
// The context publishes its function object and an extension table as the current ones (GLCurrent.h), so code
// under test that goes through currentGLFunctions()/currentGLExtensions() works. GLTest::loadSubstitutes() runs
// the bindless and sparse loaders (they succeed on llvmpipe through the substitute layer, without a box).
// Run GL tests under xvfb-run; ctest does.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QLoggingCategory>
#include <QImage>
#include <QList>
#include <QOpenGLShader>
#include <QString>
#include <QStringList>
#include <QtGui/qopengl.h>

#include <functional>
#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFunctions_4_5_Compatibility;
class QOpenGLShaderProgram;
struct SGLExtensionTable;

// A 4.5 compatibility-profile context on an offscreen surface.
class GLTestContext
{
public:
    GLTestContext();
    ~GLTestContext();
    GLTestContext(const GLTestContext&) = delete;
    GLTestContext& operator=(const GLTestContext&) = delete;

    // Creates the context (optionally a debug context); false when no 4.5 compatibility context is offered.
    bool create(bool debugContext = false);
    // Makes the context current and publishes its functions and extension table.
    void makeCurrent();
    void doneCurrent();
    QOpenGLContext* context() const { return ctx.get(); }
    QOpenGLFunctions_4_5_Compatibility* functions() const { return funcs; }
    SGLExtensionTable* extensions() const { return table.get(); }

private:
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<QOpenGLContext> ctx;
    std::unique_ptr<SGLExtensionTable> table;
    QOpenGLFunctions_4_5_Compatibility* funcs = nullptr;
};

// An RGBA8 colour texture with a 24/8 depth-stencil renderbuffer in a framebuffer, bound with its viewport at
// construction. Pixels are addressed in GL order (y = 0 is the bottom row).
class GLOffscreenTarget
{
public:
    GLOffscreenTarget(int width, int height);
    ~GLOffscreenTarget();
    GLOffscreenTarget(const GLOffscreenTarget&) = delete;
    GLOffscreenTarget& operator=(const GLOffscreenTarget&) = delete;

    void bind();
    GLuint framebuffer() const { return fbo; }
    GLuint colorTexture() const { return color; }
    int width() const { return w; }
    int height() const { return h; }
    // The whole target as an image, top row first (as QImage expects).
    QImage readImage() const;
    // One pixel as 0xAARRGGBB, (0, 0) bottom-left.
    QRgb pixel(int x, int y) const;

private:
    GLuint fbo = 0;
    GLuint color = 0;
    GLuint depth = 0;
    int w;
    int h;
};

// A thread of its own with a CWorkerContext sharing a context, as the 3D view's resource and query threads have.
// The context is made on that thread at construction and deleted there at destruction.
class CWorkerContext;
class GLTestWorker
{
public:
    explicit GLTestWorker(QOpenGLContext* share);
    ~GLTestWorker();
    GLTestWorker(const GLTestWorker&) = delete;
    GLTestWorker& operator=(const GLTestWorker&) = delete;

    // Whether the worker's context was made.
    bool isValid() const { return created; }
    // Runs work on the worker thread, between makeCurrent() and doneCurrent() of its context when current is true,
    // and waits for it (at most 30 s). False when the context could not be made current or the time ran out.
    bool run(const std::function<void()>& work, bool current = true);
    CWorkerContext& context() { return *worker; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::unique_ptr<CWorkerContext> worker;
    bool created = false;
};

// Builds and links a program from (stage, source) pairs; on failure adds a test failure with the log and returns
// null. Sources are used as given (they carry their own "#version" line).
std::unique_ptr<QOpenGLShaderProgram> buildGLProgram(const QList<QPair<QOpenGLShader::ShaderType, QByteArray>>& stages);

// Collects the text of every message logged through Qt while it lives (all categories and levels).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    int count(const QString& substring) const;
    bool contains(const QString& substring) const { return count(substring) > 0; }
    void clear();
};

// Shows the start-up diagnostics (category "viewer.diagnostics", off by default), or the debug categories the
// given rules switch on, while it lives.
class DiagnosticsShown
{
public:
    explicit DiagnosticsShown(const QString& rules = QStringLiteral("viewer.diagnostics.debug=true"))
    {
        QLoggingCategory::setFilterRules(rules);
    }
    ~DiagnosticsShown() { QLoggingCategory::setFilterRules(QString()); }
    DiagnosticsShown(const DiagnosticsShown&) = delete;
    DiagnosticsShown& operator=(const DiagnosticsShown&) = delete;
};

// While it lives, closes every modal QMessageBox that appears (pressing its default button) and records its title
// and text ("title|text"); onSeen, when given, receives that text before the box is closed (a process that ends
// right after the box can report it from there).
class MessageBoxCloser
{
public:
    explicit MessageBoxCloser(std::function<void(const QString&)> onSeen = {});
    ~MessageBoxCloser();
    QStringList seen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Runs this test program again with the one argument (its main() dispatches on it) and MESA_EXTENSION_OVERRIDE set
// to extensionOverride, waits for it (60 s at most) and returns its standard output lines. Fails the current test
// when the child does not start, hangs or exits with a code other than 0.
QStringList runGLTestChild(const char* argument, const QString& extensionOverride);

// For such children: a box closer that prints "BOX:title|text" for each box at once and counts them in count.
std::unique_ptr<MessageBoxCloser> printingBoxCloser(int& count);

// GoogleTest fixture with one context shared by the suite, current in every test.
class GLTest : public ::testing::Test
{
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    static GLTestContext* glContext();
    static QOpenGLFunctions_4_5_Compatibility* gl();
    static SGLExtensionTable* ext();
    // Runs loadARBBindlessTexture, loadARBSparseBuffer and loadARBSparseTexture on the shared context.
    static void loadSubstitutes();
    // Fails the current test when GL errors are pending; returns the first error.
    static GLenum expectNoGLError(const char* where);
};

// Creates the QApplication, runs all tests and returns their result.
int runGLTests(int argc, char** argv);

#define VIEWER_GL_TEST_MAIN()                                                                                          \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        return runGLTests(argc, argv);                                                                                 \
    }
