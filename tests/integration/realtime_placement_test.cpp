// Real-time placement, against the simulator. Gateway A's first open is
// made from a thread pinned to core C; a normal-priority thread on C polls
// one of A's handles without pause, and a SCHED_FIFO busy task takes C in
// 300 ms bursts, so that the poller is often preempted while it holds A's
// gateway lock. The table's rows:
//  - default settings: no thread of the plug-in is on C (they run on the
//    CPU set the process had at load, which the test keeps off C), and
//    gateway B's 20 ms read time-outs come on time in every burst, whatever
//    A's lock holder does;
//  - real-time settings (the plug-in's threads and the application's
//    waiting threads at a SCHED_FIFO priority above the busy task's): also
//    another handle of A gets a one-frame write confirmed within 20 ms in
//    every burst, since the starved holder inherits the waiter's priority;
//  - the timer thread configured onto C: it is there, and only it.
// Skipped where fewer than three cores are usable or SCHED_FIFO is not
// permitted. The bursts always end (CpuHog); every wait is bounded.
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "api/can_api.h"
#include "support/cpu_hog.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBurst = 300ms;
constexpr int kBursts = 6;
constexpr int64_t kReadTimeoutMs = 20;
// How late a time-out, or how long the probe's write, may be. Broken, they
// wait for the burst's end: some 280 ms. The real-time threads are on time
// within 20 ms; with the default settings B's reader and timer thread are
// normal threads, which a busy machine's other work may hold back for a few
// milliseconds more, so their bound is wider, still far below a burst.
constexpr auto kOnTimeRealTime = 20ms;
constexpr auto kOnTimeNormal = 100ms;
constexpr int kRealTimePriority = 10; // above the busy task's (the lowest)

// ThreadSanitizer's runtime takes locks of its own inside every lock and
// allocation, and they inherit no priority: a poller preempted inside one
// holds back every thread that synchronises. Under it the probe's time is
// reported, not held to the bound.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLocksInheritHere = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kLocksInheritHere = false;
#else
constexpr bool kLocksInheritHere = true;
#endif
#else
constexpr bool kLocksInheritHere = true;
#endif
constexpr uint16_t kProbeId = 0x2A0;

