// Soak and load: 20 gateways whose buses run at the rate of a loaded
// 1 Mbit/s bus, readers and writers on many threads, a random fault every
// few seconds; resident memory, descriptors and threads must hold steady.
// And the handle limits: 512 handles on one gateway, 20 x 512 on all of
// them, opened and closed again and again.
//
// VEXO_SOAK_SECONDS sets the length of the soak (default 60);
// VEXO_SOAK_CYCLES the open/close rounds of the limit tests (default 3).
// Figures go to standard output as "SOAK ..." and "LIMITS ..." lines (and
// to $VEXO_REPORT_FILE).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "api/can_api.h"
#include "support/plugin_env.h"
#include "support/proc_stats.h"
#include "support/sim_fleet.h"

using namespace vexo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kGateways = 20;
constexpr uint64_t kBusBitrate = 1'000'000;

bool oneOf(int r, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), r) != allowed.end();
}

std::string statsText(const char *when, const ProcStats &s) {
    return std::string(when) + " rss_kb=" + std::to_string(s.rssKb) + " fds=" +
           std::to_string(s.descriptors) + " threads=" + std::to_string(s.threads);
}

// Sleeps up to d unless stop is set first.
class Stopper {
  public:
    void stop() {
        std::lock_guard<std::mutex> g(m_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool stopped() {
        std::lock_guard<std::mutex> g(m_);
        return stopped_;
    }
    // false when stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> g(m_);
        return !cv_.wait_for(g, d, [&] { return stopped_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class Soak : public SimFleet {};

TEST_F(Soak, TwentyLoadedGatewaysWithRandomFaultsHoldSteady) {
    const long seconds = envNumber("VEXO_SOAK_SECONDS", 60);
    FleetSetup setup;
    setup.gateways = kGateways;
    setup.cmdTimeoutMs = 400;
    setup.keepAliveMs = 500;
    setup.bitrate = kBusBitrate;
    bringUp(setup);
    // The platform's timer threads (the default one, one per gateway) start
    // with the first timer and stay; a gateway never has more than one.
    auto baseThreads = [] {
        return procStats().threads - countThreads("vornTimer") - countThreads("tmThrd");
    };
    const ProcStats base = procStats();
    const size_t base0 = baseThreads();

    struct Gw {
        std::unique_ptr<vexohost::Handle> reader, writer, control;
        std::atomic<uint64_t> received{0}, lost{0}, confirmed{0}, sent{0}, controls{0};
    };
    std::vector<Gw> gws(kGateways);
    for (size_t i = 0; i < kGateways; ++i) {
        int32_t net = int32_t(i + 1);
        Gw &g = gws[i];
        g.reader = std::make_unique<vexohost::Handle>(host);
        ASSERT_EQ(g.reader->open(net, 0, 64, 4096, 0, 200), 0);
        ASSERT_EQ(enableIds(*g.reader, 0x000, 0x0FF), 0);
        g.writer = std::make_unique<vexohost::Handle>(host);
        ASSERT_EQ(g.writer->open(net, 0, 256, 64, 1000, 0), 0);
        g.control = std::make_unique<vexohost::Handle>(host);
        ASSERT_EQ(g.control->open(net, 0, 16, 64, 0, 0), 0);
        ASSERT_EQ(enableIds(*g.control, 0x200, 0x207), 0) << "local echoes of the writer";
        ASSERT_EQ(enableIds(*g.control, 0x40000005, 0x40000005), 0);
    }
    const ProcStats before = procStats();
    reportLine(statsText("SOAK t=before", before));

    // A loaded bus on every gateway: frames back to back at the bus rate.
    std::vector<gwsim::GenId> gens;
    for (size_t i = 0; i < kGateways; ++i) {
        gwsim::GenSpec spec;
        spec.frame.id = uint32_t(i % 0x100);
        spec.frame.len = 8;
        spec.gap = std::chrono::microseconds(0);
        gens.push_back(sim(i).startGenerator(spec));
    }

    Stopper stop;
    std::atomic<uint64_t> badResults{0};
    auto bad = [&](const char *what, int r) {
        if (badResults++ < 10)
            ADD_FAILURE() << what << " answered " << vexohost::describeResult(r);
    };
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kGateways; ++i) {
        Gw &g = gws[i];
        workers.emplace_back([&] {
            CanMsg m[64];
            while (!stop.stopped()) {
                int32_t n = 64;
                int r = g.reader->read(m, &n);
                if (r == 0) {
                    g.received += uint64_t(n);
                    for (int k = 0; k < n; ++k)
                        g.lost += m[k].lost;
                } else if (r == VEXO_NOT_CONNECTED) {
                    stop.pause(5ms); // the link is being restored
                } else if (!oneOf(r, {4, 257})) {
                    bad("read", r);
                }
            }
        });
        workers.emplace_back([&, i] {
            std::mt19937 rng{unsigned(i)};
            CanMsg m[8] = {};
            while (!stop.stopped()) {
                for (int k = 0; k < 8; ++k) {
                    m[k].id = 0x200 + rng() % 8;
                    m[k].len = uint8_t(rng() % 9);
                    m[k].data[0] = uint8_t(k);
                }
                int32_t n = 4;
                int r = g.writer->write(m, &n);
                if (r == 0)
                    g.confirmed += uint64_t(n);
                else if (r == VEXO_NOT_CONNECTED)
                    stop.pause(5ms);
                else if (!oneOf(r, {4, 258, 260, 262}))
                    bad("write", r);
                n = 8;
                r = g.writer->send(m, &n);
                if (r == 0)
                    g.sent += uint64_t(n);
                else if (!oneOf(r, {262, 275}))
                    bad("send", r);
            }
        });
    }
    // Status queries, I/O controls and takes on a few shared threads.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            size_t i = size_t(t);
            while (stop.pause(20ms)) {
                Gw &g = gws[i];
                CanStatus st;
                int r = g.control->status(&st);
                if (!oneOf(r, {0, 275, 385}))
                    bad("status", r);
                uint32_t v;
                r = g.control->ioctl(VEXO_IOCTL_QUERY32, &v);
                if (!oneOf(r, {0, 275, 385}))
                    bad("ioctl 6", r);
                CanMsg m[16];
                int32_t n = 16;
                r = g.control->take(m, &n);
                if (!oneOf(r, {0, 275}))
                    bad("take", r);
                ++g.controls;
                i = (i + 4) % kGateways;
            }
        });
    }
    // A random fault on a random gateway every 2 to 4 s, for 0.3 to 1 s.
    std::atomic<uint64_t> faultCount{0};
    workers.emplace_back([&] {
        std::mt19937 rng(12345);
        while (stop.pause(std::chrono::milliseconds(2000 + rng() % 2000))) {
            gwsim::Gateway &s = sim(rng() % kGateways);
            gwsim::Faults f;
            switch (rng() % 9) {
            case 0: s.closeAll(gwsim::CloseMode::MidMessage); break;
            case 1: s.closeAll(gwsim::CloseMode::BetweenMessages); break;
            case 2: f.mute = gwsim::CodeSel::all(); break;
            case 3: f.mute = gwsim::CodeSel::only(6); break;
            case 4:
                f.corruptReply = gwsim::CodeSel::all();
                f.corruption = rng() % 2 ? gwsim::Corruption::BadMagic
                                         : gwsim::Corruption::OversizedLength;
                break;
            case 5: f.splitWrites = true; break;
            case 6:
                f.refuseConnections = true;
                s.closeAll(gwsim::CloseMode::Abort);
                break;
            case 7:
                f.acceptAndClose = true;
                s.closeAll(gwsim::CloseMode::BetweenMessages);
                break;
            case 8: f.stopReading = true; break;
            }
            s.setFaults(f);
            ++faultCount;
            stop.pause(std::chrono::milliseconds(300 + rng() % 700));
            s.setFaults({});
        }
    });

    std::vector<ProcStats> samples;
    auto t0 = Clock::now();
    uint64_t lastTotal = 0;
    for (long t = 5; t <= seconds; t += 5) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(t)); // the soak's clock
        ProcStats s = procStats();
        samples.push_back(s);
        uint64_t total = 0;
        for (auto &g : gws)
            total += g.received;
        reportLine(statsText(("SOAK t=" + std::to_string(t)).c_str(), s) +
                   " frames_per_s=" + std::to_string((total - lastTotal) / 5) +
                   " faults=" + std::to_string(faultCount.load()));
        lastTotal = total;
    }
    stop.stop();
    for (auto &w : workers)
        w.join();
    for (size_t i = 0; i < kGateways; ++i) {
        sim(i).stopGenerator(gens[i]);
        sim(i).setFaults({});
    }
    EXPECT_EQ(badResults.load(), 0u);

    // Every link comes back; then the process holds what it held before.
    for (size_t i = 0; i < kGateways; ++i) {
        EXPECT_TRUE(eventually([&] {
            CanMsg m[64];
            int32_t n = 64;
            return gws[i].control->take(m, &n) == 0;
        }, 10000ms)) << "gateway " << i;
    }
    EXPECT_TRUE(eventually([&] {
        ProcStats s = procStats();
        return s.descriptors == before.descriptors && s.threads == before.threads;
    }, 10000ms));
    const ProcStats after = procStats();
    reportLine(statsText("SOAK t=after", after));
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);

    // Steady while it ran: no sample holds more descriptors or threads than
    // the workers and a reconnection in progress on every gateway explain,
    // and the memory of the second half does not outgrow the first.
    const size_t workerThreads = workers.size();
    size_t rssFirst = 0, rssSecond = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        EXPECT_LE(samples[k].descriptors, before.descriptors + 2 * kGateways) << "sample " << k;
        EXPECT_LE(samples[k].threads, before.threads + workerThreads + 2 * kGateways) << "sample " << k;
        (k < samples.size() / 2 ? rssFirst : rssSecond) =
            std::max(k < samples.size() / 2 ? rssFirst : rssSecond, samples[k].rssKb);
    }
    if (samples.size() >= 4) {
        // The plug-in allocates nothing while it runs. The simulators keep
        // their latest closed connections with their buffers (some tens of
        // kB for each fault's reconnections); the sanitizers keep freed
        // memory in quarantine for a while.
        size_t allowKb = sanitized() ? 320 * 1024 : 4 * 1024 + 64 * size_t(faultCount.load());
        EXPECT_LE(rssSecond, rssFirst + allowKb) << "resident memory grows";
    }

    uint64_t received = 0, confirmed = 0, sent = 0, lost = 0, controls = 0;
    for (size_t i = 0; i < kGateways; ++i) {
        EXPECT_GT(gws[i].received.load(), 0u) << "gateway " << i << " carried no traffic";
        EXPECT_GT(gws[i].confirmed.load(), 0u) << "gateway " << i << " confirmed no write";
        received += gws[i].received;
        confirmed += gws[i].confirmed;
        sent += gws[i].sent;
        lost += gws[i].lost;
        controls += gws[i].controls;
    }
    reportLine("SOAK totals seconds=" + std::to_string(seconds) + " received=" +
               std::to_string(received) + " lost=" + std::to_string(lost) + " confirmed=" +
               std::to_string(confirmed) + " sent=" + std::to_string(sent) + " control_rounds=" +
               std::to_string(controls) + " faults=" + std::to_string(faultCount.load()));

    for (auto &g : gws) {
        EXPECT_EQ(g.reader->close(), 0);
        EXPECT_EQ(g.writer->close(), 0);
        EXPECT_EQ(g.control->close(), 0);
    }
    EXPECT_TRUE(eventually([&] {
        return procStats().descriptors == base.descriptors && baseThreads() == base0;
    }, 10000ms));
    const ProcStats closed = procStats();
    reportLine(statsText("SOAK t=closed", closed));
    EXPECT_EQ(closed.descriptors, base.descriptors);
    EXPECT_EQ(baseThreads(), base0) << "threads besides the platform's timer thread";
}

