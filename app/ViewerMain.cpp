#include "app/ViewerMain.h"

#include "app/CFrameWnd.h"
#include "app/CWindowDestroyWatch.h"
#include "app/DrawableSizeLimit.h"
#include "app/FrameWnd3D.h"
#include "app/HeapSettings.h"
#include "app/SStartupSettings.h"
#include "net/WorkerShutdown.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

QString executableDirectory()
{
    // The kernel's link to the running image gives the real path, whatever argv[0] says.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString target = self.symLinkTarget();
    if (!target.isEmpty())
        return QFileInfo(target).absolutePath();
    return QDir::currentPath();
}

namespace
{
// The window is never larger than the views can draw: a larger one leaves them without a framebuffer. The size
// asked for is bounded in the settings, so the view factories get the bounded size too.
void limitWindowSize(SStartupSettings& settings)
{
    const QSize requested(settings.windowWidth, settings.windowHeight);
    if (requested.width() <= kGuaranteedDrawableSide && requested.height() <= kGuaranteedDrawableSide)
        return; // every OpenGL 4.5 context holds it
    const QSize limit = probeDrawableSizeLimit();
    const QSize bounded = boundedDrawableSize(requested, limit);
    if (bounded == requested)
        return;
    qWarning().noquote() << QStringLiteral("viewer: the window size %1 x %2 is clamped to %3 x %4, the largest the "
                                           "OpenGL context can draw")
                                .arg(requested.width())
                                .arg(requested.height())
                                .arg(bounded.width())
                                .arg(bounded.height());
    settings.windowWidth = bounded.width();
    settings.windowHeight = bounded.height();
}
} // namespace

int viewerMain(int argc, char** argv)
{
    // Before any thread starts: the arenas its threads share and the trimmer that hands freed heap back.
    const SHeapSettings heap = heapSettingsFromEnvironment();
    applyHeapSettings(heap);
    startHeapTrimmer(heap);

    SStartupSettings& settings = startupSettings();
    settings.appDir = executableDirectory();

    QDir parent(settings.appDir);
    parent.cdUp();
    for (const char* name : {"Plugins", "Ini", "Data"})
        parent.mkpath(QLatin1String(name));
    const QString configDir = parent.filePath(QStringLiteral("Ini"));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString configPath = startupConfigPath(configDir, arguments);

    if (readStartupConfig(configPath, settings) == EConfigRead::Unreadable) {
        std::fprintf(stderr, "viewer: cannot read the configuration file %s\n",
                     QDir::toNativeSeparators(configPath).toLocal8Bit().constData());
        return 2;
    }

    QApplication application(argc, argv);
    // The viewer owns its process: command 0 ends it within the quit deadline, whatever the teardown waits for.
    setQuitDeadline(kQuitDeadlineMs);
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { armQuitDeadline("the event loop ended"); });
    limitWindowSize(settings);
    CFrameWnd window;
    window.resize(settings.windowWidth, settings.windowHeight);
    applyWindowMode(window, settings);
    // A window destroyed by another client ends the program as its close does.
    CWindowDestroyWatch destroyWatch(&window, [&window] {
        armQuitDeadline("the window was destroyed");
        window.close();
    });
    const int code = application.exec();
    if (quitRequested() && window.frame3D()) {
        // Asked to quit (command 0 or the window closed): once the 3D view's links and threads have ended, the
        // process ends. Releasing its GL objects and memory one by one would take longer than the quit may, and
        // nobody outside sees it.
        window.frame3D()->stopForQuit();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
