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
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "limit_client.h"
#include "plugin/can_api.h"
#include "plugin/result_codes.h"
#include "sim_child.h"
#include "vexohost/host.h"

using namespace bench;

namespace {

constexpr uint32_t kRxId = 0x100;
constexpr uint32_t kTxId = 0x200;
bool quick = false;
bool skipLimit = false; // --no-limit: for profiling the plug-in alone

// --- the plug-in side ---------------------------------------------------------

bool loadPlugin(vexohost::Host &host, SimChild &sim, int gateways) {
    vexohost::Registry::reset();
    for (int i = 0; i < gateways; ++i) {
        vexohost::GatewayConfig c;
        c.net = i + 1;
        c.host = "127.0.0.1";
        c.port = sim.port(i);
        c.cmdTimeoutMs = 2000;
        c.connectTimeoutMs = 3000;
        c.keepAliveMs = 5000;
        c.noDelay = 1;
        vexohost::Registry::set(uint32_t(i), c);
    }
    std::string error;
    if (!host.load(&error)) {
        std::fprintf(stderr, "vexo_bench: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<vexohost::Handle> openHandle(vexohost::Host &host, int32_t net, int32_t txQueue,
                                             int32_t rxQueue, int64_t txTimeoutMs = 0,
                                             int64_t rxTimeoutMs = 0) {
    auto h = std::make_unique<vexohost::Handle>(host);
    int r = h->open(net, 0, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
    if (r != 0) {
        std::fprintf(stderr, "vexo_bench: open of net %d failed: %s\n", net, vexohost::describeResult(r).c_str());
        return nullptr;
    }
    return h;
}

bool enable(vexohost::Handle &h, uint32_t id) {
    int32_t range[2] = {int32_t(id), int32_t(id)};
    return h.ioctl(VEXO_IOCTL_CHANGE_IDS, range) == 0;
}

uint64_t seqOf(const CanMsg &m) {
    uint64_t s;
    std::memcpy(&s, m.data, 8);
    return s;
}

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

// Blocking reads of up to 100 messages until the frame with sequence number
// `last` arrived.
Tally readUntil(vexohost::Handle &h, uint64_t last) {
    Tally t;
    CanMsg buf[100];
    for (;;) {
        int32_t n = 100;
        int r = h.read(buf, &n);
        if (r != 0) {
            t.result = r;
            return t;
        }
        for (int32_t i = 0; i < n; ++i) {
            t.take(buf[i]);
            if (seqOf(buf[i]) == last)
                return t;
        }
    }
}

// Non-blocking sends of total messages; then one blocking write, which ends
// when every message of the handle is confirmed. Answers the messages sent
// and confirmed, or 0 on a failure.
uint64_t sendConfirmed(vexohost::Handle &h, uint64_t total) {
    CanMsg msgs[64] = {};
    uint64_t seq = 0;
    uint64_t done = 0;
    while (done < total) {
        int32_t n = int32_t(std::min<uint64_t>(64, total - done));
        for (int32_t i = 0; i < n; ++i) {
            msgs[i].id = kTxId;
            msgs[i].len = 8;
            uint64_t s = seq + uint64_t(i);
            std::memcpy(msgs[i].data, &s, 8);
        }
        int r = h.send(msgs, &n);
        if (r != 0 && r != VEXO_RING_FULL) {
            std::fprintf(stderr, "vexo_bench: send: %s\n", vexohost::describeResult(r).c_str());
            return 0;
        }
        seq += uint64_t(n);
        done += uint64_t(n);
        if (n == 0)
            usleep(100); // the queue is full; the plug-in refills its window itself
    }
    // A blocking write that finds the window full answers at once with
    // nothing taken, so try until it takes the message and waits.
    for (;;) {
        CanMsg last = msgs[0];
        int32_t n = 1;
        int r = h.write(&last, &n);
        if (r != 0) {
            std::fprintf(stderr, "vexo_bench: write: %s\n", vexohost::describeResult(r).c_str());
            return 0;
        }
        if (n == 1)
            return done + 1;
        usleep(50);
    }
}

// Blocking writes of batch messages, total in all.
uint64_t writeBatches(vexohost::Handle &h, uint64_t total, int32_t batch) {
    std::vector<CanMsg> msgs(static_cast<size_t>(batch));
    for (auto &m : msgs) {
        m.id = kTxId;
        m.len = 8;
    }
    uint64_t done = 0;
    while (done < total) {
        int32_t n = batch;
        int r = h.write(msgs.data(), &n);
        if (r != 0 || n != batch) {
            std::fprintf(stderr, "vexo_bench: write of %d: %s, %d taken\n", batch,
                         vexohost::describeResult(r).c_str(), n);
            return done;
        }
        done += uint64_t(batch);
    }
    return done;
}

// --- result exchange with the limit child --------------------------------------

std::string limitRun(const std::function<void(int)> &fn) { return skipLimit ? std::string() : runInChild(fn); }

double perSecond(uint64_t n, uint64_t ns) { return ns ? double(n) * 1e9 / double(ns) : 0; }

// --- rx ----------------------------------------------------------------------

int scenarioRx() {
    const uint64_t frames = quick ? 1000000 : 10000000;
    const int runs = quick ? 1 : 3;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitRun([&](int out) {
        LimitClient c;
        if (!c.connect(sim.port()) || !c.enableId(kRxId))
            return;
        sim.blastStart(0, kRxId, 100000); // warm-up
        c.receiveUntil(99999);
        sim.blastWait();
        double best = 0, bestCpu = 0;
        uint64_t missing = 0;
        for (int i = 0; i < runs; ++i) {
            uint64_t t0 = nowNs(), c0 = cpuNs();
            sim.blastStart(0, kRxId, frames);
            auto r = c.receiveUntil(frames - 1);
            uint64_t t1 = nowNs(), c1 = cpuNs();
            sim.blastWait();
            if (!r.ok)
                return;
            missing += r.missing;
            double rate = perSecond(r.frames, t1 - t0);
            if (rate > best) {
                best = rate;
                bestCpu = double(c1 - c0) / double(r.frames) / 1000.0;
            }
        }
        writeAll(out, kv("rate", best) + kv("cpu", bestCpu) + kv("missing", double(missing)));
    });
    double limitRate = lookup(limit, "rate"), limitCpu = lookup(limit, "cpu");

    vexohost::Host host;
    if (!loadPlugin(host, sim, 1))
        return 1;
    auto reader = openHandle(host, 1, 256, 16384, 0, 5000);
    if (!reader || !enable(*reader, kRxId))
        return 1;
    std::vector<std::unique_ptr<vexohost::Handle>> idle;
    double rate1 = 0;
    for (int handles : {1, 16, 512}) {
        while (int(idle.size()) + 1 < handles) {
            auto h = openHandle(host, 1, 100, 100);
            if (!h)
                return 1;
            idle.push_back(std::move(h));
        }
        sim.blastStart(0, kRxId, 100000);
        readUntil(*reader, 99999);
        sim.blastWait();
        double best = 0, bestCpu = 0;
        uint64_t missing = 0, lost = 0;
        int failure = 0;
        for (int i = 0; i < runs; ++i) {
            uint64_t t0 = nowNs(), c0 = cpuNs();
            sim.blastStart(0, kRxId, frames);
            Tally t = readUntil(*reader, frames - 1);
            uint64_t t1 = nowNs(), c1 = cpuNs();
            sim.blastWait();
            if (t.result) {
                failure = t.result;
                break;
            }
            missing += t.missing;
            lost += t.lost;
            double rate = perSecond(t.frames, t1 - t0);
            if (rate > best) {
                best = rate;
                bestCpu = double(c1 - c0) / double(t.frames) / 1000.0;
            }
        }
        if (handles == 1)
            rate1 = best;
        std::string note = "best of " + std::to_string(runs) + " x " + std::to_string(frames) + " frames";
        if (missing || lost)
            note += "; " + std::to_string(missing) + " missing, lost fields " + std::to_string(lost);
        if (failure)
            note += "; read failed: " + vexohost::describeResult(failure);
        std::string tag = std::to_string(handles) + (handles == 1 ? " handle" : " handles, 1 listening");
        Row r{"receive, " + tag, best, limitRate, "frames/s", "", -1, note};
        if (handles == 1) {
            r.target = ">=10,000,000";
            r.met = best >= 1e7;
        } else {
            r.target = "flat: >=0.85 x 1 handle";
            r.met = best >= 0.85 * rate1;
        }
        printRow(r);
        printRow({"receive CPU per frame, " + tag, bestCpu, limitCpu, "us", "<=1 us", bestCpu <= 1.0,
                  "user+system of the process / frames"});
    }
    idle.clear();
    reader.reset();
    host.unload();
    return 0;
}

// --- tx ----------------------------------------------------------------------

int scenarioTx() {
    const uint64_t total = quick ? 50000 : 300000;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitRun([&](int out) {
        LimitClient c;
        if (!c.connect(sim.port()))
            return;
        c.transmit(kTxId, 20000, 20000, 16); // warm-up
        std::string s;
        auto measure = [&](const char *key, uint64_t n, uint64_t batch, int window) {
            uint64_t t0 = nowNs();
            uint64_t done = c.transmit(kTxId, n, batch, window);
            s += kv(key, perSecond(done, nowNs() - t0));
        };
        measure("window16", total, total, 16);
        measure("block1", total / 10, 1, 16);
        measure("block16", total / 2, 16, 16);
        measure("block100", total / 2, 100, 16);
        measure("window256", total, total, 256);
        writeAll(out, s);
    });

    vexohost::Host host;
    if (!loadPlugin(host, sim, 1))
        return 1;
    auto h = openHandle(host, 1, 16384, 256);
    if (!h)
        return 1;
    sendConfirmed(*h, 20000); // warm-up

    uint64_t t0 = nowNs();
    uint64_t done = sendConfirmed(*h, total);
    double window = perSecond(done, nowNs() - t0);
    double lw = lookup(limit, "window16");
    printRow({"transmit, 1 handle, non-blocking sends (window 16)", window, lw, "frames/s",
              ">=0.9 x bare client", lw > 0 ? int(window >= 0.9 * lw) : -1,
              "confirmed frames; limit keeps 16 unconfirmed"});

    struct B {
        int32_t batch;
        uint64_t n;
        const char *key;
    };
    for (B b : {B{1, total / 10, "block1"}, B{16, total / 2, "block16"}, B{100, total / 2, "block100"}}) {
        t0 = nowNs();
        done = writeBatches(*h, b.n, b.batch);
        double rate = perSecond(done, nowNs() - t0);
        printRow({"transmit, blocking writes of " + std::to_string(b.batch), rate, lookup(limit, b.key),
                  "frames/s", "", -1, "limit: batches of the same size, window 16"});
    }
    h.reset();

    // 16 handles, each with its own window of 16, at once.
    std::vector<std::unique_ptr<vexohost::Handle>> hs;
    for (int i = 0; i < 16; ++i) {
        hs.push_back(openHandle(host, 1, 16384, 100));
        if (!hs.back())
            return 1;
    }
    std::atomic<uint64_t> sum{0};
    t0 = nowNs();
    std::vector<std::thread> ts;
    for (auto &x : hs)
        ts.emplace_back([&sum, &x, total] { sum += sendConfirmed(*x, total / 16); });
    for (auto &t : ts)
        t.join();
    double many = perSecond(sum.load(), nowNs() - t0);
    printRow({"transmit, 16 handles at once", many, lookup(limit, "window256"), "frames/s", "", -1,
              "sum of confirmed frames; limit: one connection, window 16 x 16"});
    hs.clear();
    host.unload();
    return 0;
}

// --- latency -----------------------------------------------------------------

void latencyRows(const char *what, std::vector<uint64_t> &plugin, std::vector<uint64_t> &limit) {
    Spread p = spreadOf(plugin), l = spreadOf(limit);
    std::string n = std::to_string(plugin.size()) + " samples";
    printRow({std::string(what) + ", median", p.median / 1000, l.median / 1000, "us", "<100 us",
              p.median / 1000 < 100, n});
    printRow({std::string(what) + ", 99th percentile", p.p99 / 1000, l.p99 / 1000, "us", "<250 us",
              p.p99 / 1000 < 250, n});
    printRow({std::string(what) + ", maximum", p.max / 1000, l.max / 1000, "us", "", -1, n});
}

std::string encodeSamples(const std::vector<uint64_t> &v) {
    std::string s;
    for (uint64_t x : v)
        s += std::to_string(x) + ' ';
    return s;
}

int scenarioLatency() {
    const int samples = quick ? 2000 : 10000;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitRun([&](int out) {
        LimitClient c;
        if (!c.connect(sim.port()))
            return;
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
    auto h = openHandle(host, 1, 256, 256);
    if (!h)
        return 1;
    std::vector<uint64_t> pw, pk;
    CanMsg m = {};
    m.id = kTxId;
    m.len = 8;
    for (int i = 0; i < samples + 500; ++i) {
        int32_t n = 1;
        uint64_t t0 = nowNs();
        int r = h->write(&m, &n);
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
    latencyRows("latency, blocking write of 1 to its confirmation", pw, lw);
    latencyRows("latency, I/O control VEXO_IOCTL_GET_BAUD round trip", pk, lk);
    h.reset();
    host.unload();
    return 0;
}

// --- full load ---------------------------------------------------------------

// CPU per thread name over the measured span: the difference of two samples.
std::vector<std::pair<std::string, uint64_t>> cpuSince(const std::vector<std::pair<std::string, uint64_t>> &before) {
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

// `gateways` paced 1 Mbit/s buses, each carrying a generator's frames to one
// blocking reader and a blocking writer's batches of 16 the other way; the
// bare client does the same with one thread per gateway over its own
// connection.
int scenarioFullLoad(int gateways) {
    const uint64_t warmNs = 1000000000ull;
    const uint64_t measureNs = quick ? 2000000000ull : 5000000000ull;
    SimChild sim(gateways);
    if (!sim.ok())
        return 1;
    sim.setPacing(1000000);

    std::string limit = limitRun([&](int out) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> rx{0}, tx{0}, missing{0};
        uint64_t rx0 = 0, tx0 = 0;
        std::vector<std::thread> ts;
        std::vector<std::unique_ptr<LimitClient>> cs;
        for (int g = 0; g < gateways; ++g) {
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
        rx0 = rx;
        tx0 = tx;
        usleep(unsigned(measureNs / 1000));
        uint64_t c1 = cpuNs(), t1 = nowNs();
        double secs = double(t1 - t0) / 1e9;
        uint64_t frames = (rx - rx0) + (tx - tx0);
        double rxRate = double(rx - rx0) / secs, txRate = double(tx - tx0) / secs;
        stop = true;
        sim.stopGenerators();
        for (auto &t : ts)
            t.join();
        writeAll(out, kv("share", 100.0 * double(c1 - c0) / double(t1 - t0)) + kv("rx", rxRate) +
                          kv("tx", txRate) + kv("missing", double(missing)) +
                          kv("perFrame", frames ? double(c1 - c0) / double(frames) / 1000.0 : -1));
    });

    vexohost::Host host;
    if (!loadPlugin(host, sim, gateways))
        return 1;
    std::vector<std::unique_ptr<vexohost::Handle>> readers, writers;
    for (int g = 0; g < gateways; ++g) {
        readers.push_back(openHandle(host, g + 1, 100, 16384, 0, 200));
        writers.push_back(openHandle(host, g + 1, 256, 100, 2000, 0));
        if (!readers.back() || !writers.back() || !enable(*readers.back(), kRxId))
            return 1;
    }
    for (int g = 0; g < gateways; ++g)
        sim.startGenerator(g, kRxId, 8, 0);

    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> rxFrames{0}, txFrames{0}, missing{0}, lostFields{0}, failures{0};
    std::vector<std::thread> ts;
    for (int g = 0; g < gateways; ++g) {
        ts.emplace_back([&, g] {
            nameThread("appReader");
            Tally t;
            CanMsg buf[100];
            uint64_t counted = 0;
            while (!stop) {
                int32_t n = 100;
                int r = readers[size_t(g)]->read(buf, &n);
                if (r == VEXO_RX_TIMEOUT)
                    continue;
                if (r != 0) {
                    ++failures;
                    break;
                }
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
            CanMsg msgs[16] = {};
            for (auto &m : msgs) {
                m.id = kTxId;
                m.len = 8;
            }
            uint64_t counted = 0;
            while (!stop) {
                int32_t n = 16;
                int r = writers[size_t(g)]->write(msgs, &n);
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
    counting = true;
    auto perThread0 = threadCpuByName();
    uint64_t t0 = nowNs(), c0 = cpuNs();
    usleep(unsigned(measureNs / 1000));
    uint64_t c1 = cpuNs(), t1 = nowNs();
    auto perThread = cpuSince(perThread0);
    counting = false;
    stop = true;
    sim.stopGenerators();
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
    if (limitShare > 0)
        cpu.met = share <= 1.2 * limitShare;
    printRow(cpu);
    double limitPerFrame = lookup(limit, "perFrame");
    for (auto &[name, ns] : perThread) {
        double us = frames > 0 ? double(ns) / frames / 1000.0 : 0;
        if (name == "rxThrd") {
            Row r{"full load, " + tag + ": rxThrd CPU per frame", us, limitPerFrame, "us",
                  "<=1.0 x bare client's whole cost", limitPerFrame > 0 ? int(us <= limitPerFrame) : -1,
                  "all rxThrd threads / frames received and confirmed"};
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
    printRow({"full load, " + tag + ": lost frames", double(lost), lookup(limit, "missing"), "frames", "0",
              lost == 0 && failures == 0, note});
    readers.clear();
    writers.clear();
    host.unload();
    return 0;
}

// Each gateway count in a fresh process of its own: the simulator and the
// bare client are forked children, which is sound only while the process
// has one thread. A full load is sensitive to what else the machine does, so
// each count runs three times (once with --quick) and the run with the
// median CPU ratio is reported, with the ratios of all runs.
std::string runChild(const char *self, const std::vector<std::string> &args) {
    return runInChild([&](int out) {
        dup2(out, 1);
        std::vector<const char *> argv = {self};
        for (auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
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

int scenarioFullLoadAll(const char *self) {
    const int runs = quick ? 1 : 3;
    for (const char *g : {"1", "5", "20"}) {
        std::vector<std::string> args = {"fullload", "--gateways", g};
        if (quick)
            args.push_back("--quick");
        if (skipLimit)
            args.push_back("--no-limit");
        std::vector<std::pair<double, std::string>> outs;
        for (int i = 0; i < runs; ++i) {
            std::string out = runChild(self, args);
            if (out.empty())
                return 1;
            outs.emplace_back(cpuRatioOf(out), out);
        }
        std::string ratios;
        for (auto &o : outs) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.2f", ratios.empty() ? "" : ", ", o.first);
            ratios += b;
        }
        std::sort(outs.begin(), outs.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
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

// --- lifecycle ---------------------------------------------------------------

// Seconds of a process run of argv, start to exit (-1 on a failure).
double runProcessMs(const std::vector<std::string> &args) {
    uint64_t t0 = nowNs();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> argv;
        for (auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return double(nowNs() - t0) / 1e6;
}

std::string toolPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    std::string self = buf;
    return self.substr(0, self.rfind('/')) + "/vexocan";
}

// How fast a gateway is let go, and whether one gateway's trouble reaches
// the time-outs of another.
int scenarioLifecycle() {
    const int samples = quick ? 5 : 20;
    SimChild sim(2);
    if (!sim.ok())
        return 1;

    // The tool from the shell: process start to exit, connect and handshake
    // included. The simulator child serves it like the plug-in below.
    std::string tool = toolPath();
    char conf[] = "/tmp/vexo_bench_conf_XXXXXX";
    int fd = mkstemp(conf);
    if (fd >= 0) {
        std::string text = "[gateway 0]\nnet = 1\nhost = 127.0.0.1\nport = " + std::to_string(sim.port(0)) + "\n";
        writeAll(fd, text);
        close(fd);
        std::vector<uint64_t> ms;
        for (int i = 0; i < samples; ++i) {
            double t = runProcessMs({tool, "send", "--config", conf, "1", "123#11"});
            if (t < 0)
                break;
            ms.push_back(uint64_t(t * 1000));
        }
        unlink(conf);
        if (ms.size() == size_t(samples)) {
            Spread s = spreadOf(ms);
            printRow({"vexocan send 1 123#11, process start to exit, median", s.median / 1000, -1, "ms", "<60 ms",
                      s.median / 1000 < 60, std::to_string(samples) + " runs; max " + formatNumber(s.max / 1000, "ms") + " ms"});
        } else {
            printRow({"vexocan send 1 123#11, process start to exit, median", -1, -1, "ms", "<60 ms", 0,
                      "the tool failed (" + tool + ")"});
        }
    }

    vexohost::Host host;
    if (!loadPlugin(host, sim, 2))
        return 1;

    // The last close of a connected gateway: the threads are told, end, and
    // the close returns.
    std::vector<uint64_t> closes;
    for (int i = 0; i < samples; ++i) {
        auto h = openHandle(host, 1, 16, 16);
        if (!h)
            return 1;
        uint64_t t0 = nowNs();
        h->close();
        closes.push_back(nowNs() - t0);
    }
    Spread c = spreadOf(closes);
    printRow({"last close of a connected gateway, median", c.median / 1e6, -1, "ms", "<20 ms", c.median / 1e6 < 20,
              std::to_string(samples) + " closes; max " + formatNumber(c.max / 1e6, "ms") + " ms"});

    // Gateway 1's link is dropped over and over while its handle reads with
    // a 100 ms time-out; gateway 2's reads with 100 ms must not end later.
    auto a = openHandle(host, 1, 64, 64, 0, 100);
    auto b = openHandle(host, 2, 64, 64, 0, 100);
    if (!a || !b || !enable(*a, kRxId) || !enable(*b, kRxId))
        return 1;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            CanMsg m[4];
            int32_t n = 4;
            if (a->read(m, &n) == VEXO_NOT_CONNECTED)
                usleep(1000);
        }
    });
    std::thread dropper([&] {
        while (!stop) {
            sim.dropLinks(0);
            usleep(30000);
        }
    });
    std::vector<uint64_t> late;
    for (int i = 0; i < samples * 5; ++i) {
        CanMsg m[1];
        int32_t n = 1;
        uint64_t t0 = nowNs();
        int r = b->read(m, &n);
        uint64_t t = nowNs() - t0;
        if (r == VEXO_RX_TIMEOUT)
            late.push_back(t > 100 * 1000000ull ? t - 100 * 1000000ull : 0);
    }
    stop = true;
    dropper.join();
    reader.join();
    Spread l = spreadOf(late);
    printRow({"time-out of gateway 2 while gateway 1's link drops every 30 ms: lateness, maximum", l.max / 1e6, -1,
              "ms", "<=10 ms", l.max / 1e6 <= 10,
              std::to_string(late.size()) + " reads of 100 ms; median " + formatNumber(l.median / 1e6, "ms") + " ms"});
    a.reset();
    b.reset();
    host.unload();
    return 0;
}

// --- scale -------------------------------------------------------------------

int scenarioScale() {
    SimChild sim(1);
    if (!sim.ok())
        return 1;
    vexohost::Host host;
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
        uint64_t r0 = rssBytes(), v0 = vmBytes();
        for (int i = 1; i < 512; ++i) {
            hs.push_back(openHandle(host, 1, q, q));
            if (!hs.back())
                return 1;
        }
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
    host.unload();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string which = argc > 1 ? argv[1] : "";
    int gatewaysArg = 0;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--no-limit") == 0)
            skipLimit = true;
        else if (std::strcmp(argv[i], "--gateways") == 0 && i + 1 < argc)
            gatewaysArg = std::atoi(argv[++i]);
    if (which == "rx")
        return scenarioRx();
    if (which == "tx")
        return scenarioTx();
    if (which == "latency")
        return scenarioLatency();
    if (which == "fullload")
        return gatewaysArg > 0 ? scenarioFullLoad(gatewaysArg) : scenarioFullLoadAll(argv[0]);
    if (which == "scale")
        return scenarioScale();
    if (which == "lifecycle")
        return scenarioLifecycle();
    std::fprintf(stderr, "usage: vexo_bench rx|tx|latency|fullload [--gateways N]|lifecycle|scale [--quick] [--no-limit]\n");
    return 2;
}
