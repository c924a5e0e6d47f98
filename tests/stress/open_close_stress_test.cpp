// Several threads open, use and close handles on two gateways while the
// simulators drop connections at random. Bounded in time; no hang, no leak.
#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

// Counts the directory entries of /proc/self/fd, so "." and ".." and the descriptor opendir holds
// meanwhile are in the figure. The surplus is the same in each count and cancels when two are
// compared. If the directory cannot be opened the answer is 0.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The threads' names, sorted, without the timer thread (it lives from the
// first timer to the unload).
std::vector<std::string> threadsButTimer() {
    std::vector<std::string> names;
    for (auto &n : threadNames())
        if (n != "vornTimer" && n != "tmThrd")
            names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string> &names) {
    std::string s;
    for (auto &n : names)
        s += (s.empty() ? "" : " ") + n;
    return s;
}

class OpenCloseStress : public PluginEnv {};

TEST_F(OpenCloseStress, OpensClosesAndDropsRace) {
    GatewaySetup a, b;
    a.net = 1;
    b.net = 2;
    a.cmdTimeoutMs = b.cmdTimeoutMs = 300;
    a.keepAliveMs = b.keepAliveMs = 200;
    // A sanitizer's runtime starts a thread of its own with the first thread
    // the process makes: one made and joined first has it counted before.
    std::thread([] {}).join();
    auto threadsBefore = threadsButTimer();
    bringUp({a, b});
    size_t fdsBefore = openDescriptors();

    std::atomic<bool> run{true};
    std::atomic<uint64_t> opens{0}, failures{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (run) {
            vexohost::Handle h(host);
            int32_t net = int32_t(1 + rng() % 2);
            int r = h.open(net, 0, 32, 32, 50, 20);
            if (r != 0) {
                // A first open racing a drop may miss its handshake.
                EXPECT_TRUE(r == VEXO_THREAD_START || r == VEXO_ENOMEM)
                    << vexohost::describeResult(r);
                ++failures;
                continue;
            }
            ++opens;
            int32_t range[2] = {int32_t(rng() % 16), int32_t(16 + rng() % 16)};
            int e = h.ioctl(VEXO_IOCTL_CHANGE_IDS, range);
            EXPECT_TRUE(e == 0 || e == VEXO_NOT_CONNECTED || e == VEXO_CMD_FAILED || e == VEXO_CLOSED)
                << e;
            CanMsg m[4] = {};
            for (auto &x : m)
                x.id = rng() % 0x7FF;
            int32_t n = 4;
            int s = rng() % 2 ? h.send(m, &n) : h.write(m, &n);
            EXPECT_TRUE(s == 0 || s == VEXO_EINTR || s == VEXO_TX_TIMEOUT || s == VEXO_TX_ABORTED ||
                        s == VEXO_RING_FULL || s == VEXO_NOT_CONNECTED)
                << s;
            n = 4;
            int t = h.read(m, &n);
            EXPECT_TRUE(t == 0 || t == VEXO_EINTR || t == VEXO_RX_TIMEOUT || t == VEXO_NO_ID ||
                        t == VEXO_NOT_CONNECTED)
                << t;
            EXPECT_EQ(h.close(), 0);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 6; ++i)
        threads.emplace_back(worker, 1000 + i);
    std::mt19937 chaos(7);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + chaos() % 200));
        sim(chaos() % 2).closeAll();
    }
    run = false;
    for (auto &t : threads)
        t.join();
    EXPECT_GT(opens.load(), 10u);
    EXPECT_TRUE(eventually([&] {
        return countThreads("rxThrd") + countThreads("txThrd") + countThreads("kpAlvThrd") == 0;
    }, 5000ms)) << "every gateway stopped after its last close";
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore; }, 2000ms))
        << "descriptors before " << fdsBefore << ", after " << openDescriptors();
    // The simulators' connection threads are joined at their own pace, and
    // a joined thread leaves the task list a moment after its join: once the
    // simulators have joined theirs, every thread but the timer threads (the
    // platform's default one, and one per gateway, two here, however often
    // they were opened) is one that ran before them, or it is being listed
    // too long.
    sim(0).stop();
    sim(1).stop();
    EXPECT_LE(countThreads("tmThrd"), 2u);
    EXPECT_TRUE(eventually([&] { return threadsButTimer() == threadsBefore; }, 5000ms))
        << "before: " << joined(threadsBefore) << "; after: " << joined(threadsButTimer());
}

} // namespace
