// vexo_lossy: the plug-in and the tools on a network that loses packets,
// against the bare client on the same network. Runs inside a network rig
// (tests/netem/netns_rig.sh run -- vexo_lossy lossy): the simulator in the
// gateway namespace, paced like a 1 Mbit/s bus, everything else on the
// client side.
//
//     vexo_lossy lossy [--quick]       every loss level and the pulled cables
//     vexo_lossy level PCT [--quick]   one loss level (a process of its own)
//     vexo_lossy cable PCT CONNECT_MS  one pulled cable (a process of its own)
//
// Prints tab-separated rows (see bench_util.h) for bench/run. Every wait
// and every child has a time limit; nothing fails on a figure.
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
#include "api/can_api.h"
#include "api/result_codes.h"
#include "rig_control.h"
#include "rig_gateway.h"
#include "sim_child.h"
#include "vexohost/host.h"

using namespace bench;

namespace {

constexpr uint32_t kRxId = 0x100;
constexpr uint32_t kTxId = 0x200;
constexpr uint64_t kBusBitrate = 1000000;
constexpr int kCablePulledMs = 6000;
bool quick = false;

double perSecond(uint64_t n, uint64_t ns) { return ns ? double(n) * 1e9 / double(ns) : 0; }

std::string pctText(double pct) {
    char b[32];
    std::snprintf(b, sizeof b, "loss %g %%", pct);
    return b;
}

uint64_t seqOf(const CanMsg &m) {
    uint64_t s;
    std::memcpy(&s, m.data, 8);
    return s;
}

bool enableRetrying(vexohost::Handle &h, uint32_t id) {
    // A command may time out on a lossy link; the link then reconnects.
    const uint64_t end = nowNs() + 20000000000ull;
    while (nowNs() < end) {
        int32_t range[2] = {int32_t(id), int32_t(id)};
        if (h.ioctl(VEXO_IOCTL_CHANGE_IDS, range) == 0)
            return true;
        usleep(200000);
    }
    return false;
}

// The simulator on the rig's gateway side, paced like the bus.
std::unique_ptr<SimChild> rigSimulator(const Rig &rig) {
    auto sim = std::make_unique<SimChild>(1, SimPlace{rig.gatewayNamespace(), rig.gatewayAddress()});
    if (!sim->ok())
        return nullptr;
    sim->setPacing(kBusBitrate);
    return sim;
}

// --- one loss level ---------------------------------------------------------

struct Sizes {
    int rxMs;
    uint64_t pacedFrames;
    uint64_t burstFrames;
    int firstOpens;
    int limitS; // time limit of one transmit measurement
};

Sizes sizesFor(double pct) {
    Sizes s{quick ? 3000 : 8000, quick ? 2000u : 5000u, quick ? 10000u : 30000u, quick ? 2 : 5, 60};
    if (pct >= 20) // every figure takes longer there, and is rougher anyway
        s = {s.rxMs, s.pacedFrames / 2, s.burstFrames / 3, s.firstOpens, 30};
    return s;
}

// The bare client's three figures, each on a connection of its own so that
// a measurement's leftovers (echoes still on their way) do not reach the
// next one.
std::string bareClient(SimChild &sim, const Rig &rig, const Sizes &z) {
    return runInChild([&](int out) {
        std::string s;
        const uint16_t port = sim.port();
        {
            LimitClient c;
            c.setPatience(10000);
            if (c.connect(rig.gatewayAddress(), port, 10000) && c.enableId(kRxId)) {
                sim.startGenerator(0, kRxId, 8, 1000);
                auto r = c.receiveFor(z.rxMs);
                sim.stopGenerators();
                s += kv("rx_ok", r.ok) + kv("rx_rate", double(r.frames) * 1000.0 / z.rxMs) +
                     kv("rx_gaps", double(r.missing));
            }
        }
        {
            LimitClient c;
            c.setPatience(10000);
            c.setDeadline(nowNs() + uint64_t(z.limitS) * 1000000000);
            if (c.connect(rig.gatewayAddress(), port, 10000)) {
                uint64_t t0 = nowNs(), last = 0;
                uint64_t done = c.transmitPaced(kTxId, z.pacedFrames, 1000, 16, &last);
                s += kv("paced_done", double(done)) + kv("paced_rate", perSecond(done, last - t0));
            }
        }
        {
            LimitClient c;
            c.setPatience(10000);
            c.setDeadline(nowNs() + uint64_t(z.limitS) * 1000000000);
            if (c.connect(rig.gatewayAddress(), port, 10000)) {
                uint64_t t0 = nowNs();
                uint64_t done = c.transmit(kTxId, z.burstFrames, z.burstFrames, 16);
                s += kv("burst_done", double(done)) + kv("burst_rate", perSecond(done, nowNs() - t0));
            }
        }
        writeAll(out, s);
    });
}

// How the tree's gen is asked for no gap: "-g 0" where its help offers it,
// else --flood.
std::vector<std::string> noGapOption(const std::string &tool) {
    Ran help = runCommand({tool, "gen", "--help"}, 10000);
    if (help.out.find("0: no gap") != std::string::npos)
        return {"-g", "0"};
    return {"--flood"};
}

struct ToolRate {
    double rate = -1;
    std::string note;
};

// vexocan gen on net 1: frames/s from its own summary (confirmed / seconds).
// A run whose open failed (no summary: the connect and handshake did not
// fit the connect time-out) is tried again, up to 3 times in all, and the
// note says so.
ToolRate runGen(const std::string &tool, const std::string &conf, std::vector<std::string> pace, uint64_t n,
                int limitS) {
    std::vector<std::string> argv = {tool, "gen", "--config", conf, "1", "-I", "200", "-n", std::to_string(n), "--json"};
    argv.insert(argv.end(), pace.begin(), pace.end());
    ToolRate t;
    Ran r;
    int failedOpens = 0;
    double confirmed = -1, secs = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = runCommand(argv, limitS * 1000, true);
        confirmed = jsonNumber(r.out, "confirmed");
        secs = jsonNumber(r.out, "seconds");
        if (confirmed >= 0 || !r.exited)
            break;
        ++failedOpens;
    }
    if (!r.exited)
        t.note = "killed after " + std::to_string(limitS) + " s";
    else if (r.interrupted)
        t.note = "interrupted after " + std::to_string(limitS) + " s";
    else if (r.status != 0)
        t.note = "exit status " + std::to_string(r.status);
    if (confirmed >= 0 && secs > 0)
        t.rate = confirmed / secs;
    char b[128];
    const double sent = jsonNumber(r.out, "sent");
    std::snprintf(b, sizeof b, "%s%.0f sent and %.0f confirmed of %llu", t.note.empty() ? "" : "; ",
                  sent < 0 ? 0 : sent, confirmed < 0 ? 0 : confirmed, (unsigned long long)n);
    t.note += b;
    if (failedOpens)
        t.note += "; " + std::to_string(failedOpens) + " failed open" + (failedOpens > 1 ? "s" : "") + " before";
    return t;
}

