// A wait that ended early leaves its timer armed; the expiry of that timer
// must not end a later wait that has no time-out. A read (or write) with a
// time-out completes early, the time-out is set to 0 (none) with I/O control
// 11 (12), and the next read (write) must wait for its frame (confirmation)
// for as long as it takes.
#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

constexpr uint32_t kId = 0x123;
constexpr int32_t kFirstTimeoutMs = 300;

gwsim::Frame frame(uint8_t tag) {
    gwsim::Frame f;
    f.id = kId;
    f.len = 1;
    f.data[0] = tag;
    return f;
}

CanMsg msg(uint8_t tag) {
    CanMsg m{};
    m.id = kId;
    m.len = 1;
    m.data[0] = tag;
    return m;
}

struct StaleCase {
    const char *name;
    bool write; // the blocking write's time-out, else the read's
};

class StaleTimeout : public PluginEnv, public ::testing::WithParamInterface<StaleCase> {
  protected:
    void SetUp() override { bringUp({GatewaySetup{}}); }
};

TEST_P(StaleTimeout, AWaitWithoutTimeOutOutlivesAnEarlierWaitsTimer) {
    const bool write = GetParam().write;
    auto h = openHandle(1, 0, 256, 256, write ? kFirstTimeoutMs : 0, write ? 0 : kFirstTimeoutMs);
    ASSERT_EQ(enableIds(*h, kId, kId), 0);

    // A first wait with a time-out that ends early: its timer stays armed.
    if (write) {
        CanMsg m = msg(1);
        int32_t n = 1;
        ASSERT_EQ(h->write(&m, &n), 0);
        ASSERT_EQ(n, 1);
    } else {
        Pending first([&] {
            CanMsg m{};
            int32_t n = 1;
            int r = h->read(&m, &n);
            return r == 0 && n != 1 ? -1 : r;
        });
        ASSERT_EQ(sim().inject(frame(1)), 1u);
        ASSERT_TRUE(first.wait(std::chrono::milliseconds(3000)));
        ASSERT_EQ(first.result(), 0);
    }

    // No time-out from now on.
    int32_t none = 0;
    ASSERT_EQ(h->ioctl(write ? VEXO_IOCTL_SET_TX_TIMEOUT : VEXO_IOCTL_SET_RX_TIMEOUT, &none), 0);
    if (write) {
        gwsim::Faults f = sim().faults();
        f.holdEchoes = true; // the confirmation comes when the test says
        sim().setFaults(f);
    }
    CanMsg got{};
    Pending second([&] {
        int32_t n = 1;
        if (write) {
            CanMsg m = msg(2);
            int r = h->write(&m, &n);
            return r == 0 && n != 1 ? -1 : r;
        }
        int r = h->read(&got, &n);
        return r == 0 && n != 1 ? -1 : r;
    });
    // Well past the first wait's expiry the second is still waiting, as it
    // must without a time-out.
    EXPECT_FALSE(second.wait(std::chrono::milliseconds(3 * kFirstTimeoutMs)))
        << "ended with " << second.result() << " although it has no time-out";
    if (write) {
        sim().releaseEchoes();
    } else {
        ASSERT_EQ(sim().inject(frame(2)), 1u);
    }
    ASSERT_TRUE(second.wait(std::chrono::milliseconds(5000)));
    EXPECT_EQ(second.result(), 0);
    if (!write) {
        EXPECT_EQ(got.data[0], 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, StaleTimeout,
                         ::testing::Values(StaleCase{"read", false}, StaleCase{"write", true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
