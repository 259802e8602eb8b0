// Runs the real program in a temporary tree: <tmp>/bin/viewer with libviewer.so beside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QTemporaryDir>
#include <QThread>

namespace
{
class ViewerProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath("bin"));
        for (const char* name : {"viewer", "libviewer.so"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(VIEWER_BIN_DIR "/") + name, binPath(name))) << name;
        QFile::setPermissions(binPath("viewer"), QFile::permissions(binPath("viewer")) | QFile::ExeOwner);
    }

    QString binPath(const char* name) const { return m_tmp.filePath(QStringLiteral("bin/") + name); }

    QTemporaryDir m_tmp;
};

// Size of the top-level window with the given title, or an empty size when there is none yet.
QSize windowSize(const QString& title)
{
    QProcess info;
    info.start("xwininfo", {"-name", title});
    if (!info.waitForFinished(5000) || info.exitCode() != 0)
        return {};
    const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
    const auto w = QRegularExpression("Width: (\\d+)").match(text);
    const auto h = QRegularExpression("Height: (\\d+)").match(text);
    if (!w.hasMatch() || !h.hasMatch())
        return {};
    return QSize(w.captured(1).toInt(), h.captured(1).toInt());
}
} // namespace

TEST_F(ViewerProcess, UnreadableConfigurationFailsQuickly)
{
    ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini/viewer.ini")); // a directory cannot be read as a file
    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForFinished(10000));
    EXPECT_NE(viewer.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(viewer.readAllStandardError());
    EXPECT_TRUE(err.contains("viewer.ini")) << err.toStdString();
    for (const char* dir : {"Plugins", "Data"})
        EXPECT_TRUE(QDir(m_tmp.filePath(dir)).exists()) << dir;
}

TEST_F(ViewerProcess, DefaultWindowStaysUp)
{
    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList());
    ASSERT_TRUE(viewer.waitForStarted(5000));

    QElapsedTimer timer;
    timer.start();
    QSize size;
    while (timer.elapsed() < 15000 && viewer.state() == QProcess::Running) {
        size = windowSize("Viewer");
        if (!size.isEmpty())
            break;
        QThread::msleep(100);
    }
    EXPECT_EQ(size, QSize(800, 600));
    for (const char* dir : {"Plugins", "Ini", "Data"})
        EXPECT_TRUE(QDir(m_tmp.filePath(dir)).exists()) << dir;

    QThread::msleep(500);
    EXPECT_EQ(viewer.state(), QProcess::Running); // stays up until closed
    viewer.kill();
    viewer.waitForFinished(5000);
}

TEST_F(ViewerProcess, ConfigurationFromArgument)
{
    ASSERT_TRUE(QDir(m_tmp.path()).mkpath("Ini"));
    QFile config(m_tmp.filePath("Ini/site.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("ARG=-WH 320 200\n");
    config.close();

    QProcess viewer;
    viewer.start(binPath("viewer"), QStringList{"site.ini"});
    ASSERT_TRUE(viewer.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    QSize size;
    while (timer.elapsed() < 15000 && viewer.state() == QProcess::Running && size.isEmpty()) {
        size = windowSize("Viewer");
        QThread::msleep(100);
    }
    EXPECT_EQ(size, QSize(320, 200));
    viewer.kill();
    viewer.waitForFinished(5000);
}
