// vexo_bench latency: a blocking write of one frame to its confirmation and
// an I/O control's round trip, against the bare client.
#include "scenario_common.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "limit_client.h"

namespace bench {

namespace {

// Samples come in nanoseconds and are shown in microseconds. The median and the 99th percentile
// are judged against fixed limits, not against the bare client; the maximum gets -1, no verdict,
// because one scheduling delay can decide it.
void latencyRows(const char *what, std::vector<uint64_t> &plugin, std::vector<uint64_t> &limit) {
    Spread p = spreadOf(plugin), l = spreadOf(limit);
    std::string n = std::to_string(plugin.size()) + " samples";
    printRow({std::string(what) + ", median", p.median / 1000, l.median / 1000, "us", "<100 us",
              p.median / 1000 < 100, n});
    printRow({std::string(what) + ", 99th percentile", p.p99 / 1000, l.p99 / 1000, "us", "<250 us",
              p.p99 / 1000 < 250, n});
    printRow({std::string(what) + ", maximum", p.max / 1000, l.max / 1000, "us", "", -1, n});
}

// Numbers separated by blanks and no line break, so one series fills one line and the reader can
// tell two series apart.
std::string encodeSamples(const std::vector<uint64_t> &v) {
    std::string s;
    for (uint64_t x : v)
        s += std::to_string(x) + ' ';
    return s;
}

} // namespace

// Times the same two operations first with the bare client in a child, then through the plug-in.
// Each series makes 500 extra calls at its start that are not recorded, so connection and caches
// have settled: 10,000 samples take 10,500 calls.
int scenarioLatency(const Options &o) {
    const int samples = o.quick ? 2000 : 10000;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitClientRun(o, sim.port(), [&](LimitClient &c, int out) {
        std::vector<uint64_t> w, k;
        uint8_t baud[4] = {};
        for (int i = 0; i < samples + 500; ++i) {
            uint64_t t0 = nowNs();
            c.transmit(kTxId, 1, 1, 1);
            if (i >= 500)
                w.push_back(nowNs() - t0);
        }
        for (int i = 0; i < samples + 500; ++i) {
            uint64_t t0 = nowNs();
            c.command(3, baud, 4);
            if (i >= 500)
                k.push_back(nowNs() - t0);
        }
        writeAll(out, encodeSamples(w) + "\n" + encodeSamples(k) + "\n");
    });
    std::vector<uint64_t> lw, lk;
    {
        std::istringstream in(limit);
        std::string line;
        // The order must match the child's report: writes on the first line, commands on the
        // second. If the report is empty, both reads fail and both vectors stay empty.
        for (auto *v : {&lw, &lk}) {
            std::getline(in, line);
            std::istringstream l(line);
            uint64_t x;
            while (l >> x)
                v->push_back(x);
        }
    }

    vexohost::Host host;
    if (!loadPlugin(host, sim, 1))
        return 1;
    // Declared after host, so an early return destroys the handle before the host it was built on.
    auto h = openHandle(host, 1, 256, 256);
    if (!h)
        return 1;
    std::vector<uint64_t> pw, pk;
    CanMsg m = {};
    m.id = kTxId;
    m.len = 8;
    for (int i = 0; i < samples + 500; ++i) {
        // Set for each call, because write returns the number of accepted frames in it.
        int32_t n = 1;
        uint64_t t0 = nowNs();
        int r = h->write(&m, &n);
        // Taken before the result is checked, so the checks and the push are outside the measured
        // time. A failed call ends the scenario, as its duration would distort the spread.
        uint64_t t1 = nowNs();
        if (r != 0 || n != 1) {
            std::fprintf(stderr, "vexo_bench: write: %s\n", vexohost::describeResult(r).c_str());
            return 1;
        }
        if (i >= 500)
            pw.push_back(t1 - t0);
    }
    for (int i = 0; i < samples + 500; ++i) {
        int32_t baud = 0;
        uint64_t t0 = nowNs();
        int r = h->ioctl(VEXO_IOCTL_GET_BAUD, &baud);
        uint64_t t1 = nowNs();
        if (r != 0) {
            std::fprintf(stderr, "vexo_bench: ioctl 0x8004: %s\n", vexohost::describeResult(r).c_str());
            return 1;
        }
        if (i >= 500)
            pk.push_back(t1 - t0);
    }
    // Plug-in samples go first and the bare client's second; both must come from the same
    // operation for the ratio to mean anything.
    latencyRows("latency, blocking write of 1 to its confirmation", pw, lw);
    latencyRows("latency, I/O control VEXO_IOCTL_GET_BAUD round trip", pk, lk);
    h.reset();
    host.unload();
    return 0;
}

} // namespace bench
