// vexo_bench scale: the memory of the loaded library and of each handle,
// and the time to open and close 512 handles.
#include "scenario_common.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

int scenarioScale(const Options &) {
    SimChild sim(1);
    if (!sim.ok())
        return 1;
    vexohost::Host host;
    // Taken after the simulator is forked and just before the load, so that the difference to rss1
    // covers the load and not the fork.
    uint64_t rss0 = rssBytes();
    if (!loadPlugin(host, sim, 1))
        return 1;
    uint64_t rss1 = rssBytes();
    Mapping lib = mappingOf("libvexoEthPlugin");
    char note[200];
    std::snprintf(note, sizeof note, "process RSS growth at load; the library maps %.0f KiB, %.0f KiB resident",
                  double(lib.size) / 1024, double(lib.rss) / 1024);
    printRow({"memory of the loaded library, no handle open", double(rss1 - rss0) / 1024, -1, "KiB", "", -1, note});

    for (int32_t q : {100, 16384}) {
        std::vector<std::unique_ptr<vexohost::Handle>> hs;
        // The first open connects; the RSS growth is taken from there on.
        uint64_t t0 = nowNs();
        hs.push_back(openHandle(host, 1, q, q));
        uint64_t tFirst = nowNs() - t0;
        // Taken after the first open, so the connection's memory is left out and the growth
        // belongs to the 511 handles that follow: 51,100 KiB more would give 100 KiB each.
        uint64_t r0 = rssBytes(), v0 = vmBytes();
        for (int i = 1; i < 512; ++i) {
            hs.push_back(openHandle(host, 1, q, q));
            if (!hs.back())
                return 1;
        }
        // Counts from before the first open, so the connect is part of the time for 512.
        uint64_t tOpen = nowNs() - t0;
        double per = double(rssBytes() - r0) / 511;
        double vper = double(vmBytes() - v0) / 511;
        if (q == 100) {
            std::snprintf(note, sizeof note, "the first open, which connects, took %.2f ms", double(tFirst) / 1e6);
            printRow({"open 512 handles on one gateway", double(tOpen) / 1e6, -1, "ms", "", -1, note});
        }
        std::snprintf(note, sizeof note, "resident; %.0f KiB allocated per handle", vper / 1024);
        printRow({"memory per open handle, queues of " + std::to_string(q), per / 1024, -1, "KiB", "", -1, note});
        t0 = nowNs();
        // Handle 0 is kept for last, because the close that leaves the gateway without handles
        // also ends its threads and is timed on its own.
        for (int i = 511; i >= 1; --i)
            if (int r = hs[size_t(i)]->close(); r != 0)
                std::fprintf(stderr, "vexo_bench: close: %s\n", vexohost::describeResult(r).c_str());
        uint64_t t511 = nowNs() - t0;
        uint64_t tl = nowNs();
        hs[0]->close();
        uint64_t tLast = nowNs() - tl;
        if (q == 100) {
            std::snprintf(note, sizeof note, "511 closes %.2f ms, then the last one, which stops the threads, %.2f ms",
                          double(t511) / 1e6, double(tLast) / 1e6);
            printRow({"close 512 handles on one gateway", double(t511 + tLast) / 1e6, -1, "ms", "", -1, note});
        }
    }
    // Each round's handles went with hs at the end of the loop body, so none is left when the
    // library is unloaded.
    host.unload();
    return 0;
}

} // namespace bench
