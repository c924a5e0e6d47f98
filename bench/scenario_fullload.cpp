// vexo_bench fullload: the CPU of reading and writing on 1, 5 and 20 paced
// buses at once, per thread name, against the bare client.
#include "scenario_common.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "limit_client.h"
#include "api/result_codes.h"

namespace bench {

namespace {

// CPU per thread name over the measured span: the difference of two samples.
std::vector<std::pair<std::string, uint64_t>> cpuSince(const std::vector<std::pair<std::string, uint64_t>> &before) {
    // A name that the first sample lacks counts from zero. If a name's total has shrunk, the
    // difference is held at 0, because the unsigned subtraction would wrap: 300 then 800 gives
    // 500, 800 then 300 gives 0.
    std::vector<std::pair<std::string, uint64_t>> d;
    for (auto &[name, ns] : threadCpuByName()) {
        uint64_t b = 0;
        for (auto &[n0, v0] : before)
            if (n0 == name)
                b = v0;
        d.emplace_back(name, ns > b ? ns - b : 0);
    }
    return d;
}

// Each gateway count in a fresh process of its own: the simulator and the
// bare client are forked children, which is sound only while the process
// has one thread. A full load is sensitive to what else the machine does, so
// each count runs three times (once with --quick) and the run with the
// median CPU ratio is reported, with the ratios of all runs.
std::string runChild(const char *self, const std::vector<std::string> &args) {
    return runInChild([&](int out) {
        // The report descriptor becomes standard output, so the rows the new program prints are
        // what runInChild hands back as text.
        dup2(out, 1);
        std::vector<const char *> argv = {self};
        for (auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // Starts this same executable whatever self says; self only serves as the new program's
        // argv[0].
        execv("/proc/self/exe", const_cast<char *const *>(argv.data()));
        _exit(127);
    });
}

// The ratio column of the first row whose figure ends in ": CPU".
double cpuRatioOf(const std::string &rows) {
    std::istringstream in(rows);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream l(line);
        std::string x;
        while (std::getline(l, x, '\t'))
            f.push_back(x);
        if (f.size() >= 4 && f[0].size() > 5 && f[0].compare(f[0].size() - 5, 5, ": CPU") == 0)
            return f[3] == "-" ? -1 : std::atof(f[3].c_str());
    }
    return -1;
}

} // namespace

// `gateways` paced 1 Mbit/s buses, each carrying a generator's frames to one
// blocking reader and a blocking writer's batches of 16 the other way; the
// bare client does the same with one thread per gateway over its own
// connection.
int scenarioFullLoad(const Options &o) {
    // Measures the bare client first, in its child, and only then loads the plug-in, so that the
    // two do not compete for the simulator or the processor. Both go through the same steps: start
    // the generators, let the load settle for a second, then take the difference of clocks and
    // counters over the measured span.
    const int gateways = o.gateways;
    const uint64_t warmNs = 1000000000ull;
    const uint64_t measureNs = o.quick ? 2000000000ull : 5000000000ull;
    SimChild sim(gateways);
    if (!sim.ok())
        return 1;
    sim.setPacing(1000000);

    std::string limit = limitRun(o, [&](int out) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> rx{0}, tx{0}, missing{0};
        uint64_t rx0 = 0, tx0 = 0;
        std::vector<std::thread> ts;
        std::vector<std::unique_ptr<LimitClient>> cs;
        for (int g = 0; g < gateways; ++g) {
            // Identifiers are enabled on all connections before a generator starts. A failure
            // returns without a report, and the plug-in's rows are then printed without a figure
            // to compare with.
            cs.push_back(std::make_unique<LimitClient>());
            if (!cs.back()->connect(sim.port(g)) || !cs.back()->enableId(kRxId))
                return;
        }
        for (int g = 0; g < gateways; ++g)
            sim.startGenerator(g, kRxId, 8, 0);
        uint64_t c0 = 0, t0 = 0;
        for (int g = 0; g < gateways; ++g)
            ts.emplace_back([&, g] {
                missing += cs[size_t(g)]->runMixed(kTxId, 16, stop, rx, tx);
            });
        usleep(unsigned(warmNs / 1000));
        t0 = nowNs();
        c0 = cpuNs();
        // The counters keep running through the warm-up, so their values here are the baseline to
        // subtract later.
        rx0 = rx;
        tx0 = tx;
        usleep(unsigned(measureNs / 1000));
        // Clocks are read before stop is set, which keeps the cost of ending the threads out of
        // the figure.
        uint64_t c1 = cpuNs(), t1 = nowNs();
        double secs = double(t1 - t0) / 1e9;
        uint64_t frames = (rx - rx0) + (tx - tx0);
        double rxRate = double(rx - rx0) / secs, txRate = double(tx - tx0) / secs;
        stop = true;
        sim.stopGenerators();
        for (auto &t : ts)
            t.join();
        // Written after the joins, because a thread adds its missing frames only when runMixed
        // returns. As an example, 0.6 s of CPU in 5 s is a share of 12 %, and over 100,000 frames
        // it is 6 us per frame. With no frames, perFrame is -1.
        writeAll(out, kv("share", 100.0 * double(c1 - c0) / double(t1 - t0)) + kv("rx", rxRate) +
                          kv("tx", txRate) + kv("missing", double(missing)) +
                          kv("perFrame", frames ? double(c1 - c0) / double(frames) / 1000.0 : -1));
    });

