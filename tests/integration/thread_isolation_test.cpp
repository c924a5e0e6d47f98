// No handle waits on the scheduling of another application thread. Handle
// P's thread is pinned to a core C and blocked in the plug-in; a real-time
// busy task then takes C in bursts, so P's thread cannot run. Meanwhile
// handle Q, on another core, receives its frame, completes a command and
// gets a one-frame write confirmed, each before the burst ends: an order of
// events, not a timing. The plug-in's own threads run on the CPU set the
// process had when it loaded the plug-in: the test's main thread is kept off
// core C from before the load, as the simulator's threads are, so neither
// the plug-in's threads nor the simulator's can be caught on C's run queue
// by the burst, and only P's thread depends on C.
//
// Skipped where SCHED_FIFO is not permitted or fewer than two cores are
// usable. The bursts stay far below the kernel's real-time throttling
// budget and always end, also when an assertion fails (CpuHog).
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "api/can_api.h"
#include "support/cpu_hog.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"

using namespace vexo::test;
using gwsim::CodeSel;
using gwsim::Faults;

namespace {

constexpr uint16_t kIdP = 0x1A0;   // P's frames
constexpr uint16_t kIdQ = 0x1B0;   // Q's frames
constexpr uint16_t kIdPTx = 0x1C0; // P's writes
constexpr uint16_t kIdQTx = 0x1D0; // Q's writes
// The gateway command behind I/O control 6.
constexpr uint32_t kCmdQuery32 = 10;
constexpr int kRounds = 2; // each of Q's operations, this many bursts
constexpr auto kBurst = 400ms;
// Long enough that no command waits out its time-out during a burst.
constexpr uint32_t kCmdTimeoutMs = 5000;
constexpr int64_t kQTimeoutMs = 3000;
constexpr int kPWriteFrames = 40; // more than the transmit window

gwsim::Frame busFrame(uint16_t id, uint8_t tag) {
    gwsim::Frame f;
    f.id = id;
    f.len = 1;
    f.data[0] = tag;
    return f;
}

CanMsg txMsg(uint16_t id, uint8_t tag) {
    CanMsg m{};
    m.id = id;
    m.len = 2;
    m.data[0] = tag;
    return m;
}

// Cores for P (and the hog) and for Q; empty reason when there are two.
struct Cores {
    int p = -1, q = -1;
};

bool pickCores(Cores *c, std::string *why) {
    auto cores = usableCores();
    if (cores.size() < 2) {
        *why = "fewer than two usable cores";
        return false;
    }
    c->q = cores.front();
    c->p = cores.back();
    return true;
}

// What P's thread is blocked in.
enum class PWait { Read, Write, Command };

struct IsolationRow {
    const char *name;
    PWait wait;
};

void PrintTo(const IsolationRow &r, std::ostream *os) { *os << r.name; }

// What Q does during a burst.
enum class QOp { Receive, Command, Write };
const char *const kQOpNames[] = {"frame was delivered", "command completed",
                                 "write was confirmed"};

class RealTime : public PluginEnv {
  protected:
    // Skips unless real-time scheduling is possible; starts the hog on P's
    // core.
    void startHog() {
        std::string why;
        if (!pickCores(&cores_, &why))
            GTEST_SKIP() << why;
        if (!hog_.start(cores_.p, &why))
            GTEST_SKIP() << why;
        avoid_ = std::make_unique<AvoidCore>(cores_.p);
        ASSERT_TRUE(avoid_->ok());
    }
    void TearDown() override {
        PluginEnv::TearDown();
        avoid_.reset();
    }

    // P's operation on its own thread, pinned to P's core; tid_ names the
    // thread once it runs.
    template <class Fn> std::unique_ptr<Pending> onP(Fn fn) {
        pTid_ = 0;
        int core = cores_.p;
        return std::make_unique<Pending>([this, core, fn] {
            if (!pinToCore(core))
                return -1000;
            pTid_ = currentTid();
            return fn();
        });
    }
    template <class Fn> std::unique_ptr<Pending> onQ(Fn fn) {
        int core = cores_.q;
        return std::make_unique<Pending>([core, fn] {
            if (!pinToCore(core))
                return -1000;
            return fn();
        });
    }
    // P's thread sleeps in its wait (not runnable, not inside a step).
    bool pAsleep() {
        return eventually([&] { return pTid_ != 0 && threadState(pTid_) == 'S'; }, 2000ms);
    }
    // The hog on P's core, then the gateway as s sets it up.
    void startWith(const GatewaySetup &s) {
        ASSERT_NO_FATAL_FAILURE(startHog());
        if (!IsSkipped())
            bringUp({s});
    }

