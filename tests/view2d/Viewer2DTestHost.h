// What the in-process 2D view tests share: a host widget as the view factory expects it, the view configuration
// file that points the view at its map servers on 127.0.0.1, and a suite fixture that runs map-server-sim once and
// builds the view through the factory inside a host window.
#pragma once

#include "app/FrameWnd2D.h"
#include "app/ViewFactories.h"
#include "net/MapServerSimProcess.h"
#include "view2d/CViewer2D.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

// A host program as the factory expects it: it declares the request signal and the answer slot.
class TestHost : public QWidget
{
    Q_OBJECT
public:
    QList<QByteArray> answers;
signals:
    void map2dRequest(QByteArray block);
public slots:
    void onMap2dAnswer(QByteArray answer) { answers << answer; }
};

// Writes Ini/<name> below dir with the three 2D servers on 127.0.0.1 at these ports (making bin/ and Ini/).
inline bool writeServerIni(const QTemporaryDir& dir, const QString& name, quint16 topographic, quint16 relief,
                           quint16 raster)
{
    QDir(dir.path()).mkpath("bin");
    QDir(dir.path()).mkpath("Ini");
    QFile ini(dir.filePath("Ini/" + name));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write(QStringLiteral("HOSTTOPOGRAPHIC=127.0.0.1\nPORTTOPOGRAPHIC=%1\nHOSTRELIEF=127.0.0.1\nPORTRELIEF=%2\n"
                             "HOSTRASTER=127.0.0.1\nPORTRASTER=%3\n")
                  .arg(topographic)
                  .arg(relief)
                  .arg(raster)
                  .toUtf8());
    return true;
}

// One simulator for the suite (its ports in Ini/pluginViewer.ini of a temporary tree); each test builds its view.
class Viewer2DSuite : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        sim = new SimProcess();
        dir = new QTemporaryDir();
        writeServerIni(*dir, "pluginViewer.ini", sim->port("topographic"), sim->port("relief"), sim->port("raster"));
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
        delete dir;
        dir = nullptr;
    }

protected:
    static constexpr int kViewWaitMs = 10000;

    void SetUp() override { ASSERT_TRUE(sim->started()); }
    void TearDown() override { delete host; }

    // Builds the view through the factory inside a fresh host window (width x height) and, when shown, waits for
    // its GL resources.
    void build(bool interactive, quint16 port = 0, const QString& extra = QString(), bool show = true,
               QSize size = QSize(320, 256))
    {
        host = new TestHost;
        SMap2DViewParams params;
        params.appDir = dir->filePath("bin");
        params.extra = extra;
        params.port = port;
        params.interactive = interactive;
        frame = createMap2DView(host, params);
        ASSERT_NE(frame, nullptr);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(frame);
        host->resize(size);
        viewer = frame->findChild<CViewer2D*>();
        ASSERT_NE(viewer, nullptr);
        if (show)
            showView();
    }
    void showView()
    {
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
        ASSERT_TRUE(QTest::qWaitFor([this] { return viewer->isGLReady(); }, kViewWaitMs));
    }
    void command(const QByteArray& block) { emit host->map2dRequest(block); }

    inline static SimProcess* sim = nullptr;
    inline static QTemporaryDir* dir = nullptr;
    TestHost* host = nullptr;
    FrameWnd2D* frame = nullptr;
    CViewer2D* viewer = nullptr;
};
