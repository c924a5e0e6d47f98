// Status: the information record decoded into the host's status record.
#include "datapath_fixture.h"

namespace vexo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Each request is answered with the current result and reply, so a test sets both before it calls
// canStatusVxEth.
class Status : public DatapathFixture {
  protected:
    HostHandle *h = nullptr;
    std::unique_ptr<CommandPeer> peer;
    uint32_t result = 0;
    Bytes reply;

    void SetUp() override {
        DatapathFixture::SetUp();
        h = open(4);
        peer = std::make_unique<CommandPeer>(gw, [this](const CommandPeer::Request &) {
            return CommandPeer::Reply{result, reply, false};
        });
    }
    void TearDown() override {
        peer.reset();
        DatapathFixture::TearDown();
    }
    // Looks at the raw bytes, so padding and fields the tests don't name count too. The tests fill
    // the record with 0xEE first, or zeros could be left over by chance.
    static bool allZero(const CanStatus &s) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&s);
        return std::all_of(p, p + sizeof s, [](uint8_t b) { return b == 0; });
    }
};

TEST_F(Status, DecodesTheInformationRecord) {
    reply.assign(38, 0);
    reply[10] = 0xAB; reply[11] = 0xCD; // infoValue2
    reply[12] = 0x01; reply[13] = 0x02; // infoValue1
    reply[14] = 0x12; reply[15] = 0x34;
    reply[32] = 0x81;
    for (int i = 16; i < 30; ++i)
        reply[i] = uint8_t(i);
    reply[30] = 0xFF; reply[31] = 0xFF;
    CanStatus st;
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(canStatusVxEth(h, &st), VEXO_OK);
    EXPECT_EQ(st.infoValue1, 0x0102);
    EXPECT_EQ(st.infoValue2, 0xABCD);
    EXPECT_EQ(st.pluginVersion, 0x2402);
    EXPECT_EQ(st.spare, 0);
    // Put together from two places: byte 32 gives the top eight bits, bytes 14 and 15 the low
    // sixteen, so 0x81 and 0x1234 make 0x81001234.
    EXPECT_EQ(st.statusWord, 0x81001234u);
    EXPECT_EQ(Bytes(st.identBytes, st.identBytes + 14), Bytes(reply.begin() + 16, reply.begin() + 30));
    // Bytes 30 and 31 were all ones, yet only the bits of 0x0863 come through: the rest are masked
    // off.
    EXPECT_EQ(st.featureBits, 0x0863);
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, uint32_t(VEXO_CMD_INFO));
    Bytes expectReq(38, 0);
    expectReq[7] = 4;
    EXPECT_EQ(reqs[0].payload, expectReq);
}

// Bytes the reply doesn't cover keep the request's values, zeros from byte 8 on. Bytes 10 and 11
// did arrive, hence 0x1111. The plug-in version doesn't come from the reply at all.
TEST_F(Status, ShortReplyLeavesTheRestAsSent) {
    reply = Bytes(12, 0x11); // bytes 0..11 only
    CanStatus st;
    EXPECT_EQ(canStatusVxEth(h, &st), VEXO_OK);
    EXPECT_EQ(st.infoValue2, 0x1111);
    EXPECT_EQ(st.infoValue1, 0);
    EXPECT_EQ(st.statusWord, 0u);
    EXPECT_EQ(st.featureBits, 0);
    EXPECT_EQ(st.pluginVersion, 0x2402);
}

// The 0xFF reply must not leak into the record, and even the plug-in version stays 0.
TEST_F(Status, FailureLeavesAnAllZeroRecord) {
    result = 9;
    reply = Bytes(38, 0xFF);
    CanStatus st;
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(canStatusVxEth(h, &st), 9);
    EXPECT_TRUE(allZero(st));
}

TEST_F(Status, DisconnectedAnswers275WithZeros) {
    atomicStore(gw->link.connected, 0);
    CanStatus st;
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(canStatusVxEth(h, &st), VEXO_NOT_CONNECTED);
    EXPECT_TRUE(allZero(st));
    EXPECT_TRUE(peer->requests().empty());
}

// A bad handle still clears the record it was given, and it takes precedence when both arguments
// are null.
TEST_F(Status, BadArguments) {
    CanStatus st;
    std::memset(&st, 0xEE, sizeof st);
    EXPECT_EQ(canStatusVxEth(nullptr, &st), VEXO_EBADFD);
    EXPECT_TRUE(allZero(st));
    EXPECT_EQ(canStatusVxEth(h, nullptr), VEXO_EINVAL);
    EXPECT_EQ(canStatusVxEth(nullptr, nullptr), VEXO_EBADFD);
}

} // namespace
} // namespace vexo::test
