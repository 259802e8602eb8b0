// The start stages' text: running stages one per line in start order, percentages for a total of 100, counts
// otherwise; a finished stage leaves the text, is logged once and comes back only when it starts again from 0.
#include "scene3d/core/CStartupStatus.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <thread>
#include <vector>

namespace
{
// A Qt message handler is a plain function without captures, so the captured lines need a global.
// It is filled without a lock; the test with several threads does not install the handler.
QStringList gLog;

void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    gLog << message;
}
} // namespace

TEST(StartupStatus, TextListsRunningStagesInStartOrder)
{
    CStartupStatus status;
    EXPECT_EQ(status.text(), QString());
    EXPECT_FALSE(status.running());
    // The total picks the form: 100 gives a percentage, 93 a count, and 0 the name alone, for a
    // stage whose size is unknown.
    status.report(QStringLiteral("preparing the atmosphere"), 40, 100);
    status.report(QStringLiteral("compiling shaders"), 31, 93);
    status.report(QStringLiteral("loading the first tiles"), 0, 0);
    EXPECT_EQ(status.text(), QStringLiteral("preparing the atmosphere 40 %\ncompiling shaders 31/93\n"
                                            "loading the first tiles"));
    // A further report changes the stage's line in place; it stays first, although two others were
    // reported since.
    status.report(QStringLiteral("preparing the atmosphere"), 60, 100);
    EXPECT_EQ(status.text().section(QLatin1Char('\n'), 0, 0), QStringLiteral("preparing the atmosphere 60 %"));
    EXPECT_TRUE(status.running());
}

TEST(StartupStatus, FinishedStageIsLoggedOnceAndLeavesTheText)
{
    gLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    CStartupStatus status;
    status.report(QStringLiteral("compiling shaders"), 1, 2);
    status.finish(QStringLiteral("compiling shaders"));
    // Three finish calls give two log lines: this repeat is silent, while a stage that was never
    // reported is still logged, with 0 ms.
    status.finish(QStringLiteral("compiling shaders"));
    status.report(QStringLiteral("compiling shaders"), 2, 2); // a late report of the finished stage
    status.finish(QStringLiteral("never reported"));
    // The handler goes back before the checks, so an assertion that returns early cannot leave it
    // installed.
    qInstallMessageHandler(previous);

    EXPECT_EQ(status.text(), QString());
    EXPECT_FALSE(status.running());
    ASSERT_EQ(gLog.size(), 2);
    EXPECT_TRUE(gLog[0].startsWith(QStringLiteral("compiling shaders took "))) << gLog[0].toStdString();
    EXPECT_EQ(gLog[1], QStringLiteral("never reported took 0 ms"));

    // Progress 0 is what marks a new start; the late 2 of 2 above did not bring the stage back.
    status.report(QStringLiteral("compiling shaders"), 0, 5); // started again
    EXPECT_EQ(status.text(), QStringLiteral("compiling shaders 0/5"));
}

TEST(StartupStatus, ReportsFromManyThreads)
{
    CStartupStatus status;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&status, t] {
            const QString name = QStringLiteral("stage %1").arg(t);
            for (int i = 0; i <= 1000; ++i)
                status.report(name, i, 1000);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The threads decide the order of the lines, so only their endings are checked. Within one
    // thread the reports keep their order, so 1000 comes last, and reaching the total does not
    // remove a stage without finish().
    const QStringList lines = status.text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    for (const QString& line : lines)
        EXPECT_TRUE(line.endsWith(QStringLiteral(" 1000/1000"))) << line.toStdString();
}
