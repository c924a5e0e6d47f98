// Gateways do not hold each other up. Every handle time-out of every gateway
// runs on one timer thread, and each callback takes its gateway's lock, so a
// gateway that waited or slept while holding its lock (a link teardown, a
// first open waiting for its handshake, a last close waiting for its
// threads) would delay the time-outs of all the others. Here gateway A is
// churned in three ways while gateway B's blocking reads time out.
#include <atomic>
#include <thread>

#include "api/can_api.h"
#include "api/result_codes.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

enum class Churn {
    LinkDrops,        // the simulator drops A's link again and again
    OtherHandles,     // A's handles beside a reader are opened and closed
    FirstAndLastOpen, // A's only handle: every open is a first, every close a last
};

struct IsolationCase {
    const char *name;
    Churn churn;
};

class Isolation : public PluginEnv, public ::testing::WithParamInterface<IsolationCase> {};

// A read that ends the way a read of a gateway under churn may end.
bool documentedReadResult(int r) {
    return r == 0 || r == VEXO_RX_TIMEOUT || r == VEXO_EINTR || r == VEXO_NOT_CONNECTED;
}

TEST_P(Isolation, OtherGatewaysTimeOutsStayTheirs) {
    GatewaySetup a, b;
    a.net = 1;
    b.net = 2;
    a.connectTimeoutMs = b.connectTimeoutMs = 2000;
    bringUp({a, b});
    auto onB = openHandle(2, 0, 256, 256, 0, 100);
    ASSERT_EQ(enableIds(*onB, 0x100, 0x100), 0);

    const Churn churn = GetParam().churn;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, badResults{0};
    std::unique_ptr<vexohost::Handle> reader;
    if (churn != Churn::FirstAndLastOpen) {
        reader = openHandle(1, 0, 256, 256, 0, 100);
        ASSERT_EQ(enableIds(*reader, 0x100, 0x100), 0);
    }
    std::thread readerLoop([&] {
        while (reader && !stop) {
            CanMsg m[4];
            int32_t n = 4;
            int r = reader->read(m, &n);
            if (!documentedReadResult(r))
                ++badResults;
            if (r == VEXO_NOT_CONNECTED)
                std::this_thread::yield(); // between connections: answers at once
        }
    });
    std::thread churner([&] {
        while (!stop) {
            switch (churn) {
            case Churn::LinkDrops:
                sim(0).closeAll();
                sim(0).waitConnectionCount(1, std::chrono::milliseconds(2000));
                break;
            case Churn::OtherHandles: {
                vexohost::Handle extra(host);
                if (extra.open(1, 0, 16, 16, 0, 100) == 0)
                    extra.close();
                break;
            }
            case Churn::FirstAndLastOpen: {
                vexohost::Handle only(host);
                if (only.open(1, 0, 16, 16, 0, 100) == 0) {
                    enableIds(only, 0x100, 0x100);
                    CanMsg m[1];
                    int32_t n = 1;
                    if (!documentedReadResult(only.read(m, &n)))
                        ++badResults;
                    only.close();
                }
                break;
            }
            }
            ++rounds;
        }
    });

    // B's reads all time out, whatever A is going through.
    for (int i = 0; i < 20 || rounds < 3; ++i) {
        CanMsg m[1];
        int32_t n = 1;
        ASSERT_EQ(onB->read(m, &n), VEXO_RX_TIMEOUT) << "read " << i;
        ASSERT_EQ(n, 0);
        ASSERT_LT(i, 400) << "gateway A's churn made no progress";
    }
    stop = true;
    churner.join();
    readerLoop.join();
    EXPECT_EQ(badResults, 0) << "A's reads end with the documented codes";
    EXPECT_GE(rounds, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Isolation,
    ::testing::Values(IsolationCase{"link_drops", Churn::LinkDrops},
                      IsolationCase{"other_handles", Churn::OtherHandles},
                      IsolationCase{"first_and_last_open", Churn::FirstAndLastOpen}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
