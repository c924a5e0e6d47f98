// Monotonic clock and sleep, including a sleep interrupted by signals.
#include "platform/vorn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <time.h>

namespace {

using namespace std::chrono_literals;

// Nanoseconds in a millisecond. The clock readings and sleep times below are in nanoseconds, so
// 100 * kMs is 0.1 s.
constexpr uint64_t kMs = 1000000;

TEST(TimeGetTest, NeverRunsBackwardsAndFollowsTheMonotonicClock)
{
    uint64_t prev = 0;
    ASSERT_EQ(0, vornTimeGet(&prev));
    for (int i = 0; i < 100000; ++i) {
        uint64_t now = 0;
        ASSERT_EQ(0, vornTimeGet(&now));
        // Equal readings pass, because two calls may fall on the same tick. A step back fails.
        ASSERT_GE(now, prev);
        prev = now;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ref = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    uint64_t mine = 0;
    vornTimeGet(&mine);
    // ref is read before mine, so the difference is small on the same clock. It is unsigned: a
    // clock behind ref wraps to a huge value and fails as well.
    EXPECT_LT(mine - ref, 100 * kMs) << "not CLOCK_MONOTONIC";
}

TEST(TimeGetTest, NullPointerIsRefused)
{
    errno = 0;
    EXPECT_EQ(-1, vornTimeGet(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, vornSleep(nullptr));
}

class SleepTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SleepTest, SleepsAtLeastTheGivenTime)
{
    const uint64_t ns = GetParam();
    uint64_t t0, t1;
    vornTimeGet(&t0);
    ASSERT_EQ(0, vornSleep(&ns));
    vornTimeGet(&t1);
    EXPECT_GE(t1 - t0, ns);
    // The upper bound leaves 2 s of slack for a loaded machine; the exact promise is the lower
    // bound.
    EXPECT_LT(t1 - t0, ns + 2000 * kMs);
}

// The durations the plug-in uses, and zero.
INSTANTIATE_TEST_SUITE_P(Durations, SleepTest, ::testing::Values(0, 10 * kMs, 50 * kMs, 100 * kMs));

std::atomic<int> signalsSeen{0};
void onSignal(int) { ++signalsSeen; }

TEST(SleepSignalTest, SignalsDoNotShortenTheSleep)
{
    struct sigaction sa = {};
    sa.sa_handler = onSignal; // no SA_RESTART: the sleep sees EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction prev;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &prev));

    const uint64_t ns = 200 * kMs;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> elapsed{0};
    // A plain int is enough, since the sleeper writes it and the test reads it after the join.
    int rc = -1;
    signalsSeen = 0;
    std::thread sleeper([&] {
        uint64_t t0, t1;
        vornTimeGet(&t0);
        rc = vornSleep(&ns);
        vornTimeGet(&t1);
        elapsed = t1 - t0;
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // The handle stays valid even if the sleeper has just finished, because it is not joined
        // until after the loop.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    sleeper.join();
    // Restored after the join: with the default action back in place, a SIGUSR1 still pending for
    // the sleeper would end the process.
    sigaction(SIGUSR1, &prev, nullptr);
    EXPECT_EQ(0, rc);
    EXPECT_GE(signalsSeen.load(), 1) << "no signal reached the sleeper";
    EXPECT_GE(elapsed.load(), ns);
}

} // namespace
