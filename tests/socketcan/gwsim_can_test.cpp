// The simulator with vcan0 as its bus, reached through the plug-in: frames
// of other programs on vcan0 reach the handles, the handles' frames reach
// vcan0 and are confirmed by the kernel's echo, the baud rate is the bit
// rate. Needs vcan0 up: runs inside the test virtual machine.
#include "support/plugin_env.h"

#include "gwsim/can_socket.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vexo::test {
namespace {

namespace cs = gwsim::cansock;
constexpr uint32_t kExt = VEXO_ID_EXT_FLAG;
constexpr uint32_t kBitrate = 500000;

class GatewayOnVcan : public PluginEnv {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sock_.open("vcan0", false, &error)) << error;
        GatewaySetup g;
        g.sim.canInterface = "vcan0";
        g.sim.baudRate = kBitrate;
        bringUp({g});
        h_ = openHandle(1, 0, 256, 1024, 5000, 5000);
        ASSERT_TRUE(h_);
        ASSERT_EQ(enableIds(*h_, 0, 0x7FF), 0);
        ASSERT_EQ(enableIds(*h_, int32_t(kExt), int32_t(kExt)), 0);
    }
    // The next data frame on vcan0.
    std::optional<cs::Received> next(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            cs::Received r;
            if (sock_.receive(&r, 100) == 1 && r.kind == cs::Kind::Data) return r;
        }
        return std::nullopt;
    }
    cs::Socket sock_;
    std::unique_ptr<vexohost::Handle> h_;
};

struct Case {
    uint32_t id;
    std::vector<uint8_t> data;
};
const std::vector<Case> kCases = {
    {0x000, {}},
    {0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0x345, {0xAA}},
    {kExt | 0x00000001, {}},
    {kExt | 0x1FFFFFFF, {9, 8, 7}},
};

TEST_F(GatewayOnVcan, FramesOnTheInterfaceReachTheHandle) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
        ASSERT_EQ(sock_.send(c.id, uint8_t(c.data.size()), c.data.data()), 0);
        CanMsgT m{};
        int32_t n = 1;
        ASSERT_EQ(h_->readT(&m, &n), 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(m.id, c.id);
        ASSERT_EQ(m.len, c.data.size());
        EXPECT_EQ(std::memcmp(m.data, c.data.data(), c.data.size()), 0);
    }
    EXPECT_EQ(sim().counters().canReceived, kCases.size());
}

TEST_F(GatewayOnVcan, WritesGoOnTheInterfaceAndAreConfirmedByItsEcho) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << c.id);
        CanMsg m{};
        m.id = c.id;
        m.len = uint8_t(c.data.size());
        std::memcpy(m.data, c.data.data(), c.data.size());
        int32_t n = 1;
        // A blocking write ends with the gateway's confirmation.
        ASSERT_EQ(h_->write(&m, &n), 0);
        auto r = next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, c.id);
        ASSERT_EQ(r->len, c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), r->data.begin()));
    }
    const auto k = sim().counters();
    EXPECT_EQ(k.canSent, kCases.size());
    EXPECT_EQ(k.canConfirmed, kCases.size());
}

TEST_F(GatewayOnVcan, AWriteOfManyIsConfirmedInFull) {
    std::vector<CanMsg> msgs(100);
    for (size_t i = 0; i < msgs.size(); ++i) {
        msgs[i].id = uint32_t(i % 2 ? kExt | (0x100000 + i) : 0x600 + i);
        msgs[i].len = 8;
        std::memcpy(msgs[i].data, &i, sizeof i);
    }
    int32_t n = int32_t(msgs.size());
    ASSERT_EQ(h_->write(msgs.data(), &n), 0);
    EXPECT_EQ(n, 100);
    for (size_t i = 0; i < msgs.size(); ++i) {
        auto r = next();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->id, msgs[i].id) << i;
    }
}

TEST_F(GatewayOnVcan, BaudRateIsTheBitRate) {
    int32_t code = 0;
    ASSERT_EQ(h_->ioctl(VEXO_IOCTL_GET_BAUD, &code), 0);
    EXPECT_EQ(code, int32_t(kBitrate));
    int32_t same = int32_t(kBitrate);
    EXPECT_EQ(h_->ioctl(VEXO_IOCTL_SET_BAUD, &same), 0);
    int32_t other = 250000;
    EXPECT_NE(h_->ioctl(VEXO_IOCTL_SET_BAUD, &other), 0) << "an interface's bit rate cannot be changed";
    EXPECT_EQ(sim().baudRate(), kBitrate);
}

TEST_F(GatewayOnVcan, RemoteErrorAndFdFramesAreSkipped) {
    can_frame remote{};
    remote.can_id = 0x10 | CAN_RTR_FLAG;
    canfd_frame fd{};
    fd.can_id = 0x11;
    fd.len = 16;
    ASSERT_EQ(::write(sock_.fd(), &remote, CAN_MTU), ssize_t(CAN_MTU));
    ASSERT_EQ(sock_.sendError(CAN_ERR_BUSOFF, {}), 0);
    ASSERT_EQ(::write(sock_.fd(), &fd, CANFD_MTU), ssize_t(CANFD_MTU));
    ASSERT_EQ(sock_.send(0x12, 0, nullptr), 0);
    // The data frame behind them is the first thing the handle gets.
    CanMsgT m{};
    int32_t n = 1;
    ASSERT_EQ(h_->readT(&m, &n), 0);
    EXPECT_EQ(m.id, 0x12u);
    const auto k = sim().counters();
    EXPECT_EQ(k.canRemote, 1u);
    EXPECT_EQ(k.canError, 1u);
    EXPECT_EQ(k.canFd, 1u);
}

// A write the interface refuses (here: it is down) is given up with a
// transmit abort, never confirmed; once it is up again writes go through.
class GatewayOnADownInterface : public PluginEnv {
  protected:
    void SetUp() override {
        ASSERT_EQ(std::system("ip link set vcan1 up"), 0);
        GatewaySetup g;
        g.sim.canInterface = "vcan1";
        bringUp({g});
        h_ = openHandle(1, 0, 256, 16, 5000, 0);
        ASSERT_TRUE(h_);
    }
    void TearDown() override {
        EXPECT_EQ(std::system("ip link set vcan1 up"), 0);
        h_.reset();
        PluginEnv::TearDown();
    }
    std::unique_ptr<vexohost::Handle> h_;
};

TEST_F(GatewayOnADownInterface, RefusedWritesAreAbortedNotConfirmed) {
    CanMsg m{};
    m.id = 0x123;
    m.len = 1;
    ASSERT_EQ(std::system("ip link set vcan1 down"), 0);
    int32_t n = 1;
    EXPECT_EQ(h_->write(&m, &n), VEXO_TX_ABORTED);
    auto k = sim().counters();
    EXPECT_EQ(k.canFailed, 1u);
    EXPECT_EQ(k.canConfirmed, 0u);
    ASSERT_EQ(std::system("ip link set vcan1 up"), 0);
    n = 1;
    EXPECT_EQ(h_->write(&m, &n), 0);
    k = sim().counters();
    EXPECT_EQ(k.canConfirmed, 1u);
}

}  // namespace
}  // namespace vexo::test
