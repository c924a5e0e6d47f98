// `vexocan bridge net1 vcan0` between an in-process simulated gateway and a
// raw socket of the test on vcan0. Needs a kernel with vcan and vcan0 up:
// it runs inside the test virtual machine (tests/socketcan/guest.sh).
#include "tools/tool_process.h"

#include "gwsim/can_socket.h"

#include <linux/can.h>
#include <linux/can/error.h>

#include <optional>

namespace vexo::tooltest {
namespace {

namespace cs = gwsim::cansock;

constexpr uint32_t kExt = gwsim::kExtFlag;

struct TestFrame {
    uint32_t id;
    std::vector<uint8_t> data;
};

// Both widths, the extremes of each, every length class.
const std::vector<TestFrame> kFrames = {
    {0x000, {}},
    {0x123, {0xDE, 0xAD, 0xBE, 0xEF}},
    {0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}},
    {kExt | 0x00000000, {0x11}},
    {kExt | 0x12345678, {0, 0x11, 0x22}},
    {kExt | 0x1FFFFFFF, {8, 7, 6, 5, 4, 3, 2, 1}},
};

class Bridge : public ToolTest {
  protected:
    void startBridge(std::vector<std::string> filters = {}) {
        std::string error;
        ASSERT_TRUE(sock_.open("vcan0", false, &error)) << error;
        std::vector<std::string> args = {"bridge", "net1", "vcan0", "--stats"};
        args.insert(args.end(), filters.begin(), filters.end());
        bridge_ = std::make_unique<Child>(toolArgv(args));
        ASSERT_TRUE(bridge_->waitFor([&] { return bridge_->out().find("Ctrl-C stops") != std::string::npos; }, 30s))
            << bridge_->out() << bridge_->err();
    }
    // The next frame of the given kind on vcan0, others passed over.
    std::optional<cs::Received> next(cs::Kind kind = cs::Kind::Data, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            cs::Received r;
            const int got = sock_.receive(&r, 100);
            if (got < 0) return std::nullopt;
            if (got == 1 && r.kind == kind) return r;
        }
        return std::nullopt;
    }
    // Frames read from vcan0 until one with the marker's identifier.
    std::vector<cs::Received> untilMarker(uint32_t marker) {
        std::vector<cs::Received> seen;
        while (auto r = next()) {
            if (r->id == marker) return seen;
            seen.push_back(*r);
        }
        ADD_FAILURE() << "marker " << std::hex << marker << " never reached vcan0";
        return seen;
    }
    // The gateway's first "CTXM" with this identifier, from seq on.
    std::optional<gwsim::Message> sentToGateway(uint32_t id, std::chrono::milliseconds timeout = 10s, size_t from = 0) {
        return gw().waitMessage([&](const gwsim::Message &m) { return m.isFrame && decode(m).id == id; }, timeout,
                                from);
    }
    // SIGTERM, exit status 0, the --stats line.
    std::string stop() {
        bridge_->signal(SIGTERM);
        EXPECT_EQ(bridge_->wait(20s), 0) << bridge_->err();
        const auto at = bridge_->err().find("vcan0 -> net1");
        EXPECT_NE(at, std::string::npos) << bridge_->err();
        return at == std::string::npos ? "" : bridge_->err().substr(bridge_->err().rfind('\n', at) + 1);
    }
    static size_t occurrences(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    cs::Socket sock_;
    std::unique_ptr<Child> bridge_;
};

TEST_F(Bridge, CarriesBothWidthsBothWays) {
    startBridge();
    for (const auto &f : kFrames) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << f.id);
        ASSERT_EQ(gw().inject(simFrame(f.id, f.data)), 1u);
        auto r = next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, f.id);
        ASSERT_EQ(r->len, f.data.size());
        EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), r->data.begin()));
    }
    for (const auto &f : kFrames) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << f.id);
        ASSERT_EQ(sock_.send(f.id, uint8_t(f.data.size()), f.data.data()), 0);
        auto m = sentToGateway(f.id);
        ASSERT_TRUE(m);
        EXPECT_EQ(decode(*m), (SentFrame{f.id, uint8_t(f.data.size()), f.data}));
    }
    // The echoes came in before this marker on the same stream: counted by
    // the time it is written.
    ASSERT_EQ(gw().inject(simFrame(0x555, {})), 1u);
    ASSERT_TRUE(next());
    const std::string stats = stop();
    EXPECT_NE(stats.find("net1 -> vcan0: 7 frames"), std::string::npos) << stats;
    EXPECT_NE(stats.find("6 frames read, 6 sent, 6 confirmed"), std::string::npos) << stats;
}

