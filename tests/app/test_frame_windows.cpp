#include "app/CFrameWnd.h"
#include "app/CHintWnd.h"
#include "app/FrameWnd2D.h"
#include "app/SStartupSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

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
    const Qt::WindowFlags hintMask = full;
    for (const Case& c : cases) {
        SStartupSettings s;
        applyStartOptions(s, QString::fromUtf8(c.arg));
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
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BlankCursor);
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

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
