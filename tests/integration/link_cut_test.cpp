// A link given up is cut at once. The gateway stops reading, so that the
// plug-in's frames pile up in its socket's send queue; the plug-in then
// decides the link has failed (a command without a reply, or a send that
// stalls past its time-out). From the moment a blocked read or write learns
// it (4), nothing more of that connection may reach the gateway: once the
// gateway reads again it gets at most what its own receive queue already
// held, not the frames the plug-in's kernel still had queued.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/can_api.h"
#include "support/pending.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"

using namespace vexo::test;
using gwsim::Faults;

namespace {

constexpr uint16_t kIdR = 0x3A0;
constexpr uint16_t kIdW = 0x3B0;

enum class Learner { BlockedRead, BlockedWrite };
enum class Decider { CommandWithoutReply, StalledSend };

struct CutCase {
    const char *name;
    Learner learner;
    Decider decider;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class LinkCut : public PluginEnv, public ::testing::WithParamInterface<CutCase> {
  protected:
    void SetUp() override {
        GatewaySetup s;
        s.cmdTimeoutMs = 300;
        s.keepAliveMs = 60000; // the failure is the plug-in's decision, not a keep-alive's
        s.sim.recvBuffer = 4096;
        s.sim.maxSegment = 536;
        bringUp({s});
    }
};

TEST_P(LinkCut, NothingMoreReachesTheGatewayOnceTheFailureIsKnown) {
    const CutCase &c = GetParam();
    auto r = openHandle(1, 0, 16, 16, 0, 0);
    ASSERT_EQ(enableIds(*r, kIdR, kIdR), 0);
    auto w = openHandle(1, 0, 16, 16, 0, 0);
    auto flooder = openHandle(1, 0, 16384, 16);
    auto cmd = openHandle(1);
    auto conns = sim().connections();
    ASSERT_EQ(conns.size(), 1u);
    const uint64_t conn = conns[0];
    const std::string peer = sim().connection(conn)->peer;
    const uint16_t clientPort = uint16_t(std::stoul(peer.substr(peer.rfind(':') + 1)));
    const uint16_t gwPort = sim().port();

    // The one who learns of the failure waits first.
    CanMsg got{};
    CanMsg out{};
    out.id = kIdW;
    out.len = 1;
    int32_t one = 1;
    std::unique_ptr<Pending> learner;
    if (c.learner == Learner::BlockedRead) {
        learner = std::make_unique<Pending>([&] {
            int32_t n = 1;
            return r->read(&got, &n);
        });
        ASSERT_TRUE(eventually([&] {
            CanMsg m{};
            int32_t n = 0;
            return r->take(&m, &n) == VEXO_READ_BUSY;
        }, 2000ms));
    } else {
        Faults held;
        held.holdEchoes = true;
        sim().setFaults(held);
        learner = std::make_unique<Pending>([&] { return w->write(&out, &one); });
        ASSERT_TRUE(eventually([&] { return sim().heldEchoes() == 1; }, 2000ms));
    }
    AtExit end{[&] {
        r->ioctl(VEXO_IOCTL_ABORT_RX);
        w->ioctl(VEXO_IOCTL_ABORT_TX);
        sim().setFaults({});
    }};

    // The gateway stops reading; frames fill its receive queue, then the
    // plug-in's send queue.
    Faults stop;
    stop.stopReading = true;
    stop.holdEchoes = c.learner == Learner::BlockedWrite;
    sim().setFaults(stop);
    std::vector<CanMsg> batch(500);
    uint32_t k = 0;
    // Stuck: the ring stays full while the plug-in's socket queue no longer
    // moves, over several sends in a row (the plug-in cannot send on).
    uint64_t lastTx = 0;
    int still = 0;
    bool stuck = eventually([&] {
        for (auto &m : batch) {
            m = CanMsg{};
            m.id = 0x41000000u + (k++ & 0xFFFFFF);
            m.len = 8;
        }
        int32_t n = int32_t(batch.size());
        int res = flooder->send(batch.data(), &n);
        if (res == VEXO_NOT_CONNECTED)
            return true;
        uint64_t tx = tcpQueues(clientPort, gwPort).tx;
        bool full = (res == VEXO_RING_FULL || n < int32_t(batch.size())) && tx > 0;
        still = full && tx == lastTx ? still + 1 : 0;
        lastTx = tx;
        return still >= 5;
    }, 5000ms);
    ASSERT_TRUE(stuck) << "the plug-in's sends never backed up";

    uint8_t value[4] = {};
    std::unique_ptr<Pending> command;
    if (c.decider == Decider::CommandWithoutReply)
        command = std::make_unique<Pending>([&] { return cmd->ioctl(VEXO_IOCTL_QUERY32, value); });

    // What the gateway's receive queue holds, watched until the failure is
    // known: a reset connection leaves the table, its queue still readable.
    // The plug-in's send queue likewise, up to its reset.
    uint64_t queued = 0, unsent = 0;
    auto look = [&] {
        TcpQueues g = tcpQueues(gwPort, clientPort);
        if (g.found)
            queued = g.rx;
        TcpQueues p = tcpQueues(clientPort, gwPort);
        if (p.found)
            unsent = p.tx;
    };
    ASSERT_TRUE(eventually([&] {
        look();
        return learner->done();
    }, 5000ms)) << "the link was never given up";
    look();
    const uint64_t readBefore = sim().connection(conn)->bytesIn;
    EXPECT_EQ(learner->result(), VEXO_EINTR);
    EXPECT_GT(unsent, 0u) << "nothing was left queued in the plug-in's socket";

    // The gateway reads again: only its own queue is left to read.
    sim().setFaults({});
    ASSERT_TRUE(eventually([&] {
        auto st = sim().connection(conn);
        return st && !st->open;
    }, 5000ms)) << "the old connection stayed open";
    const uint64_t readAfter = sim().connection(conn)->bytesIn;
    EXPECT_LE(readAfter, readBefore + queued)
        << "the gateway read " << (readAfter - readBefore) << " bytes after the failure with "
        << queued << " in its receive queue; the plug-in's socket held " << unsent
        << " bytes just before";
    std::printf("failure known with %llu bytes unsent by the plug-in, %llu queued at the "
                "gateway; %llu read afterwards\n",
                (unsigned long long)unsent, (unsigned long long)queued,
                (unsigned long long)(readAfter - readBefore));
    if (command) {
        ASSERT_TRUE(command->wait(5000ms));
        EXPECT_EQ(command->result(), VEXO_CMD_FAILED);
    }
    // And the link comes back.
    EXPECT_TRUE(sim().waitAccepted(2, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkCut,
    ::testing::Values(
        CutCase{"read_learns_of_a_command_without_reply", Learner::BlockedRead,
                Decider::CommandWithoutReply},
        CutCase{"write_learns_of_a_command_without_reply", Learner::BlockedWrite,
                Decider::CommandWithoutReply},
        CutCase{"read_learns_of_a_stalled_send", Learner::BlockedRead, Decider::StalledSend},
        CutCase{"write_learns_of_a_stalled_send", Learner::BlockedWrite, Decider::StalledSend}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
