#include "app/ViewerMain.h"

#include "app/CFrameWnd.h"
#include "app/FrameWnd3D.h"
#include "app/HeapSettings.h"
#include "app/SStartupSettings.h"
#include "net/WorkerShutdown.h"

#include <QApplication>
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
    CFrameWnd window;
    window.resize(settings.windowWidth, settings.windowHeight);
    applyWindowMode(window, settings);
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
