// Tests on a lossy network. tests/netem/netns_rig.sh runs the test binary
// in the client namespace of a rig of its own; this fixture starts the
// simulated gateway in the rig's gateway namespace, points net 1 of the
// registry at it, and changes the loss and the cable while the test runs.
// The test process, the plug-in and its sockets stay in the client
// namespace, so every packet between them and the simulator crosses the
// veth pair and its nftables rules.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gwsim/gwsim.h"
#include "vexohost/host.h"

namespace vexo::test {

// Runs fn to its end on a thread that has first joined the network
// namespace /var/run/netns/<ns>. The sockets fn creates, and the threads it
// starts (which inherit the namespace), live there. False (and *error)
// when the namespace cannot be joined; fn is not run then.
bool runInNetns(const std::string &ns, const std::function<void()> &fn, std::string *error);

// TCP segments retransmitted so far in the calling thread's network
// namespace (RetransSegs of its snmp table): shows that a loss was met.
uint64_t tcpRetransmits();

// The configuration under which the rig's tests run: that of a gateway on
// a real network rather than the short time-outs of the loopback tests.
struct RigTimeouts {
    static constexpr uint32_t kCmdMs = 1000;
    static constexpr uint32_t kKeepAliveMs = 2000;
    static constexpr uint32_t kConnectMs = 1000;
};

class RigEnv : public ::testing::Test {
  protected:
    // Skips the test outside a rig.
    void SetUp() override;
    void TearDown() override;

    // The simulator in the gateway namespace at the rig's gateway address
    // (config.host and config.port are set here), registry entry 0 for net 1
    // with RigTimeouts, then the plug-in is loaded.
    void bringUp(gwsim::Config config = {});
    gwsim::Gateway &sim() { return *sim_; }
    vexohost::Host host;

    // PCT of the packets dropped, "both" ways, "to-gw" or "from-gw".
    void setLoss(const std::string &pct, const std::string &dir = "both");
    void pullCable();  // every packet dropped, both ways
    void plugCable();  // the loss set before applies again
    uint64_t gatewayRetransmits();  // tcpRetransmits of the gateway namespace

    // Opens a handle on net 1; fails the test on error.
    std::unique_ptr<vexohost::Handle> openHandle(int32_t txQueue, int32_t rxQueue,
                                                 int64_t txTimeoutMs = 0,
                                                 int64_t rxTimeoutMs = 0);

  private:
    void rig(const std::string &args);  // netns_rig.sh ARGS on this rig; fails on error

    std::string rig_, gwAddr_, script_;
    std::unique_ptr<gwsim::Gateway> sim_;
};

} // namespace vexo::test
