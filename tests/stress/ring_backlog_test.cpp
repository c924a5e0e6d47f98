// More never-confirmed messages (0x41000000 class) than the gateway's
// transmit ring holds: no confirmation will ever come to push the rest, so
// the transmit thread must, once a run has made room. Found by the hardening
// work: only a ring's worth (1023) went out, and a full queue of them never
// moved again until a reconnection.
#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

struct BacklogCase {
    const char *name;
    int32_t queue;  // transmit queue size asked for
    int32_t offered;
};
void PrintTo(const BacklogCase &c, std::ostream *os) { *os << c.name; }

class RingBacklog : public PluginEnv, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(RingBacklog, EveryQueuedMessageReachesTheGateway) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1, 0, GetParam().queue, 16);
    std::vector<CanMsg> msgs(size_t(GetParam().offered));
    for (size_t i = 0; i < msgs.size(); ++i) {
        msgs[i] = {};
        msgs[i].id = 0x41000000u + uint32_t(i % 0x1000);
        msgs[i].len = 8;
    }
    uint64_t before = sim().counters().frames;
    int32_t n = GetParam().offered;
    ASSERT_EQ(h->send(msgs.data(), &n), 0);
    ASSERT_EQ(n, GetParam().offered) << "all fit in the queue";
    EXPECT_TRUE(sim().waitFramesReceived(before + uint64_t(n), 5000ms))
        << "only " << sim().counters().frames - before << " of " << n << " reached the gateway";
    // The handle goes on sending afterwards.
    CanMsg one = msgs[0];
    int32_t k = 1;
    EXPECT_EQ(h->write(&one, &k), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingBacklog,
                         ::testing::Values(BacklogCase{"twice_the_ring", 3000, 2000},
                                           BacklogCase{"full_queue", 4000, 4000}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