    vexohost::Host host;
    if (!loadPlugin(host, sim, gateways))
        return 1;
    std::vector<std::unique_ptr<vexohost::Handle>> readers, writers;
    for (int g = 0; g < gateways; ++g) {
        // Reader and writer have handles of their own. The reader gets the large receive queue and
        // a 200 ms receive time-out, which lets its loop look at stop even on a silent bus; the
        // writer may wait 2 s for room or confirmation.
        readers.push_back(openHandle(host, g + 1, 100, 16384, 0, 200));
        writers.push_back(openHandle(host, g + 1, 256, 100, 2000, 0));
        if (!readers.back() || !writers.back() || !enable(*readers.back(), kRxId))
            return 1;
    }
    // Only after the readers have enabled their identifier: Tally expects number 0 first, so
    // frames that went by earlier would count as missing.
    for (int g = 0; g < gateways; ++g)
        sim.startGenerator(g, kRxId, 8, 0);

    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> rxFrames{0}, txFrames{0}, missing{0}, lostFields{0}, failures{0};
    std::vector<std::thread> ts;
    for (int g = 0; g < gateways; ++g) {
        ts.emplace_back([&, g] {
            nameThread("appReader");
            // Kept local to the thread and added to the shared totals once at the end, so the loop
            // does not contend for atomics with the other readers.
            Tally t;
            CanMsg buf[100];
            uint64_t counted = 0;
            while (!stop) {
                // Carries the room in the buffer in and the number of frames out, so it must be
                // set again before each read.
                int32_t n = 100;
                int r = readers[size_t(g)]->read(buf, &n);
                if (r == VEXO_RX_TIMEOUT)
                    continue;
                if (r != 0) {
                    ++failures;
                    break;
                }
                // Sequence numbers are checked from the first frame on, warm-up included; just the
                // count used for rates is confined to the measured span.
                for (int32_t i = 0; i < n; ++i)
                    t.take(buf[i]);
                if (counting)
                    counted += uint64_t(n);
            }
            rxFrames += counted;
            missing += t.missing;
            lostFields += t.lost;
        });
        ts.emplace_back([&, g] {
            nameThread("appWriter");
            // One batch, filled once and sent again and again, so that preparing frames adds
            // nothing to the writer's CPU.
            CanMsg msgs[16] = {};
            for (auto &m : msgs) {
                m.id = kTxId;
                m.len = 8;
            }
            uint64_t counted = 0;
            while (!stop) {
                int32_t n = 16;
                int r = writers[size_t(g)]->write(msgs, &n);
                // A short batch is a failure too, since the count below assumes that all 16 frames
                // went out.
                if (r != 0 || n != 16) {
                    ++failures;
                    break;
                }
                if (counting)
                    counted += 16;
            }
            txFrames += counted;
        });
    }
    usleep(unsigned(warmNs / 1000));
    // Switched on just before the first samples and off just after the last, so that frames and
    // CPU time cover nearly the same span. Batches under way at either edge make a small
    // difference.
    counting = true;
    auto perThread0 = threadCpuByName();
    uint64_t t0 = nowNs(), c0 = cpuNs();
    usleep(unsigned(measureNs / 1000));
    uint64_t c1 = cpuNs(), t1 = nowNs();
    // Sampled while the readers and writers are still running, before stop lets them end.
    auto perThread = cpuSince(perThread0);
    counting = false;
    stop = true;
    sim.stopGenerators();
    // The totals are complete only after the joins, as each thread adds its share on its way out.
    for (auto &t : ts)
        t.join();
    uint64_t dropped = 0;
    for (int g = 0; g < gateways; ++g)
        dropped += sim.counters(g).dropped;

