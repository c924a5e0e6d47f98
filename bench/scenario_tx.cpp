// vexo_bench tx: transmit rates of non-blocking sends, blocking writes of
// 1, 16 and 100, and 16 handles at once, against the bare client.
#include "scenario_common.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "limit_client.h"
#include "api/result_codes.h"

namespace bench {

namespace {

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

} // namespace

int scenarioTx(const Options &o) {
    const uint64_t total = o.quick ? 50000 : 300000;
    SimChild sim(1);
    if (!sim.ok())
        return 1;

    std::string limit = limitClientRun(o, sim.port(), [&](LimitClient &c, int out) {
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

} // namespace bench
