// The OpenGL view base on a real widget: current tables, paint state, frame read-back ring, GPU timer, debug
// logger and the refusal to run without OpenGL 4.5.

#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/CSynchroViewer.h"
#include "app/GLCurrent.h"

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLDebugLogger>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <iterator>

namespace
{
QSurfaceFormat viewFormat()
{
    QSurfaceFormat f;
    f.setVersion(4, 5);
    f.setProfile(QSurfaceFormat::CompatibilityProfile);
    f.setDepthBufferSize(24);
    f.setStencilBufferSize(8);
    return f;
}

// While it lives: the types of the messages logged whose text contains the given mark.
QString gTypeMark;
QList<QtMsgType> gTypesSeen;
class MessageTypeCapture
{
public:
    explicit MessageTypeCapture(const QString& mark)
    {
        gTypeMark = mark;
        gTypesSeen.clear();
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (text.contains(gTypeMark))
                gTypesSeen.append(type);
        });
    }
    ~MessageTypeCapture() { qInstallMessageHandler(m_previous); }
    MessageTypeCapture(const MessageTypeCapture&) = delete;
    MessageTypeCapture& operator=(const MessageTypeCapture&) = delete;
    QList<QtMsgType> types() const { return gTypesSeen; }

private:
    QtMessageHandler m_previous;
};

class TestViewer : public CSynchroViewer
{
public:
    explicit TestViewer(bool debug) : CSynchroViewer(viewFormat(), nullptr, false, debug, true) {}

    int initialized = 0;
    int draws = 0;
    QColor fill = Qt::black;

    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return nullptr; }
    void auxiliaryNotify() override {}

    // Clears the output to a colour and runs the read-back steps the 3D view runs after a frame.
    void* frame(const QColor& c)
    {
        makeCurrent();
        bindOutputFramebuffer();
        glFunctions()->glViewport(0, 0, width(), height());
        glFunctions()->glClearColor(float(c.redF()), float(c.greenF()), float(c.blueF()), 1.0f);
        glFunctions()->glClear(GL_COLOR_BUFFER_BIT);
        readFrameToPackBuffer();
        copyPackBufferToRing();
        return takeRingFrame();
    }

    using CSynchroViewer::currentRingIndex;
    using CSynchroViewer::frameReadFormat;
    using CSynchroViewer::frameReadType;
    using CSynchroViewer::ringSlot;
    using CSynchroViewer::stagingPackBuffer;
    using CSynchroViewer::stagingPackBufferSize;

protected:
    void initializeScene() override { ++initialized; }
    void resizeScene(int, int) override {}
    void drawScene() override
    {
        ++draws;
        glFunctions()->glClearColor(float(fill.redF()), float(fill.greenF()), float(fill.blueF()), 1.0f);
        glFunctions()->glClear(GL_COLOR_BUFFER_BIT);
    }
};

bool showAndInitialise(TestViewer& viewer, int w, int h)
{
    viewer.resize(w, h);
    viewer.show();
    return QTest::qWaitFor([&]() { return viewer.initialized > 0 && viewer.isValid(); }, 10000);
}

// Red channel of pixel (x, y) of a frame in the ring (rows of rowPixels, 4 bytes a pixel).
int redAt(const void* frame, int rowPixels, int x, int y, GLenum format)
{
    const auto* p = static_cast<const uchar*>(frame) + (y * rowPixels + x) * 4;
    return format == GL_BGRA ? p[2] : p[0];
}
} // namespace

TEST(SynchroViewer, FrameBytesRoundRowsUpTo32Pixels)
{
    EXPECT_EQ(CSynchroViewer::frameBytesFor(33, 10), 64 * 10 * 4);
    EXPECT_EQ(CSynchroViewer::frameBytesFor(32, 10), 32 * 10 * 4);
    EXPECT_EQ(CSynchroViewer::frameBytesFor(1920, 1080), 8294400);
}

