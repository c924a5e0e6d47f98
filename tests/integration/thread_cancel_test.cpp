// A thread cancelled inside a blocking entry point (pthread_cancel: the
// waits are cancellation points), or ended by pthread_exit from a signal
// handler while it waits, leaves the gateway working: another handle still
// receives, writes and completes commands, and the ended thread's handle
// closes (its close answers 0, well within its usual bound) and can be
// opened again.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;
using gwsim::CodeSel;
using gwsim::Faults;

namespace {

constexpr uint16_t kIdV = 0x4A0; // the victim's frames
constexpr uint16_t kIdO = 0x4B0; // the other handle's
constexpr uint32_t kCmdQuery32 = 10; // the gateway command behind I/O control 6
// Every wait of the victim also ends on its own, for a design that defers
// cancellation to the end of the call.
constexpr int64_t kVictimTimeoutMs = 2000;
constexpr auto kBound = 5000ms;

enum class Wait { Read, Write, Command };
enum class End { Cancel, ExitFromSignal };

struct CancelCase {
    const char *name;
    Wait wait;
    End end;
};

void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.name; }

// A thread that has stopped inside the plug-in cannot be joined, and the
// test could not end: the process ends here, failing, instead of hanging.
void mustEnd(bool ended, const char *what) {
    if (ended)
        return;
    std::fprintf(stderr, "FATAL: %s did not end; the gateway is stuck\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

void exitThread(int) { pthread_exit(nullptr); }

// The victim: one blocking operation on a raw thread, so that it can be
// cancelled or signalled.
struct Victim {
    std::function<int()> op;
    pthread_t thread{};

    static void *main(void *self) {
        auto *v = static_cast<Victim *>(self);
        v->op();
        pthread_testcancel(); // a cancellation deferred to the end of the call ends it here
        return nullptr;
    }
    bool start() { return pthread_create(&thread, nullptr, &Victim::main, this) == 0; }
    bool join(std::chrono::milliseconds limit) {
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
        at.tv_sec += time_t(ns / 1000000000);
        at.tv_nsec += long(ns % 1000000000);
        if (at.tv_nsec >= 1000000000) {
            ++at.tv_sec;
            at.tv_nsec -= 1000000000;
        }
        return pthread_timedjoin_np(thread, nullptr, &at) == 0;
    }
};

class ThreadCancel : public PluginEnv, public ::testing::WithParamInterface<CancelCase> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.cmdTimeoutMs = 3000;
        s.keepAliveMs = 60000;
        bringUp({s});
        // The first thread exit loads the unwinder, which allocates: done
        // here, not in the signal handler, where it would not be safe.
        pthread_t warm;
        ASSERT_EQ(pthread_create(&warm, nullptr, [](void *) -> void * { pthread_exit(nullptr); }, nullptr), 0);
        pthread_join(warm, nullptr);
        struct sigaction sa {};
        sa.sa_handler = exitThread;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &old_, nullptr);
        PluginEnv::TearDown();
    }
    struct sigaction old_ {};
};

gwsim::Frame busFrame(uint16_t id, uint8_t tag) {
    gwsim::Frame f;
    f.id = id;
    f.len = 1;
    f.data[0] = tag;
    return f;
}

// A handle's blocking read of its frame, a confirmed one-frame write and a
// command, each bounded.
void exercise(gwsim::Gateway &sim, vexohost::Handle &h, uint16_t id, uint8_t tag) {
    CanMsg got{};
    Pending read([&] {
        int32_t n = 1;
        return h.read(&got, &n);
    });
    sim.inject(busFrame(id, tag));
    mustEnd(read.wait(kBound), "a read");
    EXPECT_EQ(read.result(), 0);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.data[0], tag);

    CanMsg out{};
    out.id = 0x4C0;
    out.len = 1;
    out.data[0] = tag;
    int32_t one = 1;
    Pending write([&] { return h.write(&out, &one); });
    mustEnd(write.wait(kBound), "a write");
    EXPECT_EQ(write.result(), 0);

    int32_t baud = 0;
    Pending cmd([&] { return h.ioctl(VEXO_IOCTL_GET_BAUD, &baud); });
    mustEnd(cmd.wait(kBound), "a command");
    EXPECT_EQ(cmd.result(), 0);
}