int scenarioLevel(double pct) {
    Rig rig = Rig::fromEnvironment();
    if (!rig.ok() || !rig.loss(pct))
        return 1;
    const Sizes z = sizesFor(pct);
    auto sim = rigSimulator(rig);
    if (!sim)
        return 1;
    const std::string tag = pctText(pct);
    std::string bare = bareClient(*sim, rig, z);

    RigGateway gw{rig.gatewayAddress(), sim->port()};
    const std::string tool = siblingProgram("vexocan");
    {
        RigGateway::File conf(gw);
        std::string n = std::to_string(z.pacedFrames);
        ToolRate paced = runGen(tool, conf.path(), {"-g", "1"}, z.pacedFrames, 2 * z.limitS);
        Row r{tag + ": 1 kHz sender, vexocan gen 1 -g 1 -n " + n, paced.rate, lookup(bare, "paced_rate"), "frames/s",
              "", -1, paced.note + "; bare client: a frame due every 1 ms, up to 16 unconfirmed"};
        if (pct == 1) {
            r.target = ">=950 frames/s";
            r.met = paced.rate >= 950;
        }
        printRow(r);

        std::vector<std::string> noGap = noGapOption(tool);
        std::string how = noGap.size() == 2 ? "-g 0" : "--flood";
        ToolRate burst = runGen(tool, conf.path(), noGap, z.burstFrames, 2 * z.limitS);
        Row b{tag + ": windowed burst, vexocan gen 1 " + how + " -n " + std::to_string(z.burstFrames), burst.rate,
              lookup(bare, "burst_rate"), "frames/s", "", -1, burst.note + "; bare client: window of 16"};
        if (pct == 1) {
            b.target = ">=4,500 frames/s";
            b.met = burst.rate >= 4500;
        } else if (pct == 5) {
            b.target = "against the bare client";
        }
        printRow(b);
        std::fflush(stdout);
    }

    vexohost::Host host;
    if (!gw.load(host))
        return 1;

    // First opens: each one connects and runs the handshake within the
    // connect time-out, or fails.
    int opened = 0;
    std::vector<uint64_t> openMs;
    for (int i = 0; i < z.firstOpens; ++i) {
        vexohost::Handle h(host);
        uint64_t t0 = nowNs();
        int r = h.open(1, 0, 256, 1024, 0, 200);
        uint64_t ms = (nowNs() - t0) / 1000000;
        if (r == 0)
            ++opened;
        openMs.push_back(ms);
        h.close();
    }
    {
        std::vector<uint64_t> sorted = openMs;
        Spread s = spreadOf(sorted);
        std::string times;
        for (uint64_t ms : openMs)
            times += (times.empty() ? "" : ", ") + std::to_string(ms);
        Row r{tag + ": first opens within the connect time-out (" + std::to_string(gw.connectTimeoutMs) + " ms)",
              double(opened), -1, "opens", "", -1,
              std::to_string(opened) + " of " + std::to_string(z.firstOpens) + " succeeded; ms each: " + times +
                  "; median " + formatNumber(s.median, "ms") + " ms"};
        if (pct >= 30) {
            r.target = "every one succeeds";
            r.met = opened == z.firstOpens;
        }
        printRow(r);
    }

    // Receive from a 1 kHz generator: what never came, and how often the
    // link was lost and made again.
    vexohost::Handle h(host);
    int r = -1;
    for (int i = 0; i < 5 && r != 0; ++i)
        r = h.open(1, 0, 256, 4096, 0, 200);
    if (r != 0 || !enableRetrying(h, kRxId)) {
        printRow({tag + ": receive from a 1 kHz generator", -1, lookup(bare, "rx_rate"), "frames/s", "", -1,
                  r != 0 ? "5 opens failed: " + vexohost::describeResult(r)
                         : "enabling the identifier failed for 20 s (its command timed out each time)"});
        return 0;
    }
    uint64_t accepted0 = sim->counters(0).accepted;
    sim->startGenerator(0, kRxId, 8, 1000);
    uint64_t frames = 0, gaps = 0, lostFields = 0, next = UINT64_MAX, linkEnds = 0;
    const uint64_t end = nowNs() + uint64_t(z.rxMs) * 1000000;
    CanMsg buf[64];
    while (nowNs() < end) {
        int32_t n = 64;
        int rr = h.read(buf, &n);
        if (rr == VEXO_EINTR || rr == VEXO_NOT_CONNECTED) {
            linkEnds += rr == VEXO_EINTR;
            usleep(1000);
            continue;
        }
        if (rr != 0)
            continue;
        for (int32_t i = 0; i < n; ++i) {
            uint64_t s = seqOf(buf[i]);
            ++frames;
            lostFields += buf[i].lost;
            if (next != UINT64_MAX && s > next)
                gaps += s - next;
            next = s + 1;
        }
    }
    sim->stopGenerators();
    uint64_t reconnections = sim->counters(0).accepted - accepted0;
    char note[256];
    std::snprintf(note, sizeof note,
                  "%llu frames in %.0f s; %llu reconnections, %llu reads ended by a lost link, lost fields %llu; bare "
                  "client %s",
                  (unsigned long long)frames, z.rxMs / 1000.0, (unsigned long long)reconnections,
                  (unsigned long long)linkEnds, (unsigned long long)lostFields,
                  lookup(bare, "rx_ok") == 1 ? "kept its one connection" : "lost its connection");
    printRow({tag + ": receive from a 1 kHz generator, sequence gaps", double(gaps), lookup(bare, "rx_gaps"), "frames",
              "", -1, note});
    printRow({tag + ": receive from a 1 kHz generator, rate", double(frames) * 1000.0 / z.rxMs, lookup(bare, "rx_rate"),
              "frames/s", "", -1, "frames read / the measured time"});
    h.close();
    host.unload();
    return 0;
}

