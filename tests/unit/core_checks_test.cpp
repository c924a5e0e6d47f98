// The core's invariant checks fire where a comment states a rule: in the
// debug and sanitizer builds a breach ends the process with the rule and
// the place, instead of a race or a hang that shows up later elsewhere.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

namespace vexo {
namespace {

class CoreChecks : public ::testing::Test {
  protected:
    GwServer *gw = &canEthGwSvr[5];
    void SetUp() override {
        if (!VEXO_CHECKS_ON)
            GTEST_SKIP() << "a release build carries no checks";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        initGatewayRecord(gw);
        resetIdFilter(gw);
    }
    void TearDown() override {
        if (VEXO_CHECKS_ON)
            releaseGatewayRecord(gw);
    }
};

struct Breach {
    const char *name;
    std::function<void(GwServer *)> act;
};

class CoreCheckBreaches : public CoreChecks, public ::testing::WithParamInterface<Breach> {};

TEST_P(CoreCheckBreaches, EndTheProcessNamingTheRule) {
    EXPECT_DEATH(GetParam().act(gw), "internal check failed");
}

INSTANTIATE_TEST_SUITE_P(Rules, CoreCheckBreaches, ::testing::Values(
    // Waiters are woken under lock, or a wake-up can fall between their
    // test and their wait.
    Breach{"wake_without_lock", [](GwServer *g) { wakeLife(g); }},
    Breach{"filter_change_without_lock", [](GwServer *g) { filterAppend(g, 0, 1); }},
    // A timer is never set with lock held: its callback takes lock.
    Breach{"timer_set_under_lock", [](GwServer *g) {
        Hold hold(g->lock);
        armTimer(g, -1, 1);
    }},
    // Only the receive thread reads the stream.
    Breach{"read_turn_off_the_receive_thread", [](GwServer *g) { streamReadTurn(g, 0); }},
    // A life transition the state machine does not have.
    Breach{"idle_gateway_marked_stopped", [](GwServer *g) { lifeStopped(g); }},
    Breach{"idle_gateway_started", [](GwServer *g) {
        Hold hold(g->lock);
        lifeStart(g, nowNs());
    }}),
    [](const ::testing::TestParamInfo<Breach> &i) { return std::string(i.param.name); });

// The rules hold where the code keeps them: the same operations in their
// proper setting pass the checks.
TEST_F(CoreChecks, KeptRulesPass) {
    {
        Hold hold(gw->lock);
        wakeLife(gw);
        EXPECT_TRUE(filterAppend(gw, 0, 1));
        EXPECT_TRUE(filterDrop(gw, 0, 1));
    }
    armTimer(gw, -1, 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    gw->link.sock = fds[0];
    resetReadAhead(gw);
    markReceiveThread(gw);
    EXPECT_EQ(streamReadTurn(gw, 0), 0) << "nothing to read, no breach";
    markReceiveThread(gw, false);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace vexo