TEST_P(ThreadCancel, TheGatewayAndTheHandleOutliveTheThread) {
    const CancelCase &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // pthread_exit is not async-signal-safe: the thread sanitizer's own
    // interceptors then allocate inside the handler and report it, and may
    // hold its internal locks where the signal lands.
    if (c.end == End::ExitFromSignal)
        GTEST_SKIP() << "pthread_exit from a signal handler is not async-signal-safe under the thread sanitizer";
#endif
    auto v = openHandle(1, 0, 16, 16, kVictimTimeoutMs, kVictimTimeoutMs);
    auto o = openHandle(1, 0, 16, 16, 3000, 3000);
    ASSERT_EQ(enableIds(*v, kIdV, kIdV), 0);
    ASSERT_EQ(enableIds(*o, kIdO, kIdO), 0);

    Victim victim;
    CanMsg got{};
    CanMsg out{};
    out.id = 0x4D0;
    out.len = 1;
    int32_t one = 1;
    uint8_t value[4] = {};
    const size_t seq0 = sim().messageCount();
    switch (c.wait) {
    case Wait::Read:
        victim.op = [&] {
            int32_t n = 1;
            return v->read(&got, &n);
        };
        break;
    case Wait::Write: {
        Faults f;
        f.holdEchoes = true;
        sim().setFaults(f);
        victim.op = [&] { return v->write(&out, &one); };
        break;
    }
    case Wait::Command: {
        Faults f;
        f.replyDelay = 1500ms;
        f.delayReplies = CodeSel::only(kCmdQuery32);
        sim().setFaults(f);
        victim.op = [&] { return v->ioctl(VEXO_IOCTL_QUERY32, value); };
        break;
    }
    }
    ASSERT_TRUE(victim.start());
    switch (c.wait) {
    case Wait::Read:
        ASSERT_TRUE(eventually([&] {
            CanMsg m{};
            int32_t n = 0;
            return v->take(&m, &n) == VEXO_READ_BUSY;
        }, 2000ms));
        break;
    case Wait::Write:
        ASSERT_TRUE(eventually([&] { return sim().heldEchoes() == 1; }, 2000ms));
        break;
    case Wait::Command:
        ASSERT_TRUE(sim().waitCommand(kCmdQuery32, 2000ms, seq0));
        break;
    }
    if (c.end == End::Cancel)
        ASSERT_EQ(pthread_cancel(victim.thread), 0);
    else
        ASSERT_EQ(pthread_kill(victim.thread, SIGUSR1), 0);
    mustEnd(victim.join(kBound), "the ended thread");

    // The gateway goes on for the other handle.
    sim().setFaults({});
    sim().releaseEchoes();
    exercise(sim(), *o, kIdO, 1);

    // The ended thread's handle closes, and opens again.
    auto closed = std::async(std::launch::async, [&] { return v->close(); });
    mustEnd(closed.wait_for(kBound) == std::future_status::ready, "the close");
    EXPECT_EQ(closed.get(), 0);
    ASSERT_EQ(v->open(1, 0, 16, 16, 3000, 3000), 0);
    ASSERT_EQ(enableIds(*v, kIdV, kIdV), 0);
    exercise(sim(), *v, kIdV, 2);
    exercise(sim(), *o, kIdO, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadCancel,
    ::testing::Values(CancelCase{"cancelled_in_a_read", Wait::Read, End::Cancel},
                      CancelCase{"cancelled_in_a_write", Wait::Write, End::Cancel},
                      CancelCase{"cancelled_in_a_command", Wait::Command, End::Cancel},
                      CancelCase{"exit_from_a_signal_in_a_read", Wait::Read, End::ExitFromSignal}),
    [](const auto &info) { return std::string(info.param.name); });

// A thread cancelled while a first open waits for the handshake: the open
// ends within its connect time-out, the cancellation then takes effect, and
// the gateway opens again for the next thread.
class CancelledOpen : public PluginEnv {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.connectTimeoutMs = 600;
        s.keepAliveMs = 60000;
        bringUp({s});
    }
};

TEST_F(CancelledOpen, TheGatewayOpensAgainAfterwards) {
    Faults silent;
    silent.mute = CodeSel::all(); // the handshake gets no answer
    sim().setFaults(silent);
    vexohost::Handle victimHandle(host);
    Victim v;
    std::atomic<bool> inOpen{false};
    v.op = [&] {
        inOpen = true;
        return victimHandle.open(1);
    };
    ASSERT_TRUE(v.start());
    ASSERT_TRUE(eventually([&] { return inOpen.load() && sim().counters().commands > 0; }, 5000ms))
        << "the open never sent its first handshake command";
    ASSERT_EQ(pthread_cancel(v.thread), 0);
    mustEnd(v.join(kBound), "the cancelled open");
    EXPECT_FALSE(victimHandle.isOpen());

    sim().setFaults({});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, kIdO, kIdO), 0);
    exercise(sim(), *h, kIdO, 7);
}

} // namespace