    Cores cores_;
    CpuHog hog_;
    std::unique_ptr<AvoidCore> avoid_;
    std::atomic<long> pTid_{0};
};

class ThreadIsolation : public RealTime, public ::testing::WithParamInterface<IsolationRow> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHog());
        if (IsSkipped())
            return;
        GatewaySetup s;
        s.cmdTimeoutMs = kCmdTimeoutMs;
        s.keepAliveMs = 60000;
        bringUp({s});
    }
};


TEST_P(ThreadIsolation, OtherHandlesDoNotWaitForAStarvedThread) {
    const PWait pw = GetParam().wait;
    // Both opens here, on the main thread; the gateway's threads run on the
    // CPU set at load (every core but P's).
    auto p = openHandle(1, 0, 64, 64, 0, 0);
    auto q = openHandle(1, 0, 64, 64, kQTimeoutMs, kQTimeoutMs);
    ASSERT_EQ(enableIds(*p, kIdP, kIdP), 0);
    ASSERT_EQ(enableIds(*q, kIdQ, kIdQ), 0);

    for (int b = 0; b < 3 * kRounds; ++b) {
        const QOp op = QOp(b % 3);
        SCOPED_TRACE(std::string("burst ") + std::to_string(b) + ", Q's " + kQOpNames[b % 3]);
        // P blocks.
        CanMsg pGot{};
        std::array<CanMsg, kPWriteFrames> pOut{};
        int32_t pCount = 0;
        uint8_t value[4] = {};
        std::unique_ptr<Pending> pOp;
        const size_t seq0 = sim().messageCount();
        AtExit endP{[&] {
            if (!pOp || pOp->done())
                return;
            p->ioctl(pw == PWait::Read ? VEXO_IOCTL_ABORT_RX : VEXO_IOCTL_ABORT_TX);
            sim().releaseEchoes();
        }};
        switch (pw) {
        case PWait::Read:
            pOp = onP([&] {
                int32_t n = 1;
                return p->read(&pGot, &n);
            });
            ASSERT_TRUE(readBusy(*p));
            break;
        case PWait::Write: {
            Faults f;
            f.holdEchoes = true;
            sim().setFaults(f);
            for (int i = 0; i < kPWriteFrames; ++i)
                pOut[size_t(i)] = txMsg(kIdPTx, uint8_t(i));
            pCount = kPWriteFrames;
            pOp = onP([&] { return p->write(pOut.data(), &pCount); });
            ASSERT_TRUE(eventually([&] { return sim().heldEchoes() > 0; }, 2000ms));
            ASSERT_TRUE(pAsleep());
            // P's confirmations stay held; Q's are not held back.
            sim().setFaults({});
            break;
        }
        case PWait::Command: {
            Faults f;
            f.replyDelay = std::chrono::duration_cast<gwsim::Micros>(kBurst);
            f.delayReplies = CodeSel::only(kCmdQuery32);
            sim().setFaults(f);
            pOp = onP([&] { return p->ioctl(VEXO_IOCTL_QUERY32, value); });
            ASSERT_TRUE(sim().waitCommand(kCmdQuery32, 2000ms, seq0));
            break;
        }
        }
        ASSERT_TRUE(pAsleep()) << "P's thread is not waiting";
        ASSERT_FALSE(pOp->done());

        ASSERT_TRUE(hog_.burst(kBurst, 3000ms)) << "the busy task did not start";
        // One operation of Q per burst: what it waits for is then the
        // only arrival while P's thread cannot run.
        std::atomic<bool> inBurst{false};
        CanMsg qGot{};
        CanMsg qMsg = txMsg(kIdQTx, uint8_t(b));
        int32_t one = 1;
        auto qOp = onQ([&] {
            int res = -1;
            switch (op) {
            case QOp::Receive: {
                sim().inject(busFrame(kIdQ, uint8_t(b)));
                int32_t n = 1;
                res = q->read(&qGot, &n);
                break;
            }
            case QOp::Command: {
                int32_t baud = 0;
                res = q->ioctl(VEXO_IOCTL_GET_BAUD, &baud);
                break;
            }
            case QOp::Write: res = q->write(&qMsg, &one); break;
            }
            inBurst = hog_.spinning();
            return res;
        });
        ASSERT_TRUE(qOp->wait(std::chrono::milliseconds(kQTimeoutMs + 2000)));
        EXPECT_EQ(qOp->result(), 0);
        EXPECT_TRUE(inBurst) << "Q's " << kQOpNames[int(op)] << " only once P's core was free";
        if (op == QOp::Receive) {
            EXPECT_EQ(qGot.id, kIdQ);
            EXPECT_EQ(qGot.data[0], uint8_t(b));
        }
        if (op == QOp::Write) {
            EXPECT_EQ(one, 1);
        }
        ASSERT_TRUE(hog_.waitIdle(3000ms));

        // P's wait ends as it would have anyway.
        switch (pw) {
        case PWait::Read: sim().inject(busFrame(kIdP, uint8_t(b))); break;
        case PWait::Write: sim().releaseEchoes(); break;
        case PWait::Command: break; // the delayed reply comes
        }
        ASSERT_TRUE(pOp->wait(5000ms)) << "P's operation did not end";
        EXPECT_EQ(pOp->result(), 0);
        if (pw == PWait::Read) {
            EXPECT_EQ(pGot.data[0], uint8_t(b));
        }
        if (pw == PWait::Write) {
            EXPECT_EQ(pCount, kPWriteFrames);
        }
        sim().setFaults({});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadIsolation,
                         ::testing::Values(IsolationRow{"read_on_an_empty_queue", PWait::Read},
                                           IsolationRow{"write_awaiting_held_echoes", PWait::Write},
                                           IsolationRow{"command_with_a_delayed_reply",
                                                        PWait::Command}),
                         [](const auto &info) { return std::string(info.param.name); });

// A command time-out ends on the timer thread: the link is dropped while the
// command's own thread is starved, and Q's blocked read learns it (4) before
// the burst ends.
class StarvedCommand : public RealTime {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHog());
        if (IsSkipped())
            return;
        GatewaySetup s;
        s.cmdTimeoutMs = 250;
        s.keepAliveMs = 60000;
        bringUp({s});
    }
};