struct Row {
    const char *name;
    bool realTime;      // the plug-in's and the waiting threads' setting
    bool timerOnOpener; // A's timer thread configured onto C
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

bool makeRealTime(int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

// The plug-in's threads: kernel id and name.
std::vector<std::pair<long, std::string>> pluginThreads() {
    std::vector<std::pair<long, std::string>> out;
    for (auto &t : threadsWithIds())
        if (t.second == "rxThrd" || t.second == "txThrd" || t.second == "kpAlvThrd" ||
            t.second == "tmThrd")
            out.push_back(t);
    return out;
}

class RealTimePlacement : public PluginEnv, public ::testing::WithParamInterface<Row> {
  protected:
    void SetUp() override {
        auto cores = usableCores();
        if (cores.size() < 3)
            GTEST_SKIP() << "fewer than three usable cores";
        c_ = cores.back();
        qB_ = cores.front();
        qProbe_ = cores[1];
        std::string why;
        if (!hog_.start(c_, &why))
            GTEST_SKIP() << why;
        // The process's CPU set at load, and the simulators' threads, leave C out.
        avoid_ = std::make_unique<AvoidCore>(c_);
        ASSERT_TRUE(avoid_->ok());
        const Row &r = GetParam();
        std::vector<GatewaySetup> setups(2);
        setups[0].net = 1;
        setups[1].net = 2;
        for (auto &s : setups) {
            s.cmdTimeoutMs = 5000;
            s.keepAliveMs = 60000;
            if (r.realTime)
                s.threads = {"fifo", uint32_t(kRealTimePriority), ""};
        }
        if (r.timerOnOpener)
            setups[0].timer = vexohost::ThreadSetting{"normal", 0, std::to_string(c_)};
        // The simulators stand for gateways, which the host's load does not
        // slow down: with the real-time settings their threads inherit a
        // real-time priority from this thread, so that the echo the probe's
        // write waits for is not held back by a busy machine's other work.
        if (r.realTime)
            ASSERT_TRUE(makeRealTime(kRealTimePriority));
        bringUp(setups);
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
    void TearDown() override {
        stop_ = true;
        if (poller_.joinable())
            poller_.join();
        PluginEnv::TearDown();
        avoid_.reset();
    }

    // A's first open, from a thread pinned to C.
    std::unique_ptr<vexohost::Handle> openFromC() {
        std::unique_ptr<vexohost::Handle> h;
        std::thread t([&] {
            if (pinToCore(c_))
                h = openHandle(1, 0, 64, 64, 3000, 0);
        });
        t.join();
        return h;
    }

    int c_ = -1, qB_ = -1, qProbe_ = -1;
    CpuHog hog_;
    std::unique_ptr<AvoidCore> avoid_;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

TEST_P(RealTimePlacement, TimeOutsAndOtherHandlesDoNotWaitForAStarvedLockHolder) {
    const Row &r = GetParam();
    auto a = openFromC();
    ASSERT_TRUE(a) << "A's first open from core " << c_ << " failed";
    auto probe = openHandle(1, 0, 64, 64, 3000, 0);
    auto b = openHandle(2, 0, 64, 64, 0, kReadTimeoutMs);
    // Identifiers nobody sends: A's takes find an empty queue, B's reads wait.
    ASSERT_EQ(enableIds(*a, 0x301, 0x301), 0);
    ASSERT_EQ(enableIds(*b, 0x302, 0x302), 0);

    // Placement: nothing of the plug-in on C unless configured so.
    int onC = 0;
    for (const auto &[tid, name] : pluginThreads()) {
        SCOPED_TRACE(name + " " + std::to_string(tid));
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(pid_t(tid), sizeof set, &set), 0);
        if (CPU_ISSET(c_, &set)) {
            ++onC;
            EXPECT_TRUE(r.timerOnOpener && name == "tmThrd" && CPU_COUNT(&set) == 1)
                << "on the first opener's core " << c_;
        }
        int policy = sched_getscheduler(pid_t(tid));
        EXPECT_EQ(policy, r.realTime ? SCHED_FIFO : SCHED_OTHER);
    }
    if (r.timerOnOpener) {
        EXPECT_EQ(onC, 1) << "A's timer thread, configured onto core " << c_;
        return;
    }

    // The poller: normal policy, on C, without pause; it ends before A's
    // handle does.
    std::atomic<long> polls{0};
    AtExit endPoller{[&] {
        stop_ = true;
        if (poller_.joinable())
            poller_.join();
    }};
    poller_ = std::thread([&] {
        if (!pinToCore(c_))
            return;
        while (!stop_) {
            CanMsg m;
            int32_t n = 1;
            a->take(&m, &n);
            ++polls;
        }
    });
    ASSERT_TRUE(eventually([&] { return polls > 1000; }, 5000ms));

    Clock::duration worstLate{}, worstProbe{};
    int stalledBursts = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        ASSERT_TRUE(hog_.burst(kBurst, 3000ms)) << "the busy task did not start";
        // B: 20 ms reads, one after the other, for as long as the burst lasts.
        Clock::duration late{};
        int timed = 0;
        auto bReads = std::make_unique<Pending>([&] {
            if (!pinToCore(qB_) || (r.realTime && !makeRealTime(kRealTimePriority)))
                return -1000;
            while (hog_.spinning()) {
                CanMsg m;
                int32_t n = 1;
                auto t0 = Clock::now();
                int res = b->read(&m, &n);
                auto took = Clock::now() - t0;
                if (res != VEXO_RX_TIMEOUT)
                    return res;
                // Every read begun in the burst counts, also one that ends after it.
                late = std::max(late, took - std::chrono::milliseconds(kReadTimeoutMs));
                ++timed;
            }
            return 0;
        });
        // Another handle of A: one frame written and confirmed.
        Clock::duration probeTook{};
        bool probeInBurst = false;
        auto probeWrite = std::make_unique<Pending>([&] {
            if (!pinToCore(qProbe_) || (r.realTime && !makeRealTime(kRealTimePriority)))
                return -1000;
            CanMsg m{};
            m.id = kProbeId;
            m.len = 1;
            m.data[0] = uint8_t(burst);
            int32_t one = 1;
            auto t0 = Clock::now();
            int res = probe->write(&m, &one);
            probeTook = Clock::now() - t0;
            probeInBurst = hog_.spinning();
            return res;
        });
        ASSERT_TRUE(probeWrite->wait(5000ms));
        EXPECT_EQ(probeWrite->result(), 0);
        ASSERT_TRUE(bReads->wait(5000ms));
        EXPECT_EQ(bReads->result(), 0) << vexohost::describeResult(bReads->result());
        EXPECT_GT(timed, 0) << "no read of B began within the burst";
        EXPECT_LE(late, r.realTime ? kOnTimeRealTime : kOnTimeNormal) << "B's time-out came "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                                 << " ms late";
        worstLate = std::max(worstLate, late);
        worstProbe = std::max(worstProbe, probeTook);
        if (probeTook > 100ms)
            ++stalledBursts;
        if (r.realTime && kLocksInheritHere) {
            EXPECT_TRUE(probeInBurst) << "A's other handle was served only after the burst";
            EXPECT_LE(probeTook, kOnTimeRealTime) << "A's other handle waited "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(probeTook).count()
                                          << " ms";
        }
        ASSERT_TRUE(hog_.waitIdle(3000ms));
    }
    using std::chrono::microseconds;
    std::printf("[ figures  ] %s: B's time-outs at most %lld us late; A's other handle's write "
                "at most %lld us; %d of %d bursts stalled A (over 100 ms)\n",
                r.name, (long long)std::chrono::duration_cast<microseconds>(worstLate).count(),
                (long long)std::chrono::duration_cast<microseconds>(worstProbe).count(), stalledBursts,
                kBursts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealTimePlacement,
    ::testing::Values(Row{"default_settings", false, false}, Row{"real_time_settings", true, false},
                      Row{"timer_thread_configured_onto_the_openers_core", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// A setting the system refuses is told on standard error and falls back:
// without the privilege for SCHED_FIFO the gateway's threads run with the
// normal policy, on a CPU list with no usable CPU they run on the set at
// load; both gateways open and work. In a child process, which gives the
// privilege up for good.
bool dropRealTimePrivilege() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
        return false;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

class RefusedSetting : public PluginEnv {
  protected:
    // The child's whole run; its exit status says how far it came.
    [[noreturn]] void runWithoutPrivilege() {
        if (!dropRealTimePrivilege())
            std::exit(2);
        std::vector<GatewaySetup> setups(2);
        setups[0].net = 1;
        setups[0].threads = {"fifo", 10, ""};
        setups[1].net = 2;
        setups[1].threads = {"normal", 0, "1000"};
        bringUp(setups);
        vexohost::Handle a(host), b(host);
        if (a.open(1) != 0 || b.open(2) != 0)
            std::exit(3);
        int32_t baud = 0;
        if (a.ioctl(VEXO_IOCTL_GET_BAUD, &baud) != 0 || b.ioctl(VEXO_IOCTL_GET_BAUD, &baud) != 0)
            std::exit(4);
        for (const auto &t : pluginThreads())
            if (sched_getscheduler(pid_t(t.first)) != SCHED_OTHER)
                std::exit(5);
        a.close();
        b.close();
        host.unload();
        std::exit(0);
    }
};

TEST_F(RefusedSetting, IsToldAndTheGatewayRunsAsByDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runWithoutPrivilege(), ::testing::ExitedWithCode(0),
                "net 1: the gateway's threads: policy fifo priority 10 refused .*normal policy.*"
                "net 2: the gateway's threads: CPU list refused .*CPUs the process had at load");
}
