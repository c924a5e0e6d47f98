// Long walks of identifiers against the simulator: the replay of a
// reconnection (frames that arrive while it runs, changes of the table
// meanwhile, enables the gateway counts) and the range change of the I/O
// control, each with a bounded number of commands in flight.
#include <algorithm>

#include "api/can_api.h"
#include "datapath/protocol_constants.h"
#include "link/link.h" // kIdWalkWindow, the bound the README states
#include "support/plugin_env.h"

using namespace vexo::test;
using gwsim::CodeSel;
using gwsim::Faults;
using gwsim::Frame;

namespace {

class IdWalk : public PluginEnv {
  protected:
    // Replies to command 7 leave the gateway this much later.
    void delayEnables(gwsim::Micros d) {
        Faults f;
        f.replyDelay = d;
        f.delayReplies = CodeSel::only(VEXO_CMD_ENABLE_ID);
        sim().setFaults(f);
    }
    // The plug-in's connection: the one that sent command 4 last.
    uint64_t pluginConn(size_t fromSeq = 0) {
        uint64_t conn = 0;
        for (auto &m : commands(0, fromSeq))
            if (m.code == VEXO_CMD_INFO)
                conn = m.conn;
        return conn;
    }
    size_t enablesOn(uint64_t conn, size_t fromSeq) {
        size_t n = 0;
        for (auto &m : commands(0, fromSeq))
            n += m.conn == conn && m.code == VEXO_CMD_ENABLE_ID;
        return n;
    }
    // Takes what h receives until the link is connected again (a command,
    // here the information query, answers 275 until then and sends nothing).
    bool takeUntilConnected(vexohost::Handle &h, std::vector<CanMsg> *got,
                            std::chrono::milliseconds limit) {
        return eventually([&] {
            CanMsg m[64];
            int32_t n = 64;
            if (h.take(m, &n) == 0)
                got->insert(got->end(), m, m + n);
            uint8_t info[VEXO_INFO_RECORD_SIZE];
            return h.ioctl(VEXO_IOCTL_GW_INFO, info) == 0;
        }, limit);
    }
    std::vector<uint32_t> gatewayEnabled(uint64_t conn) {
        auto st = sim().connection(conn);
        return st ? st->enabled : std::vector<uint32_t>{};
    }
};

std::vector<uint32_t> idRange(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t id = first; id <= last; ++id)
        v.push_back(id);
    return v;
}

// The gateway forwards an identifier again as soon as the replay enables
// it: those frames reach the handle, in order, none lost.
TEST_F(IdWalk, FramesThatArriveDuringTheReplayReachTheHandle) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x000, 0x1FF), 0);
    delayEnables(gwsim::Micros(10000)); // the replay takes at least 32 of these
    size_t seq = sim().messageCount();
    sim().closeAll();
    ASSERT_TRUE(sim().waitCommand(VEXO_CMD_ENABLE_ID, 3000ms, seq)) << "no replay";
    // Identifier 0 comes first: once the new connection forwards it, the
    // rest of the replay is still on its way.
    constexpr int kFrames = 20;
    Frame f{0x000, 1, {0}};
    ASSERT_TRUE(eventually([&] { return sim().inject(f) == 1; }, 2000ms));
    for (uint8_t k = 1; k < kFrames; ++k) {
        f.data[0] = k;
        ASSERT_EQ(sim().inject(f), 1u);
    }
    // They are handed out once the link is back, not before: until then a
    // take answers 275 (the information query too).
    std::vector<CanMsg> got;
    ASSERT_TRUE(eventually([&] {
        CanMsg m[64];
        int32_t n = 64;
        int r = h->take(m, &n);
        if (r == 0)
            got.insert(got.end(), m, m + n);
        else
            EXPECT_EQ(r, VEXO_NOT_CONNECTED);
        if (r == 0 && got.empty()) {
            uint8_t info[VEXO_INFO_RECORD_SIZE];
            EXPECT_EQ(h->ioctl(VEXO_IOCTL_GW_INFO, info), 0) << "a take answered before the link was back";
        }
        return got.size() >= size_t(kFrames);
    }, 10000ms)) << "received " << got.size() << " of " << kFrames;
    ASSERT_EQ(got.size(), size_t(kFrames));
    for (int k = 0; k < kFrames; ++k) {
        EXPECT_EQ(got[k].id, 0u);
        EXPECT_EQ(got[k].data[0], k) << "in order";
        EXPECT_EQ(got[k].lost, 0) << "none lost before frame " << k;
    }
}

// Whatever the table gains or loses while the replay runs, the gateway
// forwards exactly what it lists once the link is connected again.
struct ChangeCase {
    const char *name;
    std::vector<std::pair<int32_t, int32_t>> changes; // ranges, bit 31: disable
    std::vector<uint32_t> added, removed;             // against 0x100..0x2FF
};

