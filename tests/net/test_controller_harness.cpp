// The controller link end to end: the visual-harness program in controller mode ("-M") against a controlling
// host on 127.0.0.1. Losing the link before any tile keeps the view running and connecting again; losing it
// after tiles came ends the program.

#include "ControllerPeer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

TEST(ControllerHarness, LinkLostBeforeAnyTileReconnectsAfterwardsTheProgramEnds)
{
    ControllerPeer peer;
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)), true);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    root.mkpath(QStringLiteral("bin"));
    root.mkpath(QStringLiteral("Ini"));
    QFile ini(root.filePath(QStringLiteral("Ini/viewer.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("VIEW=2\nINPORTMAP3D=0\nARG=-M\n");
    ini.close();
    QFile servers(root.filePath(QStringLiteral("Ini/pluginViewer.ini")));
    ASSERT_TRUE(servers.open(QIODevice::WriteOnly));
    servers.write(QStringLiteral("HOSTCONTROLLER=127.0.0.1\nPORTCONTROLLER=%1\n").arg(peer.port()).toUtf8());
    servers.close();

    QProcess process;
    process.setProgram(QStringLiteral(VIEWER_BIN_DIR "/visual-harness"));
    process.setArguments({QStringLiteral("--app-dir"), root.filePath(QStringLiteral("bin"))});
    process.start();
    ASSERT_TRUE(process.waitForStarted(10000));

    ASSERT_TRUE(peer.waitForConnections(1, 15000));
    EXPECT_TRUE(ControllerPeer::waitFor([&] { return !peer.open(); }));
    // The next connection gets a tile with the package, then the host goes away.
    peer.setGreeting(hostbytes::frame(hostbytes::package(0)) + hostbytes::frame(hostbytes::tilesMessage(2, {1})), true);
    ASSERT_TRUE(peer.waitForConnections(2, 5000)) << "the view did not connect again";
    EXPECT_EQ(process.state(), QProcess::Running);
    // The start request follows the connection: wait for its bytes instead of reading them at once.
    EXPECT_TRUE(peer.waitForBytes(6, 5000));
    EXPECT_EQ(peer.received().toHex(), QByteArray("020000000000")); // start request, no UDP port

    const bool ended = process.waitForFinished(10000);
    if (!ended)
        process.kill();
    ASSERT_TRUE(ended) << "the view kept running after losing the link";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(process.readAllStandardOutput().contains("tilesUpdated"));
    EXPECT_EQ(peer.connections(), 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