TEST_F(StarvedCommand, ItsTimeOutDropsTheLinkWithoutItsThread) {
    auto p = openHandle(1, 0, 16, 16, 0, 0);
    auto q = openHandle(1, 0, 16, 16, 0, 0);
    ASSERT_EQ(enableIds(*q, kIdQ, kIdQ), 0);
    CanMsg got{};
    std::atomic<bool> readInBurst{false};
    auto qRead = onQ([&] {
        int32_t n = 1;
        int r = q->read(&got, &n);
        readInBurst = hog_.spinning();
        return r;
    });
    ASSERT_TRUE(readBusy(*q));
    AtExit endQ{[&] {
        if (!qRead->done())
            q->ioctl(VEXO_IOCTL_ABORT_RX);
    }};

    Faults f;
    f.mute = CodeSel::only(kCmdQuery32);
    sim().setFaults(f);
    const size_t seq0 = sim().messageCount();
    uint8_t value[4] = {};
    auto pOp = onP([&] { return p->ioctl(VEXO_IOCTL_QUERY32, value); });
    ASSERT_TRUE(sim().waitCommand(kCmdQuery32, 2000ms, seq0));
    ASSERT_TRUE(pAsleep());
    // The time-out may already have passed on a slow machine; then the
    // read has ended before the burst, which is no wait on P either.
    const bool endedBefore = qRead->done();
    ASSERT_TRUE(hog_.burst(700ms, 3000ms));
    ASSERT_TRUE(qRead->wait(5000ms));
    EXPECT_EQ(qRead->result(), VEXO_EINTR) << "the link drop ends Q's blocked read";
    EXPECT_TRUE(endedBefore || readInBurst)
        << "the link was dropped only once the command's thread could run";
    ASSERT_TRUE(hog_.waitIdle(3000ms));
    ASSERT_TRUE(pOp->wait(5000ms));
    EXPECT_EQ(pOp->result(), VEXO_CMD_FAILED);
}

// Keep-alives do not wait for a starved reader either: while P's thread
// waits in a read and cannot run, the keep-alives sent during the burst are
// answered in time and the link stays up.
class StarvedReaderKeepAlive : public RealTime {
  protected:
    static constexpr uint32_t kCmdMs = 200;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHog());
        if (IsSkipped())
            return;
        GatewaySetup s;
        s.cmdTimeoutMs = kCmdMs;
        s.keepAliveMs = 100;
        bringUp({s});
    }
};

