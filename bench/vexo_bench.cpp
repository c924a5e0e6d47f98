// vexo_bench: the plug-in measured against the limit of the loopback socket
// and the simulator. Each scenario runs in a process of its own:
//
//     vexo_bench rx | tx | latency | fullload [--gateways N] | lifecycle | scale  [--quick] [--no-limit]
//
// The simulator always runs in a child process; the limit client runs in a
// second child, against the same simulator, before the plug-in is loaded in
// the parent. So getrusage(RUSAGE_SELF) of each side counts that side alone.
// Every scenario prints tab-separated rows (see bench_util.h) that bench/run
// gathers into one table. Benchmarks report; they do not pass or fail.
#include <cstdio>
#include <string>

#include "scenario_common.h"

using namespace bench;

int main(int argc, char **argv) {
    std::string which = argc > 1 ? argv[1] : "";
    const Options o = parseOptions(argc, argv);
    if (which == "rx")
        return scenarioRx(o);
    if (which == "tx")
        return scenarioTx(o);
    if (which == "latency")
        return scenarioLatency(o);
    if (which == "fullload")
        return o.gateways > 0 ? scenarioFullLoad(o) : scenarioFullLoadAll(o, argv[0]);
    if (which == "scale")
        return scenarioScale(o);
    if (which == "lifecycle")
        return scenarioLifecycle(o);
    std::fprintf(stderr, "usage: vexo_bench rx|tx|latency|fullload [--gateways N]|lifecycle|scale [--quick] [--no-limit]\n");
    return 2;
}
