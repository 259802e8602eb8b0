// tools/run-3d-demo.sh as a user starts it: map-server-sim, the viewer in its 3D view and host-sim, here with a
// short host-sim script that grabs the view's window and ends the view with command 0. The demo runs from a
// temporary tree so the build's Ini directory is left alone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

namespace
{
bool copyProgram(const QString& name, const QString& to)
{
    if (!QFile::copy(QStringLiteral(VIEWER_BIN_DIR "/") + name, to + "/" + name))
        return false;
    return QFile::setPermissions(to + "/" + name, QFile::permissions(to + "/" + name) | QFile::ExeOwner);
}
} // namespace

// The demo starts everything, the view draws the simulator's terrain under the sky (the grabbed window is not one
// colour: its top and bottom differ), and the demo ends with the view's exit code 0 once command 0 arrives.
TEST(RunThreeDDemo, DrawsTheTerrainAndEndsWithTheView)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString bin = tmp.filePath("bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    for (const char* name : {"viewer", "libviewer.so", "map-server-sim", "host-sim"})
        ASSERT_TRUE(copyProgram(name, bin)) << name;

    const QString png = tmp.filePath("demo.png");
    QFile script(tmp.filePath("demo.txt"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("rate 20\n"
                                "time 2024-06-21 08:00:00\n"
                                "pose 44.00 44.00 3000 45 -15 0\n"
                                "wait 100\n" // the view listens before its GL start: wait for its tiles
                                "grab %1 Viewer\n"
                                "quit\n"
                                "end\n")
                     .arg(png)
                     .toUtf8());
    script.close();

    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEMO_SCRIPT", script.fileName());
    env.insert("DEMO_SIZE", "240 160");
    env.insert("VIEWER_SCENE_TILE_SLOTS", "128");
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start("bash", {QStringLiteral(VIEWER_SOURCE_DIR "/tools/run-3d-demo.sh"), tmp.path()});
    ASSERT_TRUE(demo.waitForStarted(5000));
    const bool ended = demo.waitForFinished(240000); // a hang bound
    const QString out = QString::fromLocal8Bit(demo.readAll());
    if (!ended) {
        demo.kill();
        demo.waitForFinished(10000);
    }
    ASSERT_TRUE(ended) << out.toStdString();
    EXPECT_EQ(demo.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(QFile::exists(tmp.filePath("Ini/demo3d.ini")));

    const QImage image = QImage(png).convertToFormat(QImage::Format_RGB888);
    ASSERT_FALSE(image.isNull()) << out.toStdString();
    EXPECT_EQ(image.size(), QSize(240, 160)) << out.toStdString();
    image.save(QStringLiteral(VIEWER_BIN_DIR "/run_3d_demo.png"));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 16) << "the window is nearly one colour";
    const QColor top = image.pixelColor(image.width() / 2, 4);
    const QColor bottom = image.pixelColor(image.width() / 2, image.height() - 5);
    EXPECT_NE(top, bottom);
}