TEST_F(StarvedReaderKeepAlive, TheLinkStaysUp) {
    auto p = openHandle(1, 0, 16, 16, 0, 0);
    auto q = openHandle(1, 0, 16, 16, 0, 0);
    ASSERT_EQ(enableIds(*p, kIdP, kIdP), 0);
    CanMsg got{};
    auto pRead = onP([&] {
        int32_t n = 1;
        return p->read(&got, &n);
    });
    ASSERT_TRUE(readBusy(*p));
    AtExit endP{[&] {
        if (!pRead->done())
            p->ioctl(VEXO_IOCTL_ABORT_RX);
    }};
    ASSERT_TRUE(pAsleep());
    const uint64_t conn = sim().connections().at(0);
    const size_t seq0 = sim().messageCount();

    ASSERT_TRUE(hog_.burst(700ms, 3000ms));
    ASSERT_TRUE(hog_.waitIdle(3000ms));
    const auto began = hog_.lastBegan(), ended = hog_.lastEnded();
    // A keep-alive whose time-out would have run out inside the burst.
    bool tested = false;
    for (const auto &m : commands(0, seq0))
        tested = tested || (m.code == 6 && m.when >= began &&
                            m.when + std::chrono::milliseconds(kCmdMs) < ended);
    ASSERT_TRUE(tested) << "no keep-alive was sent early enough in the burst";
    auto st = sim().connection(conn);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->open) << "the link was dropped while the reader was starved";
    int32_t baud = 0;
    EXPECT_EQ(q->ioctl(VEXO_IOCTL_GET_BAUD, &baud), 0);
    EXPECT_EQ(sim().counters().accepted, 1u);
    sim().inject(busFrame(kIdP, 1));
    ASSERT_TRUE(pRead->wait(3000ms));
    EXPECT_EQ(pRead->result(), 0);
}

// Receive coalescing keeps the isolation: P's held read is due during the
// burst, so the receive thread wakes it while its thread cannot run; Q's
// held reads on the same gateway still end in the burst, one by its delay
// and one by its count.
class StarvedHeldReader : public RealTime {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.cmdTimeoutMs = kCmdTimeoutMs;
        startWith(s);
    }
};

TEST_F(StarvedHeldReader, DelaysNoOtherHandle) {
    auto p = openHandle(1, 0, 16, 64, 0, 0);
    auto q = openHandle(1, 0, 16, 64, 0, 0);
    ASSERT_EQ(enableIds(*p, kIdP, kIdP), 0);
    ASSERT_EQ(enableIds(*q, kIdQ, kIdQ), 0);
    VexoRxCoalesce pHold{32, 50000}, qHold{2, 50000};
    ASSERT_EQ(p->ioctl(VEXO_IOCTL_RX_COALESCE, &pHold), 0);
    ASSERT_EQ(q->ioctl(VEXO_IOCTL_RX_COALESCE, &qHold), 0);
    CanMsg pGot[32];
    int32_t pCount = 32;
    auto pRead = onP([&] { return p->read(pGot, &pCount); });
    AtExit endP{[&] {
        if (!pRead->done())
            p->ioctl(VEXO_IOCTL_ABORT_RX);
    }};
    ASSERT_TRUE(readBusy(*p));
    ASSERT_TRUE(pAsleep());

    ASSERT_TRUE(hog_.burst(kBurst, 3000ms)) << "the busy task did not start";
    sim().inject(busFrame(kIdP, 1)); // held; due 50 ms into the burst
    // Q's two reads, each started before its frames come: the first ends
    // by its delay with one frame of two, the second by its count (its
    // delay then is far beyond the burst).
    const uint32_t qDelays[] = {50000, 10000000};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "Q's read woken by its delay" : "Q's read woken by its count");
        qHold.delayUs = qDelays[k];
        ASSERT_EQ(q->ioctl(VEXO_IOCTL_RX_COALESCE, &qHold), 0);
        std::atomic<bool> inBurst{false};
        CanMsg m[8];
        int32_t n = 8;
        auto qRead = onQ([&] {
            int r = q->read(m, &n);
            inBurst = hog_.spinning();
            return r;
        });
        AtExit endQ{[&] {
            if (!qRead->done())
                q->ioctl(VEXO_IOCTL_ABORT_RX);
        }};
        ASSERT_TRUE(readBusy(*q));
        for (int f = 0; f <= k; ++f)
            sim().inject(busFrame(kIdQ, uint8_t(f)));
        ASSERT_TRUE(qRead->wait(std::chrono::milliseconds(kQTimeoutMs)));
        EXPECT_EQ(qRead->result(), 0);
        EXPECT_EQ(n, k + 1);
        EXPECT_TRUE(inBurst) << "only once P's core was free";
    }
    ASSERT_TRUE(hog_.waitIdle(3000ms));
    ASSERT_TRUE(pRead->wait(5000ms));
    EXPECT_EQ(pRead->result(), 0);
    EXPECT_EQ(pCount, 1);
}

} // namespace
