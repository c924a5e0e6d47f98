// A close racing every other entry point on the same handle. Each entry
// point checks the handle first; the record behind it must still be there
// for the rest of the call, however late the caller runs on after the check
// (the address sanitizer tree reports a record read after its release). The
// callers and the closer share one core, so that a caller is often switched
// out right after its check while the close runs to its end.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "api/can_api.h"
#include "support/plugin_env.h"

using namespace vexo::test;

namespace {

struct Caller {
    const char *name;
    std::function<int(vexohost::Handle &)> call;
    std::set<int> answers; // besides 0 and 77
};

const std::vector<Caller> &callers() {
    static const std::vector<Caller> table = {
        {"take",
         [](vexohost::Handle &h) {
             CanMsg m[2] = {};
             int32_t n = 2;
             return h.take(m, &n);
         },
         {VEXO_NO_ID, VEXO_READ_BUSY, VEXO_CLOSED}},
        {"send",
         [](vexohost::Handle &h) {
             CanMsg m = {};
             m.id = 0x123;
             m.len = 1;
             int32_t n = 1;
             return h.send(&m, &n);
         },
         {VEXO_WRITE_BUSY, VEXO_RING_FULL, VEXO_CLOSED, VEXO_NOT_CONNECTED, VEXO_TX_ABORTED}},
        {"rxPending",
         [](vexohost::Handle &h) {
             int32_t n = 0;
             return h.ioctl(VEXO_IOCTL_RX_PENDING, &n);
         },
         {}},
        {"setTimeout",
         [](vexohost::Handle &h) {
             int32_t ms = 5;
             return h.ioctl(VEXO_IOCTL_SET_TX_TIMEOUT, &ms);
         },
         {}},
        {"abortRx", [](vexohost::Handle &h) { return h.ioctl(VEXO_IOCTL_ABORT_RX); }, {}},
        {"abortTx", [](vexohost::Handle &h) { return h.ioctl(VEXO_IOCTL_ABORT_TX); }, {}},
        {"changeIds",
         [](vexohost::Handle &h) {
             int32_t range[2] = {3, 3};
             return h.ioctl(VEXO_IOCTL_CHANGE_IDS, range);
         },
         {VEXO_ID_ENABLED, VEXO_CLOSED, VEXO_NOT_CONNECTED, VEXO_CMD_FAILED}},
        {"status",
         [](vexohost::Handle &h) {
             CanStatus s;
             return h.status(&s);
         },
         {VEXO_CLOSED, VEXO_NOT_CONNECTED, VEXO_CMD_FAILED}},
        {"close", [](vexohost::Handle &h) { return h.close(); }, {}},
    };
    return table;
}

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

class CloseRace : public PluginEnv {};

TEST_F(CloseRace, EveryEntryPointAgainstClose) {
    bringUp({GatewaySetup{}});
    auto keep = openHandle(1); // the gateway stays up between the rounds
    cpu_set_t saved;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
    int cpu = sched_getcpu();
    pinTo(cpu);
    const auto &table = callers();
    for (int round = 0; round < 300; ++round) {
        vexohost::Handle h(host);
        ASSERT_EQ(h.open(1, 0, 16, 16), 0) << "round " << round;
        std::atomic<bool> go{false}, stop{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < table.size(); ++i) {
            threads.emplace_back([&, i] {
                pinTo(cpu);
                while (!go)
                    std::this_thread::yield();
                while (!stop) {
                    int r = table[i].call(h);
                    if (r != 0 && r != VEXO_EBADFD && !table[i].answers.count(r)) {
                        ADD_FAILURE() << table[i].name << " answered " << r << " in round " << round;
                        ++unexpected;
                        return;
                    }
                }
            });
        }
        go = true;
        std::this_thread::yield();
        int r = h.close();
        EXPECT_TRUE(r == 0 || r == VEXO_EBADFD) << r; // a caller's close may come first
        stop = true;
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(unexpected.load(), 0);
        EXPECT_EQ(h.close(), VEXO_EBADFD) << "closed once, in round " << round;
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
}

// An open that failed leaves the host's record with its magic but nothing
// of the plug-in behind it: every entry point answers a bad handle.
TEST_F(CloseRace, EveryEntryPointOnAHandleWhoseOpenFailed) {
    GatewaySetup s;
    s.connectTimeoutMs = 0; // the first open gives up at once
    bringUp({s});
    vexohost::Handle h(host);
    ASSERT_EQ(h.open(1), VEXO_THREAD_START);
    ASSERT_NE(h.raw()->fnTable, nullptr) << "the plug-in had the handle";
    for (const auto &c : callers())
        EXPECT_EQ(c.call(h), VEXO_EBADFD) << c.name;
}

} // namespace