class IdWalkChange : public IdWalk, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(IdWalkChange, GatewayForwardsExactlyTheTable) {
    const ChangeCase &c = GetParam();
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x100, 0x2FF), 0);
    delayEnables(gwsim::Micros(10000));
    size_t seq = sim().messageCount();
    sim().closeAll();
    ASSERT_TRUE(sim().waitCommand(VEXO_CMD_ENABLE_ID, 3000ms, seq)) << "no replay";
    for (auto [first, last] : c.changes)
        EXPECT_EQ(enableIds(*h, first, last), VEXO_NOT_CONNECTED)
            << "made while the replay runs; the table keeps it";
    std::vector<CanMsg> got;
    ASSERT_TRUE(takeUntilConnected(*h, &got, 10000ms));
    std::vector<uint32_t> expect = idRange(0x100, 0x2FF);
    expect.insert(expect.end(), c.added.begin(), c.added.end());
    for (uint32_t id : c.removed)
        expect.erase(std::remove(expect.begin(), expect.end(), id), expect.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(gatewayEnabled(pluginConn(seq)), expect);
    // And the handle gets what the gateway now forwards.
    for (uint32_t id : c.added) {
        Frame f{id, 1, {0x5A}};
        EXPECT_EQ(sim().inject(f), 1u) << "identifier " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdWalkChange,
    ::testing::Values(
        // Below the walk: passed before the change is made.
        ChangeCase{"enablePassedEntry", {{0x010, 0x010}}, {0x010}, {}},
        ChangeCase{"enableSeveralPassed", {{0x010, 0x010}, {0x011, 0x011}, {0x040, 0x040}},
                   {0x010, 0x011, 0x040}, {}},
        // The first entry the replay told: the gateway must be told back.
        ChangeCase{"disableToldEntry", {{int32_t(0x80000100), int32_t(0x80000100)}}, {}, {0x100}},
        ChangeCase{"enableThenDisable",
                   {{0x020, 0x020}, {int32_t(0x80000020), int32_t(0x80000020)}}, {}, {}},
        // Ahead of the walk, or under way: told once, not twice.
        ChangeCase{"enableAheadOfTheWalk", {{0x300, 0x300}}, {0x300}, {}}),
    [](const auto &i) { return std::string(i.param.name); });

// The gateway counts enables: after a reconnection one handle's disable
// must leave the identifier forwarded for the other handle that lists it.
TEST_F(IdWalk, ReplayTellsEachListingHandle) {
    bringUp({GatewaySetup{}});
    auto a = openHandle(1);
    auto b = openHandle(1);
    ASSERT_EQ(enableIds(*a, 0x123, 0x123), 0);
    ASSERT_EQ(enableIds(*b, 0x123, 0x123), 0);
    size_t seq = sim().messageCount();
    sim().closeAll();
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    std::vector<CanMsg> got;
    ASSERT_TRUE(takeUntilConnected(*b, &got, 5000ms));
    EXPECT_EQ(enablesOn(pluginConn(seq), seq), 2u);
    ASSERT_EQ(enableIds(*a, int32_t(0x80000123), int32_t(0x80000123)), 0);
    Frame f{0x123, 1, {0x77}};
    EXPECT_EQ(sim().inject(f), 1u) << "b still lists 0x123";
    ASSERT_TRUE(eventually([&] {
        CanMsg m[4];
        int32_t n = 4;
        return b->take(m, &n) == 0 && n == 1 && m[0].data[0] == 0x77;
    }, 2000ms));
}

// A walk keeps kIdWalkWindow commands in flight, no more: a gateway that
// answers none of them sees exactly that many. The range change then fails
// with the first one's time-out; the values under way stay in the table,
// and the next connection's replay tells the gateway exactly those.
TEST_F(IdWalk, RangeChangeKeepsTheWindowAndAgreesAfterAFailure) {
    bringUp({GatewaySetup{}});
    auto h = openHandle(1);
    Faults mute;
    mute.mute = CodeSel::only(VEXO_CMD_ENABLE_ID);
    sim().setFaults(mute);
    size_t seq = sim().messageCount();
    uint64_t conn = pluginConn();
    EXPECT_EQ(enableIds(*h, 0x000, 0x0FF), VEXO_CMD_FAILED);
    EXPECT_EQ(enablesOn(conn, seq), size_t(vexo::kIdWalkWindow));
    sim().setFaults(Faults{});
    size_t again = sim().messageCount();
    std::vector<CanMsg> got;
    ASSERT_TRUE(sim().waitAccepted(2, 3000ms));
    ASSERT_TRUE(takeUntilConnected(*h, &got, 5000ms));
    EXPECT_EQ(gatewayEnabled(pluginConn(again)), idRange(0, vexo::kIdWalkWindow - 1));
    // The rest of the range goes through now.
    EXPECT_EQ(enableIds(*h, vexo::kIdWalkWindow, 0x0FF), 0);
    EXPECT_EQ(gatewayEnabled(pluginConn(again)), idRange(0, 0x0FF));
}

TEST_F(IdWalk, ReplayKeepsTheWindow) {
    GatewaySetup s;
    s.cmdTimeoutMs = 200;
    bringUp({s});
    auto h = openHandle(1);
    ASSERT_EQ(enableIds(*h, 0x000, 0x0FF), 0);
    Faults mute;
    mute.mute = CodeSel::only(VEXO_CMD_ENABLE_ID);
    sim().setFaults(mute);
    size_t seq = sim().messageCount();
    sim().closeAll();
    // The unanswered replay fails its handshake: the plug-in connects anew.
    ASSERT_TRUE(sim().waitAccepted(3, 5000ms));
    uint64_t first = 0;
    for (auto &m : commands(0, seq))
        if (m.code == VEXO_CMD_INFO && !first)
            first = m.conn;
    EXPECT_EQ(enablesOn(first, seq), size_t(vexo::kIdWalkWindow));
}

} // namespace
