// The receive thread never waits on a send. The gateway stops reading
// while the plug-in's output to it is backed up: the transmit path is full
// and a command waits to go out. Whatever the gateway sends meanwhile is
// read and delivered all the same (frames for handle Q, a reply no command
// awaits, confirmations that refill a writer's window and so would send),
// until the command's time-out gives the link up.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/can_api.h"
#include "support/cmd_request.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"
#include "support/rx_frame.h"

using namespace vexo::test;
using gwsim::Faults;

namespace {

constexpr uint16_t kIdQ = 0x5A0;
constexpr uint16_t kIdW = 0x5B0;
constexpr int kFrames = 500;
constexpr uint32_t kCmdTimeoutMs = 3000;
constexpr int kWriteFrames = 40; // more than the transmit window

enum class Arrival {
    Frames,        // frames for Q only
    StrayReply,    // a reply with a transaction id no command awaits, then frames
    Confirmations, // held confirmations of a writer's window, then frames
};

struct BackedUpCase {
    const char *name;
    Arrival arrival;
};

void PrintTo(const BackedUpCase &c, std::ostream *os) { *os << c.name; }

class BackedUpGateway : public PluginEnv, public ::testing::WithParamInterface<BackedUpCase> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.cmdTimeoutMs = kCmdTimeoutMs;
        s.keepAliveMs = 60000;
        s.sim.recvBuffer = 4096;
        s.sim.maxSegment = 536;
        bringUp({s});
    }
};


TEST_P(BackedUpGateway, TheStreamIsReadWhileSendsAreStuck) {
    const Arrival arrival = GetParam().arrival;
    auto q = openHandle(1, 0, 16, 4096, 0, 3000);
    ASSERT_EQ(enableIds(*q, kIdQ, kIdQ), 0);
    auto w = openHandle(1, 0, 256, 16, 0, 0);
    auto flooder = openHandle(1, 0, 16384, 16);
    auto cmd = openHandle(1);
    auto conns = sim().connections();
    ASSERT_EQ(conns.size(), 1u);
    const uint64_t conn = conns[0];
    const std::string peer = sim().connection(conn)->peer;
    const uint16_t clientPort = uint16_t(std::stoul(peer.substr(peer.rfind(':') + 1)));

    // The writer's window goes out, its confirmations are held.
    std::vector<CanMsg> out(kWriteFrames);
    int32_t wCount = kWriteFrames;
    std::unique_ptr<Pending> write;
    Faults f;
    if (arrival == Arrival::Confirmations) {
        for (int i = 0; i < kWriteFrames; ++i) {
            out[size_t(i)].id = kIdW;
            out[size_t(i)].len = 1;
            out[size_t(i)].data[0] = uint8_t(i);
        }
        f.holdEchoes = true;
        sim().setFaults(f);
        write = std::make_unique<Pending>([&] { return w->write(out.data(), &wCount); });
        ASSERT_TRUE(eventually([&] { return sim().heldEchoes() > 0; }, 2000ms));
    }
    AtExit end{[&] {
        w->ioctl(VEXO_IOCTL_ABORT_TX);
        sim().setFaults({});
    }};

    // The gateway stops reading; the transmit path fills up to the socket.
    f.stopReading = true;
    sim().setFaults(f);
    std::vector<CanMsg> batch(500);
    uint32_t k = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto &m : batch) {
            m = CanMsg{};
            m.id = 0x41000000u + (k++ & 0xFFFFFF);
            m.len = 8;
        }
        int32_t n = int32_t(batch.size());
        int res = flooder->send(batch.data(), &n);
        return (res == VEXO_RING_FULL || n < int32_t(batch.size())) &&
               tcpQueues(clientPort, sim().port()).tx > 0;
    }, 5000ms)) << "the plug-in's sends never backed up";

    // A command that cannot go out.
    std::atomic<long> cmdTid{0};
    uint8_t value[4] = {};
    Pending command([&] {
        cmdTid = currentTid();
        return cmd->ioctl(VEXO_IOCTL_QUERY32, value);
    });
    ASSERT_TRUE(eventually([&] { return cmdTid != 0 && threadState(cmdTid) == 'S'; }, 2000ms));

    // What the gateway sends meanwhile.
    if (arrival == Arrival::StrayReply) {
        auto reply = cmdRequest(0x7FFF0001u, 10, {1, 2, 3, 4});
        ASSERT_TRUE(sim().sendRaw(conn, reply.data(), reply.size()));
    }
    if (arrival == Arrival::Confirmations) {
        ASSERT_GT(sim().releaseEchoes(), 0u);
    }
    auto frames = rxFrames(kIdQ, kFrames);
    ASSERT_TRUE(sim().sendRaw(conn, frames.data(), frames.size()));

    std::vector<CanMsg> got;
    int r = readFrames(*q, kFrames, &got);
    const bool linkWasUp = !command.done();
    EXPECT_EQ(r, 0) << "Q got " << got.size() << " of " << kFrames << " frames";
    EXPECT_TRUE(linkWasUp) << "Q's frames came only once the link was given up";
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].data[0] | got[i].data[1] << 8, int(i)) << "in order";

    // The command's time-out ends it all.
    ASSERT_TRUE(command.wait(std::chrono::milliseconds(2 * kCmdTimeoutMs + 3000)));
    EXPECT_EQ(command.result(), VEXO_CMD_FAILED);
    sim().setFaults({}); // a gateway that reads again sees the connection's end
    EXPECT_TRUE(eventually([&] {
        auto st = sim().connection(conn);
        return st && !st->open;
    }, 5000ms));
    if (write) {
        // Never confirmed in full: the write fails, however it is told.
        ASSERT_TRUE(write->wait(5000ms));
        EXPECT_NE(write->result(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackedUpGateway,
    ::testing::Values(BackedUpCase{"frames", Arrival::Frames},
                      BackedUpCase{"a_reply_no_command_awaits", Arrival::StrayReply},
                      BackedUpCase{"confirmations_that_refill_a_window", Arrival::Confirmations}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