// Opens n handles on each of the given nets from one thread per net; every
// open must succeed.
void openMany(vexohost::Host &host, const std::vector<int32_t> &nets, size_t n,
              std::vector<std::vector<std::unique_ptr<vexohost::Handle>>> &out) {
    out.clear();
    out.resize(nets.size());
    std::vector<std::thread> ts;
    std::atomic<size_t> failures{0};
    for (size_t k = 0; k < nets.size(); ++k) {
        ts.emplace_back([&, k] {
            for (size_t i = 0; i < n; ++i) {
                auto h = std::make_unique<vexohost::Handle>(host);
                int r = h->open(nets[k], 0, 4, 4, 0, 0);
                if (r != 0) {
                    if (failures++ < 5)
                        ADD_FAILURE() << "open " << i << " on net " << nets[k] << ": " << r;
                    continue;
                }
                out[k].push_back(std::move(h));
            }
        });
    }
    for (auto &t : ts)
        t.join();
}

void closeMany(std::vector<std::vector<std::unique_ptr<vexohost::Handle>>> &all) {
    std::vector<std::thread> ts;
    std::atomic<size_t> failures{0};
    for (auto &list : all) {
        ts.emplace_back([&] {
            for (auto &h : list)
                if (h->close() != 0 && failures++ < 5)
                    ADD_FAILURE() << "close failed";
            list.clear();
        });
    }
    for (auto &t : ts)
        t.join();
}