    double share = 100.0 * double(c1 - c0) / double(t1 - t0);
    double secs = double(t1 - t0) / 1e9;
    double frames = double(rxFrames + txFrames);
    double limitShare = lookup(limit, "share");
    std::string tag = std::to_string(gateways) + (gateways == 1 ? " gateway" : " gateways");
    char note[256];
    std::snprintf(note, sizeof note, "%.0f frames/s received + %.0f/s sent on paced buses (bare client: %.0f + %.0f)",
                  double(rxFrames) / secs, double(txFrames) / secs, lookup(limit, "rx"), lookup(limit, "tx"));
    Row cpu{"full load, " + tag + " at 1 Mbit/s: CPU", share, limitShare, "% of a core", "<=1.2 x bare (goal 1.0)", -1,
            note};
    // Without a bare figure met keeps its -1, meaning no verdict. With a bare share of 40 % the
    // plug-in passes up to 48 %.
    if (limitShare > 0)
        cpu.met = share <= 1.2 * limitShare;
    printRow(cpu);
    double limitPerFrame = lookup(limit, "perFrame");
    for (auto &[name, ns] : perThread) {
        // Divides by frames of both directions for each thread name, so the figures can be added
        // up: 0.3 s of CPU over 100,000 frames is 3 us.
        double us = frames > 0 ? double(ns) / frames / 1000.0 : 0;
        if (name == "rxThrd") {
            Row r{"full load, " + tag + ": rxThrd CPU per frame", us, limitPerFrame, "us",
                  "<=1.0 x bare client's whole cost", limitPerFrame > 0 ? int(us <= limitPerFrame) : -1,
                  "all rxThrd threads / frames received and confirmed"};
            // With 20 gateways each remaining name gets a row; with fewer, just the sending thread
            // and the names that begin with "app", to keep the report short.
            printRow(r);
        } else if (gateways == 20 || name == "txThrd" || name.rfind("app", 0) == 0) {
            printRow({"full load, " + tag + ": " + name + " CPU per frame", us, -1, "us", "", -1,
                      "all threads of that name / frames received and confirmed"});
        }
    }
    // A blocked reader reads the socket itself while the receive thread is
    // idle, so the receive work shows under either name: their sum is the
    // receive path.
    uint64_t readingNs = 0;
    for (auto &[name, ns] : perThread)
        if (name == "rxThrd" || name == "appReader")
            readingNs += ns;
    double readingUs = frames > 0 ? double(readingNs) / frames / 1000.0 : 0;
    printRow({"full load, " + tag + ": rxThrd + appReader CPU per frame", readingUs, limitPerFrame, "us",
              "<=1.0 x bare client's whole cost", limitPerFrame > 0 ? int(readingUs <= limitPerFrame) : -1,
              "the receive path, whichever thread read the socket"});
    uint64_t lost = missing + lostFields + dropped;
    std::snprintf(note, sizeof note, "sequence gaps %llu, lost fields %llu, simulator drops %llu, failed calls %llu",
                  (unsigned long long)missing, (unsigned long long)lostFields, (unsigned long long)dropped,
                  (unsigned long long)failures);
    // Passes only when gaps, lost fields and simulator drops are all zero and no read or write
    // failed; a reader that stopped early would otherwise look like a run without loss.
    printRow({"full load, " + tag + ": lost frames", double(lost), lookup(limit, "missing"), "frames", "0",
              lost == 0 && failures == 0, note});
    // Handles are built on the host, so they go before it is unloaded.
    readers.clear();
    writers.clear();
    host.unload();
    return 0;
}

int scenarioFullLoadAll(const Options &o, const char *self) {
    const int runs = o.quick ? 1 : 3;
    for (const char *g : {"1", "5", "20"}) {
        std::vector<std::string> args = {"fullload", "--gateways", g};
        if (o.quick)
            args.push_back("--quick");
        if (o.skipLimit)
            args.push_back("--no-limit");
        std::vector<std::pair<double, std::string>> outs;
        for (int i = 0; i < runs; ++i) {
            std::string out = runChild(self, args);
            // No text means the child failed before it printed a row; the remaining counts are
            // then given up.
            if (out.empty())
                return 1;
            outs.emplace_back(cpuRatioOf(out), out);
        }
        std::string ratios;
        // Goes before the sort, so the ratios are listed in the order the runs were made. Inside
        // this loop o is a run's ratio and text and hides the options.
        for (auto &o : outs) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.2f", ratios.empty() ? "" : ", ", o.first);
            ratios += b;
        }
        std::sort(outs.begin(), outs.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        // Ratios 1.30, 1.10 and 1.20 sort to 1.10, 1.20, 1.30, and index 3 / 2 = 1 picks the run
        // with 1.20. A single run has index 0. Its whole text is printed, so the rows of one
        // report come from the same run.
        const std::string &median = outs[outs.size() / 2].second;
        std::istringstream in(median);
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            // The CPU row says which runs it was chosen from.
            if (first && runs > 1)
                line += "; median of " + std::to_string(runs) + " runs, CPU ratios " + ratios;
            first = false;
            std::printf("%s\n", line.c_str());
        }
    }
    std::fflush(stdout);
    return 0;
}

} // namespace bench