TEST_F(Bridge, NeitherDirectionLoopsBack) {
    startBridge();
    // A frame from the gateway, written to vcan0, must not go back to it.
    ASSERT_EQ(gw().inject(simFrame(0x111, {1})), 1u);
    ASSERT_TRUE(next());
    ASSERT_EQ(sock_.send(0x112, 0, nullptr), 0);
    ASSERT_TRUE(sentToGateway(0x112));
    EXPECT_FALSE(sentToGateway(0x111, 0ms)) << "the bridge sent its own write back to the gateway";
    // A frame from vcan0 is echoed by the gateway: that echo must not be
    // written to vcan0 again.
    ASSERT_EQ(sock_.send(0x321, 1, std::vector<uint8_t>{9}.data()), 0);
    ASSERT_TRUE(sentToGateway(0x321));
    ASSERT_TRUE(gw().waitCounters([](const gwsim::Counters &c) { return c.echoes >= 2; }, 10s));
    ASSERT_EQ(gw().inject(simFrame(0x322, {})), 1u);
    for (const auto &r : untilMarker(0x322)) EXPECT_NE(r.id, 0x321u) << "the gateway's echo reached vcan0";
}

TEST_F(Bridge, ReportsTheGatewaysLostCount) {
    startBridge();
    ASSERT_EQ(gw().inject(simFrame(0x456, {1, 2}, 7)), 1u);
    ASSERT_TRUE(next());
    EXPECT_TRUE(bridge_->waitForErr("7 frames lost on the way from the gateway (its lost count) before 456"))
        << bridge_->err();
    EXPECT_NE(stop().find("7 lost"), std::string::npos);
}

TEST_F(Bridge, SkipsWhatTheGatewayCannotCarry) {
    startBridge();
    can_frame remote{};
    remote.can_id = 0x100 | CAN_RTR_FLAG;
    remote.len = 2;
    canfd_frame fd{};
    fd.can_id = 0x101;
    fd.len = 12;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::write(sock_.fd(), &remote, CAN_MTU), ssize_t(CAN_MTU));
        ASSERT_EQ(sock_.sendError(CAN_ERR_PROT, {}), 0);
        ASSERT_EQ(::write(sock_.fd(), &fd, CANFD_MTU), ssize_t(CANFD_MTU)) << std::strerror(errno);
    }
    ASSERT_EQ(sock_.send(0x102, 0, nullptr), 0);
    ASSERT_TRUE(sentToGateway(0x102));
    for (const auto &m : framesReceived()) EXPECT_EQ(decode(m).id, 0x102u) << "sent malformed";
    const std::string stats = stop();
    for (const char *kind : {"skipping remote frames", "skipping error frames", "skipping CAN FD frames"})
        EXPECT_EQ(occurrences(bridge_->err(), kind), 1u) << kind << "\n" << bridge_->err();
    EXPECT_NE(stats.find("skipped: 2 remote, 2 error, 2 CAN FD"), std::string::npos) << stats;
}

TEST_F(Bridge, SurvivesAPulledGatewayLink) {
    startBridge();
    ASSERT_EQ(gw().inject(simFrame(0x201, {})), 1u);
    ASSERT_TRUE(next());
    const size_t beforeDrop = gw().messageCount();
    gw().closeAll();
    ASSERT_TRUE(bridge_->waitForErr("gateway link lost", 10s)) << bridge_->err();
    ASSERT_TRUE(bridge_->waitForErr("gateway link back", 20s)) << bridge_->err();
    // The reconnection announced the identifiers again, 29-bit ones too.
    ASSERT_TRUE(gw().waitMessage(
        [](const gwsim::Message &m) {
            return !m.isFrame && m.code == 7 && m.payload.size() >= 4 && be32(m.payload.data()) == kExt;
        },
        20s, beforeDrop));
    ASSERT_EQ(gw().inject(simFrame(kExt | 0x1ABCDEF, {5})), 1u);
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, kExt | 0x1ABCDEF);
    const size_t from = gw().messageCount();
    ASSERT_EQ(sock_.send(0x202, 0, nullptr), 0);
    EXPECT_TRUE(sentToGateway(0x202, 10s, from));
    EXPECT_NE(stop().find("1 reconnections"), std::string::npos);
}

TEST_F(Bridge, WritesNamedEventsAsErrorFrames) {
    startBridge({"all", "ev:5"});
    ASSERT_EQ(gw().injectEvent(5, 2, {0xAB, 0xCD}), 1u);
    auto e = next(cs::Kind::Error);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, uint32_t(CAN_ERR_CRTL));
    EXPECT_EQ(e->data[1], CAN_ERR_CRTL_UNSPEC);
    EXPECT_EQ(e->data[5], 5);
    EXPECT_EQ(e->data[6], 0xAB);
    EXPECT_EQ(e->data[7], 0xCD);
    // Frames still pass beside them.
    ASSERT_EQ(gw().inject(simFrame(0x123, {})), 1u);
    ASSERT_TRUE(next());
    EXPECT_NE(stop().find("1 events as error frames"), std::string::npos);
}

TEST_F(Bridge, EnablesOnlyWhatTheFiltersName) {
    startBridge({"100-1FF"});
    // The gateway forwards what was enabled, nothing else.
    EXPECT_EQ(gw().inject(simFrame(0x200, {})), 0u);
    EXPECT_EQ(gw().inject(simFrame(kExt | 0x100, {})), 0u);
    ASSERT_EQ(gw().inject(simFrame(0x1FF, {})), 1u);
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0x1FFu);
}

}  // namespace
}  // namespace vexo::tooltest