// --- a pulled cable ---------------------------------------------------------

// Median and maximum of a few samples in ms, and every sample, for a note.
std::string samplesText(const std::vector<double> &v) {
    std::string t;
    char b[32];
    for (double x : v) {
        std::snprintf(b, sizeof b, "%s%.0f", t.empty() ? "" : ", ", x);
        t += b;
    }
    return t;
}

double medianOf(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maxOf(const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

// The cable is pulled for 6 s, a few times over, while a handle reads a
// 1 kHz generator. Timed from the moment the rule is in place (the rig
// script returned) to the plug-in's blocked read ending with 4, and from
// the cable's return to the simulator's accepting the new connection and to
// the first frame read again.
int scenarioCable(double pct, uint32_t connectMs) {
    Rig rig = Rig::fromEnvironment();
    if (!rig.ok() || !rig.loss(pct))
        return 1;
    auto sim = rigSimulator(rig);
    if (!sim)
        return 1;
    RigGateway gw{rig.gatewayAddress(), sim->port()};
    gw.connectTimeoutMs = connectMs;
    vexohost::Host host;
    if (!gw.load(host))
        return 1;
    vexohost::Handle h(host);
    int r = h.open(1, 0, 256, 4096, 0, 100);
    if (r != 0 || !enableRetrying(h, kRxId)) {
        std::fprintf(stderr, "lossy bench: open and enable: %s\n", vexohost::describeResult(r).c_str());
        return 1;
    }
    sim->startGenerator(0, kRxId, 8, 1000);

    std::atomic<bool> stop{false}, pulled{false}, back{false};
    std::atomic<uint64_t> frames{0}, seenNs{0}, rxBackNs{0};
    std::atomic<int> seenCode{0};
    std::thread reader([&] {
        CanMsg buf[64];
        while (!stop) {
            int32_t n = 64;
            int rr = h.read(buf, &n);
            uint64_t now = nowNs();
            if (rr == 0 && n > 0) {
                frames += uint64_t(n);
                if (back && rxBackNs == 0)
                    rxBackNs = now;
            } else if (rr == VEXO_EINTR || rr == VEXO_NOT_CONNECTED) {
                if (pulled && seenNs == 0) {
                    seenCode = rr;
                    seenNs = now;
                }
                usleep(500);
            }
        }
    });
    auto waitFor = [](const std::function<bool()> &cond, int ms) {
        const uint64_t end = nowNs() + uint64_t(ms) * 1000000;
        while (!cond() && nowNs() < end)
            usleep(1000);
        return cond();
    };
    auto ms = [](uint64_t from, uint64_t to) { return double(to - from) / 1e6; };
    std::vector<double> seen, up, rx, outRule, inRule;
    int seenLate = 0, codes4 = 0;
    const int repeats = quick ? 1 : 3;
    for (int i = 0; i < repeats; ++i) {
        const uint64_t before = frames;
        if (!waitFor([&] { return frames > before + 500; }, 15000))
            break; // the link did not come back from the last pull
        usleep(500000);
        const uint64_t accepted0 = sim->counters(0).accepted;
        seenNs = 0;
        rxBackNs = 0;
        const uint64_t outCall = nowNs();
        rig.cable(true);
        const uint64_t outNs = nowNs();
        pulled = true;
        waitFor([] { return false; }, int(kCablePulledMs - ms(outCall, outNs)));
        if (seenNs == 0)
            ++seenLate;
        const uint64_t inCall = nowNs();
        rig.cable(false);
        const uint64_t inNs = nowNs();
        back = true;
        uint64_t acceptNs = 0;
        waitFor([&] {
            if (sim->counters(0).accepted > accepted0)
                acceptNs = nowNs();
            return acceptNs != 0;
        }, 30000);
        waitFor([&] { return rxBackNs != 0; }, 30000);
        pulled = false;
        back = false;
        outRule.push_back(ms(outCall, outNs));
        inRule.push_back(ms(inCall, inNs));
        if (seenNs > outNs) {
            seen.push_back(ms(outNs, seenNs));
            codes4 += seenCode == VEXO_EINTR;
        }
        if (acceptNs > inNs)
            up.push_back(ms(inNs, acceptNs));
        if (rxBackNs > inNs)
            rx.push_back(ms(inNs, rxBackNs));
    }
    stop = true;
    reader.join();
    sim->stopGenerators();

    char what[128], note[320];
    std::snprintf(what, sizeof what, "cable pulled %d s at %s, connect time-out %u ms", kCablePulledMs / 1000,
                  pctText(pct).c_str(), connectMs);
    const std::string of = " of " + std::to_string(repeats) + " pulls";
    std::snprintf(note, sizeof note,
                  "max %.0f ms; each: %s; %d%s ended a blocked read with 4%s; keep-alive %u + command time-out %u ms; "
                  "setting the rule took %s ms",
                  maxOf(seen), samplesText(seen).c_str(), codes4, of.c_str(),
                  seenLate ? (", " + std::to_string(seenLate) + " seen only after the cable was back").c_str() : "",
                  gw.keepAliveMs, gw.cmdTimeoutMs, samplesText(outRule).c_str());
    printRow({std::string(what) + ": pull until the plug-in sees it, median", medianOf(seen), -1, "ms", "", -1, note});
    std::snprintf(note, sizeof note, "the simulator accepts the new connection; each: %s; lifting the rule took %s ms",
                  samplesText(up).c_str(), samplesText(inRule).c_str());
    printRow({std::string(what) + ": cable back until the link is up, maximum", maxOf(up), -1, "ms", "<=1000 ms",
              up.size() == size_t(repeats) && maxOf(up) <= 1000, note});
    std::snprintf(note, sizeof note, "each: %s; handshake, baud rate and identifiers restored, then the next frame",
                  samplesText(rx).c_str());
    printRow({std::string(what) + ": cable back until a frame is read again, maximum", maxOf(rx), -1, "ms", "", -1,
              note});
    h.close();
    host.unload();
    return 0;
}

// --- everything -------------------------------------------------------------

void runPart(const std::string &what, std::vector<std::string> args, int timeoutMs) {
    args.insert(args.begin(), siblingProgram("vexo_lossy"));
    if (quick)
        args.push_back("--quick");
    Ran r = runCommand(args, timeoutMs);
    std::fputs(r.out.c_str(), stdout);
    if (!r.exited || r.status != 0)
        printRow({what, -1, -1, "", "", -1,
                  r.exited ? "failed, exit status " + std::to_string(r.status)
                           : "killed after " + std::to_string(timeoutMs / 1000) + " s"});
    std::fflush(stdout);
}

int scenarioAll() {
    Rig rig = Rig::fromEnvironment();
    if (!rig.ok()) {
        printRow({"lossy network", -1, -1, "", "", -1, "not inside a network rig (run it through bench/run lossy)"});
        return 0;
    }
    for (double pct : {0.0, 1.0, 5.0, 20.0, 30.0})
        runPart(pctText(pct), {"level", std::to_string(pct)}, 360000);
    // The connect time-out decides how soon a returned cable is used: the
    // plug-in's connect attempts end after it, and the next one meets the
    // cable back.
    runPart("pulled cable at 0 %", {"cable", "0", "1000"}, 120000);
    runPart("pulled cable at 5 %", {"cable", "5", "1000"}, 120000);
    for (const char *c : {"500", "250"})
        runPart(std::string("pulled cable, connect ") + c + " ms", {"cable", "0", c}, 120000);
    rig.loss(0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            args.push_back(argv[i]);
    }
    if (args.size() == 1 && args[0] == "lossy")
        return scenarioAll();
    if (args.size() == 2 && args[0] == "level")
        return scenarioLevel(std::atof(args[1].c_str()));
    if (args.size() == 3 && args[0] == "cable")
        return scenarioCable(std::atof(args[1].c_str()), uint32_t(std::atoi(args[2].c_str())));
    std::fprintf(stderr, "usage: vexo_lossy lossy|level PCT|cable PCT CONNECT_MS [--quick]\n");
    return 2;
}