TEST(SynchroViewer, PublishesItsTablesAndPaintsWithSrgbOutputAndFarClearDepth)
{
    TestViewer viewer(false);
    ASSERT_TRUE(showAndInitialise(viewer, 40, 30));
    EXPECT_EQ(viewer.debugLogger(), nullptr); // no debug context asked for
    viewer.makeCurrent();
    EXPECT_TRUE(viewer.isCurrent());
    EXPECT_EQ(currentGLFunctions(), viewer.glFunctions());
    EXPECT_EQ(currentGLExtensions(), viewer.extensionTable());
    EXPECT_EQ(viewer.hasSparseTexture(), true); // real or substitute
    EXPECT_FALSE(viewer.extensionTable()->fillRectangle);
    EXPECT_EQ(viewer.widget(), &viewer);

    viewer.fill = QColor(0, 255, 0);
    const QImage image = viewer.grabFramebuffer();
    EXPECT_EQ(image.pixel(5, 5), qRgb(0, 255, 0));
    viewer.makeCurrent();
    GLboolean srgb = GL_FALSE;
    viewer.glFunctions()->glGetBooleanv(GL_FRAMEBUFFER_SRGB, &srgb);
    EXPECT_EQ(srgb, GL_TRUE);
    GLfloat clearDepth = 0;
    viewer.glFunctions()->glGetFloatv(GL_DEPTH_CLEAR_VALUE, &clearDepth);
    EXPECT_EQ(clearDepth, 1.0f);

    const int draws = viewer.draws;
    viewer.setViewDisabled(true);
    viewer.grabFramebuffer();
    EXPECT_EQ(viewer.draws, draws); // disabled: nothing drawn
    EXPECT_FALSE(viewer.isEnabled());
}

TEST(SynchroViewer, ReadBackRingHandsOutTheFrameCopiedThreeCopiesEarlier)
{
    DiagnosticsShown shown; // the staging buffer's capacity is a start-up diagnostic
    LogCapture log;
    TestViewer viewer(false);
    ASSERT_TRUE(showAndInitialise(viewer, 33, 20));
    const int rowPixels = 64;
    const QColor colours[5] = {QColor(10, 0, 0), QColor(20, 0, 0), QColor(30, 0, 0), QColor(40, 0, 0),
                               QColor(50, 0, 0)};
    EXPECT_EQ(viewer.frame(colours[0]), nullptr); // the next slot has never been filled
    EXPECT_EQ(viewer.stagingPackBufferSize(), rowPixels * 20 * 4);
    EXPECT_EQ(viewer.frame(colours[1]), nullptr);
    const GLenum format = viewer.frameReadFormat();
    ASSERT_TRUE(format == GL_BGRA || format == GL_RGBA);
    EXPECT_EQ(viewer.frameReadType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
    void* third = viewer.frame(colours[2]);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(redAt(third, rowPixels, 0, 0, format), 10);
    EXPECT_EQ(redAt(third, rowPixels, 32, 19, format), 10); // last pixel of the last row
    void* fourth = viewer.frame(colours[3]);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(redAt(fourth, rowPixels, 5, 5, format), 20);
    EXPECT_EQ(viewer.ringSlot(1).fence, nullptr); // the slot just taken: its fence has passed and is gone
    EXPECT_EQ(log.count(QStringLiteral("resource buffer of capacity in Mb")), 0);

    // A resize drops the staging buffer and the ring; the next frames rebuild them at the new size.
    viewer.resize(64, 16);
    viewer.makeCurrent();
    viewer.grabFramebuffer(); // runs the pending resize
    EXPECT_EQ(viewer.stagingPackBuffer(), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(viewer.ringSlot(i).byteSize, 0);
    EXPECT_EQ(viewer.frame(colours[4]), nullptr);
    EXPECT_EQ(viewer.stagingPackBufferSize(), 64 * 16 * 4);

    // Above 1 MiB the staging buffer's capacity is logged.
    viewer.resize(544, 512);
    viewer.grabFramebuffer();
    viewer.frame(colours[0]);
    EXPECT_TRUE(log.contains(QStringLiteral("resource buffer of capacity in Mb 1.0625")))
        << log.lines().join('\n').toStdString();
}

TEST(SynchroViewer, GpuTimerReportsEveryThirtyFrames)
{
    TestViewer viewer(false);
    ASSERT_TRUE(showAndInitialise(viewer, 16, 16));
    viewer.makeCurrent();
    LogCapture log;
    // Off by default: thirty frames print nothing.
    for (int frame = 1; frame <= 30; ++frame) {
        viewer.beginGpuTimer();
        viewer.glFunctions()->glClear(GL_COLOR_BUFFER_BIT);
        viewer.endGpuTimer();
    }
    EXPECT_EQ(log.lines().size(), 0) << log.lines().join('\n').toStdString();
    DiagnosticsShown shown(QStringLiteral("viewer.gputime.debug=true"));
    for (int frame = 1; frame <= 60; ++frame) {
        viewer.beginGpuTimer();
        viewer.glFunctions()->glClear(GL_COLOR_BUFFER_BIT);
        viewer.endGpuTimer();
        if (frame == 29) {
            EXPECT_EQ(log.count(QStringLiteral("Average time spent on the GPU per")), 0);
        }
        if (frame == 30) {
            EXPECT_EQ(log.count(QStringLiteral("Average time spent on the GPU per  30  frames:")), 1);
            EXPECT_EQ(log.count(QStringLiteral("FPS:")), 1);
        }
    }
    EXPECT_EQ(log.count(QStringLiteral("Average time spent on the GPU per")), 2);
    EXPECT_EQ(log.count(QStringLiteral("FPS:")), 2);
}

TEST(SynchroViewer, DebugContextLogsDriverMessages)
{
    DiagnosticsShown shown;
    LogCapture log;
    TestViewer viewer(true);
    ASSERT_TRUE(showAndInitialise(viewer, 16, 16));
    ASSERT_NE(viewer.debugLogger(), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("opengl logger initialized")), 1);
    EXPECT_TRUE(viewer.debugLogger()->isLogging());
    viewer.makeCurrent();
    viewer.glFunctions()->glEnable(0x1234); // invalid: the driver reports it synchronously
    viewer.glFunctions()->glGetError();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.contains(QStringLiteral("INVALID_ENUM"))) << log.lines().join('\n').toStdString();
    viewer.makeCurrent();
    viewer.stopLogging();
    EXPECT_FALSE(viewer.debugLogger()->isLogging());
}

