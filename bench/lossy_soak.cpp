// vexo_soak: a long run of the plug-in on a network rig whose loss changes
// at random (0..5 %) and whose cable is pulled now and then, for a few
// seconds, some of the times longer than keep-alive and command time-out
// together. Traffic goes both ways through handles of one process, with
// sequence numbers in the data; the process's resident memory, descriptors
// and threads are sampled as it goes. Not a test: it prints what it saw.
//
//     tests/netem/netns_rig.sh run -- vexo_soak [--minutes N] [--seed S]
//
// (bench/run lossy-soak [--minutes N] does that.) Rows go to standard
// output in bench/run's form; progress, one line a sample, to stderr.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "api/can_api.h"
#include "api/result_codes.h"
#include "rig_control.h"
#include "rig_gateway.h"
#include "sim_child.h"
#include "vexohost/host.h"

using namespace bench;

namespace {

constexpr uint32_t kRxId = 0x100;  // the simulator's generator
constexpr uint32_t kTxId = 0x200;  // our writer, seen again as local echoes
constexpr uint64_t kBusBitrate = 1000000;
constexpr uint64_t kGenGapUs = 1000;
constexpr int kWriteBatch = 16;
constexpr uint64_t kWriteGapUs = 2000; // 500 frames/s of ours, beside the generator's 1000

uint64_t seqOf(const CanMsg &m) {
    uint64_t s;
    std::memcpy(&s, m.data, 8);
    return s;
}

// Sleeps up to a time unless stopped first.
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
    bool pauseMs(uint64_t ms) {
        std::unique_lock<std::mutex> g(m_);
        return !cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopped_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Sequence numbers as one reader sees them. A frame missing right after the
// link was lost is accounted to the outage; one missing otherwise is lost.
// `excused` answers whether a missing sequence number was one whose write
// failed (so it was never confirmed) — for our own frames.
struct SeqCheck {
    uint64_t frames = 0, outageGaps = 0, lost = 0, duplicates = 0, reordered = 0, excusedGaps = 0, lostFields = 0;
    uint64_t last = UINT64_MAX;
    template <class Excused> void take(const CanMsg &m, bool afterOutage, Excused excused) {
        const uint64_t s = seqOf(m);
        ++frames;
        lostFields += m.lost;
        if (last != UINT64_MAX) {
            if (s == last) {
                ++duplicates;
                return;
            }
            if (s < last) {
                ++reordered;
                return;
            }
            for (uint64_t q = last + 1; q < s; ++q) {
                if (excused(q))
                    ++excusedGaps;
                else if (afterOutage)
                    ++outageGaps;
                else
                    ++lost;
            }
        }
        last = s;
    }
};

// Ranges of our sequence numbers whose write did not end confirmed.
class FailedRanges {
  public:
    void add(uint64_t from, uint64_t to) {
        std::lock_guard<std::mutex> g(m_);
        ranges_.emplace_back(from, to);
    }
    // Also forgets the ranges wholly below q: the checker moves upward only.
    bool contains(uint64_t q) {
        std::lock_guard<std::mutex> g(m_);
        while (!ranges_.empty() && ranges_.front().second <= q)
            ranges_.pop_front();
        for (auto &r : ranges_) {
            if (r.first > q)
                break;
            if (q < r.second)
                return true;
        }
        return false;
    }

  private:
    std::mutex m_;
    std::deque<std::pair<uint64_t, uint64_t>> ranges_;
};

struct Samples {
    std::vector<ProcSample> all;
    std::string flatNote(uint64_t ProcSample::*field, uint64_t slack, bool *flat) const {
        uint64_t first = all.front().*field, last = all.back().*field, max = 0;
        for (auto &s : all)
            max = std::max(max, s.*field);
        *flat = last <= first + slack;
        char b[128];
        std::snprintf(b, sizeof b, "first %llu, last %llu, max %llu over %zu samples",
                      (unsigned long long)first, (unsigned long long)last, (unsigned long long)max, all.size());
        return b;
    }
};

int soak(double minutes, uint64_t seed) {
    Rig rig = Rig::fromEnvironment();
    if (!rig.ok()) {
        printRow({"lossy soak", -1, -1, "", "", -1, "not inside a network rig (run it through bench/run lossy-soak)"});
        return 0;
    }
    rig.loss(0);
    SimChild sim(1, SimPlace{rig.gatewayNamespace(), rig.gatewayAddress()});
    if (!sim.ok())
        return 1;
    sim.setPacing(kBusBitrate);
    RigGateway gw{rig.gatewayAddress(), sim.port()};
    vexohost::Host host;
    if (!gw.load(host))
        return 1;

    vexohost::Handle reader(host), echoes(host), writer(host);
    int r = reader.open(1, 0, 256, 8192, 0, 200);
    if (r == 0)
        r = echoes.open(1, 0, 256, 8192, 0, 200);
    if (r == 0)
        r = writer.open(1, 0, 256, 256, 5000, 0); // a write never waits unbounded
    int32_t rxRange[2] = {int32_t(kRxId), int32_t(kRxId)}, txRange[2] = {int32_t(kTxId), int32_t(kTxId)};
    if (r == 0)
        r = reader.ioctl(VEXO_IOCTL_CHANGE_IDS, rxRange);
    if (r == 0)
        r = echoes.ioctl(VEXO_IOCTL_CHANGE_IDS, txRange);
    if (r != 0) {
        std::fprintf(stderr, "vexo_soak: setting up the handles: %s\n", vexohost::describeResult(r).c_str());
        return 1;
    }
    sim.startGenerator(0, kRxId, 8, kGenGapUs);
    const uint64_t accepted0 = sim.counters(0).accepted;

    Stopper stopper;
    std::atomic<uint64_t> linkEnds{0}, written{0}, writeFailures{0}, pulls{0}, longPulls{0}, lossChanges{0};
    FailedRanges failed;
    SeqCheck rxCheck, txCheck;

    // A reader ends on a lost link with 4, then meets "not connected" until
    // the link is back; the frames after that are the outage's.
    auto readLoop = [&](vexohost::Handle &h, SeqCheck &check, bool own) {
        CanMsg buf[128];
        bool outage = false;
        while (!stopper.stopped()) {
            int32_t n = 128;
            int rr = h.read(buf, &n);
            if (rr == VEXO_EINTR || rr == VEXO_NOT_CONNECTED) {
                if (!own && rr == VEXO_EINTR)
                    ++linkEnds;
                outage = true;
                usleep(2000);
                continue;
            }
            if (rr != 0 || n <= 0)
                continue;
            for (int32_t i = 0; i < n; ++i) {
                if (own)
                    check.take(buf[i], outage, [&](uint64_t q) { return failed.contains(q); });
                else
                    check.take(buf[i], outage, [](uint64_t) { return false; });
                outage = false;
            }
        }
    };
    std::thread rxThread([&] { readLoop(reader, rxCheck, false); });
    std::thread echoThread([&] { readLoop(echoes, txCheck, true); });

    // Blocking writes of 16, paced: each write ends once all 16 are
    // confirmed, or with the failure that a lost link brings.
    std::thread writeThread([&] {
        CanMsg msgs[kWriteBatch] = {};
        uint64_t seq = 0;
        const uint64_t t0 = nowNs();
        while (!stopper.stopped()) {
            for (int i = 0; i < kWriteBatch; ++i) {
                msgs[i].id = kTxId;
                msgs[i].len = 8;
                uint64_t s = seq + uint64_t(i);
                std::memcpy(msgs[i].data, &s, 8);
            }
            int32_t n = kWriteBatch;
            int rr = writer.write(msgs, &n);
            if (rr == 0 && n == kWriteBatch) {
                written += kWriteBatch;
            } else {
                ++writeFailures;
                failed.add(seq, seq + kWriteBatch);
                stopper.pauseMs(10);
            }
            seq += kWriteBatch;
            const uint64_t due = t0 + seq * kWriteGapUs * 1000, now = nowNs();
            if (due > now)
                stopper.pauseMs((due - now) / 1000000);
        }
    });

    // The network: something changes every 20..40 s (sooner in a short
    // run): mostly a new loss, every third time a pulled cable, of 1..3 s
    // and 4..8 s by turns (keep-alive + command time-out is 3 s).
    const uint64_t totalMs = uint64_t(minutes * 60000);
    const uint64_t stepMs = std::clamp<uint64_t>(totalMs / 8, 3000, 20000);
    std::thread chaos([&] {
        std::mt19937_64 rng(seed);
        for (uint64_t k = 0; !stopper.stopped(); ++k) {
            if (!stopper.pauseMs(stepMs + rng() % stepMs))
                break;
            if (k % 3 == 1) {
                uint64_t ms = k % 6 == 1 ? 4000 + rng() % 4001 : 1000 + rng() % 2001;
                rig.cable(true);
                ++pulls;
                longPulls += ms > gw.keepAliveMs + gw.cmdTimeoutMs;
                bool more = stopper.pauseMs(ms);
                rig.cable(false);
                if (!more)
                    break;
            } else {
                rig.loss(double(rng() % 501) / 100.0);
                ++lossChanges;
            }
        }
        rig.cable(false);
        rig.loss(0);
    });

    // Samples: after a warm-up, then every minute (a quarter of a short
    // run), and once at the end.
    Samples samples;
    const uint64_t everyMs = std::min<uint64_t>(60000, std::max<uint64_t>(totalMs / 4, 1000));
    const uint64_t start = nowNs();
    stopper.pauseMs(std::min<uint64_t>(5000, totalMs / 10));
    for (;;) {
        samples.all.push_back(sampleProcess());
        const ProcSample &s = samples.all.back();
        double at = double(nowNs() - start) / 60e9;
        std::fprintf(stderr, "vexo_soak: %.1f min: rss %llu KiB, fds %llu, threads %llu; written %llu, read %llu\n", at,
                     (unsigned long long)s.rssKb, (unsigned long long)s.fds, (unsigned long long)s.threads,
                     (unsigned long long)written.load(), (unsigned long long)rxCheck.frames);
        uint64_t elapsed = (nowNs() - start) / 1000000;
        if (elapsed >= totalMs)
            break;
        stopper.pauseMs(std::min(everyMs, totalMs - elapsed));
    }
    stopper.stop();
    chaos.join();
    writer.ioctl(VEXO_IOCTL_ABORT_TX);
    writeThread.join();
    rxThread.join();
    echoThread.join();
    sim.stopGenerators();
    const uint64_t reconnections = sim.counters(0).accepted - accepted0;
    const double secs = double(nowNs() - start) / 1e9;

    char what[64], note[320];
    std::snprintf(what, sizeof what, "lossy soak, %g min", minutes);
    const std::string tag = what;
    bool flatRss, flatFds, flatThreads;
    // A few pages of slack: allocator arenas settle, nothing grows per frame.
    std::string rssNote = samples.flatNote(&ProcSample::rssKb, 1024, &flatRss);
    std::string fdNote = samples.flatNote(&ProcSample::fds, 0, &flatFds);
    std::string thrNote = samples.flatNote(&ProcSample::threads, 0, &flatThreads);
    printRow({tag + ": resident memory, last", double(samples.all.back().rssKb), -1, "KiB", "flat (<= first + 1 MiB)",
              flatRss, rssNote});
    printRow({tag + ": open descriptors, last", double(samples.all.back().fds), -1, "fds", "flat", flatFds, fdNote});
    printRow({tag + ": threads, last", double(samples.all.back().threads), -1, "threads", "flat", flatThreads, thrNote});
    std::snprintf(note, sizeof note,
                  "received %llu (%.0f/s), written and confirmed %llu, seen again %llu; %llu failed writes of 16",
                  (unsigned long long)rxCheck.frames, double(rxCheck.frames) / secs, (unsigned long long)written.load(),
                  (unsigned long long)txCheck.frames, (unsigned long long)writeFailures.load());
    printRow({tag + ": frames moved", double(rxCheck.frames + written), -1, "frames", "", -1, note});
    std::snprintf(note, sizeof note, "%llu reads ended by a lost link; %llu cables pulled (%llu longer than %u ms), %llu loss changes",
                  (unsigned long long)linkEnds.load(), (unsigned long long)pulls.load(),
                  (unsigned long long)longPulls.load(), gw.keepAliveMs + gw.cmdTimeoutMs,
                  (unsigned long long)lossChanges.load());
    printRow({tag + ": reconnections", double(reconnections), -1, "links", "", -1, note});
    std::snprintf(note, sizeof note,
                  "received: %llu missed during outages, %llu duplicated, %llu reordered, lost fields %llu",
                  (unsigned long long)rxCheck.outageGaps, (unsigned long long)rxCheck.duplicates,
                  (unsigned long long)rxCheck.reordered, (unsigned long long)rxCheck.lostFields);
    printRow({tag + ": received frames lost while connected", double(rxCheck.lost), -1, "frames", "0",
              rxCheck.lost == 0 && rxCheck.duplicates == 0 && rxCheck.reordered == 0, note});
    std::snprintf(note, sizeof note,
                  "own frames seen again: %llu of failed writes, %llu missed during outages, %llu duplicated, %llu "
                  "reordered, lost fields %llu",
                  (unsigned long long)txCheck.excusedGaps, (unsigned long long)txCheck.outageGaps,
                  (unsigned long long)txCheck.duplicates, (unsigned long long)txCheck.reordered,
                  (unsigned long long)txCheck.lostFields);
    printRow({tag + ": confirmed frames not seen again", double(txCheck.lost), -1, "frames", "0",
              txCheck.lost == 0 && txCheck.duplicates == 0 && txCheck.reordered == 0, note});
    reader.close();
    echoes.close();
    writer.close();
    host.unload();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    double minutes = 30;
    uint64_t seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            minutes = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else {
            std::fprintf(stderr, "usage: vexo_soak [--minutes N] [--seed S]\n");
            return 2;
        }
    }
    if (!(minutes > 0)) {
        std::fprintf(stderr, "vexo_soak: --minutes must be more than 0\n");
        return 2;
    }
    std::fprintf(stderr, "vexo_soak: %.1f minutes, seed %llu\n", minutes, (unsigned long long)seed);
    return soak(minutes, seed);
}
