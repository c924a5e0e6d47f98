// Loss probes: a gateway that owes an answer and stays silent is sent a
// keep-alive whose reply would pull a lost segment out of its TCP; the
// probe's reply never reaches a waiting command, and a link that owes
// nothing is not probed.
#include <cstring>

#include "datapath/protocol_constants.h"
#include "api/can_api.h"
#include "support/cmd_request.h"
#include "support/pending.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

constexpr uint32_t kId = 0x123;
constexpr uint32_t kProbeIdBit = 0x80000000u;  // ids no command outside the handshake uses

CanMsg frame(uint8_t tag) {
    CanMsg m{};
    m.id = kId;
    m.len = 1;
    m.data[0] = tag;
    return m;
}

// A successful reply has the request's layout, result word 0.
std::vector<uint8_t> reply(uint32_t txn, uint32_t code, const std::vector<uint8_t> &payload) {
    return cmdRequest(txn, code, payload);
}

class LossProbe : public PluginEnv {
  protected:
    // The keep-alive thread stays out of the way: every command 6 here is a
    // probe.
    void SetUp() override {
        GatewaySetup s;
        s.keepAliveMs = 60000;
        s.cmdTimeoutMs = 2000;
        bringUp({s});
    }
    size_t keepAlivesFrom(size_t seq) {
        size_t n = 0;
        for (auto &m : sim().messages())
            if (m.seq >= seq && !m.isFrame && m.code == VEXO_CMD_KEEPALIVE) ++n;
        return n;
    }
};

TEST_F(LossProbe, AWriteWhoseEchoIsLateProbesTheGateway) {
    auto h = openHandle(1, 0, 16, 16, 0, 0);
    gwsim::Faults f;
    f.holdEchoes = true;  // as if the echo's segment were lost
    sim().setFaults(f);
    const size_t seq = sim().messageCount();
    Pending write([&] {
        CanMsg m = frame(1);
        int32_t n = 1;
        return h->write(&m, &n);
    });
    auto probe = sim().waitCommand(VEXO_CMD_KEEPALIVE, 5000ms, seq);
    ASSERT_TRUE(probe.has_value()) << "no probe while the confirmation was owed";
    EXPECT_NE(probe->transId & kProbeIdBit, 0u) << std::hex << probe->transId;
    EXPECT_EQ(probe->payload, (std::vector<uint8_t>{0xAF, 0xFE, 0xBA, 0xFF}));
    EXPECT_FALSE(write.wait(0ms)) << "the probe's reply confirmed nothing";
    sim().setFaults({});
    sim().releaseEchoes();
    ASSERT_TRUE(write.wait(5000ms));
    EXPECT_EQ(write.result(), 0);
}

// A probe's reply that arrives right behind the reply a command waits for
// must not take its place.
TEST_F(LossProbe, AProbeReplyNeverReachesAWaitingCommand) {
    auto h = openHandle(1);
    gwsim::Faults f;
    f.mute = gwsim::CodeSel::only(VEXO_CMD_GET_BAUD);
    sim().setFaults(f);
    const size_t seq = sim().messageCount();
    Pending query([&] {
        int32_t baud = 0;
        int r = h->ioctl(VEXO_IOCTL_GET_BAUD, &baud);
        return r == 0 ? baud : -r;
    });
    auto req = sim().waitCommand(VEXO_CMD_GET_BAUD, 5000ms, seq);
    ASSERT_TRUE(req.has_value());
    std::vector<uint8_t> both = reply(req->transId, VEXO_CMD_GET_BAUD, {0, 0, 0, 0x12});
    std::vector<uint8_t> stray = reply(kProbeIdBit | 0x777, VEXO_CMD_KEEPALIVE, {0xAF, 0xFE, 0xBA, 0xFF});
    both.insert(both.end(), stray.begin(), stray.end());
    ASSERT_TRUE(sim().sendRaw(req->conn, both.data(), both.size()));
    ASSERT_TRUE(query.wait(5000ms));
    EXPECT_EQ(query.result(), 0x12) << "the command lost its reply";
}

// Nothing owed, nothing probed: a confirmed write, then a read that waits
// out its time-out on a silent gateway.
TEST_F(LossProbe, ALinkThatOwesNothingIsNotProbed) {
    auto h = openHandle(1, 0, 16, 16, 2000, 300);
    ASSERT_EQ(enableIds(*h, 0x200, 0x200), 0);
    CanMsg m = frame(2);
    int32_t n = 1;
    ASSERT_EQ(h->write(&m, &n), 0);
    const size_t seq = sim().messageCount();
    CanMsg in{};
    n = 1;
    EXPECT_EQ(h->read(&in, &n), VEXO_RX_TIMEOUT);
    EXPECT_EQ(keepAlivesFrom(seq), 0u);
}

// Never-confirmed messages (bit 30) are owed nothing: a pause after each
// of them is no silence to probe.
TEST_F(LossProbe, NeverConfirmedMessagesAreNotProbed) {
    auto h = openHandle(1, 0, 16, 16);
    const size_t seq = sim().messageCount();
    for (uint8_t i = 0; i < 20; ++i) {
        CanMsg m{};
        m.id = 0x41000001;
        m.len = 1;
        m.data[0] = i;
        int32_t n = 1;
        ASSERT_EQ(h->send(&m, &n), 0);
        ASSERT_EQ(n, 1);
        ASSERT_TRUE(sim().waitFramesReceived(i + 1u, 5000ms));
        // The quiet a probe would follow; it is the condition under test.
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(keepAlivesFrom(seq), 0u);
}

// A gateway whose answers take 30 ms (a slow bus, a long link) is not
// probed at every pause once its round trip is known: the first probe of a
// silence waits twice the smoothed round trip of its answers.
TEST_F(LossProbe, TheProbeWaitsForTheLinksOwnRoundTrip) {
    gwsim::Faults f = sim().faults();
    f.echoDelay = 30ms;
    f.replyDelay = 30ms;
    sim().setFaults(f);
    auto h = openHandle(1, 0, 16, 16, 5000, 0);
    auto writeOne = [&](uint8_t tag) {
        CanMsg m = frame(tag);
        int32_t n = 1;
        return h->write(&m, &n);
    };
    for (uint8_t i = 0; i < 10; ++i) // the round trip is learned
        ASSERT_EQ(writeOne(i), 0);
    const size_t seq = sim().messageCount();
    for (uint8_t i = 10; i < 20; ++i)
        ASSERT_EQ(writeOne(i), 0);
    EXPECT_EQ(keepAlivesFrom(seq), 0u) << "probed although every answer came in its usual time";
}

}  // namespace