// Through the real debug output (low-severity messages are off in GL's own default): errors, undefined or deprecated behaviour and anything of high severity reach the
// console as warnings; the driver's performance hints (its "Compiling ... shader variant" notes), portability notes
// and other messages only with the category "viewer.gl" switched on.
TEST(SynchroViewer, DriverNotesStayOffTheConsoleUnlessAsked)
{
    TestViewer viewer(true);
    ASSERT_TRUE(showAndInitialise(viewer, 16, 16));
    ASSERT_NE(viewer.debugLogger(), nullptr);
    struct SCase
    {
        QOpenGLDebugMessage::Type type;
        QOpenGLDebugMessage::Severity severity;
        bool warning;
    };
    const SCase cases[] = {
        {QOpenGLDebugMessage::ErrorType, QOpenGLDebugMessage::MediumSeverity, true},
        {QOpenGLDebugMessage::UndefinedBehaviorType, QOpenGLDebugMessage::MediumSeverity, true},
        {QOpenGLDebugMessage::DeprecatedBehaviorType, QOpenGLDebugMessage::MediumSeverity, true},
        {QOpenGLDebugMessage::PerformanceType, QOpenGLDebugMessage::HighSeverity, true},
        {QOpenGLDebugMessage::PerformanceType, QOpenGLDebugMessage::MediumSeverity, false},
        {QOpenGLDebugMessage::PortabilityType, QOpenGLDebugMessage::MediumSeverity, false},
        {QOpenGLDebugMessage::OtherType, QOpenGLDebugMessage::MediumSeverity, false},
    };
    for (const bool categoryOn : {false, true}) {
        DiagnosticsShown shown(categoryOn ? QStringLiteral("viewer.gl.debug=true") : QStringLiteral(""));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const SCase& c = cases[i];
            const QString text = QStringLiteral("note %1 %2").arg(i).arg(categoryOn);
            QList<QtMsgType> seen;
            {
                MessageTypeCapture capture(text);
                viewer.makeCurrent();
                viewer.debugLogger()->logMessage(
                    QOpenGLDebugMessage::createApplicationMessage(text, GLuint(i), c.severity, c.type));
                QCoreApplication::processEvents();
                seen = capture.types();
            }
            const QList<QtMsgType> expected = c.warning     ? QList<QtMsgType>{QtWarningMsg}
                                              : categoryOn ? QList<QtMsgType>{QtDebugMsg}
                                                           : QList<QtMsgType>{};
            EXPECT_EQ(seen, expected) << "case " << i << (categoryOn ? " with viewer.gl on" : "");
        }
    }
}

TEST(SynchroViewer, WithoutOpenGL45TheBoxAppearsAndTheProcessEndsWithOne)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MESA_GL_VERSION_OVERRIDE"), QStringLiteral("3.3COMPAT"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--version-failure-child")});
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung";
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(
        QStringLiteral("BOX:Предупреждение|Видеоадаптер не поддерживает OpenGL 4.5. Приложение будет закрыто")))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("CHILD-SURVIVED")));
}

namespace
{
// Child of the version test: shows a view on a context below 4.5; the closer answers the box and reports it.
int versionFailureChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    MessageBoxCloser closer([](const QString& text) {
        std::printf("BOX:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    TestViewer viewer(false);
    viewer.resize(16, 16);
    viewer.show();
    // As in the program, the exit code is the event loop's.
    QTimer::singleShot(20000, &app, [&app] {
        std::printf("CHILD-SURVIVED\n");
        std::fflush(stdout);
        app.exit(0);
    });
    return app.exec();
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--version-failure-child") == 0)
            return versionFailureChild(argc, argv);
    return runGLTests(argc, argv);
}
