// Regression tests of faults found by the hardening work.
#include "plugin/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

class KnownFaults : public PluginEnv {};

// A non-blocking send of more never-confirmed messages (0x41000000 class)
// than the gateway's transmit ring has room for answers 0 with every message
// counted as queued. No confirmation will ever push the rest, so the
// transmit thread pushes them once it has made room in the ring.
TEST_F(KnownFaults, NeverConfirmedMessagesBeyondTheRingAreSent) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1, 0, 3000, 16);
    std::vector<CanMsg> msgs(2000);
    for (auto &m : msgs) {
        m = {};
        m.id = 0x41000000;
        m.len = 8;
    }
    uint64_t before = sim().counters().frames;
    int32_t n = 2000;
    ASSERT_EQ(h->send(msgs.data(), &n), 0);
    ASSERT_EQ(n, 2000);
    EXPECT_TRUE(sim().waitFramesReceived(before + 2000, 3000ms))
        << "only " << sim().counters().frames - before << " of 2000 reached the gateway";
}

} // namespace