struct LimitCase {
    const char *name;
    size_t gateways;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class HandleLimits : public SimFleet, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HandleLimits, FullGatewaysOpenAndCloseRepeatedly) {
    const size_t gateways = GetParam().gateways;
    const long cycles = envNumber("VEXO_SOAK_CYCLES", 3);
    // Each handle holds one descriptor; each gateway a socket at both ends.
    size_t need = gateways * 512 + 4 * gateways + 256;
    ASSERT_GE(raiseDescriptorLimit(need), need) << "the descriptor limit cannot be raised";
    FleetSetup setup;
    setup.gateways = gateways;
    setup.keepAliveMs = 2000;
    bringUp(setup);
    std::vector<int32_t> nets;
    for (size_t i = 0; i < gateways; ++i)
        nets.push_back(int32_t(i + 1));
    // The platform's timer threads (the default one, one per gateway) start
    // with the first timer and stay; a gateway never has more than one.
    auto baseThreads = [] {
        return procStats().threads - countThreads("vornTimer") - countThreads("tmThrd");
    };
    const ProcStats base = procStats();
    const size_t base0 = baseThreads();
    for (long c = 0; c < cycles; ++c) {
        std::vector<std::vector<std::unique_ptr<vexohost::Handle>>> all;
        auto t0 = Clock::now();
        openMany(host, nets, 512, all);
        long openMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        for (auto &list : all)
            ASSERT_EQ(list.size(), 512u);
        vexohost::Handle extra(host);
        EXPECT_EQ(extra.open(nets.back()), VEXO_ENOMEM) << "the 513th handle of a gateway";
        const ProcStats full = procStats();
        // One descriptor per handle; per gateway one socket on each side.
        EXPECT_EQ(full.descriptors, base.descriptors + gateways * 512 + 2 * gateways);
        for (const char *name : {"rxThrd", "txThrd", "kpAlvThrd"})
            EXPECT_EQ(countThreads(name), gateways) << name;
        // Every handle of the last gateway receives a frame sent to its bus.
        auto &last = all.back();
        ASSERT_EQ(enableIds(*last.front(), 0x321, 0x321), 0);
        ASSERT_EQ(enableIds(*last.back(), 0x321, 0x321), 0);
        sim(gateways - 1).inject(gwsim::Frame{0x321, 1, {7}});
        for (auto *h : {last.front().get(), last.back().get()}) {
            CanMsg m;
            int32_t n = 1;
            EXPECT_EQ(h->read(&m, &n), 0);
            EXPECT_EQ(n, 1);
        }
        t0 = Clock::now();
        closeMany(all);
        long closeMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        EXPECT_TRUE(eventually([&] {
            return procStats().descriptors == base.descriptors && baseThreads() == base0;
        }, 10000ms));
        const ProcStats closed = procStats();
        reportLine(std::string("LIMITS case=") + GetParam().name + " cycle=" + std::to_string(c) +
                   " handles=" + std::to_string(gateways * 512) + " open_ms=" +
                   std::to_string(openMs) + " close_ms=" + std::to_string(closeMs) + " " +
                   statsText("full", full) + " " + statsText("closed", closed));
        EXPECT_EQ(closed.descriptors, base.descriptors);
        EXPECT_EQ(baseThreads(), base0);
        EXPECT_LE(countThreads("tmThrd"), gateways);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleLimits,
                         ::testing::Values(LimitCase{"one_gateway", 1}, LimitCase{"twenty_gateways", 20}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
