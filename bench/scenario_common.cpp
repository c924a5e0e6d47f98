// The shared part of vexo_bench's scenarios (see scenario_common.h).
#include "scenario_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_util.h"
#include "limit_client.h"
#include "api/result_codes.h"

namespace bench {

Options parseOptions(int argc, char **argv) {
    Options o;
    // Starts after the program and scenario names. Unknown words are passed over, and so is a
    // --gateways with no value after it; a value that is not a number reads as 0.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            o.quick = true;
        else if (std::strcmp(argv[i], "--no-limit") == 0)
            o.skipLimit = true;
        else if (std::strcmp(argv[i], "--gateways") == 0 && i + 1 < argc)
            o.gateways = std::atoi(argv[++i]);
    return o;
}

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
        // The settings under study, from the environment so that the
        // children of a full load see them too: VEXO_BENCH_COALESCE_US (the
        // gateways' receive coalescing, 64 frames or that long; unset or 0:
        // none) and VEXO_BENCH_TX_SPIN (0 turns the spins off).
        if (const char *us = std::getenv("VEXO_BENCH_COALESCE_US"); us && std::atoi(us) > 0) {
            c.rxCoalesceFrames = 64;
            c.rxCoalesceUs = uint32_t(std::atoi(us));
        }
        if (const char *spin = std::getenv("VEXO_BENCH_TX_SPIN"))
            c.txSpin = std::atoi(spin) != 0;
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
                                             int32_t rxQueue, int64_t txTimeoutMs, int64_t rxTimeoutMs) {
    auto h = std::make_unique<vexohost::Handle>(host);
    int r = h->open(net, 0, txQueue, rxQueue, txTimeoutMs, rxTimeoutMs);
    if (r != 0) {
        std::fprintf(stderr, "vexo_bench: open of net %d failed: %s\n", net, vexohost::describeResult(r).c_str());
        return nullptr;
    }
    return h;
}

bool enable(vexohost::Handle &h, uint32_t id) {
    // First and last identifier of the range are the same, so it covers just this one.
    int32_t range[2] = {int32_t(id), int32_t(id)};
    return h.ioctl(VEXO_IOCTL_CHANGE_IDS, range) == 0;
}

uint64_t seqOf(const CanMsg &m) {
    uint64_t s;
    // Copied rather than cast, since the data bytes need not be aligned for a 64-bit read. The
    // number is taken in the machine's own byte order.
    std::memcpy(&s, m.data, 8);
    return s;
}

std::string limitRun(const Options &o, const std::function<void(int)> &fn) {
    return o.skipLimit ? std::string() : runInChild(fn);
}

std::string limitClientRun(const Options &o, uint16_t port,
                           const std::function<void(LimitClient &, int)> &fn) {
    return limitRun(o, [&](int out) {
        // The client is created inside the child, so its connection never exists in the parent. If
        // it cannot connect, fn is not called and nothing is written to out.
        LimitClient c;
        if (c.connect(port))
            fn(c, out);
    });
}

// 500 frames in 250,000,000 ns give 2000 per second; an empty span gives 0 instead of a division
// by zero.
double perSecond(uint64_t n, uint64_t ns) { return ns ? double(n) * 1e9 / double(ns) : 0; }

} // namespace bench
