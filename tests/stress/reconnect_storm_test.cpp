// A reconnect storm: a gateway that refuses connections, or accepts and
// closes them at once, for a long while. Reconnecting must cost almost no
// CPU (the attempts are paced), leak no descriptor, and the link must be
// back within a second of the gateway's return.
//
// VEXO_STORM_SECONDS sets the storm's length (default 30). Figures go to
// standard output as "STORM ..." lines (and to $VEXO_REPORT_FILE).
#include "api/can_api.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"
#include "support/sim_fleet.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t pluginThreadsCpuUs() {
    return threadsCpuUs("rxThrd") + threadsCpuUs("txThrd") + threadsCpuUs("kpAlvThrd");
}

long msSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct StormCase {
    const char *name;
    bool refuse; // else accept and close
};
void PrintTo(const StormCase &c, std::ostream *os) { *os << c.name; }

class ReconnectStorm : public PluginEnv, public ::testing::WithParamInterface<StormCase> {};

TEST_P(ReconnectStorm, CostsLittleLeaksNothingAndRecoversWithinASecond) {
    const long seconds = envNumber("VEXO_STORM_SECONDS", 30);
    GatewaySetup s;
    s.cmdTimeoutMs = 400;
    s.connectTimeoutMs = 1000;
    s.keepAliveMs = 1000;
    bringUp({s});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x100, 0x100), 0);
    const uint16_t port = sim().port();
    // Descriptors of the process without the simulator's own sockets (its
    // listener comes and goes with the refusals).
    auto ownFds = [&] {
        return openDescriptorCount() - tcpSocketsWithLocalPort(port) -
               (sim().holdingPort() ? 1 : 0);
    };
    const size_t fdsBefore = ownFds();

    gwsim::Faults f;
    f.refuseConnections = GetParam().refuse;
    f.acceptAndClose = !GetParam().refuse;
    sim().setFaults(f);
    const uint64_t acceptedBefore = sim().counters().acceptClosed;
    const uint64_t cpu0 = pluginThreadsCpuUs(), proc0 = processCpuUs();
    const auto t0 = Clock::now();
    sim().closeAll();
    ASSERT_TRUE(eventually([&] {
        CanMsg m;
        int32_t n = 1;
        return h->take(&m, &n) == VEXO_NOT_CONNECTED;
    }, 2000ms));

    size_t maxFds = 0, maxSockets = 0;
    for (long t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(t)); // the storm's clock
        maxFds = std::max(maxFds, ownFds());
        maxSockets = std::max(maxSockets, tcpSocketsWithRemotePort(port));
        CanMsg m;
        int32_t n = 1;
        EXPECT_EQ(h->take(&m, &n), VEXO_NOT_CONNECTED)
            << "no link while the gateway refuses, at " << t << " s";
    }
    const double wallS = double(msSince(t0)) / 1000.0;
    const double cpuMs = double(pluginThreadsCpuUs() - cpu0) / 1000.0;
    const double procMs = double(processCpuUs() - proc0) / 1000.0;
    const uint64_t attempts = sim().counters().acceptClosed - acceptedBefore;

    sim().setFaults({});
    const auto back = Clock::now();
    bool up = eventually([&] {
        CanMsg m;
        int32_t n = 1;
        return h->take(&m, &n) == 0;
    }, 5000ms);
    const long recoveryMs = msSince(back);
    reportLine(std::string("STORM case=") + GetParam().name + " seconds=" + std::to_string(wallS) +
               " plugin_cpu_ms=" + std::to_string(cpuMs) + " process_cpu_ms=" +
               std::to_string(procMs) + " accepted_and_closed=" + std::to_string(attempts) +
               " max_fds=" + std::to_string(maxFds) + " fds_before=" + std::to_string(fdsBefore) +
               " recovery_ms=" + std::to_string(recoveryMs));

    // Almost no CPU: the attempts are 250 ms apart.
    const double cpuShare = cpuMs / (wallS * 1000.0);
    EXPECT_LT(cpuShare, sanitized() ? 0.05 : 0.01) << cpuMs << " ms of CPU in " << wallS << " s";
    if (!GetParam().refuse) {
        EXPECT_GE(double(attempts), wallS) << "it keeps trying";
        EXPECT_LE(double(attempts), wallS * 4.5 + 5) << "no faster than one attempt per 250 ms";
    }
    EXPECT_LE(maxSockets, 1u) << "at most the attempt in progress";
    EXPECT_LE(maxFds, fdsBefore) << "no descriptor leaks during the storm";
    ASSERT_TRUE(up);
    EXPECT_LT(recoveryMs, sanitized() ? 1500 : 1000) << "the link is back within a second";
    EXPECT_TRUE(eventually([&] { return ownFds() == fdsBefore; }, 2000ms));
    // And it carries traffic again.
    sim().inject(gwsim::Frame{0x100, 1, {9}});
    CanMsg m;
    int32_t n = 1;
    EXPECT_EQ(h->read(&m, &n), 0);
    EXPECT_EQ(m.data[0], 9);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectStorm,
                         ::testing::Values(StormCase{"refused", true},
                                           StormCase{"accept_and_close", false}),
                         [](const auto &i) { return std::string(i.param.name); });

// The first open of a gateway that accepts and closes every connection
// retries at once (the first connection gets no pause) until the open's
// connect time-out: bounded, and reported.
class FirstOpenStorm : public PluginEnv {};

TEST_F(FirstOpenStorm, AcceptAndCloseFailsTheOpenWithinItsBudget) {
    GatewaySetup s;
    s.connectTimeoutMs = 1000;
    bringUp({s});
    gwsim::Faults f;
    f.acceptAndClose = true;
    sim().setFaults(f);
    const uint64_t proc0 = processCpuUs();
    vexohost::Handle h(host);
    auto t0 = Clock::now();
    EXPECT_EQ(h.open(1), VEXO_THREAD_START);
    long ms = msSince(t0);
    const uint64_t attempts = sim().counters().acceptClosed;
    reportLine("STORM case=first_open_accept_and_close open_ms=" + std::to_string(ms) +
               " accepted_and_closed=" + std::to_string(attempts) + " process_cpu_ms=" +
               std::to_string((processCpuUs() - proc0) / 1000));
    EXPECT_LT(ms, 1000 + 100 + 1500);
    EXPECT_GE(attempts, 1u);
    sim().setFaults({});
    EXPECT_EQ(h.open(1), 0);
}

} // namespace
