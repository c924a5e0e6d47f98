// vexo_bench rx: receive rate and CPU per frame of one reading handle, with
// 1, 16 and 512 handles open, against the bare client.
#include "scenario_common.h"

#include <string>
#include <vector>

#include "bench_util.h"
#include "limit_client.h"

namespace bench {

namespace {

// Blocking reads of up to 100 messages until the frame with sequence number
// `last` arrived.
Tally readUntil(vexohost::Handle &h, uint64_t last) {
    Tally t;
    CanMsg buf[100];
    for (;;) {
        int32_t n = 100;
        int r = h.read(buf, &n);
        // A failed read ends the wait with its code in t.result and the counts so far. This is
        // also the way out when the last frame does not arrive: the reads then run into the
        // handle's time-out.
        if (r != 0) {
            t.result = r;
            return t;
        }
        for (int32_t i = 0; i < n; ++i) {
            t.take(buf[i]);
            // Frames behind the last one in the same batch are not counted. Sequence numbers start
            // at 0, so a blast of 100000 frames ends with 99999.
            if (seqOf(buf[i]) == last)
                return t;
        }
    }
}

} // namespace

int scenarioRx(const Options &o) {
    const uint64_t frames = o.quick ? 1000000 : 10000000;
    const int runs = o.quick ? 1 : 3;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitClientRun(o, sim.port(), [&](LimitClient &c, int out) {
        if (!c.enableId(kRxId))
            return;
        sim.blastStart(0, kRxId, 100000); // warm-up
        c.receiveUntil(99999);
        sim.blastWait();
        double best = 0, bestCpu = 0;
        uint64_t missing = 0;
        for (int i = 0; i < runs; ++i) {
            // Both clocks start before the blast is ordered, so the command's round trip counts
            // too; blastWait comes after they stop and stays outside.
            uint64_t t0 = nowNs(), c0 = cpuNs();
            sim.blastStart(0, kRxId, frames);
            auto r = c.receiveUntil(frames - 1);
            uint64_t t1 = nowNs(), c1 = cpuNs();
            sim.blastWait();
            if (!r.ok)
                return;
            missing += r.missing;
            double rate = perSecond(r.frames, t1 - t0);
            // The CPU figure is that of the fastest run, not the lowest one seen. With 10,000,000
            // frames and 2 s of CPU it is 2e9 / 1e7 / 1000 = 0.2 us per frame.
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
    // The one handle that listens. It stays open for the three handle counts, so that they differ
    // only in the idle handles beside it.
    auto reader = openHandle(host, 1, 256, 16384, 0, 5000);
    if (!reader || !enable(*reader, kRxId))
        return 1;
    std::vector<std::unique_ptr<vexohost::Handle>> idle;
    double rate1 = 0;
    for (int handles : {1, 16, 512}) {
        // Tops idle up to 0, 15 and then 511 handles, which with the reader make 1, 16 and 512. No
        // identifier is enabled on them.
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
            // The runs after a failure are given up, but the row is still printed, with the best
            // rate so far and the failure in its note.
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
        // The pass with one handle must come first, because its rate is the yardstick for the
        // others: at 12,000,000 frames/s they need 10,200,000.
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

} // namespace bench
