// A blocking write's wait with and without its spin (tx_spin): every
// confirmation ends its write, and what ends a wait otherwise (the time-out,
// an abort) still does when the writer began by spinning. A confirmation
// that a spinning writer missed, or one rung to nobody, shows as a write
// that never returns (bounded waits).
#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

constexpr uint32_t kTxId = 0x155;

CanMsg txMsg(uint8_t tag) {
    CanMsg m{};
    m.id = kTxId;
    m.len = 1;
    m.data[0] = tag;
    return m;
}

class TxSpin : public PluginEnv, public ::testing::WithParamInterface<uint32_t> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.txSpin = GetParam();
        bringUp({s});
    }
};

// Writes of one frame back to back (the round trip the spin is for), then
// of a window and more: each is confirmed and returns with its count.
TEST_P(TxSpin, EveryWriteEndsWithItsConfirmation) {
    auto h = openHandle(1, 0, 64, 16, 0, 0);
    for (int i = 0; i < 300; ++i) {
        CanMsg m = txMsg(uint8_t(i));
        int32_t n = 1;
        Pending w([&] { return h->write(&m, &n); });
        ASSERT_TRUE(w.wait(5000ms)) << "write " << i << " was not woken";
        ASSERT_EQ(w.result(), 0) << "write " << i;
        ASSERT_EQ(n, 1);
    }
    CanMsg batch[40];
    for (int i = 0; i < 40; ++i)
        batch[i] = txMsg(uint8_t(i));
    int32_t n = 40;
    Pending w([&] { return h->write(batch, &n); });
    ASSERT_TRUE(w.wait(5000ms));
    EXPECT_EQ(w.result(), 0);
    EXPECT_EQ(n, 40);
    EXPECT_TRUE(sim().waitFramesReceived(340, 2000ms));
}

// Echoes held: the spin runs out, the writer sleeps, and its time-out or an
// abort ends it.
TEST_P(TxSpin, AHeldConfirmationEndsByTimeOutOrAbort) {
    auto timed = openHandle(1, 0, 64, 16, 100, 0);
    auto aborted = openHandle(1, 0, 64, 16, 0, 0);
    gwsim::Faults f;
    f.holdEchoes = true;
    sim().setFaults(f);
    CanMsg m = txMsg(1);
    int32_t n = 1;
    Pending t([&] { return timed->write(&m, &n); });
    ASSERT_TRUE(t.wait(5000ms));
    EXPECT_EQ(t.result(), VEXO_TX_TIMEOUT);

    CanMsg m2 = txMsg(2);
    int32_t n2 = 1;
    Pending a([&] { return aborted->write(&m2, &n2); });
    ASSERT_TRUE(eventually([&] { return sim().heldEchoes() >= 2; }, 2000ms));
    EXPECT_EQ(aborted->ioctl(VEXO_IOCTL_ABORT_TX), 0);
    ASSERT_TRUE(a.wait(5000ms));
    EXPECT_EQ(a.result(), VEXO_EINTR);
    sim().releaseEchoes();
}

INSTANTIATE_TEST_SUITE_P(Settings, TxSpin, ::testing::Values(0u, 1u),
                         [](const auto &info) { return info.param ? "spin" : "no_spin"; });

} // namespace
