// A first open that cannot bring its gateway up answers 384 once its
// connect time-out has run out, whatever stands in the way, retrying every
// 250 ms meanwhile, so a gateway that comes up during the wait is opened; the
// plug-in's exported canOpenFailureReason tells why, in the tools' words.
#include <cstring>
#include <optional>
#include <thread>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "tools/raw_gateway.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kConnectTimeoutMs = 1500;
// The stop sequence that follows a failed start, on a busy machine.
constexpr long kSlackMs = 2500;

long msSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

enum class Block {
    Refused,       // the port is reserved, nothing listens
    BlackHole,     // a listener whose full backlog drops every SYN
    SilentHandshake, // connected, command 4 never answered
    FailsInfo,     // connected, command 4 answered with result -2
    LateListener,  // refused until 500 ms into the wait, then a gateway
};

struct FailureCase {
    const char *name;
    Block block;
    int code;
    std::string reason; // empty: none
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const std::string kMs = std::to_string(kConnectTimeoutMs) + " ms";

const FailureCase kCases[] = {
    {"refused", Block::Refused, VEXO_THREAD_START, "connection refused"},
    {"black_hole", Block::BlackHole, VEXO_THREAD_START, "no answer to the connect within " + kMs},
    {"silent_handshake", Block::SilentHandshake, VEXO_THREAD_START,
     "connected, but no answer to the handshake within " + kMs},
    {"fails_command_4", Block::FailsInfo, VEXO_THREAD_START,
     "connected, but the gateway failed command 4 of the handshake (result -2)"},
    {"late_listener", Block::LateListener, VEXO_OK, ""},
};

class FirstOpenFailure : public PluginEnv, public ::testing::WithParamInterface<FailureCase> {
  protected:
    std::string reason() { return host.openFailureReason(1); }
    void pointAt(uint16_t port) {
        auto c = vexohost::Registry::get(0);
        ASSERT_TRUE(c);
        c->port = port;
        ASSERT_TRUE(vexohost::Registry::set(0, *c)); // the next first open reads it
    }
};

TEST_P(FirstOpenFailure, AnswersItsCodeAfterTheConnectTimeOutWithItsReason) {
    const FailureCase &c = GetParam();
    GatewaySetup s;
    s.connectTimeoutMs = kConnectTimeoutMs;
    bringUp({s});
    const uint16_t simPort = sim().port();
    std::optional<vexo::tooltest::RawGateway> hole;
    gwsim::Faults f;
    switch (c.block) {
    case Block::Refused:
    case Block::LateListener: f.refuseConnections = true; break;
    case Block::BlackHole:
        hole.emplace(vexo::tooltest::RawGateway::Full);
        ASSERT_NO_FATAL_FAILURE(pointAt(hole->port()));
        break;
    case Block::SilentHandshake: f.mute = gwsim::CodeSel::only(4); break;
    case Block::FailsInfo: f.forceResult = gwsim::CodeSel::only(4); break;
    }
    sim().setFaults(f);
    std::thread listener;
    if (c.block == Block::LateListener) {
        // The scenario itself: a gateway that starts listening 500 ms into
        // the open's wait.
        listener = std::thread([&] {
            std::this_thread::sleep_for(500ms);
            sim().setFaults({});
        });
    }

    vexohost::Handle h(host);
    const auto t0 = Clock::now();
    const int r = h.open(1);
    const long ms = msSince(t0);
    if (listener.joinable())
        listener.join();
    EXPECT_EQ(r, c.code) << vexohost::describeResult(r);
    EXPECT_EQ(reason(), c.reason);
    EXPECT_EQ(vexohost::openFailureText(host, 1, r),
              c.reason.empty() ? std::string(vexohost::resultName(r)) : c.reason);
    if (c.code == VEXO_OK) {
        EXPECT_GE(ms, 450) << "opened before the gateway listened";
        EXPECT_LT(ms, long(kConnectTimeoutMs));
        EXPECT_EQ(h.close(), 0);
        return;
    }
    EXPECT_GE(ms, long(kConnectTimeoutMs) - 20) << "gave up before the connect time-out";
    EXPECT_LT(ms, long(kConnectTimeoutMs) + kSlackMs);
    EXPECT_EQ(h.raw()->priv, nullptr);
    EXPECT_EQ(h.raw()->info, nullptr);
    EXPECT_EQ(h.raw()->fd, -1);
    EXPECT_TRUE(eventually([] { return countThreads("rxThrd") == 0; }, 3000ms))
        << "nothing of the failed start keeps running";
    if (c.block == Block::FailsInfo) {
        // Retried after a pause each time, not at once and not only once.
        const uint64_t tries = sim().counters().accepted;
        EXPECT_GE(tries, 3u);
        EXPECT_LE(tries, kConnectTimeoutMs / 250 + 1);
    }

    // A second open starts everything again, and tells no old reason.
    sim().setFaults({});
    ASSERT_NO_FATAL_FAILURE(pointAt(simPort));
    EXPECT_EQ(h.open(1), 0);
    EXPECT_EQ(reason(), "");
    EXPECT_EQ(h.close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gateways, FirstOpenFailure, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

// The reason is asked for by net, into a buffer of the caller's size: it
// answers the whole length and never writes past size.
class OpenFailureReason : public PluginEnv {};

TEST_F(OpenFailureReason, FitsTheCallersBuffer) {
    GatewaySetup s;
    s.connectTimeoutMs = 300;
    bringUp({s});
    gwsim::Faults f;
    f.refuseConnections = true;
    sim().setFaults(f);
    vexohost::Handle h(host);
    ASSERT_EQ(h.open(1), VEXO_THREAD_START);
    auto fn = reinterpret_cast<CanOpenFailureReasonFn>(host.symbol(VEXO_OPEN_FAILURE_REASON));
    ASSERT_NE(fn, nullptr);
    const std::string whole = "connection refused";
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(fn(1, buf, 5), int32_t(whole.size()));
    EXPECT_STREQ(buf, "conn");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(fn(1, nullptr, 0), int32_t(whole.size()));
    EXPECT_EQ(fn(7, buf, sizeof buf), 0) << "a net without a gateway";
    EXPECT_STREQ(buf, "");
}

// While a first open waits, the reason tells what the gateway has answered
// for certain (a refusal), and nothing while it has only not answered yet:
// a tool a person waits on may give up early, the open keeps its time-out.
TEST_F(OpenFailureReason, TellsARefusalWhileTheOpenStillWaits) {
    GatewaySetup s;
    s.connectTimeoutMs = 4000;
    bringUp({s});
    struct Phase {
        const char *name;
        gwsim::Faults faults;
        std::string whileWaiting;
    };
    gwsim::Faults refuse, silent;
    refuse.refuseConnections = true;
    silent.mute = gwsim::CodeSel::only(4);
    for (const Phase &p : {Phase{"refused", refuse, "connection refused"}, Phase{"silent", silent, ""}}) {
        SCOPED_TRACE(p.name);
        sim().setFaults(p.faults);
        vexohost::Handle h(host);
        Pending open([&] { return h.open(1); });
        if (p.whileWaiting.empty()) {
            // Connected and waiting in the handshake: nothing certain yet.
            ASSERT_TRUE(sim().waitAccepted(sim().counters().accepted + 1, 3000ms));
            EXPECT_EQ(host.openFailureReason(1), "");
        } else {
            EXPECT_TRUE(eventually([&] { return host.openFailureReason(1) == p.whileWaiting; }, 3000ms))
                << host.openFailureReason(1);
        }
        EXPECT_FALSE(open.done()) << "the open kept its connect time-out";
        ASSERT_TRUE(open.wait(10000ms));
        EXPECT_EQ(open.result(), VEXO_THREAD_START);
        sim().setFaults({});
    }
}

} // namespace
