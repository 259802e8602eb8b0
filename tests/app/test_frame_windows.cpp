/*
 * Checks on real widgets how start options turn into window type, flags, state and cursor, how the
 * main window takes its place from the settings, and how the hint window places, shows and cuts
 * its text. The option tests parse into a settings object of their own and hand it to
 * applyWindowMode, while the main window test fills the shared startupSettings() before it builds
 * the window. Whatever acts on the whole process, such as the override cursor or the working
 * directory, is put back within the test that changes it. One QApplication made in main serves all
 * the tests.
 */
#include "app/CFrameWnd.h"
#include "app/CHintWnd.h"
#include "app/FrameWnd2D.h"
#include "app/SStartupSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(FrameWindows, WindowModes)
{
    const Qt::WindowFlags top = Qt::WindowStaysOnTopHint;
    const Qt::WindowFlags full = Qt::WindowStaysOnTopHint | Qt::MaximizeUsingFullscreenGeometryHint;
    struct Case
    {
        const char* arg;
        Qt::WindowType type;
        Qt::WindowFlags hints;
        bool fullScreen;
    } cases[] = {
        {"-F -TOP -S", Qt::Window, full, true}, // "-F" wins, its flags only
        {"-S", Qt::SplashScreen, {}, false},    {"-S -TOP", Qt::SplashScreen, top, false},
        {"-TOP", Qt::Window, top, false},       {"", Qt::Window, {}, false},
    };
    // Qt keeps the window type and its own title and button hints in the same flags. The mask
    // leaves only the two bits under test, so "-S" alone must show neither of them.
    const Qt::WindowFlags hintMask = full;
    for (const Case& c : cases) {
        SStartupSettings s;
        applyStartOptions(s, QString::fromUtf8(c.arg));
        // A new widget for each case, so no flags or state carry over from the one before. Nothing
        // here calls show(): applyWindowMode has to do it.
        QWidget window;
        applyWindowMode(window, s);
        EXPECT_TRUE(window.isVisible()) << c.arg;
        EXPECT_EQ(window.windowType(), c.type) << c.arg;
        EXPECT_EQ(window.windowFlags() & hintMask, c.hints) << c.arg;
        EXPECT_EQ(window.windowState().testFlag(Qt::WindowFullScreen), c.fullScreen) << c.arg;
    }
}

TEST(FrameWindows, HiddenCursor)
{
    SStartupSettings s;
    applyStartOptions(s, QStringLiteral("-CUR"));
    QWidget window;
    applyWindowMode(window, s);
    // Fatal on null, because the next line dereferences the pointer.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BlankCursor);
    // Override cursors form a stack for the whole application; without this pop the later tests
    // would run with a blank cursor.
    QApplication::restoreOverrideCursor();
}

TEST(FrameWindows, MainWindowFormAndMove)
{
    startupSettings().view = 0;
    startupSettings().windowX = 40;
    startupSettings().windowY = 30;
    CFrameWnd window;
    EXPECT_EQ(window.windowTitle(), "Viewer");
    EXPECT_EQ(window.objectName(), "UIViewerWnd");
    EXPECT_EQ(window.viewLayout->spacing(), 0);
    window.show();
    EXPECT_EQ(window.viewLayout->count(), 0); // view 0: nothing built
    EXPECT_EQ(window.frame2D(), nullptr);
    // A window system may move the window some time after show(), so the position is polled for up
    // to 3 s.
    QTRY_COMPARE_WITH_TIMEOUT(window.pos(), QPoint(40, 30), 3000);
}

TEST(FrameWindows, FrameFormsAndHint)
{
    FrameWnd2D frame;
    EXPECT_EQ(frame.windowTitle(), "Zerel 2D");
    EXPECT_EQ(frame.distLabel->text(), "dist");
    EXPECT_EQ(frame.coordsLabel->text(), "coord");
    EXPECT_EQ(frame.horizontalLayout->spacing(), 4);

    CHintWnd hint;
    EXPECT_EQ(hint.windowTitle(), QString::fromUtf8("Информация"));
    hint.showHint(QPoint(100, 120), "<b>first</b>");
    EXPECT_TRUE(hint.isVisible());
    const QPoint placed = hint.pos();
    hint.showHint(QPoint(300, 300), "second");
    EXPECT_EQ(hint.pos(), placed); // a visible window keeps its place
    EXPECT_EQ(hint.browser->toPlainText(), "second");
}

// Hint texts come from the network: whatever resources their HTML names, nothing is read (a FIFO would block a
// reader until a writer comes, which the watcher below would notice; /dev/zero would never end) and no local image
// shows; the text itself shows at once.
TEST(FrameWindows, HintLoadsNothingItsTextNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QImage red(16, 16, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    ASSERT_TRUE(red.save(dir.filePath("red.png")));

    // Opening the FIFO for writing without blocking succeeds only while someone has it open for reading.
    std::atomic<bool> stop{false}, opened{false};
    const QByteArray fifoPath = QFile::encodeName(fifo);
    // The thread uses stop, opened and fifoPath by reference, so it must be joined before they go.
    // No ASSERT may stand between here and the join: its early return would destroy a running
    // thread object and end the process.
    std::thread watcher([&] {
        while (!stop.load()) {
            const int fd = ::open(fifoPath.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                // The successful open also releases a reader blocked on the FIFO, and the close
                // gives it end of file, so a read shows up as a failed check, not a hang.
                opened.store(true);
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path()); // relative names would be looked for here
    const QString html =
        QStringLiteral("<html><head><link rel=\"stylesheet\" href=\"%1\"></head><body>"
                       "<p>Объект <b>F1</b></p><img src=\"/dev/zero\"><img src=\"/dev/stdin\"><img src=\"%1\">"
                       "<img src=\"file://%1\"><img src=\"%2\" width=\"64\" height=\"64\"><img src=\"red.png\">"
                       "<table background=\"%2\"><tr><td style=\"background-image: url(%2)\">x</td></tr></table>"
                       "<a href=\"%1\">link</a></body></html>")
            .arg(fifo, dir.filePath("red.png"));
    CHintWnd hint;
    hint.resize(320, 240);
    hint.showHint(QPoint(10, 10), html);
    // Grabbing lays out and paints the window, so it happens while the watcher still runs and
    // relative names still resolve to the directory with red.png.
    const QImage shown = hint.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QDir::setCurrent(previous);
    stop.store(true);
    watcher.join();

    EXPECT_FALSE(opened.load());
    EXPECT_TRUE(hint.browser->toPlainText().contains(QStringLiteral("Объект F1")))
        << hint.browser->toPlainText().toStdString();
    int redPixels = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            redPixels += shown.pixel(x, y) == qRgb(255, 0, 0);
    EXPECT_EQ(redPixels, 0);
    EXPECT_FALSE(hint.browser->openLinks());

    // A text beyond the bound is cut there.
    hint.showHint(QPoint(10, 10), QString(CHintWnd::kMaxTextLength * 4, QLatin1Char('a')));
    EXPECT_EQ(hint.browser->toPlainText().size(), CHintWnd::kMaxTextLength);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
