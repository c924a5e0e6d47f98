// Recursive mutexes and conditions: the plug-in waits on conditions while
// holding its recursive gateway lock more than once.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <errno.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Ends the test binary if a scenario that would deadlock on a broken mutex
// has not finished in time, so that no wait is unbounded.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lk(m_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: scenario hung\n");
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

class MutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vornMutexInitX(&mutex_, 1));
        ASSERT_EQ(0, vornCondInit(&cond_));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, vornCondDestroy(&cond_));
        EXPECT_EQ(0, vornMutexDestroy(&mutex_));
    }

    // Whether another thread gets the mutex within `window`; it releases it
    // again right away if it does.
    bool otherThreadAcquires(std::chrono::milliseconds window)
    {
        std::atomic<bool> got{false};
        std::thread t([&] {
            vornMutexLock(&mutex_);
            got = true;
            vornMutexUnlock(&mutex_);
        });
        auto deadline = std::chrono::steady_clock::now() + window;
        while (!got && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        bool result = got;
        if (!result) {
            // Let the blocked thread finish so that it can be joined.
            int levels = 0;
            while (vornMutexUnlock(&mutex_) == 0)
                ++levels;
            t.join();
            for (int i = 0; i < levels; ++i)
                vornMutexLock(&mutex_);
        } else {
            t.join();
        }
        return result;
    }

    VornMutex mutex_;
    VornCond cond_;
};

TEST_F(MutexTest, RecursiveLockIsHeldUntilLastUnlock)
{
    Watchdog dog(30s);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, vornMutexLock(&mutex_));
    ASSERT_EQ(0, vornMutexUnlock(&mutex_));
    ASSERT_EQ(0, vornMutexUnlock(&mutex_));
    EXPECT_FALSE(otherThreadAcquires(50ms)) << "released after 2 of 3 unlocks";
    ASSERT_EQ(0, vornMutexUnlock(&mutex_));
    EXPECT_TRUE(otherThreadAcquires(5s));
    EXPECT_EQ(EPERM, vornMutexUnlock(&mutex_)) << "one unlock too many";
}

TEST_F(MutexTest, UnlockByNonOwnerIsRefusedAndChangesNothing)
{
    Watchdog dog(30s);
    ASSERT_EQ(0, vornMutexLock(&mutex_));
    ASSERT_EQ(0, vornMutexLock(&mutex_));
    int rc = 0;
    std::thread t([&] { rc = vornMutexUnlock(&mutex_); });
    t.join();
    EXPECT_EQ(EPERM, rc);
    EXPECT_FALSE(otherThreadAcquires(50ms));
    EXPECT_EQ(0, vornMutexUnlock(&mutex_));
    EXPECT_EQ(0, vornMutexUnlock(&mutex_));
    EXPECT_EQ(EPERM, vornMutexUnlock(&mutex_));
}

TEST_F(MutexTest, DestroyOfAHeldMutexIsRefused)
{
    ASSERT_EQ(0, vornMutexLock(&mutex_));
    EXPECT_EQ(EBUSY, vornMutexDestroy(&mutex_));
    ASSERT_EQ(0, vornMutexUnlock(&mutex_));
}

TEST(PlainMutexTest, RelockByOwnerReportsDeadlockInsteadOfHanging)
{
    VornMutex m;
    ASSERT_EQ(0, vornMutexInitX(&m, 0));
    ASSERT_EQ(0, vornMutexLock(&m));
    EXPECT_EQ(EDEADLK, vornMutexLock(&m));
    EXPECT_EQ(0, vornMutexUnlock(&m));
    EXPECT_EQ(EPERM, vornMutexUnlock(&m));
    EXPECT_EQ(0, vornMutexDestroy(&m));
}

// The waiter holds the mutex at `GetParam()` levels; the waker must get it
// during the wait, and the waiter must own all levels again afterwards.
class CondWaitDepthTest : public MutexTest, public ::testing::WithParamInterface<int> {};

TEST_P(CondWaitDepthTest, WaitReleasesEveryLevelAndRestoresThem)
{
    Watchdog dog(30s);
    const int depth = GetParam();
    bool flag = false;
    bool wakerHeldMutex = false;
    for (int i = 0; i < depth; ++i)
        ASSERT_EQ(0, vornMutexLock(&mutex_));

    std::thread waker([&] {
        vornMutexLock(&mutex_);
        vornMutexLock(&mutex_); // the waker may itself lock recursively
        wakerHeldMutex = true;
        flag = true;
        vornCondSignal(&cond_);
        vornMutexUnlock(&mutex_);
        vornMutexUnlock(&mutex_);
    });
    while (!flag)
        ASSERT_EQ(0, vornCondWait(&cond_, &mutex_));
    EXPECT_TRUE(wakerHeldMutex);

    // Still held at full depth: another thread can't get it until the last unlock.
    EXPECT_FALSE(otherThreadAcquires(30ms));
    for (int i = 0; i < depth; ++i)
        ASSERT_EQ(0, vornMutexUnlock(&mutex_)) << "level " << i;
    EXPECT_EQ(EPERM, vornMutexUnlock(&mutex_));
    waker.join();
}

INSTANTIATE_TEST_SUITE_P(Depths, CondWaitDepthTest, ::testing::Values(1, 2, 5));

TEST_F(MutexTest, CondWaitWithoutOwningTheMutexIsRefused)
{
    EXPECT_EQ(EPERM, vornCondWait(&cond_, &mutex_));
}

TEST_F(MutexTest, EachSignalWakesAWaiterWhoRetestsItsFlag)
{
    Watchdog dog(30s);
    constexpr int kWaiters = 4;
    int tickets = 0;
    int woken = 0;
    std::thread waiters[kWaiters];
    for (auto &w : waiters) {
        w = std::thread([&] {
            vornMutexLock(&mutex_);
            vornMutexLock(&mutex_);
            while (tickets == 0)
                vornCondWait(&cond_, &mutex_);
            --tickets;
            ++woken;
            vornMutexUnlock(&mutex_);
            vornMutexUnlock(&mutex_);
        });
    }
    for (int i = 0; i < kWaiters; ++i) {
        vornMutexLock(&mutex_);
        ++tickets;
        vornCondSignal(&cond_);
        vornMutexUnlock(&mutex_);
    }
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ(kWaiters, woken);
    EXPECT_EQ(0, tickets);
}

} // namespace
