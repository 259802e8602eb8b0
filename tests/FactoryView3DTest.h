// A 3D view built by its factory inside a host widget, fed by the map-server simulator: the temporary installation
// directory, the simulator's ports in "pluginViewer.ini" and the small view the end-to-end tests read back.
#pragma once

#include "net/MapServerSimProcess.h"

#include "app/FrameWnd3D.h"
#include "app/SViewServerSettings.h"
#include "app/ViewFactories.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "scene3d/CGeoScene3D_2.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

// The atmosphere's worker has made the tables the view wants (they are taken over at the next frame with tiles):
// tests that judge pictures wait for it after the scene works, so that a picture is never the plain background.
inline bool atmosphereTablesMade(CGeoScene3D_2* scene)
{
    AtmosphereGLModel* model = scene ? scene->atmosphereModel() : nullptr;
    return !model || !model->precomputeBusy();
}

class FactoryView3DTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
        ASSERT_TRUE(QDir(tmp.path()).mkpath("Ini"));
        // The atmosphere's table files go to this installation's Data, not to one that test processes share.
        ASSERT_TRUE(QDir(tmp.path()).mkpath("Data"));
        CGeoScene3D_2::setAtmosphereCacheDirectory(tmp.filePath("Data"));
        viewServerSettings3D() = SViewServerSettings3D();
    }

    void writeServers(const SimProcess& sim)
    {
        QFile file(tmp.filePath("Ini/pluginViewer.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("HOSTRELIEF=127.0.0.1\nPORTRELIEF=%1\nHOSTRASTER=127.0.0.1\nPORTRASTER=%2\n"
                                  "HOSTVISUAL=127.0.0.1\nPORTVISUAL=%3\n")
                       .arg(sim.port("relief"))
                       .arg(sim.port("raster"))
                       .arg(sim.port("visual"))
                       .toUtf8());
    }

    // A 160 x 128 view of this installation taking commands on the port (0: none).
    SMap3DViewParams viewParams(quint16 port = 0)
    {
        SMap3DViewParams params;
        params.appDir = tmp.filePath("bin");
        params.width = 160;
        params.height = 128;
        params.port = port;
        return params;
    }

    // The factory's view filling the host widget, shown; null when the factory refused.
    static FrameWnd3D* showView(QWidget* host, const SMap3DViewParams& params)
    {
        FrameWnd3D* frame = createMap3DView(host, params);
        if (!frame)
            return nullptr;
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(frame);
        host->resize(params.width, params.height);
        host->show();
        return frame;
    }

    QTemporaryDir tmp;
};
