// What the scenarios of vexo_bench share: their options, the identifiers
// they use, the plug-in side's setup (load, open, enable), the tally of
// received sequence numbers, and the run of the bare client in its child.
// Each scenario is a file of its own (scenario_*.cpp); vexo_bench.cpp
// dispatches to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/can_api.h"
#include "sim_child.h"
#include "vexohost/host.h"

namespace bench {

struct Options {
    bool quick = false;      // --quick: shorter runs
    bool skipLimit = false;  // --no-limit: for profiling the plug-in alone
    int gateways = 0;        // fullload --gateways N; 0: every count, each in a child
};
// The options after the scenario's name (argv[2] on).
Options parseOptions(int argc, char **argv);

constexpr uint32_t kRxId = 0x100;
constexpr uint32_t kTxId = 0x200;

// Registers one gateway per simulator of sim (nets 1..gateways) and loads
// the plug-in; false (and why on stderr) when it does not load.
bool loadPlugin(vexohost::Host &host, SimChild &sim, int gateways);
// An open handle, or nullptr (and why on stderr).
std::unique_ptr<vexohost::Handle> openHandle(vexohost::Host &host, int32_t net, int32_t txQueue,
                                             int32_t rxQueue, int64_t txTimeoutMs = 0,
                                             int64_t rxTimeoutMs = 0);
bool enable(vexohost::Handle &h, uint32_t id);

// The sequence number a frame carries in its data (counter data).
uint64_t seqOf(const CanMsg &m);

struct Tally {
    uint64_t frames = 0;
    uint64_t missing = 0;  // sequence numbers that never came
    uint64_t lost = 0;     // sum of the lost fields
    uint64_t next = 0;     // next expected sequence number
    int result = 0;        // first failure, if any
    void take(const CanMsg &m) {
        uint64_t s = seqOf(m);
        ++frames;
        lost += m.lost;
        if (s > next)
            missing += s - next;
        next = s + 1;
    }
};

// Runs the bare client's part fn in a child (see runInChild) and answers
// what it reported; nothing with --no-limit.
std::string limitRun(const Options &o, const std::function<void(int)> &fn);
// limitRun with a bare client connected to the simulator on port; nothing
// is measured when it cannot connect.
class LimitClient;
std::string limitClientRun(const Options &o, uint16_t port,
                           const std::function<void(LimitClient &, int)> &fn);

double perSecond(uint64_t n, uint64_t ns);

// The scenarios; each answers the process's exit code.
int scenarioRx(const Options &o);
int scenarioTx(const Options &o);
int scenarioLatency(const Options &o);
int scenarioFullLoad(const Options &o);  // o.gateways > 0
int scenarioFullLoadAll(const Options &o, const char *self);
int scenarioLifecycle(const Options &o);
int scenarioScale(const Options &o);

} // namespace bench
