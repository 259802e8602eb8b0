#include "app/AbandonedThreads.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

namespace
{
class CSlowThread : public QThread
{
public:
    std::atomic<bool> done{false};

protected:
    void run() override
    {
        QThread::msleep(400);
        done = true;
    }
};
} // namespace

// A worker left running by its owner is waited for as the application ends; one that finished and was deleted in
// the meantime is skipped.
TEST(AbandonedThreads, TheEndWaitsForLeftWorkersAndSkipsDeletedOnes)
{
    CSlowThread slow;
    slow.start();
    auto* gone = new CSlowThread;
    gone->start();
    abandoned_threads::add(&slow, "slow worker");
    abandoned_threads::add(gone, "deleted worker");
    gone->wait();
    delete gone;

    abandoned_threads::waitForAll();
    EXPECT_TRUE(slow.done);
    EXPECT_TRUE(slow.isFinished());
}
