// view-host: a small host program for the views. It loads libviewer.so, builds the 2D view (or with --view MAP3D
// the 3D view) with the exported factory inside its own window, feeds the UDP datagrams it receives to the view's
// request entry (one datagram, one command block) and sends every answer of the 2D view as one UDP datagram. Tests
// and peers see the 2D view's answers this way; an embedding program would take them from its answer slot. The 3D
// view answers queries by UDP itself, to the address each query names.
//
//   view-host [--view MAP2D|MAP3D] [--listen PORT] [--answer HOST:PORT] [--app-dir DIR] [--extra FILE]
//             [--view-port PORT] [--interactive] [--size WxH] [--library PATH]
//
// The map servers come from DIR/../Ini/pluginViewer.ini (or FILE), as for the program itself. Output lines:
//   listening <port>          the command port
//   view <width> <height>     the size of the view widget, once shown
//   ready
//   answer <code> bytes=<n>   one per answer sent
//   shown <title> / hidden <title>   top-level windows appearing and disappearing (the hint window "Информация")
//   done <verb> / error <line>       after each standard-input line (mouse input and "grab FILE", which saves the
//                                    view's frame as an image; see CViewHost.cpp)
//   stopped                   the view has been torn down
// Closing standard input or the line "quit" ends the program.

#include "CViewHost.h"

#include "app/SMapViewParams.h"
#include "app/ViewFactories.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEvent>
#include <QLibrary>
#include <QOpenGLWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace
{
void printLine(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// Reports top-level windows that are shown or hidden.
class CWindowReporter : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && !widget->windowTitle().isEmpty())
                printLine(QStringLiteral("%1 %2").arg(event->type() == QEvent::Show ? "shown" : "hidden",
                                                      widget->windowTitle()));
        }
        return QObject::eventFilter(watched, event);
    }
};

int fail(const QString& message)
{
    std::fprintf(stderr, "view-host: %s\n", qPrintable(message));
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("view-host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Host program of the views for tests and peers."));
    parser.addHelpOption();
    const QCommandLineOption viewName("view", "The view to build, as the VIEW key names it: MAP2D or MAP3D.", "name",
                                      "MAP2D");
    const QCommandLineOption listen("listen", "UDP port (127.0.0.1) whose datagrams go to the view, 0 for any.", "port",
                                    "0");
    const QCommandLineOption answer("answer", "Address that receives every answer as one UDP datagram.", "host:port");
    const QCommandLineOption appDir("app-dir", "Application directory; the configuration is read from ../Ini.", "dir",
                                    QCoreApplication::applicationDirPath());
    const QCommandLineOption extra("extra", "View configuration file instead of pluginViewer.ini.", "file");
    const QCommandLineOption viewPort("view-port", "The view's own UDP command port (0: none).", "port", "0");
    const QCommandLineOption interactive("interactive", "Start the view in interactive mode.");
    const QCommandLineOption size("size", "Size of the host window.", "WxH", "320x256");
    const QCommandLineOption library("library", "The view library.", "path",
                                     QCoreApplication::applicationDirPath() + QStringLiteral("/libviewer.so"));
    parser.addOptions({viewName, listen, answer, appDir, extra, viewPort, interactive, size, library});
    parser.process(app);

    const QString kind = parser.value(viewName).simplified().toUpper();
    if (kind != QLatin1String("MAP2D") && kind != QLatin1String("MAP3D"))
        return fail(QStringLiteral("--view names MAP2D or MAP3D"));
    const bool view3D = kind == QLatin1String("MAP3D");

    bool ok = false;
    const uint listenPort = parser.value(listen).toUInt(&ok);
    if (!ok || listenPort > 65535)
        return fail(QStringLiteral("--listen needs a port"));
    const uint ownPort = parser.value(viewPort).toUInt(&ok);
    if (!ok || ownPort > 65535)
        return fail(QStringLiteral("--view-port needs a port"));
    QHostAddress answerAddress;
    uint answerPort = 0;
    if (parser.isSet(answer)) {
        const QString text = parser.value(answer);
        const int colon = text.lastIndexOf(':');
        answerPort = text.mid(colon + 1).toUInt(&ok);
        if (colon <= 0 || !ok || answerPort == 0 || answerPort > 65535 || !answerAddress.setAddress(text.left(colon)))
            return fail(QStringLiteral("--answer needs a numeric address and a port, e.g. 127.0.0.1:7500"));
    }
    const QStringList sizeParts = parser.value(size).split('x');
    const int width = sizeParts.value(0).toInt();
    const int height = sizeParts.value(1).toInt();
    if (sizeParts.size() != 2 || width <= 0 || height <= 0)
        return fail(QStringLiteral("--size needs WxH"));

    QLibrary viewLibrary(parser.value(library));
    const char* factory = view3D ? "createMap3DView" : "createMap2DView";
    QFunctionPointer create = viewLibrary.resolve(factory);
    if (!create)
        return fail(QStringLiteral("cannot load %1: %2").arg(QLatin1String(factory), viewLibrary.errorString()));

    CWindowReporter reporter;
    app.installEventFilter(&reporter);

    auto* host = new CViewHost(answerAddress, quint16(answerPort), view3D);
    if (!host->listen(quint16(listenPort)))
        return fail(QStringLiteral("cannot listen on port %1").arg(listenPort));
    printLine(QStringLiteral("listening %1").arg(host->port()));

    // The frame is a QWidget; the factory returns it as its own type.
    QWidget* frame = nullptr;
    if (view3D) {
        SMap3DViewParams params;
        params.appDir = parser.value(appDir);
        params.extra = parser.value(extra);
        params.port = quint16(ownPort);
        params.width = width;
        params.height = height;
        params.interactive = parser.isSet(interactive);
        frame = reinterpret_cast<QWidget*>(reinterpret_cast<CreateMap3DViewFn>(create)(host, params));
    } else {
        SMap2DViewParams params;
        params.appDir = parser.value(appDir);
        params.extra = parser.value(extra);
        params.port = quint16(ownPort);
        params.interactive = parser.isSet(interactive);
        frame = reinterpret_cast<QWidget*>(reinterpret_cast<CreateMap2DViewFn>(create)(host, params));
    }
    if (!frame)
        return fail(QStringLiteral("the factory built no view"));
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    host->setWindowTitle(QStringLiteral("view-host"));
    host->resize(width, height);
    host->show();

    auto* view = frame->findChild<QOpenGLWidget*>();
    host->setView(view);
    QCoreApplication::processEvents();
    if (view)
        printLine(QStringLiteral("view %1 %2").arg(view->width()).arg(view->height()));
    printLine(QStringLiteral("ready"));

    const int code = app.exec();
    app.removeEventFilter(&reporter);
    delete host;
    printLine(QStringLiteral("stopped"));
    return code;
}
