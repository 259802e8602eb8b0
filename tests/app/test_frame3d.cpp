// The 3D view as the factory builds it inside a host: the frame with its viewer, scene and controller, the start
// hand-shake up to glReady, and a frame that closes within seconds also while its map servers accept requests and
// never answer.

#include "GLTestFixture.h"
#include "WaitUntil.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "net/CVisualController.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/CViewer3D.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <vector>

namespace
{
const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
// The whole view is built here: a tile cache of a few slots is enough.
const bool kSmallTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "64");

// A map server that takes connections and reads whatever comes, and never answers.
class SilentServer
{
public:
    SilentServer()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    int connections = 0;
};

class Frame3D : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(tmp.path()).mkpath("Ini"));
        viewServerSettings3D() = SViewServerSettings3D();
    }

    void writeServers(const SilentServer& relief, const SilentServer& raster, const SilentServer& visual)
    {
        QFile file(tmp.filePath("Ini/pluginViewer.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%2\n"
                                  "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%3\n")
                       .arg(relief.port())
                       .arg(raster.port())
                       .arg(visual.port())
                       .toUtf8());
    }

    SMap3DViewParams params() const
    {
        SMap3DViewParams p;
        p.appDir = tmp.filePath("bin");
        p.width = 160;
        p.height = 120;
        p.port = 0; // no command port
        return p;
    }

    QTemporaryDir tmp;
};

TEST_F(Frame3D, TheFactoryBuildsTheViewThatStartsItsWorkOnce)
{
    DiagnosticsShown shown; // the lines read below are developer diagnostics
    LogCapture log;
    SilentServer relief, raster, visual;
    writeServers(relief, raster, visual);
    auto host = std::make_unique<QWidget>();
    FrameWnd3D* frame = createMap3DView(host.get(), params());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(viewServerSettings3D().reliefPort, relief.port());
    ASSERT_NE(frame->viewer(), nullptr);
    EXPECT_EQ(frame->viewer()->parentWidget(), frame->frame); // in mapLayout
    EXPECT_EQ(frame->viewer()->scene(), static_cast<IDrawableScene*>(frame->scene()));
    EXPECT_FALSE(frame->viewer()->frameGrabbing());
    EXPECT_EQ(frame->controller()->thread(), frame->controllerThread());
    EXPECT_TRUE(frame->controllerThread()->isRunning());

    auto* layout = new QVBoxLayout(host.get());
    layout->addWidget(frame);
    host->resize(160, 120);
    host->show();
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("glReady")); }, 60000));
    EXPECT_EQ(log.count(QStringLiteral("opengl logger initialized")), 1);
    EXPECT_EQ(log.count(QStringLiteral("shared glContext 1 ready")), 1);
    EXPECT_EQ(log.count(QStringLiteral("shared glContext 2 ready")), 1);
    EXPECT_EQ(log.count(QStringLiteral("not ready within")), 0);
    EXPECT_TRUE(frame->scene()->isWorking());
    // The controller opens its map-server links once the scene works.
    EXPECT_TRUE(
        waitUntil([&] { return relief.connections > 0 && raster.connections > 0 && visual.connections > 0; }, 20000));
    EXPECT_EQ(log.count(QStringLiteral("glReady")), 1);
}

TEST_F(Frame3D, AFrameWhoseServersNeverAnswerClosesWithinSeconds)
{
    LogCapture log;
    SilentServer relief, raster, visual;
    writeServers(relief, raster, visual);
    auto host = std::make_unique<QWidget>();
    FrameWnd3D* frame = createMap3DView(host.get(), params());
    auto* layout = new QVBoxLayout(host.get());
    layout->addWidget(frame);
    host->show();
    ASSERT_TRUE(
        waitUntil([&] { return relief.connections > 0 && raster.connections > 0 && visual.connections > 0; }, 60000));
    QThread::msleep(200); // the start requests are out; every worker now waits for an answer

    QPointer<QThread> controllerThread = frame->controllerThread();
    QElapsedTimer timer;
    timer.start();
    host.reset(); // closing the window destroys the frame
    EXPECT_LT(timer.elapsed(), FrameWnd3D::kControllerStopMs + CGeoScene3D_2::kThreadStopMs);
    EXPECT_TRUE(controllerThread.isNull()); // stopped and deleted, not left running
    EXPECT_EQ(log.count(QStringLiteral("left running")), 0);
}

} // namespace

VIEWER_GL_TEST_MAIN()
